// The host internals of Python 3 that the fast paths of failing calls read
// (src/host/internals.h lists the versions of each).  This file alone sees
// the host's internal declarations: it includes Python.h as every other file
// does, then, under Py_BUILD_CORE, only the internal headers it reads, and
// nothing of the module's own but the declarations it defines.
//
// The version tag of a dictionary, which changes with every change of it,
// lets a traceback entry reuse its last reading of the runtime-settings
// switch.
//
// From 3.11 on, the host's frame constructor makes a function object beside
// each frame, and the two cost a failing call more than all its other work.
// A frame that only the code cache still holds may therefore serve the next
// entry of its code: it keeps nothing of a caller (its f_back is always
// None), and its code, globals and builtins are the entry's own.  While a
// traceback lends it out, though, a user can change it: set a trace function
// or its flags, make its locals by reading f_locals, or move it to another
// line, which a tracer may do to any frame (frame_setlineno checks only that
// a trace event is running, not whose); the host then moves the frame's
// instruction pointer, shown as f_lasti and tb_lasti, and leaves f_lineno
// at 0.  Such a frame must not reappear in a later traceback, and the fields
// that tell are declared only by the host's internal frame headers.
#include <Python.h>

#include "host/internals.h"

#if VELMORA_READS_FRAME_FIELDS
#define Py_BUILD_CORE 1
#include <internal/pycore_frame.h>
#if PY_VERSION_HEX >= 0x030E0000
#include <internal/pycore_interpframe_structs.h>
#endif
#undef Py_BUILD_CORE
#endif

namespace velmora {
namespace host {
namespace internals {

#if VELMORA_READS_DICT_VERSION_TAG
uint64_t dict_version_tag(PyObject *dict) {
  return reinterpret_cast<PyDictObject *>(dict)->ma_version_tag;
}
#endif

#if VELMORA_READS_FRAME_FIELDS
namespace {

// 3.13 renamed the pointer to the instruction last run (prev_instr) to the
// one about to run (instr_ptr); either moves when a tracer sets the line.
inline const void *instruction(PyFrameObject *frame) {
#if PY_VERSION_HEX >= 0x030D0000
  return frame->f_frame->instr_ptr;
#else
  return frame->f_frame->prev_instr;
#endif
}

// Whether reading f_locals (or the host's locals functions) gave the frame
// locals of its own, or a user stored any there.
inline bool has_locals(PyFrameObject *frame) {
#if PY_VERSION_HEX >= 0x030E0000
  bool own = frame->f_extra_locals != nullptr || frame->f_locals_cache != nullptr ||
             frame->f_overwritten_fast_locals != nullptr;
#elif PY_VERSION_HEX >= 0x030D0000
  bool own = frame->f_extra_locals != nullptr || frame->f_locals_cache != nullptr;
#else
  bool own = frame->f_fast_as_locals != 0;
#endif
  return own || frame->f_frame->f_locals != nullptr;
}

}  // namespace

const void *frame_position(PyFrameObject *frame) { return instruction(frame); }

bool frame_untouched(PyFrameObject *frame, PyObject *globals, const void *position) {
  bool tracing = frame->f_trace != nullptr || !frame->f_trace_lines || frame->f_trace_opcodes;
  bool moved = frame->f_lineno != 0 || instruction(frame) != position;
  // A frame kept from before a new initialisation has the globals of the old one.
  bool made_here = frame->f_frame->f_globals == globals && frame->f_back == nullptr;
  return made_here && !tracing && !moved && !has_locals(frame);
}
#endif

}  // namespace internals
}  // namespace host
}  // namespace velmora
