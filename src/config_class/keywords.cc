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
  for (PyObject **const *name = first; name != last; ++name) {
    PyObject *candidate = **name;
    if (candidate == key || host::byte_names_equal(candidate, key)) {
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

int keyword_error(const char *format, const char *function_name, PyObject *key) {
  Ref holder;
  const char *text = host::key_chars(key, &holder);
  if (text) PyErr_Format(PyExc_TypeError, format, function_name, text);
  return -1;
}

}  // namespace

int match_keywords(host::CallArguments arguments, PyObject **const *argnames,
                   PyObject *extra, PyObject **values, Py_ssize_t positional,
                   const char *function_name) {
  PyObject **const *unbound = argnames + positional;
  PyObject **const *end = unbound;
  while (*end) ++end;

  Py_ssize_t position = 0;
  PyObject *key;
  PyObject *value;
  while (arguments.next_keyword(&position, &key, &value)) {
    // Keywords of ordinary calls are the interned names themselves: one
    // pointer comparison each, before any test of the key's type.
    PyObject **const *name = unbound;
    while (name != end && **name != key) ++name;
    if (name != end) {
      values[name - argnames] = value;
      continue;
    }

    Match match;
    if (host::is_byte_name(key)) {
      if (match_bytes(key, unbound, end, &name) == Match::kFound) {
        values[name - argnames] = value;
        continue;
      }
      match = match_bytes(key, argnames, unbound, &name);
    } else if (host::is_text(key)) {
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
