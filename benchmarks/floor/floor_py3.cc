// velmora_floor for Python 3.8 to 3.15: the yardstick of the benchmarks,
// never shipped (floor_py2.cc is its Python 2.7 form; floor_class.h what they
// share).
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
//     their vector call (the host checks nothing on that call form, and a provider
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

#include "floor_methods.h"

namespace {

struct FloorFunction {
  PyObject_HEAD
  vectorcallfunc vectorcall;  // what tp_vectorcall_offset points at
  Kind kind;
};

// ---------------------------------------------------------------------------
// The floor's own on Python 3, and what differs between its versions

PyObject *new_position(Py_ssize_t i) { return PyLong_FromSsize_t(i); }

PyObject *new_name(const char *text) { return PyUnicode_FromString(text); }

PyObject *new_interned_name(const char *text) { return PyUnicode_InternFromString(text); }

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

// The class as `type(name, (object,), namespace)` makes it, as the module's
// own is made.
PyObject *new_class(PyObject *name, PyObject *namespace_dict) {
  return PyObject_CallFunction(reinterpret_cast<PyObject *>(&PyType_Type), "O(O)O", name,
                               reinterpret_cast<PyObject *>(&PyBaseObject_Type), namespace_dict);
}

constexpr unsigned long kFunctionTypeFlags =
#if PY_VERSION_HEX >= 0x03090000
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#else
    Py_TPFLAGS_DEFAULT | _Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
#endif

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
    PyObject *result = dispatch(reinterpret_cast<FloorFunction *>(function)->kind, self);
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

void set_call_slots(PyTypeObject *type) {
  type->tp_vectorcall_offset = offsetof(FloorFunction, vectorcall);
  type->tp_call = PyVectorcall_Call;
}

void set_call(FloorFunction *function) { function->vectorcall = floor_function_vectorcall; }

}  // namespace

#include "floor_class.h"

namespace {

// ---------------------------------------------------------------------------
// The module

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

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora_floor(void) {
  if (ready_function_type() < 0) return nullptr;
  if (!make_constants()) return nullptr;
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
