// The module's entry point on Python 2.7: single-phase initialisation, with
// one static module state.  The host reads the module from its module table,
// where its creation entered it.
#include "module/module_state.h"

namespace velmora {

// Zero at load; filled by initialisation.  Its object references are never
// released: they live until the process ends (so does the module's own
// reference, made at its creation).
ModuleState single_phase_state;

}  // namespace velmora

extern "C" __attribute__((visibility("default"))) void initvelmora(void) {
  velmora::initialise_module(&velmora::single_phase_state, nullptr);
}
