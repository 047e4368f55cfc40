// Module initialisation: builds the module `velmora`, fills the module state
// and creates the classic class `velmora` with one binding function per
// method.
#include "binding_function/binding_function.h"
#include "config_class/config_class.h"
#include "config_class/methods.h"
#include "module/failure_site.h"
#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora {
namespace {

constexpr int kSiteFile = kSiteFileInit;
constexpr int kApiVersion = 1013;
constexpr int kModuleLine = 2;  // "class velmora:"

// The module has no functions of its own.
PyMethodDef no_functions[] = {{nullptr, nullptr, 0, nullptr}};

// The major and minor numbers at the start of a version text ("3.12.1 ..."):
// the digits before the first other character, and those after it.
void parse_version(const char *text, int *major, int *minor) {
  *major = *minor = 0;
  const char *c = text;
  for (; *c >= '0' && *c <= '9'; ++c) *major = *major * 10 + (*c - '0');
  if (*c == '\0') return;
  for (++c; *c >= '0' && *c <= '9'; ++c) *minor = *minor * 10 + (*c - '0');
}

// 0 to go on, -1 when a warning filter turned the mismatch warning into an
// error.  The major and minor numbers of the version compiled for are
// compared with those of the running interpreter.
int check_version() {
  int major, minor;
  parse_version(Py_GetVersion(), &major, &minor);
  if (major == host::kBuiltMajor && minor == host::kBuiltMinor) return 0;
  char built[32];
  char running[32];
  PyOS_snprintf(built, sizeof(built), "%d.%d", host::kBuiltMajor, host::kBuiltMinor);
  PyOS_snprintf(running, sizeof(running), "%d.%d", major, minor);
  char message[200];
  PyOS_snprintf(message, sizeof(message),
                "compiletime version %s of module '%.100s' does not match runtime version %s",
                built, kModuleName, running);
  return PyErr_WarnEx(nullptr, message, 1);
}

// A builtin by name; NameError (replacing whatever the read left) when it is
// missing.
PyObject *lookup_builtin(PyObject *name) {
  PyObject *result = host::read_attribute(state.builtins, name);
  if (!result)
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", host::name_chars(name));
  return result;
}

// Per method, in definition order: the names and line that initialisation
// gives its code object and binding function.
struct MethodSetup {
  PyObject **name;
  PyObject **qualified_name;
  bool mapping;  // variable names self, train_classes, d, i (else self alone)
  int first_line;
};

const MethodSetup method_setup[kMethodCount] = {
    {&state.n_get_train_classes, &state.n_velmora_get_train_classes, false, lines::kTrainClassesDef},
    {&state.n_get_model_index, &state.n_velmora_get_model_index, true, lines::kIndex.def},
    {&state.n_get_model_color, &state.n_velmora_get_model_color, true, lines::kColor.def},
    {&state.n_get_model_confidence, &state.n_velmora_get_model_confidence, true, lines::kConfidence.def},
};

// The variable-name tuple and code object of method `m`; 0, or -1 with the
// host's exception set.
int make_code(int m) {
  const MethodSetup &setup = method_setup[m];
  state.varnames[m] = setup.mapping
      ? PyTuple_Pack(4, state.n_self, state.n_train_classes, state.n_d, state.n_i)
      : PyTuple_Pack(1, state.n_self);
  if (!state.varnames[m]) return -1;
  state.code[m] = reinterpret_cast<PyObject *>(host::method_code_new(
      1, state.varnames[m], state.filename_string, *setup.name, *setup.qualified_name,
      setup.first_line, state.empty_bytes, state.empty_tuple));
  return state.code[m] ? 0 : -1;
}

// Creates method `m`'s binding function and stores it in the class
// namespace; 0, or -1 with the host's exception set and `*unstored` holding a
// function that was created but not stored.
int add_method(int m, PyObject *namespace_dict, PyObject **unstored) {
  const MethodSetup &setup = method_setup[m];
  PyObject *function = create_binding_function(
      state.binding_function_type, &method_definitions[m], 0, *setup.qualified_name, nullptr,
      state.n_velmora, state.module_dict, state.code[m], method_direct_calls[m]);
  if (!function) return -1;
  if (PyDict_SetItem(namespace_dict, *setup.name, function) < 0) {
    *unstored = function;
    return -1;
  }
  Py_DECREF(function);  // the namespace holds it now
  return 0;
}

}  // namespace

PyObject *initialise_module() {
  // Made in this run: the failure path reads these, never what an earlier
  // call left in the module state.
  PyObject *module = nullptr;
  PyObject *module_dict = nullptr;
  // Held by the step that makes them until they are stored.
  PyObject *namespace_dict = nullptr;
  PyObject *pending = nullptr;  // a binding function, the class or __test__
  int python_line = kModuleLine;
  int site = 0;

  if (check_version() < 0) { site = VELMORA_SITE(); goto bad; }

  state.frame_locals_offset = PyFrame_Type.tp_basicsize - static_cast<Py_ssize_t>(sizeof(PyObject *));

  state.empty_tuple = PyTuple_New(0);
  if (!state.empty_tuple) { site = VELMORA_SITE(); goto bad; }
  state.empty_bytes = host::empty_bytes();
  if (!state.empty_bytes) { site = VELMORA_SITE(); goto bad; }

  {
    // The class's methods are of the method type; the function type stays
    // reachable as its base.
    PyTypeObject *function_type = obtain_shared_type(&binding_function_type);
    if (!function_type) { site = VELMORA_SITE(); goto bad; }
    state.binding_function_type = obtain_shared_method_type(function_type);
    Py_DECREF(function_type);
  }
  if (!state.binding_function_type) { site = VELMORA_SITE(); goto bad; }

  // The module state holds the reference made here.
  module = host::module_create(kModuleName, no_functions, kApiVersion);
  if (!module) { site = VELMORA_SITE(); goto bad; }
  state.module = module;

  module_dict = PyModule_GetDict(module);
  if (!module_dict) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(module_dict);
  state.module_dict = module_dict;

  state.builtins = PyImport_AddModule(host::kBuiltinsModuleName);
  if (!state.builtins) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(state.builtins);

  state.entry_globals = host::entry_globals_new(module_dict, kModuleName, state.builtins);
  if (!state.entry_globals) { site = VELMORA_SITE(); goto bad; }

  // Created empty by the host if no module has registered the name yet, so
  // every module that uses the name shares one.
  state.settings_module = PyImport_AddModule(kSettingsModuleName);
  if (!state.settings_module) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(state.settings_module);

  if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) { site = VELMORA_SITE(); goto bad; }

  for (const NameEntry *entry = name_table; entry->field; ++entry) {
    *entry->field = entry->intern ? host::name_intern(entry->text)
                                  : host::name_from(entry->text, entry->length - 1);
    if (!*entry->field || PyObject_Hash(*entry->field) == -1) { site = VELMORA_SITE(); goto bad; }
  }

  state.confidence = PyFloat_FromDouble(0.7);
  if (!state.confidence) { site = VELMORA_SITE(); goto bad; }
  state.int_0 = host::integer(0);
  if (!state.int_0) { site = VELMORA_SITE(); goto bad; }
  state.int_255 = host::integer(255);
  if (!state.int_255) { site = VELMORA_SITE(); goto bad; }

  python_line = lines::kRaise;
  state.exception_class = lookup_builtin(state.n_NotImplementedError);
  if (!state.exception_class) { site = VELMORA_SITE(); goto bad; }

  python_line = lines::kColor.store;
  state.colour_tuple = PyTuple_Pack(3, state.int_0, state.int_0, state.int_255);
  if (!state.colour_tuple) { site = VELMORA_SITE(); goto bad; }

  python_line = lines::kTrainClassesDef;
  if (make_code(0) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kIndex.def;
  if (make_code(1) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kColor.def;
  if (make_code(2) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kConfidence.def;
  if (make_code(3) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = kModuleLine;
  namespace_dict = PyDict_New();
  if (!namespace_dict) { site = VELMORA_SITE(); goto bad; }
  if (PyObject_SetItem(namespace_dict, state.n___module__, state.n_velmora) < 0) { site = VELMORA_SITE(); goto bad; }
  if (PyObject_SetItem(namespace_dict, state.n___qualname__, state.n_velmora) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = lines::kTrainClassesDef;
  if (add_method(0, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kIndex.def;
  if (add_method(1, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kColor.def;
  if (add_method(2, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = lines::kConfidence.def;
  if (add_method(3, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = kModuleLine;
  {
    PyObject *class_args = PyTuple_Pack(3, state.n_velmora, state.empty_tuple, namespace_dict);
    if (!class_args) { site = VELMORA_SITE(); goto bad; }
    pending = host::class_create(class_args);
    Py_DECREF(class_args);
  }
  if (!pending) { site = VELMORA_SITE(); goto bad; }
  if (PyDict_SetItem(module_dict, state.n_velmora, pending) < 0) { site = VELMORA_SITE(); goto bad; }
  // The module dictionary holds the class, and the class its dictionary.
  Py_CLEAR(pending);
  Py_CLEAR(namespace_dict);

  pending = PyDict_New();
  if (!pending) { site = VELMORA_SITE(); goto bad; }
  if (PyDict_SetItem(module_dict, state.n___test__, pending) < 0) { site = VELMORA_SITE(); goto bad; }
  Py_CLEAR(pending);
  return module;

bad:
  record_position(python_line, site);
  Py_XDECREF(namespace_dict);
  Py_XDECREF(pending);
  if (module) {
    if (module_dict) add_traceback(kInitTracebackName, site, python_line, kFileName);
    // A second import must not find the half-built module.
    state.module = nullptr;
    host::module_discard(module, kModuleName);
  } else if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitTracebackName);
  }
  return nullptr;
}

}  // namespace velmora
