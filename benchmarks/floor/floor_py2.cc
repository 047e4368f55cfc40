// velmora_floor for Python 2.7: the yardstick of the benchmarks, never
// shipped (floor_py3.cc is its Python 3 form; floor_class.h what they share).
//
// A classic class `floor` whose three mapping methods return what velmora's
// return, doing only the work that no native implementation of them can
// skip:
//   - the methods are objects of a minimal function type that binds like a
//     function (tp_descr_get -> PyMethod_New), so every call through an
//     instance makes a bound method and is called through it;
//   - `self` arrives by position or as the keyword `self`;
//   - the label provider is read as an attribute and called by the fastest
//     call form for its kind: a plain interpreted function in a new frame whose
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

#include "floor_methods.h"

namespace {

struct FloorFunction {
  PyObject_HEAD
  Kind kind;
};

PyObject *empty_tuple;  // made once at import and never released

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

PyObject *call_labels(PyObject *provider) {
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

// ---------------------------------------------------------------------------
// The floor's own on Python 2.7

PyObject *new_position(Py_ssize_t i) { return PyInt_FromSsize_t(i); }

PyObject *new_name(const char *text) { return PyString_FromString(text); }

PyObject *new_interned_name(const char *text) { return PyString_InternFromString(text); }

inline PyObject *call_provider(PyObject *self) {
  getattrofunc getattro = Py_TYPE(self)->tp_getattro;
  PyObject *provider =
      getattro ? getattro(self, provider_name) : PyObject_GetAttr(self, provider_name);
  if (provider == nullptr) return nullptr;
  PyObject *labels = call_labels(provider);
  Py_DECREF(provider);
  return labels;
}

PyObject *new_class(PyObject *name, PyObject *namespace_dict) {
  return PyClass_New(nullptr, namespace_dict, name);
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
  return dispatch(reinterpret_cast<FloorFunction *>(function)->kind, self);
count_error:
  PyErr_SetString(PyExc_TypeError, "takes exactly one argument, self");
  return nullptr;
}

PyObject *floor_function_descr_get(PyObject *function, PyObject *instance, PyObject *type) {
  if (instance == Py_None) instance = nullptr;
  return PyMethod_New(function, instance, type);
}

void floor_function_dealloc(PyObject *function) { PyObject_Del(function); }

constexpr long kFunctionTypeFlags = Py_TPFLAGS_DEFAULT;

void set_call_slots(PyTypeObject *type) { type->tp_call = floor_function_call; }

// The type's call slot serves every function.
void set_call(FloorFunction *) {}

}  // namespace

#include "floor_class.h"

extern "C" __attribute__((visibility("default"))) void initvelmora_floor(void) {
  if (ready_function_type() < 0) return;
  PyObject *module = Py_InitModule("velmora_floor", module_functions);
  if (module == nullptr) return;
  if (!make_constants()) return;
  empty_tuple = PyTuple_New(0);
  if (empty_tuple == nullptr) return;
  PyObject *cls = make_class();
  if (cls) PyModule_AddObject(module, "floor", cls);  // steals the reference
}
