// The wrappers behind faults.h: one counter per wrapped function, one armed
// fault at a time.  Everything runs under the interpreter lock.
#include "faults.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

enum FaultId : int {
#define VELMORA_FAULT_ID(name, ...) k_##name,
  VELMORA_FAULT_TABLE(VELMORA_FAULT_ID)
#undef VELMORA_FAULT_ID
#define VELMORA_FAULT_ID(name) k_##name,
  VELMORA_FAULT_VARIADIC(VELMORA_FAULT_ID)
#undef VELMORA_FAULT_ID
  kFaultCount
};

const char *const fault_names[kFaultCount] = {
#define VELMORA_FAULT_NAME(name, ...) #name,
    VELMORA_FAULT_TABLE(VELMORA_FAULT_NAME)
#undef VELMORA_FAULT_NAME
#define VELMORA_FAULT_NAME(name) #name,
    VELMORA_FAULT_VARIADIC(VELMORA_FAULT_NAME)
#undef VELMORA_FAULT_NAME
};

constexpr int kArmedAny = -1;
constexpr int kDisarmed = -2;

struct Faults {
  int calls;                      // all wrapped calls since the reset
  int calls_of[kFaultCount];      // per function since the reset
  int armed;                      // a FaultId, kArmedAny or kDisarmed
  int fail_at;                    // the value of the armed counter that fails
  bool silent;                    // fail without setting MemoryError
  bool fired;
  const char *version;            // nullptr: the host's version string
};

Faults faults = {0, {}, kDisarmed, 0, false, false, nullptr};

// The FaultIds of the calls since the reset, up to velmora_test::kFaultLogLimit.
std::vector<int> call_log;

int fault_id(const char *name) {
  for (int id = 0; id < kFaultCount; ++id) {
    if (std::strcmp(fault_names[id], name) == 0) return id;
  }
  std::fprintf(stderr, "faults: %s is not a wrapped host function (see faults.h)\n", name);
  std::abort();
}

void arm(int armed, int nth, bool silent) {
  faults.armed = armed;
  faults.fail_at = (armed == kArmedAny ? faults.calls : faults.calls_of[armed]) + nth;
  faults.silent = silent;
  faults.fired = false;
}

// Counts one call of `id`.  True when this call is to fail; the host's
// MemoryError is then set unless the function fails silently or the fault
// was armed silent.
bool fault_hit(int id, bool sets_error) {
  ++faults.calls;
  ++faults.calls_of[id];
  if (call_log.size() < static_cast<size_t>(velmora_test::kFaultLogLimit)) call_log.push_back(id);
  if (faults.armed == kDisarmed) return false;
  int counter = faults.armed == kArmedAny ? faults.calls : faults.calls_of[id];
  if ((faults.armed != kArmedAny && faults.armed != id) || counter != faults.fail_at) {
    return false;
  }
  faults.armed = kDisarmed;
  faults.fired = true;
  if (sets_error && !faults.silent) PyErr_NoMemory();
  return true;
}

}  // namespace

#define VELMORA_DEFINE_WRAPPER(name, result, params, args, failed, sets_error) \
  extern "C" result __wrap_##name params;                                     \
  extern "C" result __wrap_##name params {                                    \
    if (fault_hit(k_##name, sets_error)) return failed;                       \
    return __real_##name args;                                                \
  }
VELMORA_FAULT_TABLE(VELMORA_DEFINE_WRAPPER)
#undef VELMORA_DEFINE_WRAPPER

// The host's PyTuple_Pack is PyTuple_New and the stores, so the forwarded
// call builds the tuple the same way; the inner PyTuple_New is not counted.
extern "C" PyObject *__wrap_PyTuple_Pack(Py_ssize_t n, ...);
extern "C" PyObject *__wrap_PyTuple_Pack(Py_ssize_t n, ...) {
  if (fault_hit(k_PyTuple_Pack, true)) return nullptr;
  PyObject *tuple = __real_PyTuple_New(n);
  if (tuple == nullptr) return nullptr;
  va_list items;
  va_start(items, n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject *item = va_arg(items, PyObject *);
    Py_INCREF(item);
    PyTuple_SET_ITEM(tuple, i, item);
  }
  va_end(items);
  return tuple;
}

// The text formatting of each line: bytes on 2.7, str on Python 3.
#if PY_MAJOR_VERSION >= 3
extern "C" PyObject *__wrap_PyUnicode_FromFormat(const char *format, ...);
extern "C" PyObject *__wrap_PyUnicode_FromFormat(const char *format, ...) {
  if (fault_hit(k_PyUnicode_FromFormat, true)) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  PyObject *result = PyUnicode_FromFormatV(format, arguments);
  va_end(arguments);
  return result;
}
#else
extern "C" PyObject *__wrap_PyString_FromFormat(const char *format, ...);
extern "C" PyObject *__wrap_PyString_FromFormat(const char *format, ...) {
  if (fault_hit(k_PyString_FromFormat, true)) return nullptr;
  va_list arguments;
  va_start(arguments, format);
  PyObject *result = PyString_FromFormatV(format, arguments);
  va_end(arguments);
  return result;
}
#endif

#if PY_MAJOR_VERSION < 3
// Wrapped for Python 3's traceback entries; on 2.7 only the tests call it,
// to make code objects of their own, and it forwards uncounted.
extern "C" PyCodeObject *__real_PyCode_NewEmpty(const char *file, const char *name, int line);
extern "C" PyCodeObject *__wrap_PyCode_NewEmpty(const char *file, const char *name, int line);
extern "C" PyCodeObject *__wrap_PyCode_NewEmpty(const char *file, const char *name, int line) {
  return __real_PyCode_NewEmpty(file, name, line);
}
#endif

extern "C" const char *__wrap_Py_GetVersion(void);
extern "C" const char *__wrap_Py_GetVersion(void) {
  return faults.version != nullptr ? faults.version : __real_Py_GetVersion();
}

namespace velmora_test {

void fault_reset() {
  const char *version = faults.version;
  faults = Faults{0, {}, kDisarmed, 0, false, false, version};
  call_log.clear();
}

void fault_arm(const char *name, int nth) { arm(fault_id(name), nth, false); }

void fault_arm_silent(const char *name, int nth) { arm(fault_id(name), nth, true); }

void fault_arm_any(int nth) { arm(kArmedAny, nth, false); }

int fault_calls() { return faults.calls; }

bool fault_fired() { return faults.fired; }

std::vector<std::string> fault_call_log() {
  std::vector<std::string> names;
  names.reserve(call_log.size());
  for (int id : call_log) names.push_back(fault_names[id]);
  return names;
}

void fault_set_version(const char *version) { faults.version = version; }

}  // namespace velmora_test
