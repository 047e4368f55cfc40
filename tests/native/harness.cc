// The interpreter that every native test runs in, and the helpers of
// harness.h.  The harness makes its own objects through the host's real
// functions, so an armed fault always meets the code under test.
#include "harness.h"

#include <gtest/gtest.h>

namespace velmora_test {
namespace {

// A fresh globals dictionary holding `__builtins__`, or nullptr with the
// error pending.
PyObject *new_globals() {
  PyObject *globals = __real_PyDict_New();
  if (globals == nullptr) return nullptr;
  if (PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins()) < 0) {
    Py_DECREF(globals);
    return nullptr;
  }
  return globals;
}

// Starts the interpreter once for the whole binary.  It is never finalised:
// the module keeps its objects for the life of the process by design, and the
// process ends right after the tests.
class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("velmora", init_function());
    Py_Initialize();
  }
};

}  // namespace

PyObject *run(const char *source) {
  PyObject *globals = new_globals();
  if (globals == nullptr) return nullptr;
  PyObject *result = PyRun_String(source, Py_file_input, globals, globals);
  if (result == nullptr) {
    Py_DECREF(globals);
    return nullptr;
  }
  Py_DECREF(result);
  return globals;
}

PyObject *eval(const char *expr, PyObject *globals) {
  if (globals != nullptr) return PyRun_String(expr, Py_eval_input, globals, globals);
  PyObject *fresh = new_globals();
  if (fresh == nullptr) return nullptr;
  PyObject *result = PyRun_String(expr, Py_eval_input, fresh, fresh);
  Py_DECREF(fresh);
  return result;
}

bool import_velmora() {
  PyObject *module = PyImport_ImportModule("velmora");
  if (module == nullptr) return false;
  Py_DECREF(module);
  return true;
}

std::string pending_exception() {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return "";
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "<unnamed>";
  if (PyObject *name = PyObject_GetAttrString(type, "__name__")) {
    if (is_text(name)) text = chars(name);
    Py_DECREF(name);
  }
  if (value != nullptr) {
    if (PyObject *message = PyObject_Str(value)) {
      const char *shown = is_text(message) ? chars(message) : nullptr;
      if (shown != nullptr && *shown != '\0') {
        text += ": ";
        text += shown;
      }
      Py_DECREF(message);
    } else {
      text += ": <unprintable>";
    }
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

}  // namespace velmora_test

int main(int argc, char **argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new velmora_test::Interpreter);
  return RUN_ALL_TESTS();
}
