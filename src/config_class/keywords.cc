// Keyword matching: the keywords that remain after the positional arguments
// (and the entry's own lookup of `self`) are matched against the parameter
// names still to be bound.
#include "config_class/config_class.h"

namespace velmora {
namespace {

enum class Match { kNone, kFound, kError };

// Byte-string key against the names in [first, last): length before
// contents.  `*found` is the matching entry.
inline Match match_bytes(PyObject *key, PyObject **const *first, PyObject **const *last,
                         PyObject **const **found) {
  Py_ssize_t length = PyString_GET_SIZE(key);
  for (PyObject **const *name = first; name != last; ++name) {
    PyObject *candidate = **name;
    if (candidate == key ||
        (PyString_GET_SIZE(candidate) == length && _PyString_Eq(candidate, key))) {
      *found = name;
      return Match::kFound;
    }
  }
  return Match::kNone;
}

// Text key against the names in [first, last), compared as text.  A failed
// comparison (negative with an exception pending) is an error.
inline Match match_text(PyObject *key, PyObject **const *first, PyObject **const *last,
                        PyObject **const **found) {
  for (PyObject **const *name = first; name != last; ++name) {
    if (**name != key) {
      int order = PyUnicode_Compare(**name, key);
      if (order < 0 && PyErr_Occurred()) return Match::kError;
      if (order != 0) continue;
    }
    *found = name;
    return Match::kFound;
  }
  return Match::kNone;
}

// The characters of a key for a message.  A text key that the default
// encoding cannot convert is shown with backslash escapes instead, so the
// caller still gets the TypeError that names the keyword; the conversion's
// error is discarded.  `*holder` keeps the escaped text alive.
const char *key_text(PyObject *key, PyObject **holder) {
  const char *text = PyString_AsString(key);
  if (text) return text;
  if (!PyUnicode_Check(key)) return nullptr;
  PyErr_Clear();
  *holder = PyUnicode_AsUnicodeEscapeString(key);
  return *holder ? PyString_AS_STRING(*holder) : nullptr;
}

int keyword_error(const char *format, const char *function_name, PyObject *key) {
  PyObject *holder = nullptr;
  const char *text = key_text(key, &holder);
  if (text) PyErr_Format(PyExc_TypeError, format, function_name, text);
  Py_XDECREF(holder);
  return -1;
}

}  // namespace

int match_keywords(PyObject *kwargs, PyObject **const *argnames, PyObject *extra,
                   PyObject **values, Py_ssize_t positional, const char *function_name) {
  PyObject **const *unbound = argnames + positional;
  PyObject **const *end = unbound;
  while (*end) ++end;

  Py_ssize_t position = 0;
  PyObject *key;
  PyObject *value;
  while (PyDict_Next(kwargs, &position, &key, &value)) {
    // Keywords of ordinary calls are the interned names themselves: one
    // pointer comparison each, before any test of the key's type.
    PyObject **const *name = unbound;
    while (name != end && **name != key) ++name;
    if (name != end) {
      values[name - argnames] = value;
      continue;
    }

    Match match;
    PyTypeObject *key_type = Py_TYPE(key);
    if (key_type == &PyString_Type || PyType_FastSubclass(key_type, Py_TPFLAGS_STRING_SUBCLASS)) {
      if (match_bytes(key, unbound, end, &name) == Match::kFound) {
        values[name - argnames] = value;
        continue;
      }
      match = match_bytes(key, argnames, unbound, &name);
    } else if (PyType_FastSubclass(key_type, Py_TPFLAGS_UNICODE_SUBCLASS)) {
      match = match_text(key, unbound, end, &name);
      if (match == Match::kError) return -1;
      if (match == Match::kFound) {
        values[name - argnames] = value;
        continue;
      }
      match = match_text(key, argnames, unbound, &name);
      if (match == Match::kError) return -1;
    } else {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", function_name);
      return -1;
    }

    if (match == Match::kFound)
      return keyword_error("%s() got multiple values for keyword argument '%s'", function_name,
                           key);
    if (!extra)
      return keyword_error("%.200s() got an unexpected keyword argument '%.200s'", function_name,
                           key);
    if (PyDict_SetItem(extra, key, value) < 0) return -1;
  }
  return 0;
}

}  // namespace velmora
