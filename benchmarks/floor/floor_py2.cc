// velmora_floor: the yardstick of the benchmarks, never shipped.
//
// A classic class `floor` whose three mapping methods return what velmora's
// return, doing only the work that no native implementation of them can
// skip:
//   - the methods are objects of a minimal function type that binds like a
//     function (tp_descr_get -> PyMethod_New), so every call through an
//     instance makes a bound method and is called through it;
//   - `self` arrives by position or as the keyword `self`;
//   - the label provider is read as an attribute and called by the fastest
//     road for its kind: a plain interpreted function in a new frame whose
//     first local is filled directly, as the interpreter's own fast call does;
//   - a new dictionary, and the stores for positions 1 to n - 1, reading exact
//     lists and tuples straight from their item arrays.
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
#include <frameobject.h>

namespace {

enum Kind { kTrainClasses, kIndex, kColor, kConfidence };

struct FloorFunction {
  PyObject_HEAD
  Kind kind;
};

// Made once at import and never released.
PyObject *self_name;      // "self", interned
PyObject *provider_name;  // "get_train_classes", interned
PyObject *colour;         // (0, 0, 255)
PyObject *confidence;     // 0.7
PyObject *empty_tuple;

// What the interpreter's own fast call requires of a function it runs in a
// bare frame: no cells, no free variables, no variable arguments.
constexpr int kPlainFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;

bool is_plain(PyObject *function, int argcount) {
  PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
  return code->co_flags == kPlainFunctionFlags && code->co_argcount == argcount &&
         PyFunction_GET_DEFAULTS(function) == nullptr;
}

// Runs `function`'s code in a new frame, `argument` (if any) in its first
// local.  The frame is released one level deeper, as the interpreter does.
PyObject *run_in_frame(PyObject *function, PyObject *argument) {
  PyThreadState *thread_state = PyThreadState_GET();
  PyFrameObject *frame =
      PyFrame_New(thread_state, reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function)),
                  PyFunction_GET_GLOBALS(function), nullptr);
  if (frame == nullptr) return nullptr;
  if (argument != nullptr) {
    Py_INCREF(argument);
    frame->f_localsplus[0] = argument;
  }
  PyObject *result = PyEval_EvalFrameEx(frame, 0);
  ++thread_state->recursion_depth;
  Py_DECREF(frame);
  --thread_state->recursion_depth;
  return result;
}

PyObject *call_provider(PyObject *provider) {
  PyTypeObject *type = Py_TYPE(provider);
  if (type == &PyMethod_Type && PyMethod_GET_SELF(provider) != nullptr) {
    // The bound method holds its function and object while they run.
    PyObject *function = PyMethod_GET_FUNCTION(provider);
    if (Py_TYPE(function) == &PyFunction_Type && is_plain(function, 1))
      return run_in_frame(function, PyMethod_GET_SELF(provider));
  } else if (type == &PyFunction_Type && is_plain(provider, 0)) {
    return run_in_frame(provider, nullptr);
  }
  return PyObject_Call(provider, empty_tuple, nullptr);
}

// d[item] = i, or the shared value, which the dictionary takes a reference to.
template <Kind kind>
inline int store(PyObject *d, PyObject *item, Py_ssize_t i) {
  // The store may run Python code (hashing, comparison) that drops the
  // sequence's own reference to the item.
  Py_INCREF(item);
  int status;
  if (kind == kIndex) {
    PyObject *position = PyInt_FromSsize_t(i);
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
  getattrofunc getattro = Py_TYPE(self)->tp_getattro;
  PyObject *provider =
      getattro ? getattro(self, provider_name) : PyObject_GetAttr(self, provider_name);
  if (provider == nullptr) return nullptr;
  PyObject *labels = call_provider(provider);
  Py_DECREF(provider);
  if (labels == nullptr) return nullptr;
  PyObject *d = PyDict_New();
  if (d != nullptr && fill<kind>(d, labels) < 0) Py_CLEAR(d);
  Py_DECREF(labels);
  return d;
}

// ---------------------------------------------------------------------------
// The function type

PyObject *floor_function_call(PyObject *function, PyObject *args, PyObject *kwargs) {
  Py_ssize_t given = PyTuple_GET_SIZE(args);
  PyObject *self;
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) {
    if (given != 1) goto count_error;
    self = PyTuple_GET_ITEM(args, 0);
  } else {
    if (given != 0 || PyDict_Size(kwargs) != 1) goto count_error;
    self = PyDict_GetItem(kwargs, self_name);
    if (self == nullptr) goto count_error;
  }
  switch (reinterpret_cast<FloorFunction *>(function)->kind) {
    case kTrainClasses:
      PyErr_SetNone(PyExc_NotImplementedError);
      return nullptr;
    case kIndex: return mapping<kIndex>(self);
    case kColor: return mapping<kColor>(self);
    case kConfidence: return mapping<kConfidence>(self);
  }
count_error:
  PyErr_SetString(PyExc_TypeError, "takes exactly one argument, self");
  return nullptr;
}

PyObject *floor_function_descr_get(PyObject *function, PyObject *instance, PyObject *type) {
  if (instance == Py_None) instance = nullptr;
  return PyMethod_New(function, instance, type);
}

void floor_function_dealloc(PyObject *function) { PyObject_Del(function); }

PyTypeObject floor_function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    "velmora_floor.function",  /* tp_name */
    sizeof(FloorFunction),     /* tp_basicsize */
    0,                         /* tp_itemsize */
    floor_function_dealloc,    /* tp_dealloc */
    nullptr,                   /* tp_print */
    nullptr,                   /* tp_getattr */
    nullptr,                   /* tp_setattr */
    nullptr,                   /* tp_compare */
    nullptr,                   /* tp_repr */
    nullptr,                   /* tp_as_number */
    nullptr,                   /* tp_as_sequence */
    nullptr,                   /* tp_as_mapping */
    nullptr,                   /* tp_hash */
    floor_function_call,       /* tp_call */
    nullptr,                   /* tp_str */
    nullptr,                   /* tp_getattro */
    nullptr,                   /* tp_setattro */
    nullptr,                   /* tp_as_buffer */
    Py_TPFLAGS_DEFAULT,        /* tp_flags */
    nullptr,                   /* tp_doc */
    nullptr,                   /* tp_traverse */
    nullptr,                   /* tp_clear */
    nullptr,                   /* tp_richcompare */
    0,                         /* tp_weaklistoffset */
    nullptr,                   /* tp_iter */
    nullptr,                   /* tp_iternext */
    nullptr,                   /* tp_methods */
    nullptr,                   /* tp_members */
    nullptr,                   /* tp_getset */
    nullptr,                   /* tp_base */
    nullptr,                   /* tp_dict */
    floor_function_descr_get,  /* tp_descr_get */
    nullptr,                   /* tp_descr_set */
    0,                         /* tp_dictoffset */
    nullptr,                   /* tp_init */
    nullptr,                   /* tp_alloc */
    nullptr,                   /* tp_new */
    nullptr,                   /* tp_free */
    nullptr,                   /* tp_is_gc */
    nullptr,                   /* tp_bases */
    nullptr,                   /* tp_mro */
    nullptr,                   /* tp_cache */
    nullptr,                   /* tp_subclasses */
    nullptr,                   /* tp_weaklist */
    nullptr,                   /* tp_del */
    0,                         /* tp_version_tag */
};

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

int add_method(PyObject *namespace_dict, const char *name, Kind kind) {
  FloorFunction *function = PyObject_New(FloorFunction, &floor_function_type);
  if (function == nullptr) return -1;
  function->kind = kind;
  int status = PyDict_SetItemString(namespace_dict, name, reinterpret_cast<PyObject *>(function));
  Py_DECREF(function);
  return status;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) void initvelmora_floor(void) {
  if (PyType_Ready(&floor_function_type) < 0) return;
  PyObject *module = Py_InitModule("velmora_floor", module_functions);
  if (module == nullptr) return;
  self_name = PyString_InternFromString("self");
  provider_name = PyString_InternFromString("get_train_classes");
  colour = Py_BuildValue("(iii)", 0, 0, 255);
  confidence = PyFloat_FromDouble(0.7);
  empty_tuple = PyTuple_New(0);
  if (!self_name || !provider_name || !colour || !confidence || !empty_tuple) return;

  PyObject *namespace_dict = PyDict_New();
  PyObject *name = PyString_FromString("floor");
  PyObject *module_name = PyString_FromString("velmora_floor");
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
    cls = PyClass_New(nullptr, namespace_dict, name);
    if (cls) PyModule_AddObject(module, "floor", cls);  // steals the reference
  }
  Py_XDECREF(namespace_dict);
  Py_XDECREF(name);
  Py_XDECREF(module_name);
}
