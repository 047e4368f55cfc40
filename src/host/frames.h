// The frames of traceback entries: the code object and frame an entry is
// made of, the globals those frames carry, and the rules by which a frame
// kept beside a cached code object may serve again.  A traceback entry must
// look like one of a Python function in velmora.py (file, line, name), and
// each version of the host makes and shows frames its own way.
#ifndef VELMORA_HOST_FRAMES_H
#define VELMORA_HOST_FRAMES_H

#include "host/version.h"

namespace velmora {
namespace host {

// The code object of a traceback entry: file `filename`, named `function_name`
// (followed by " (PATH:LINE)" when `native_path` is given), whose frame shows
// `python_line` although no instruction has run in it.  A new reference, or
// nullptr with the host's exception set.
PyCodeObject *entry_code_new(const char *filename, const char *function_name,
                             const char *native_path, int native_line, int python_line,
                             PyObject *empty_bytes, PyObject *empty_tuple);

// A frame of `code` with `globals` for a traceback entry, showing `line`; a
// new reference, or nullptr with the host's exception set.  `named_builtins`:
// the globals name the builtins.
PyFrameObject *entry_frame_new(PyThreadState *thread_state, PyCodeObject *code,
                               PyObject *globals, bool named_builtins, int line);

// Whether entry frames are kept for reuse: where the host's frame fields
// can be read (src/host/internals.h), 3.11 on.  Before 3.11 a frame links to
// its caller's frame (f_back), which a kept frame would keep alive; on the
// public path nothing tells whether a user changed a frame.
constexpr bool kEntryFramesReused = VELMORA_READS_FRAME_FIELDS;

// Where a frame made by entry_frame_new stands, taken before it is lent out
// (nullptr where frames are not reused).
inline const void *entry_frame_position(PyFrameObject *frame) {
#if VELMORA_READS_FRAME_FIELDS
  return internals::frame_position(frame);
#else
  return (void)frame, nullptr;
#endif
}

// Whether `frame`, made by entry_frame_new with `globals`, standing at
// `position` then, and held by the caller's cache, may serve another
// traceback entry of its code: when the cache's reference is its only one
// and nobody changed it while a traceback lent it out (no trace function or
// flags, no line set or instruction moved, no locals made).
inline bool entry_frame_reusable(PyFrameObject *frame, PyObject *globals,
                                 const void *position) {
#if VELMORA_READS_FRAME_FIELDS
  return Py_REFCNT(frame) == 1 && internals::frame_untouched(frame, globals, position);
#else
  return (void)frame, (void)globals, (void)position, false;
#endif
}

// The globals of traceback entries' frames, a new reference.  On 2.7 the
// module's own dictionary.  On Python 3 that dictionary carries the
// extension's loader, which the traceback printout would ask for the source
// of "velmora.py" (and get none); a small dictionary of the module's name and
// builtins lets it find the installed velmora.py on the path instead.
PyObject *entry_globals_new(PyObject *module_dict, const char *module_name, PyObject *builtins);

}  // namespace host
}  // namespace velmora

#endif  // VELMORA_HOST_FRAMES_H
