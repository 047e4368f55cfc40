// Module initialisation: fills the module `velmora` and its state and
// creates the class `velmora` with one binding function per method.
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

// The module has no functions of its own; 2.7's module creation takes an
// empty table (Python 3's module definition names none).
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
PyObject *lookup_builtin(ModuleState *st, PyObject *name) {
  PyObject *result = host::read_attribute(st->builtins, name);
  if (!result)
    PyErr_Format(PyExc_NameError, "name '%.200s' is not defined", host::name_chars(name));
  return result;
}

// The variable-name tuple and code object of method `m`; 0, or -1 with the
// host's exception set.
int make_code(ModuleState *st, int m) {
  const Method &method = kMethods[m];
  // A mapping body's variables: self, train_classes, d, i.
  st->varnames[m] = method.body != Body::kRaise
      ? PyTuple_Pack(4, st->n_self, st->n_train_classes, st->n_d, st->n_i)
      : PyTuple_Pack(1, st->n_self);
  if (!st->varnames[m]) return -1;
  st->code[m] = reinterpret_cast<PyObject *>(host::method_code_new(
      1, st->varnames[m], st->filename_string, st->*method.name_field, st->*method.qualified_name,
      method.def, st->empty_bytes, st->empty_tuple));
  return st->code[m] ? 0 : -1;
}

// Creates method `m`'s binding function and stores it in the class
// namespace; 0, or -1 with the host's exception set and `*unstored` holding a
// function that was created but not stored.  The function owns its module,
// which keeps the state that its entry reads (the record's owner fields).
int add_method(ModuleState *st, int m, PyObject *namespace_dict, PyObject **unstored) {
  const Method &method = kMethods[m];
  PyObject *function = create_binding_function(
      st->binding_function_type, &method_definitions[m], 0, st->*method.qualified_name, nullptr,
      st->n_velmora, st->module_dict, st->code[m], method_direct_calls[m], st->module, st);
  if (!function) return -1;
  if (PyDict_SetItem(namespace_dict, st->*method.name_field, function) < 0) {
    *unstored = function;
    return -1;
  }
  Py_DECREF(function);  // the namespace holds it now
  return 0;
}

}  // namespace

int initialise_module(ModuleState *st, PyObject *module) {
  // Made in this run: the failure path reads this, never what an earlier
  // run left in a state (2.7's is static).
  PyObject *module_dict = nullptr;
  PyObject *made = nullptr;  // 2.7: the module, once this run made it
  // Held by the step that makes them until they are stored.
  PyObject *namespace_dict = nullptr;
  PyObject *pending = nullptr;  // a binding function, the class or __test__
  int python_line = kModuleLine;
  int site = 0;

  if (module) st->module = module;
  st->self_argnames[0] = &st->n_self;
  st->self_argnames[1] = nullptr;

  if (check_version() < 0) { site = VELMORA_SITE(); goto bad; }
  if (!host::interpreter_supported(kModuleName)) { site = VELMORA_SITE(); goto bad; }

  st->empty_tuple = PyTuple_New(0);
  if (!st->empty_tuple) { site = VELMORA_SITE(); goto bad; }
  st->empty_bytes = host::empty_bytes();
  if (!st->empty_bytes) { site = VELMORA_SITE(); goto bad; }

  {
    // The class's methods are of the method type; the function type stays
    // reachable as its base.
    PyTypeObject *function_type = obtain_shared_function_type();
    if (!function_type) { site = VELMORA_SITE(); goto bad; }
    st->binding_function_type = obtain_shared_method_type(function_type);
    Py_DECREF(function_type);
  }
  if (!st->binding_function_type) { site = VELMORA_SITE(); goto bad; }

  // 2.7's single-phase initialisation makes its module at this step, after
  // the version check and the types; Python 3's importer made it before.
  if (!module) {
    made = module = host::module_create(kModuleName, no_functions, kApiVersion);
    if (!module) { site = VELMORA_SITE(); goto bad; }
    st->module = module;
  }

  module_dict = PyModule_GetDict(module);
  if (!module_dict) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(module_dict);
  st->module_dict = module_dict;

  st->builtins = PyImport_AddModule(host::kBuiltinsModuleName);
  if (!st->builtins) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(st->builtins);

  st->entry_globals = host::entry_globals_new(module_dict, kModuleName, st->builtins);
  if (!st->entry_globals) { site = VELMORA_SITE(); goto bad; }

  // Created empty by the host if no module has registered the name yet, so
  // every module of the interpreter that uses the name shares one.
  st->settings_module = PyImport_AddModule(kSettingsModuleName);
  if (!st->settings_module) { site = VELMORA_SITE(); goto bad; }
  Py_INCREF(st->settings_module);

  if (PyObject_SetAttrString(module, "__builtins__", st->builtins) < 0) { site = VELMORA_SITE(); goto bad; }

  for (const NameEntry *entry = name_table; entry->field; ++entry) {
    PyObject *&field = st->*entry->field;
    field = entry->intern ? host::name_intern(entry->text)
                          : host::name_from(entry->text, entry->length - 1);
    if (!field || PyObject_Hash(field) == -1) { site = VELMORA_SITE(); goto bad; }
  }

  st->confidence = PyFloat_FromDouble(0.7);
  if (!st->confidence) { site = VELMORA_SITE(); goto bad; }
  st->int_0 = host::integer(0);
  if (!st->int_0) { site = VELMORA_SITE(); goto bad; }
  st->int_255 = host::integer(255);
  if (!st->int_255) { site = VELMORA_SITE(); goto bad; }

  python_line = kMethods[kTrainClasses].raise;
  st->exception_class = lookup_builtin(st, st->n_NotImplementedError);
  if (!st->exception_class) { site = VELMORA_SITE(); goto bad; }

  python_line = kMethods[kColor].store;
  st->colour_tuple = PyTuple_Pack(3, st->int_0, st->int_0, st->int_255);
  if (!st->colour_tuple) { site = VELMORA_SITE(); goto bad; }

  python_line = kMethods[kTrainClasses].def;
  if (make_code(st, 0) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kIndex].def;
  if (make_code(st, 1) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kColor].def;
  if (make_code(st, 2) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kConfidence].def;
  if (make_code(st, 3) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = kModuleLine;
  namespace_dict = PyDict_New();
  if (!namespace_dict) { site = VELMORA_SITE(); goto bad; }
  if (PyObject_SetItem(namespace_dict, st->n___module__, st->n_velmora) < 0) { site = VELMORA_SITE(); goto bad; }
  if (PyObject_SetItem(namespace_dict, st->n___qualname__, st->n_velmora) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = kMethods[kTrainClasses].def;
  if (add_method(st, 0, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kIndex].def;
  if (add_method(st, 1, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kColor].def;
  if (add_method(st, 2, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }
  python_line = kMethods[kConfidence].def;
  if (add_method(st, 3, namespace_dict, &pending) < 0) { site = VELMORA_SITE(); goto bad; }

  python_line = kModuleLine;
  {
    PyObject *class_args = PyTuple_Pack(3, st->n_velmora, st->empty_tuple, namespace_dict);
    if (!class_args) { site = VELMORA_SITE(); goto bad; }
    pending = host::class_create(class_args);
    Py_DECREF(class_args);
  }
  if (!pending) { site = VELMORA_SITE(); goto bad; }
  if (PyDict_SetItem(module_dict, st->n_velmora, pending) < 0) { site = VELMORA_SITE(); goto bad; }
  // The module dictionary holds the class, and the class its dictionary.
  Py_CLEAR(pending);
  Py_CLEAR(namespace_dict);

  pending = PyDict_New();
  if (!pending) { site = VELMORA_SITE(); goto bad; }
  if (PyDict_SetItem(module_dict, st->n___test__, pending) < 0) { site = VELMORA_SITE(); goto bad; }
  Py_CLEAR(pending);
  return 0;

bad:
  record_position(*st, python_line, site);
  Py_XDECREF(namespace_dict);
  Py_XDECREF(pending);
  if (module_dict) {
    add_traceback(*st, kInitTracebackName, site, python_line, kFileName);
  } else if (!module && !PyErr_Occurred()) {
    PyErr_SetString(PyExc_ImportError, kInitTracebackName);
  }
  if (made) {
    // A second import must not find the half-built module.
    st->module = nullptr;
    host::module_discard(made, kModuleName);
  }
  return -1;
}

}  // namespace velmora
