// The module's entry point on Python 2.7: the host reads the module from its
// module table, where initialisation entered it.
#include "module/module_state.h"

extern "C" __attribute__((visibility("default"))) void initvelmora(void) {
  velmora::initialise_module();
}
