// The host's internals that this module reads, each a bet on the releases it
// was written for: the versions listed here, and on every other version (a
// release newer than this file, or any version when the build defines
// VELMORA_PUBLIC_PATH) the public path beside it in the host layer.  An
// internal is anything the host does not promise to keep: a field behind
// Py_BUILD_CORE or one it calls deprecated, a private `_Py` function or name,
// an unstable (`PyUnstable_`) function.  2.7 is final, so what the 2.7 line
// reads stays unlisted.
//
// Included after Python.h by src/host/version.h, which every room of the
// host layer includes and whose rooms' named constants say the same facts to
// the rest of the module, and by src/host/internals_py3.cc, the one file that
// includes the host's internal headers: the functions declared below are
// defined there and called only through the host layer.
#ifndef VELMORA_HOST_INTERNALS_H
#define VELMORA_HOST_INTERNALS_H

#include <stdint.h>

#define VELMORA_HOST_IS(major, minor) (PY_MAJOR_VERSION == (major) && PY_MINOR_VERSION == (minor))

#if defined(VELMORA_PUBLIC_PATH) && VELMORA_PUBLIC_PATH
#define VELMORA_HOST_INTERNALS 0
#else
#define VELMORA_HOST_INTERNALS 1
#endif

// The dictionary's version tag (`ma_version_tag`), which changes with every
// change of it: 3.8 to 3.11.  Deprecated for extensions from 3.12 on (whose
// dictionary watchers tell the same publicly) and gone in 3.14.
#define VELMORA_READS_DICT_VERSION_TAG                                                        \
  (VELMORA_HOST_INTERNALS && (VELMORA_HOST_IS(3, 8) || VELMORA_HOST_IS(3, 9) ||             \
                              VELMORA_HOST_IS(3, 10) || VELMORA_HOST_IS(3, 11)))

// The frame object's fields (internal/pycore_frame.h and, from 3.14 on, the
// interpreter frame's in internal/pycore_interpframe_structs.h): 3.11 to 3.15.
#define VELMORA_READS_FRAME_FIELDS                                                            \
  (VELMORA_HOST_INTERNALS && (VELMORA_HOST_IS(3, 11) || VELMORA_HOST_IS(3, 12) ||           \
                              VELMORA_HOST_IS(3, 13) || VELMORA_HOST_IS(3, 14) ||           \
                              VELMORA_HOST_IS(3, 15)))

// `_PyDict_NewPresized`, a dictionary made large enough at once: 3.8 to 3.15.
#define VELMORA_CALLS_DICT_NEW_PRESIZED                                                       \
  (VELMORA_HOST_INTERNALS && (VELMORA_HOST_IS(3, 8) || VELMORA_HOST_IS(3, 9) ||             \
                              VELMORA_HOST_IS(3, 10) || VELMORA_HOST_IS(3, 11) ||           \
                              VELMORA_HOST_IS(3, 12) || VELMORA_HOST_IS(3, 13) ||           \
                              VELMORA_HOST_IS(3, 14) || VELMORA_HOST_IS(3, 15)))

// `PyUnstable_Code_NewWithPosOnlyArgs`, the code constructor, whose
// parameters follow the code object's layout: 3.12 to 3.15.
#define VELMORA_CALLS_UNSTABLE_CODE_NEW                                                       \
  (VELMORA_HOST_INTERNALS && (VELMORA_HOST_IS(3, 12) || VELMORA_HOST_IS(3, 13) ||           \
                              VELMORA_HOST_IS(3, 14) || VELMORA_HOST_IS(3, 15)))

// The vector call's provisional names (`_PyObject_Vectorcall`,
// `_Py_TPFLAGS_HAVE_VECTORCALL`): 3.8, the only version without the final ones.
#define VELMORA_CALLS_PROVISIONAL_VECTORCALL (VELMORA_HOST_INTERNALS && VELMORA_HOST_IS(3, 8))

#if PY_MAJOR_VERSION >= 3
struct _frame;  // PyFrameObject, which 3.8's Python.h does not declare

namespace velmora {
namespace host {
namespace internals {

// The version tag of `dict` (VELMORA_READS_DICT_VERSION_TAG).
uint64_t dict_version_tag(PyObject *dict);

// Where the instructions of `frame` stand (VELMORA_READS_FRAME_FIELDS), as an
// address to compare only: a frame that a tracer moved to another line no
// longer stands where it was made.
const void *frame_position(_frame *frame);

// Whether `frame` is as PyFrame_New made it with `globals`, standing at
// `position` (VELMORA_READS_FRAME_FIELDS).
bool frame_untouched(_frame *frame, PyObject *globals, const void *position);

}  // namespace internals
}  // namespace host
}  // namespace velmora
#endif

#endif  // VELMORA_HOST_INTERNALS_H
