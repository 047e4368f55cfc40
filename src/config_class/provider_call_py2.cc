// Calling the label provider on Python 2.7 by the shortest correct call form for
// its kind: a new frame for a plain interpreted function, the entry itself
// for a native function without arguments or with one, the type's call slot
// (guarded) for everything else.  Results and errors are those of an ordinary
// call.
#include "binding_function/binding_function.h"
#include "config_class/provider_call_py2.h"
#include "module/module_state.h"

namespace velmora {

// 2.7 has one module state (single-phase initialisation), whichever module
// asks for it.
inline ModuleState &single_state() { return *state_of(nullptr); }
namespace {

// CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE and nothing else: the code binds
// its arguments to its first locals and needs no cells.
constexpr int kPlainFunctionFlags = CO_OPTIMIZED | CO_NEWLOCALS | CO_NOFREE;
constexpr char kRecursionText[] = " while calling a Python object";
constexpr char kNullResult[] = "NULL result without error in PyObject_Call";

// The host's recursion check, written out, on the calling thread's state
// (which is the current one again whenever the called code returns).  On
// failure the host has set its error and taken the increment back itself.
inline bool enter_recursive_call(PyThreadState *thread_state) {
  return !(++thread_state->recursion_depth > _Py_CheckRecursionLimit &&
           _Py_CheckRecursiveCall(kRecursionText));
}

inline void leave_recursive_call(PyThreadState *thread_state) { --thread_state->recursion_depth; }

inline PyObject *check_result(PyObject *result) {
  if (!result && !PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, kNullResult);
  return result;
}

// The method definition's convention allows calling its entry directly with
// `convention` (METH_NOARGS or METH_O): that convention exactly, and, for a
// binding function, only when its own call would pass m_self as receiver.
inline bool takes_direct_road(PyObject *callable, int convention, bool binding) {
  PyCFunctionObject *native = reinterpret_cast<PyCFunctionObject *>(callable);
  if ((native->m_ml->ml_flags & 0xf) != convention) return false;
  if (!binding) return true;
  int flags = reinterpret_cast<BindingFunctionObject *>(callable)->flags;
  return !((flags & FLAG_RECEIVER_IN_ARGS) && !(flags & FLAG_STATIC));
}

// The first local of `frame`: its variable part begins with the locals, at
// the end of the frame's fixed part as the running interpreter lays it out.
inline PyObject **frame_locals(PyFrameObject *frame) {
  Py_ssize_t offset = PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject *));
  return reinterpret_cast<PyObject **>(reinterpret_cast<char *>(frame) + offset);
}

// Runs `code` in a new frame whose first `count` locals are `args`.  Inlined
// into the call paths: the provider call is the costliest fixed part of a
// mapping call, and each level of call costs a prologue and an epilogue.
[[gnu::always_inline]] inline PyObject *run_in_new_frame(PyThreadState *thread_state,
                                                         PyCodeObject *code, PyObject **args,
                                                         Py_ssize_t count, PyObject *globals) {
  PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
  if (!frame) return nullptr;
  PyObject **locals = frame_locals(frame);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_INCREF(args[i]);
    locals[i] = args[i];
  }
  PyObject *result = PyEval_EvalFrameEx(frame, 0);
  // The frame is destroyed one level deeper than the caller, as the host's
  // own fast call does.
  ++thread_state->recursion_depth;
  Py_DECREF(frame);
  --thread_state->recursion_depth;
  return result;
}

// An interpreted function called with `count` (0 or 1) arguments.  Inlined
// into its two callers, where `count` is a constant and the paths for the
// other count fall away.
[[gnu::always_inline]] inline PyObject *call_interpreted(PyObject *function, PyObject **args,
                                                         int count) {
  PyCodeObject *code = reinterpret_cast<PyCodeObject *>(PyFunction_GET_CODE(function));
  PyObject *globals = PyFunction_GET_GLOBALS(function);
  PyObject *defaults = PyFunction_GET_DEFAULTS(function);
  PyThreadState *thread_state = host::thread_state();
  if (!enter_recursive_call(thread_state)) return nullptr;
  PyObject *result;
  if (code->co_flags == kPlainFunctionFlags && count == 0 && !defaults && code->co_argcount == 0) {
    result = run_in_new_frame(thread_state, code, nullptr, 0, globals);
  } else if (code->co_flags == kPlainFunctionFlags && count == 0 && defaults &&
             PyTuple_GET_SIZE(defaults) == code->co_argcount) {
    // Every parameter takes its default value.
    result = run_in_new_frame(thread_state, code, &PyTuple_GET_ITEM(defaults, 0),
                              PyTuple_GET_SIZE(defaults), globals);
  } else if (code->co_flags == kPlainFunctionFlags && count == 1 && !defaults &&
             code->co_argcount == 1) {
    result = run_in_new_frame(thread_state, code, args, 1, globals);
  } else {
    PyObject **defaults_items = defaults ? &PyTuple_GET_ITEM(defaults, 0) : nullptr;
    int defaults_count = defaults ? static_cast<int>(PyTuple_GET_SIZE(defaults)) : 0;
    result = PyEval_EvalCodeEx(code, globals, nullptr, args, count, nullptr, 0, defaults_items,
                               defaults_count, PyFunction_GET_CLOSURE(function));
  }
  leave_recursive_call(thread_state);
  return result;
}

}  // namespace

PyObject *guarded_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
  ternaryfunc call = Py_TYPE(callable)->tp_call;
  if (!call) return PyObject_Call(callable, args, kwargs);  // the host says it is not callable
  PyThreadState *thread_state = host::thread_state();
  if (!enter_recursive_call(thread_state)) return nullptr;
  PyObject *result = call(callable, args, kwargs);
  leave_recursive_call(thread_state);
  return check_result(result);
}

PyObject *direct_native_call(PyObject *callable, PyObject *argument) {
  PyCFunctionObject *native = reinterpret_cast<PyCFunctionObject *>(callable);
  PyCFunction entry = native->m_ml->ml_meth;
  PyObject *bound = native->m_self;
  PyThreadState *thread_state = host::thread_state();
  if (!enter_recursive_call(thread_state)) return nullptr;
  PyObject *result = entry(bound, argument);
  leave_recursive_call(thread_state);
  return check_result(result);
}

PyObject *call_with_no_args(PyObject *callable) {
  PyTypeObject *type = Py_TYPE(callable);
  if (type == &PyFunction_Type) return call_interpreted(callable, nullptr, 0);
  if (type == &PyCFunction_Type) {
    if (takes_direct_road(callable, METH_NOARGS, false))
      return direct_native_call(callable, nullptr);
  } else if (type_is_subtype(type, single_state().binding_function_type)) {
    if (takes_direct_road(callable, METH_NOARGS, true))
      return direct_native_call(callable, nullptr);
  }
  return guarded_call(callable, single_state().empty_tuple, nullptr);
}

PyObject *call_with_one_arg(PyObject *callable, PyObject *argument) {
  PyTypeObject *type = Py_TYPE(callable);
  if (type == &PyFunction_Type) return call_interpreted(callable, &argument, 1);
  // A binding function does not qualify: its receiver is not its argument.
  if (type == &PyCFunction_Type && takes_direct_road(callable, METH_O, false))
    return direct_native_call(callable, argument);
  PyObject *args = PyTuple_New(1);
  if (!args) return nullptr;
  Py_INCREF(argument);
  PyTuple_SET_ITEM(args, 0, argument);
  PyObject *result = guarded_call(callable, args, nullptr);
  Py_DECREF(args);
  return result;
}

}  // namespace velmora
