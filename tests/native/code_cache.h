// The traceback file's own functions (src/module/traceback.cc): the code
// cache and what it caches, which the module reaches only through
// add_traceback; declared here for the native tests.  Each works on the
// module state `st`.
#ifndef VELMORA_TESTS_CODE_CACHE_H
#define VELMORA_TESTS_CODE_CACHE_H

#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora {

// The native line when the native position is to be shown, else 0.  Leaves
// the pending exception as it found it.
int effective_native_line(ModuleState &st, int native_line);

// First position whose key is not less than `key` (count if none).
int code_cache_position(const CodeCacheEntry *entries, int count, int key);
// The cache entry for `key`, or nullptr; valid until the next addition.
const CodeCacheEntry *code_cache_entry(ModuleState &st, int key);
// A new reference to the cached code object for `key`, or nullptr.
inline PyCodeObject *code_cache_find(ModuleState &st, int key) {
  const CodeCacheEntry *entry = code_cache_entry(st, key);
  if (!entry) return nullptr;
  Py_INCREF(entry->code);
  return entry->code;
}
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

#endif  // VELMORA_TESTS_CODE_CACHE_H
