// The code objects, frames and globals of traceback entries, as each version
// of the host makes them.
#include "host/frames.h"

#include "host/host.h"  // the pending exception set aside

namespace velmora {
namespace host {

PyCodeObject *entry_code_new(const char *filename, const char *function_name,
                             const char *native_path, int native_line, int python_line,
                             PyObject *empty_bytes, PyObject *empty_tuple) {
#if PY_MAJOR_VERSION >= 3
  // The host's empty code object: from 3.11 on a frame that has run no
  // instruction takes its line from the code's line table, which this one
  // maps to its first line on every version.
  (void)empty_bytes, (void)empty_tuple;
  if (!native_path) return PyCode_NewEmpty(filename, function_name, python_line);
  char name[512];
  PyOS_snprintf(name, sizeof(name), "%s (%s:%d)", function_name, native_path, native_line);
  return PyCode_NewEmpty(filename, name, python_line);
#else
  PyObject *file = PyString_FromString(filename);
  if (!file) return nullptr;
  PyObject *name = native_path
      ? PyString_FromFormat("%s (%s:%d)", function_name, native_path, native_line)
      : PyString_FromString(function_name);
  if (!name) {
    Py_DECREF(file);
    return nullptr;
  }
  PyCodeObject *code = PyCode_New(0, 0, 0, 0, empty_bytes, empty_tuple, empty_tuple, empty_tuple,
                                  empty_tuple, empty_tuple, file, name, python_line, empty_bytes);
  Py_DECREF(file);
  Py_DECREF(name);
  return code;
#endif
}

PyFrameObject *entry_frame_new(PyThreadState *thread_state, PyCodeObject *code,
                               PyObject *globals, bool named_builtins, int line) {
#if PY_MAJOR_VERSION >= 3
  // The line comes from the code object (entry_code_new).  The host's frame
  // constructor reads `__builtins__` from the globals with an error check,
  // which the exception being reported would trip whenever the globals lack
  // it (the module's dictionary early in initialisation): that exception is
  // set aside meanwhile.  A frame that cannot be made leaves its own error,
  // as on 2.7.
  (void)line;
  if (named_builtins) return PyFrame_New(thread_state, code, globals, nullptr);
  SetAside reported(thread_state);
  PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
  if (frame) {
    reported.restore();
  } else {
    reported.discard();
  }
#else
  (void)named_builtins;
  PyFrameObject *frame = PyFrame_New(thread_state, code, globals, nullptr);
  if (frame) frame->f_lineno = line;
#endif
  return frame;
}

PyObject *entry_globals_new(PyObject *module_dict, const char *module_name, PyObject *builtins) {
#if PY_MAJOR_VERSION >= 3
  Ref globals(PyDict_New());
  if (!globals) return nullptr;
  Ref name(PyUnicode_FromString(module_name));
  if (!name) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__name__", name.get()) < 0) return nullptr;
  if (PyDict_SetItemString(globals.get(), "__builtins__", builtins) < 0) return nullptr;
  (void)module_dict;
  return globals.release();
#else
  (void)module_name, (void)builtins;
  Py_INCREF(module_dict);
  return module_dict;
#endif
}

}  // namespace host
}  // namespace velmora
