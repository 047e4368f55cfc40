// Traceback entries that read like Python: a frame in "velmora.py" at the
// Python line, named after the failing function, optionally with the native
// position of the failure site.
#ifndef VELMORA_TRACEBACK_H
#define VELMORA_TRACEBACK_H

#include "host/host.h"
#include "module/module_state.h"

namespace velmora {

// Adds one entry to the traceback of the pending exception, its code object
// (and, where the host reuses them, its frame) cached in the module state
// `st`.  Never raises and never reports a failure: when a string, code object
// or frame cannot be made, no entry is added and that failure's exception is
// left pending.  Out of line wherever it is called: only failing calls need
// it.
[[gnu::noinline]] void add_traceback(ModuleState &st, const char *function_name, int native_line,
                                     int python_line, const char *filename);

}  // namespace velmora

#endif  // VELMORA_TRACEBACK_H
