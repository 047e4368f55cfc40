// obtain_labels(st, self, &failed_callee): self.get_train_classes(), as each
// mapping body obtains its label sequence.  The label sequence, or none:
// then `*failed_callee` (empty before) stays empty when the lookup failed (or
// the host's call helper made lookup and call one step), and holds the
// callee, for the failure exit to release, when the call failed.
//
// Python 2.7 and Python 3 each have an algorithm of their own, in a file
// of its own; it is inlined into each body, whose fixed cost is mostly
// levels of call.
#ifndef VELMORA_CONFIG_CLASS_PROVIDER_CALL_H
#define VELMORA_CONFIG_CLASS_PROVIDER_CALL_H

#include "host/host.h"

#if PY_MAJOR_VERSION >= 3
#include "config_class/provider_call_py3.h"
#else
#include "config_class/provider_call_py2.h"
#endif

#endif  // VELMORA_CONFIG_CLASS_PROVIDER_CALL_H
