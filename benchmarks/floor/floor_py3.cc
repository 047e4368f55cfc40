// velmora_floor for Python 3.8 to 3.15: the yardstick of the benchmarks,
// never shipped (floor_py2.cc is its Python 2.7 form).
//
// A class `floor` whose three mapping methods return what velmora's return,
// doing only the work that no native implementation of them on Python 3 can
// skip:
//   - the methods are objects of a minimal function type with the host's
//     vector call and Py_TPFLAGS_METHOD_DESCRIPTOR, so that `obj.method()`
//     makes no bound method: the interpreter calls the function with the
//     instance first;
//   - `self` arrives by position or as the keyword `self`;
//   - the C stack is guarded, as the host's own native functions guard it in
//     their vector call (the host checks nothing on that road, and a provider
//     that calls the method back natively would otherwise exhaust it);
//   - the label provider is called as the interpreter calls a method, through
//     the host's method-call helper where the version has one;
//   - a new dictionary, not presized, and the stores for positions 1 to n - 1,
//     reading exact lists and tuples straight from their item arrays.
// Everything velmora does beyond this (its dispatch, its argument checks, its
// failure bookkeeping) is the module's own overhead.
//
// The class dictionary has velmora's keys in velmora's order (its
// get_train_classes only raises NotImplementedError), so that looking a
// method up probes a table of the same layout in both.
//
// It shares no code with the module: a benchmark that measured the module
// against itself would show nothing.
#include <Python.h>

#include <cstddef>

namespace {

enum Kind { kTrainClasses, kIndex, kColor, kConfidence };

struct FloorFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // what tp_vectorcall_offset points at
  Kind kind;
};

// Made once at import and never released.
PyObject *self_name;      // "self", interned
PyObject *provider_name;  // "get_train_classes", interned
PyObject *colour;         // (0, 0, 255)
PyObject *confidence;     // 0.7

// ---------------------------------------------------------------------------
// What differs between the versions of Python 3

// self.get_train_classes() as the interpreter calls a method.
PyObject *call_provider(PyObject *self) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallMethodNoArgs(self, provider_name);
#else
  // 3.8 has no method-call helper, and the vector call only under its
  // provisional name.
  getattrofunc getattro = Py_TYPE(self)->tp_getattro;
  PyObject *provider =
      getattro ? getattro(self, provider_name) : PyObject_GetAttr(self, provider_name);
  if (provider == nullptr) return nullptr;
  PyObject *labels = _PyObject_Vectorcall(provider, nullptr, 0, nullptr);
  Py_DECREF(provider);
  return labels;
#endif
}

constexpr unsigned long kFunctionTypeFlags =
#if PY_VERSION_HEX >= 0x03090000
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#else
    Py_TPFLAGS_DEFAULT | _Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif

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
    PyObject *position = PyLong_FromSsize_t(i);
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

PyObject *dispatch(PyObject *function, PyObject *self) {
  switch (reinterpret_cast<FloorFunction *>(function)->kind) {
    case kTrainClasses:
      PyErr_SetNone(PyExc_NotImplementedError);
      return nullptr;
    case kIndex: return mapping<kIndex>(self);
    case kColor: return mapping<kColor>(self);
    case kConfidence: return mapping<kConfidence>(self);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// The function type

// `self` from the only positional argument or the only keyword.
PyObject *floor_function_vectorcall(PyObject *function, PyObject *const *args,
                                    size_t count_and_flag, PyObject *kwnames) {
  Py_ssize_t given = PyVectorcall_NARGS(count_and_flag);
  PyObject *self;
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) {
    if (given != 1) goto count_error;
    self = args[0];
  } else {
    if (given != 0 || PyTuple_GET_SIZE(kwnames) != 1) goto count_error;
    PyObject *key = PyTuple_GET_ITEM(kwnames, 0);
    // Keywords written in a call are interned names; others compare as text.
    if (key != self_name && PyUnicode_Compare(key, self_name) != 0) goto count_error;
    self = args[0];
  }
  {
    if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
    PyObject *result = dispatch(function, self);
    Py_LeaveRecursiveCall();
    return result;
  }
count_error:
  if (!PyErr_Occurred())
    PyErr_SetString(PyExc_TypeError, "takes exactly one argument, self");
  return nullptr;
}

PyObject *floor_function_descr_get(PyObject *function, PyObject *instance, PyObject *) {
  if (instance == nullptr || instance == Py_None) {
    Py_INCREF(function);
    return function;
  }
  return PyMethod_New(function, instance);
}

void floor_function_dealloc(PyObject *function) { PyObject_Del(function); }

// The type object ends at its last slot that is not zero, as the host's own
// do: the slots after it, and any that a later version of the host adds at
// the end of its type objects, start as zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

PyTypeObject floor_function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velmora_floor.function",                /* tp_name */
    sizeof(FloorFunction),                   /* tp_basicsize */
    0,                                       /* tp_itemsize */
    floor_function_dealloc,                  /* tp_dealloc */
    offsetof(FloorFunction, vectorcall),     /* tp_vectorcall_offset */
    nullptr,                                 /* tp_getattr */
    nullptr,                                 /* tp_setattr */
    nullptr,                                 /* tp_as_async */
    nullptr,                                 /* tp_repr */
    nullptr,                                 /* tp_as_number */
    nullptr,                                 /* tp_as_sequence */
    nullptr,                                 /* tp_as_mapping */
    nullptr,                                 /* tp_hash */
    PyVectorcall_Call,                       /* tp_call */
    nullptr,                                 /* tp_str */
    nullptr,                                 /* tp_getattro */
    nullptr,                                 /* tp_setattro */
    nullptr,                                 /* tp_as_buffer */
    kFunctionTypeFlags,                      /* tp_flags */
    nullptr,                                 /* tp_doc */
    nullptr,                                 /* tp_traverse */
    nullptr,                                 /* tp_clear */
    nullptr,                                 /* tp_richcompare */
    0,                                       /* tp_weaklistoffset */
    nullptr,                                 /* tp_iter */
    nullptr,                                 /* tp_iternext */
    nullptr,                                 /* tp_methods */
    nullptr,                                 /* tp_members */
    nullptr,                                 /* tp_getset */
    nullptr,                                 /* tp_base */
    nullptr,                                 /* tp_dict */
    floor_function_descr_get,                /* tp_descr_get */
};

#pragma GCC diagnostic pop

// ---------------------------------------------------------------------------
// The module

}  // namespace

// Does nothing.  The instruction-counting mode of the benchmarks tells
// callgrind to dump its counters whenever this is entered, which cuts the
// run into the segments it measures; the plain C name is what it matches.
extern "C" PyObject *velmora_floor_mark(PyObject *, PyObject *) {
  Py_RETURN_NONE;
}

namespace {

PyMethodDef module_functions[] = {
    {"mark", velmora_floor_mark, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "velmora_floor",   /* m_name */
    nullptr,           /* m_doc */
    -1,                /* m_size */
    module_functions,  /* m_methods */
    nullptr,           /* m_slots */
    nullptr,           /* m_traverse */
    nullptr,           /* m_clear */
    nullptr,           /* m_free */
};

int add_method(PyObject *namespace_dict, const char *name, Kind kind) {
  FloorFunction *function = PyObject_New(FloorFunction, &floor_function_type);
  if (function == nullptr) return -1;
  function->vectorcall = floor_function_vectorcall;
  function->kind = kind;
  int status = PyDict_SetItemString(namespace_dict, name, reinterpret_cast<PyObject *>(function));
  Py_DECREF(function);
  return status;
}

// The class as `type(name, (object,), namespace)` makes it, as the module's
// own is made.
PyObject *make_class() {
  PyObject *namespace_dict = PyDict_New();
  PyObject *name = PyUnicode_FromString("floor");
  PyObject *module_name = PyUnicode_FromString("velmora_floor");
  PyObject *cls = nullptr;
  // The keys of velmora's class dictionary, in its order: lookups of the
  // methods then probe a table of the same layout.
  if (namespace_dict && name && module_name &&
      PyDict_SetItemString(namespace_dict, "__module__", module_name) == 0 &&
      PyDict_SetItemString(namespace_dict, "__qualname__", name) == 0 &&
      add_method(namespace_dict, "get_train_classes", kTrainClasses) == 0 &&
      add_method(namespace_dict, "get_model_index", kIndex) == 0 &&
      add_method(namespace_dict, "get_model_color", kColor) == 0 &&
      add_method(namespace_dict, "get_model_confidence", kConfidence) == 0) {
    cls = PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "O(O)O", name,
                                reinterpret_cast<PyObject *>(&PyBaseObject_Type),
                                namespace_dict);
  }
  Py_XDECREF(namespace_dict);
  Py_XDECREF(name);
  Py_XDECREF(module_name);
  return cls;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora_floor(void) {
  if (PyType_Ready(&floor_function_type) < 0) return nullptr;
  self_name = PyUnicode_InternFromString("self");
  provider_name = PyUnicode_InternFromString("get_train_classes");
  colour = Py_BuildValue("(iii)", 0, 0, 255);
  confidence = PyFloat_FromDouble(0.7);
  if (!self_name || !provider_name || !colour || !confidence) return nullptr;
  PyObject *module = PyModule_Create(&module_definition);
  if (module == nullptr) return nullptr;
  PyObject *cls = make_class();
  if (cls == nullptr || PyModule_AddObject(module, "floor", cls) < 0) {
    Py_XDECREF(cls);
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
