// The host this build is compiled for: the interpreter's headers, its line
// (Python 2.7 or Python 3) and version, and whether the build reads any of
// its internals (src/host/internals.h, VELMORA_PUBLIC_PATH).  Every room of
// the host layer starts from this one, so that wherever a version is tested
// the same headers have been read, in the same order.
#ifndef VELMORA_HOST_VERSION_H
#define VELMORA_HOST_VERSION_H

#include <Python.h>

#if PY_VERSION_HEX < 0x030B0000
#include <code.h>  // included by Python.h from 3.11 on
#endif
#include <frameobject.h>
#include <structmember.h>

#include "host/internals.h"

namespace velmora {
namespace host {

constexpr bool kPython3 = PY_MAJOR_VERSION >= 3;

// Whether this build reads any internal of the host (src/host/internals.h):
// false when it was made with VELMORA_PUBLIC_PATH.
constexpr bool kReadsInternals = VELMORA_HOST_INTERNALS;

// The version the module was compiled for, as the version check compares it.
constexpr int kBuiltMajor = PY_MAJOR_VERSION;
constexpr int kBuiltMinor = PY_MINOR_VERSION;

}  // namespace host
}  // namespace velmora

#endif  // VELMORA_HOST_VERSION_H
