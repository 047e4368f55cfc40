// self.get_train_classes() on Python 3, as the interpreter calls a method:
// through the host's method call, which finds a function in the class
// without making a bound method and calls it by the vector call.  Its
// recursion check and its check of a result without an error are the
// host's, with the host's messages, as for the same statement in Python.
// Included by provider_call.h.
#ifndef VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY3_H
#define VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY3_H

#include "module/module_state.h"

namespace velmora {

[[gnu::always_inline]] inline Ref obtain_labels(ModuleState &st, PyObject *self, Ref *) {
  // Lookup and call are one step: nothing is left for the failure exit.
  return Ref(host::call_method(self, st.n_get_train_classes));
}

}  // namespace velmora

#endif  // VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY3_H
