// The methods of the floor, as its two forms share them (floor_py2.cc for
// Python 2.7, floor_py3.cc for Python 3): their work once the call has reached
// them.  Each form defines the functions declared under "Each form's own" for
// its Python; floor_class.h has the rest they share.
#ifndef VELMORA_FLOOR_METHODS_H
#define VELMORA_FLOOR_METHODS_H

#include <Python.h>

namespace {

enum Kind { kTrainClasses, kIndex, kColor, kConfidence };

// Made once at import and never released.
PyObject *self_name;      // "self", interned
PyObject *provider_name;  // "get_train_classes", interned
PyObject *colour;         // (0, 0, 255)
PyObject *confidence;     // 0.7

// ---------------------------------------------------------------------------
// Each form's own

PyObject *new_position(Py_ssize_t i);  // the int i
// self.get_train_classes(), by the fastest call form for the provider's kind.
PyObject *call_provider(PyObject *self);

// ---------------------------------------------------------------------------
// The methods

// d[item] = i, or the shared value, which the dictionary takes a reference to.
template <Kind kind>
inline int store(PyObject *d, PyObject *item, Py_ssize_t i) {
  // The store may run Python code (hashing, comparison) that drops the
  // sequence's own reference to the item.
  Py_INCREF(item);
  int status;
  if (kind == kIndex) {
    PyObject *position = new_position(i);
    if (position == nullptr) {
      Py_DECREF(item);
      return -1;
    }
    status = PyDict_SetItem(d, item, position);
    Py_DECREF(position);
  } else {
    status = PyDict_SetItem(d, item, kind == kColor ? colour : confidence);
  }
  Py_DECREF(item);
  return status;
}

template <Kind kind>
int fill(PyObject *d, PyObject *labels) {
  PyTypeObject *type = Py_TYPE(labels);
  if (type == &PyList_Type) {
    Py_ssize_t length = PyList_GET_SIZE(labels);
    for (Py_ssize_t i = 1; i < length; ++i) {
      // The list may shrink while the stores run Python code.
      if (i >= PyList_GET_SIZE(labels)) {
        PyErr_SetString(PyExc_IndexError, "list index out of range");
        return -1;
      }
      if (store<kind>(d, PyList_GET_ITEM(labels, i), i) < 0) return -1;
    }
    return 0;
  }
  if (type == &PyTuple_Type) {
    Py_ssize_t length = PyTuple_GET_SIZE(labels);
    for (Py_ssize_t i = 1; i < length; ++i)
      if (store<kind>(d, PyTuple_GET_ITEM(labels, i), i) < 0) return -1;
    return 0;
  }
  Py_ssize_t length = PyObject_Size(labels);
  if (length < 0) return -1;
  for (Py_ssize_t i = 1; i < length; ++i) {
    PyObject *item = PySequence_GetItem(labels, i);
    if (item == nullptr) return -1;
    int status = store<kind>(d, item, i);
    Py_DECREF(item);
    if (status < 0) return -1;
  }
  return 0;
}

template <Kind kind>
PyObject *mapping(PyObject *self) {
  PyObject *labels = call_provider(self);
  if (labels == nullptr) return nullptr;
  PyObject *d = PyDict_New();
  if (d != nullptr && fill<kind>(d, labels) < 0) Py_CLEAR(d);
  Py_DECREF(labels);
  return d;
}

PyObject *dispatch(Kind kind, PyObject *self) {
  switch (kind) {
    case kTrainClasses:
      PyErr_SetNone(PyExc_NotImplementedError);
      return nullptr;
    case kIndex: return mapping<kIndex>(self);
    case kColor: return mapping<kColor>(self);
    case kConfidence: return mapping<kConfidence>(self);
  }
  return nullptr;
}

}  // namespace

#endif  // VELMORA_FLOOR_METHODS_H
