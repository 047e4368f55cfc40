// What the host declares for its own use only (Python 3): this file alone
// includes the internal declarations, for two facts that the fast paths of
// failing calls read.
//
// The version tag of a dictionary, which changes with every change of it,
// lets a traceback entry reuse its last reading of the runtime-settings
// switch.  The field is public up to 3.11 and kept, as a deprecated field,
// for the host's own use from 3.12 on.
//
// From 3.11 on, the host's frame constructor makes a function object beside
// each frame, and the two cost a failing call more than all its other work.
// A frame that only the code cache still holds may therefore serve the next
// entry of its code: it keeps nothing of a caller (its f_back is always
// None), and its code, globals and builtins are the entry's own.  While a
// traceback lends it out, though, a user can change it: set a trace function
// or its flags, a line (from a tracer), or make its locals by reading
// f_locals.  Such a frame must not reappear in a later traceback, and the
// fields that tell are declared only by the host's internal frame header.
#define Py_BUILD_CORE 1
#include "host/host.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
#include <internal/pycore_frame.h>
#endif

namespace velmora {
namespace host {

uint64_t dict_version(PyObject *dict) {
#if PY_VERSION_HEX < 0x030E0000
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
#else
  return (void)dict, 0;
#endif
}

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030E0000
bool entry_frame_untouched(PyFrameObject *frame, PyObject *globals) {
  bool tracing = frame->f_trace != nullptr || !frame->f_trace_lines || frame->f_trace_opcodes;
#if PY_VERSION_HEX >= 0x030D0000
  bool locals = frame->f_extra_locals != nullptr || frame->f_locals_cache != nullptr;
#else
  bool locals = frame->f_fast_as_locals != 0;
#endif
  locals = locals || frame->f_frame->f_locals != nullptr;
  // A frame kept from before a new initialisation has the globals of the old one.
  bool made_here = frame->f_frame->f_globals == globals && frame->f_back == nullptr;
  return made_here && !tracing && !locals && frame->f_lineno == 0;
}
#endif

}  // namespace host
}  // namespace velmora
