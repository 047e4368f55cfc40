// Traceback entries that read like Python: a frame in "velmora.py" at the
// Python line, named after the failing function, optionally with the native
// position of the failure site.
#ifndef VELMORA_TRACEBACK_H
#define VELMORA_TRACEBACK_H

#include "host/host.h"
#include "module/module_state.h"

namespace velmora {

// Every function here works on the module state `st`.
//
// Adds one entry to the traceback of the pending exception.  Never raises and
// never reports a failure: when a string, code object or frame cannot be made,
// no entry is added and that failure's exception is left pending.  Out of
// line wherever it is called: only failing calls need it.
[[gnu::noinline]] void add_traceback(ModuleState &st, const char *function_name, int native_line,
                                     int python_line, const char *filename);

// The native line when the native position is to be shown, else 0.  Leaves
// the pending exception as it found it.
int effective_native_line(ModuleState &st, int native_line);

// First position whose key is not less than `key` (count if none).
int code_cache_position(const CodeCacheEntry *entries, int count, int key);
// The cache entry for `key`, or nullptr; valid until the next addition.
const CodeCacheEntry *code_cache_entry(ModuleState &st, int key);
// A new reference to the cached code object for `key`, or nullptr.
PyCodeObject *code_cache_find(ModuleState &st, int key);
// Stores `code` under `key` (exchanging an existing entry), with the
// traceback name and native line it was made for (nullptr and 0: not known);
// silent on failure.
void code_cache_add(ModuleState &st, int key, PyCodeObject *code,
                    const char *function_name = nullptr, int native_line = 0);
// Keeps `frame` (made for `code`) beside `code` in the entry for `key`, for
// reuse by later entries, releasing the frame kept before; nothing when the
// entry does not hold `code`.
void code_cache_keep_frame(ModuleState &st, int key, PyCodeObject *code, PyFrameObject *frame);
// A new entry code object, or nullptr with the host's exception set.
PyCodeObject *entry_code_new(ModuleState &st, const char *function_name, int native_line,
                             int python_line, const char *filename);

}  // namespace velmora

#endif  // VELMORA_TRACEBACK_H
