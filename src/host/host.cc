// The host layer's functions that are more than a line: each holds the
// differences between Python 2.7 and Python 3 for one operation.  Those of the
// call forms, the traceback entries' frames and the dictionary watch are in
// calls.cc, frames.cc and dict_watch.cc.
#include "host/host.h"

namespace velmora {
namespace host {
namespace {

#if PY_MAJOR_VERSION < 3
// Installs (type, value, traceback) as the thread's pending exception, taking
// over their references, then releases what was pending before, so that code
// run by that release already sees the new exception.
void install_pending(PyThreadState *thread_state, PyObject *type, PyObject *value,
                     PyObject *traceback) {
  PyObject *old_type = thread_state->curexc_type;
  PyObject *old_value = thread_state->curexc_value;
  PyObject *old_traceback = thread_state->curexc_traceback;
  thread_state->curexc_type = type;
  thread_state->curexc_value = value;
  thread_state->curexc_traceback = traceback;
  Py_XDECREF(old_type);
  Py_XDECREF(old_value);
  Py_XDECREF(old_traceback);
}
#endif

#if PY_MAJOR_VERSION >= 3
// callable(), as the host calls with no arguments: from 3.9 on without
// going through an empty argument tuple.
inline PyObject *call_without_arguments(PyObject *callable) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallNoArgs(callable);
#else
  return PyObject_CallObject(callable, nullptr);
#endif
}
#endif

// The host's code constructor that takes a qualified name and an exception
// table (3.11 on), where this build calls it: under its public name on 3.11;
// from 3.12 on the host names it unstable, its parameters following the code
// object's layout, which changes between minor versions, so it is called
// only on the versions listed for it (src/host/internals.h), and every
// other version makes a method's code by replace() (kMethodCodeByReplace).
#if VELMORA_CALLS_UNSTABLE_CODE_NEW
constexpr auto qualified_code_new = PyUnstable_Code_NewWithPosOnlyArgs;
#elif PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
constexpr auto qualified_code_new = PyCode_NewWithPosOnlyArgs;
#endif

}  // namespace

PyObject *dict_compact_copy(PyObject *d, Py_ssize_t presized) {
  Py_ssize_t entries = PyDict_Size(d);
  if (entries >= presized) return d;
#if VELMORA_CALLS_DICT_NEW_PRESIZED
  PyObject *copy = _PyDict_NewPresized(entries - 1);
#else
  PyObject *copy = PyDict_New();
#endif
  if (!copy || PyDict_Merge(copy, d, 1) < 0) {
    PyErr_Clear();
    Py_XDECREF(copy);
    return d;
  }
  Py_DECREF(d);
  return copy;
}

PyObject *module_dict_of(PyObject *module) {
#if PY_MAJOR_VERSION >= 3
  if (!PyModule_Check(module)) return nullptr;
  // A module always has its dictionary, so this makes none and raises
  // nothing; the module keeps it.
  PyObject *dict = PyObject_GenericGetDict(module, nullptr);
  Py_XDECREF(dict);
  return dict;
#else
  // 2.7's generic reading of the dictionary is the private one.
  if (!PyModule_Check(module)) return nullptr;
  PyObject **place = _PyObject_GetDictPtr(module);
  return place ? *place : nullptr;
#endif
}

PyObject *function_repr(PyObject *name, const char *fallback, const void *address) {
#if PY_MAJOR_VERSION >= 3
  if (name) return PyUnicode_FromFormat("<function %U at %p>", name, address);
  return PyUnicode_FromFormat("<function %s at %p>", fallback, address);
#else
  const char *shown = name ? PyString_AS_STRING(name) : fallback;
  return PyString_FromFormat("<function %s at %p>", shown, address);
#endif
}

const char *key_chars(PyObject *key, Ref *holder) {
#if PY_MAJOR_VERSION >= 3
  if (!PyUnicode_Check(key)) {
    // In the words of 2.7's reading of a byte string (PyString_AsString).
    PyErr_Format(PyExc_TypeError, "expected str, %.200s found", Py_TYPE(key)->tp_name);
    return nullptr;
  }
  Py_ssize_t length;
  const char *text = PyUnicode_AsUTF8AndSize(key, &length);
  if (!text) {
    PyErr_Clear();
    holder->reset(PyUnicode_AsUnicodeEscapeString(key));
    return *holder ? PyBytes_AS_STRING(holder->get()) : nullptr;
  }
  // A message cuts its texts after kShownKeyBytes bytes; UTF-8 is cut here
  // instead, between two characters, so that no half character is shown.
  if (length <= kShownKeyBytes) return text;
  Py_ssize_t end = kShownKeyBytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  holder->reset(PyBytes_FromStringAndSize(text, end));
  return *holder ? PyBytes_AS_STRING(holder->get()) : nullptr;
#else
  const char *text = PyString_AsString(key);
  if (text) return text;
  if (!PyUnicode_Check(key)) return nullptr;
  PyErr_Clear();
  holder->reset(PyUnicode_AsUnicodeEscapeString(key));
  return *holder ? PyString_AS_STRING(holder->get()) : nullptr;
#endif
}

PyObject *module_create(const char *name, PyMethodDef *functions, int api_version) {
#if PY_MAJOR_VERSION >= 3
  // Never called: Python 3's importer makes the module (kMultiPhaseInit).
  (void)name, (void)functions, (void)api_version;
  PyErr_SetString(PyExc_SystemError, "module_create on Python 3");
  return nullptr;
#else
  // Borrowed from the module table, which keeps it.
  PyObject *module = Py_InitModule4_64(name, functions, nullptr, nullptr, api_version);
  Py_XINCREF(module);
  return module;
#endif
}

void module_discard(PyObject *module, const char *name) {
#if PY_MAJOR_VERSION >= 3
  (void)name;
#else
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject *modules = PyImport_GetModuleDict();
  if (PyDict_GetItemString(modules, name) == module) PyDict_DelItemString(modules, name);
  PyErr_Restore(type, value, traceback);
#endif
  Py_DECREF(module);
}

bool interpreter_supported(const char *module_name) {
#if PY_VERSION_HEX >= 0x03090000 || PY_MAJOR_VERSION < 3
  return (void)module_name, true;
#else
  // 3.8 names its function of the running interpreter privately only.
  if (PyThreadState_Get()->interp == PyInterpreterState_Main()) return true;
  PyErr_Format(PyExc_ImportError, "module %s does not support loading in subinterpreters on Python 3.8",
               module_name);
  return false;
#endif
}

#if VELMORA_HEAP_FUNCTION_TYPES
PyTypeObject *type_from_spec(PyObject *module, PyType_Spec *spec, PyTypeObject *base) {
  // 3.9 takes the bases as a tuple only.
  Ref bases;
  if (base) {
    bases.reset(PyTuple_Pack(1, reinterpret_cast<PyObject *>(base)));
    if (!bases) return nullptr;
  }
  bool closed = base && !(base->tp_flags & Py_TPFLAGS_BASETYPE);
  if (closed) base->tp_flags |= Py_TPFLAGS_BASETYPE;
  PyObject *made = PyType_FromModuleAndSpec(module, spec, bases.get());
  if (closed) base->tp_flags &= ~Py_TPFLAGS_BASETYPE;
  if (!made) return nullptr;
  Ref type(made);
  PyTypeObject *type_object = reinterpret_cast<PyTypeObject *>(made);
  // The offsets given as members are the type's business: some versions
  // also make them attributes of every object, which a static type's are not.
  PyObject *type_dict = type_object->tp_dict;
  static const char *const offsets[] = {"__vectorcalloffset__", "__weaklistoffset__",
                                       "__dictoffset__"};
  for (const char *offset : offsets) {
    if (PyDict_GetItemString(type_dict, offset) && PyDict_DelItemString(type_dict, offset) < 0)
      return nullptr;
  }
  // The host gives a heap type object's allocator; a static type without
  // tp_new has none.
  type_object->tp_new = nullptr;
  PyType_Modified(type_object);
  return reinterpret_cast<PyTypeObject *>(type.release());
}
#endif

PyObject *class_create(PyObject *class_args) {
#if PY_MAJOR_VERSION >= 3
  return PyObject_Call(reinterpret_cast<PyObject *>(&PyType_Type), class_args, nullptr);
#else
  return PyObject_Call(reinterpret_cast<PyObject *>(&PyClass_Type), class_args, nullptr);
#endif
}

PyObject *bind_to_instance(PyObject *function, PyObject *instance, PyObject *type) {
  if (instance == Py_None) instance = nullptr;
#if PY_MAJOR_VERSION >= 3
  // Read through the class, a function is itself.
  (void)type;
  if (!instance) {
    Py_INCREF(function);
    return function;
  }
  return PyMethod_New(function, instance);
#else
  return PyMethod_New(function, instance, type);
#endif
}

PyObject *bind_to_class(PyObject *function, PyObject *type) {
#if PY_MAJOR_VERSION >= 3
  return PyMethod_New(function, type);
#else
  return PyMethod_New(function, type, reinterpret_cast<PyObject *>(Py_TYPE(type)));
#endif
}

void SetAside::discard() {
#if PY_VERSION_HEX >= 0x030C0000
  Py_CLEAR(exception_);
#else
  Py_CLEAR(type_);
  Py_CLEAR(value_);
  Py_CLEAR(traceback_);
#endif
}

SetAside::SetAside(PyThreadState *thread_state) : thread_state_(thread_state) {
#if PY_VERSION_HEX >= 0x030C0000
  exception_ = PyErr_GetRaisedException();
#elif PY_MAJOR_VERSION >= 3
  PyErr_Fetch(&type_, &value_, &traceback_);
#else
  // Moved out of the thread state's fields: no reference changes hands.
  type_ = thread_state->curexc_type;
  value_ = thread_state->curexc_value;
  traceback_ = thread_state->curexc_traceback;
  thread_state->curexc_type = nullptr;
  thread_state->curexc_value = nullptr;
  thread_state->curexc_traceback = nullptr;
#endif
}

void SetAside::restore() {
  // The saved exception is pending again before what replaced it is
  // released, so code run by that release sees the restored state.
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception_);
  exception_ = nullptr;
#elif PY_MAJOR_VERSION >= 3
  PyErr_Restore(type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
#else
  install_pending(thread_state_, type_, value_, traceback_);
  type_ = value_ = traceback_ = nullptr;
#endif
}

void raise_object(PyObject *exception) {
#if PY_MAJOR_VERSION >= 3
  // As the raise statement: a class is called without arguments and must
  // give an exception instance; an instance is raised as it is.  The host's
  // PyErr_SetObject chains it to the exception being handled.
  PyObject *type;
  Ref value;
  if (PyExceptionClass_Check(exception)) {
    type = exception;
    value.reset(call_without_arguments(exception));
    if (!value) return;
    if (!PyExceptionInstance_Check(value.get())) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %R",
                   type, reinterpret_cast<PyObject *>(Py_TYPE(value.get())));
      return;
    }
  } else if (PyExceptionInstance_Check(exception)) {
    type = reinterpret_cast<PyObject *>(Py_TYPE(exception));
    value = Ref::borrow(exception);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    return;
  }
  PyErr_SetObject(type, value.get());
#else
  // A class is raised as itself, anything else as an instance of its type;
  // either must be an exception (Python code may have replaced the builtin
  // by, say, int, which must not become the pending exception).
  PyTypeObject *raised = PyType_Check(exception) ? reinterpret_cast<PyTypeObject *>(exception)
                                                 : Py_TYPE(exception);
  if (!PyType_IsSubtype(raised, reinterpret_cast<PyTypeObject *>(PyExc_BaseException))) {
    PyErr_SetString(PyExc_TypeError,
                    "raise: exception class must be a subclass of BaseException");
    return;
  }
  PyObject *type;
  PyObject *value = nullptr;
  PyObject *traceback = nullptr;
  Py_INCREF(exception);
  if (PyType_Check(exception)) {
    type = exception;
    PyErr_NormalizeException(&type, &value, &traceback);
  } else {
    value = exception;
    type = reinterpret_cast<PyObject *>(raised);
    Py_INCREF(type);
  }
  // Installed directly, then what was pending before is released.
  install_pending(_PyThreadState_Current, type, value, traceback);
#endif
}

PyCodeObject *method_code_new(int argcount, PyObject *varnames, PyObject *filename,
                              PyObject *name, PyObject *qualified_name, int first_line,
                              PyObject *empty_bytes, PyObject *empty_tuple) {
  int locals = static_cast<int>(PyTuple_GET_SIZE(varnames));
  int flags = CO_OPTIMIZED | CO_NEWLOCALS;
#if PY_VERSION_HEX >= 0x030C0000 && !VELMORA_CALLS_UNSTABLE_CODE_NEW  // kMethodCodeByReplace
  // The constructor's fields through the host's empty code object's
  // replace(), which checks them and calls the constructor itself.
  Ref empty(reinterpret_cast<PyObject *>(
      PyCode_NewEmpty(name_chars(filename), name_chars(name), first_line)));
  if (!empty) return nullptr;
  Ref replace(PyObject_GetAttrString(empty.get(), "replace"));
  if (!replace) return nullptr;
  Ref fields(Py_BuildValue(
      "{s:i,s:i,s:i,s:i,s:i,s:i,s:i,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O,s:O}",
      "co_argcount", argcount, "co_posonlyargcount", 0, "co_kwonlyargcount", 0, "co_nlocals",
      locals, "co_stacksize", 0, "co_flags", flags, "co_firstlineno", first_line, "co_code",
      empty_bytes, "co_consts", empty_tuple, "co_names", empty_tuple, "co_varnames", varnames,
      "co_freevars", empty_tuple, "co_cellvars", empty_tuple, "co_filename", filename,
      "co_name", name, "co_qualname", qualified_name, "co_linetable", empty_bytes,
      "co_exceptiontable", empty_bytes));
  if (!fields) return nullptr;
  return reinterpret_cast<PyCodeObject *>(PyObject_Call(replace.get(), empty_tuple, fields.get()));
#elif PY_VERSION_HEX >= 0x030B0000
  return qualified_code_new(argcount, 0, 0, locals, 0, flags, empty_bytes, empty_tuple,
                            empty_tuple, varnames, empty_tuple, empty_tuple, filename, name,
                            qualified_name, first_line, empty_bytes, empty_bytes);
#elif PY_MAJOR_VERSION >= 3
  (void)qualified_name;
  return PyCode_NewWithPosOnlyArgs(argcount, 0, 0, locals, 0, flags, empty_bytes, empty_tuple,
                                   empty_tuple, varnames, empty_tuple, empty_tuple, filename,
                                   name, first_line, empty_bytes);
#else
  (void)qualified_name;
  return PyCode_New(argcount, locals, 0, flags, empty_bytes, empty_tuple, empty_tuple, varnames,
                    empty_tuple, empty_tuple, filename, name, first_line, empty_bytes);
#endif
}

}  // namespace host
}  // namespace velmora
