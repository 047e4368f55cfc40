// The module's entry point on Python 3: multi-phase initialisation.  The
// importer makes the module with its state in the module's own memory, zero
// at first, and the execution slot fills both; a module whose execution
// failed is dropped by the importer, whose next import makes a new one.
#include "module/module_state.h"

namespace velmora {
namespace {

int module_exec(PyObject *module) { return initialise_module(state_of(module), module); }

int module_traverse(PyObject *module, visitproc visit, void *arg) {
  return state_traverse(state_of(module), visit, arg);
}

int module_clear(PyObject *module) {
  state_clear(state_of(module));
  return 0;
}

void module_free(void *module) { state_clear(state_of(static_cast<PyObject *>(module))); }

// Every object of a module's state belongs to the interpreter that made the
// module.  Py_mod_gil is not declared: nothing here is ready for a build
// without the global lock until it is tested on one.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void *>(module_exec)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    kModuleName,          /* m_name */
    nullptr,              /* m_doc */
    sizeof(ModuleState),  /* m_size */
    nullptr,              /* m_methods: the module has no functions */
    module_slots,         /* m_slots */
    module_traverse,      /* m_traverse */
    module_clear,         /* m_clear */
    module_free,          /* m_free */
};

}  // namespace

}  // namespace velmora

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora(void) {
  return PyModuleDef_Init(&velmora::module_definition);
}
