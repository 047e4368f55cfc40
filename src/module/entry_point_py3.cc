// The module's entry point on Python 3: single-phase initialisation, which
// hands the importer a new reference to the module (the module state keeps
// its own).
#include "module/module_state.h"

extern "C" __attribute__((visibility("default"))) PyObject *PyInit_velmora(void) {
  PyObject *module = velmora::initialise_module();
  Py_XINCREF(module);
  return module;
}
