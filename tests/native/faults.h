// Fault injection for the native test binary.
//
// The binary is linked with -Wl,--wrap=NAME for every host function named in
// the tables below (the build reads the names from this file), so each call
// that the module's code makes to NAME reaches __wrap_NAME in faults.cc, and
// __real_NAME is the host's own function.  The interpreter's internal calls
// are not affected: only references from the binary's own objects are wrapped.
//
// A wrapper counts the call and either forwards it or, when it is the armed
// call, fails it as the host fails it when memory runs out: MemoryError set
// and NULL (or -1) returned.  PyMem_Malloc and PyMem_Realloc fail as the host
// allocators do, returning NULL with nothing set.  At most one fault is armed
// at a time, and it fires once.
#ifndef VELMORA_TESTS_FAULTS_H
#define VELMORA_TESTS_FAULTS_H

#include <Python.h>
#if PY_VERSION_HEX < 0x030B0000
#include <code.h>  // included by Python.h from 3.11 on
#endif
#include <frameobject.h>

#include <string>
#include <vector>

// Wrapped functions with a fixed parameter list, one a row:
//   X(name, result type, (parameters), (arguments), failure result, sets MemoryError)
// The rows Python 2.7 and Python 3 share, then those of the functions
// the module calls on one line only (VELMORA_FAULT_LINE_TABLE).
#define VELMORA_FAULT_TABLE(X)                                                            \
  X(PyMem_Malloc, void *, (size_t n), (n), nullptr, false)                                \
  X(PyMem_Realloc, void *, (void *p, size_t n), (p, n), nullptr, false)                   \
  X(PyDict_New, PyObject *, (void), (), nullptr, true)                                    \
  X(PyDict_SetItem, int, (PyObject *d, PyObject *k, PyObject *v), (d, k, v), -1, true)    \
  X(PyObject_SetItem, int, (PyObject *o, PyObject *k, PyObject *v), (o, k, v), -1, true)  \
  X(PyTuple_New, PyObject *, (Py_ssize_t n), (n), nullptr, true)                          \
  X(PyTuple_GetSlice, PyObject *, (PyObject *t, Py_ssize_t i, Py_ssize_t j), (t, i, j),   \
    nullptr, true)                                                                        \
  X(PyFloat_FromDouble, PyObject *, (double v), (v), nullptr, true)                       \
  X(PyFrame_New, PyFrameObject *,                                                         \
    (PyThreadState *ts, PyCodeObject *code, PyObject *globals, PyObject *locals),         \
    (ts, code, globals, locals), nullptr, true)                                           \
  X(_PyObject_GC_New, PyObject *, (PyTypeObject *type), (type), nullptr, true)            \
  X(PyImport_AddModule, PyObject *, (const char *name), (name), nullptr, true)            \
  X(PyModule_GetDict, PyObject *, (PyObject *m), (m), nullptr, true)                      \
  X(PyObject_SetAttrString, int, (PyObject *o, const char *n, PyObject *v), (o, n, v),    \
    -1, true)                                                                             \
  X(PyObject_SetAttr, int, (PyObject *o, PyObject *n, PyObject *v), (o, n, v), -1, true)  \
  X(PyObject_Hash, velmora_test_hash, (PyObject *o), (o), -1, true)                       \
  X(PyObject_Call, PyObject *, (PyObject *f, PyObject *args, PyObject *kw),               \
    (f, args, kw), nullptr, true)                                                         \
  X(PyType_Ready, int, (PyTypeObject *type), (type), -1, true)                            \
  VELMORA_FAULT_LINE_TABLE(X)

#if PY_MAJOR_VERSION >= 3
typedef Py_hash_t velmora_test_hash;
#define VELMORA_FAULT_LINE_TABLE(X)                                                       \
  X(PyLong_FromLong, PyObject *, (long v), (v), nullptr, true)                            \
  X(PyLong_FromSsize_t, PyObject *, (Py_ssize_t v), (v), nullptr, true)                   \
  X(PyUnicode_FromString, PyObject *, (const char *s), (s), nullptr, true)                \
  X(PyUnicode_FromStringAndSize, PyObject *, (const char *s, Py_ssize_t n), (s, n),       \
    nullptr, true)                                                                        \
  X(PyUnicode_InternFromString, PyObject *, (const char *s), (s), nullptr, true)          \
  X(PyBytes_FromStringAndSize, PyObject *, (const char *s, Py_ssize_t n), (s, n),         \
    nullptr, true)                                                                        \
  VELMORA_FAULT_CODE_ROW(X)                                                               \
  X(PyCode_NewEmpty, PyCodeObject *, (const char *file, const char *name, int line),      \
    (file, name, line), nullptr, true)                                                    \
  X(PyMethod_New, PyObject *, (PyObject *f, PyObject *self), (f, self), nullptr, true)    \
  X(PyModule_Create2, PyObject *, (PyModuleDef *def, int api), (def, api), nullptr, true) \
  X(_PyDict_NewPresized, PyObject *, (Py_ssize_t n), (n), nullptr, true)                  \
  VELMORA_FAULT_METHOD_CALL_ROW(X)                                                        \
  VELMORA_FAULT_TYPE_SPEC_ROW(X)
#else
typedef long velmora_test_hash;
#define VELMORA_FAULT_LINE_TABLE(X)                                                       \
  X(PyInt_FromLong, PyObject *, (long v), (v), nullptr, true)                             \
  X(PyInt_FromSsize_t, PyObject *, (Py_ssize_t v), (v), nullptr, true)                    \
  X(PyString_FromString, PyObject *, (const char *s), (s), nullptr, true)                 \
  X(PyString_FromStringAndSize, PyObject *, (const char *s, Py_ssize_t n), (s, n),        \
    nullptr, true)                                                                        \
  X(PyString_InternFromString, PyObject *, (const char *s), (s), nullptr, true)           \
  X(PyCode_New, PyCodeObject *,                                                           \
    (int argc, int nlocals, int stack, int flags, PyObject *code, PyObject *consts,       \
     PyObject *names, PyObject *varnames, PyObject *freevars, PyObject *cellvars,         \
     PyObject *filename, PyObject *name, int firstlineno, PyObject *lnotab),              \
    (argc, nlocals, stack, flags, code, consts, names, varnames, freevars, cellvars,      \
     filename, name, firstlineno, lnotab),                                                \
    nullptr, true)                                                                        \
  X(PyMethod_New, PyObject *, (PyObject *f, PyObject *self, PyObject *klass),             \
    (f, self, klass), nullptr, true)                                                      \
  X(Py_InitModule4_64, PyObject *,                                                        \
    (const char *name, PyMethodDef *methods, const char *doc, PyObject *self, int api),   \
    (name, methods, doc, self, api), nullptr, true)
#endif

// The code object constructor of a method: its name and parameters follow
// the code object's layout.
#define VELMORA_CODE_PARAMETERS_3_11                                                      \
  (int argc, int posonly, int kwonly, int nlocals, int stack, int flags, PyObject *code,  \
   PyObject *consts, PyObject *names, PyObject *varnames, PyObject *freevars,             \
   PyObject *cellvars, PyObject *filename, PyObject *name, PyObject *qualname,            \
   int firstlineno, PyObject *linetable, PyObject *exceptions)
#define VELMORA_CODE_ARGUMENTS_3_11                                                       \
  (argc, posonly, kwonly, nlocals, stack, flags, code, consts, names, varnames, freevars,  \
   cellvars, filename, name, qualname, firstlineno, linetable, exceptions)
#if PY_VERSION_HEX >= 0x030C0000
#define VELMORA_FAULT_CODE_ROW(X)                                                         \
  X(PyUnstable_Code_NewWithPosOnlyArgs, PyCodeObject *, VELMORA_CODE_PARAMETERS_3_11,     \
    VELMORA_CODE_ARGUMENTS_3_11, nullptr, true)
#elif PY_VERSION_HEX >= 0x030B0000
#define VELMORA_FAULT_CODE_ROW(X)                                                         \
  X(PyCode_NewWithPosOnlyArgs, PyCodeObject *, VELMORA_CODE_PARAMETERS_3_11,              \
    VELMORA_CODE_ARGUMENTS_3_11, nullptr, true)
#else
#define VELMORA_FAULT_CODE_ROW(X)                                                         \
  X(PyCode_NewWithPosOnlyArgs, PyCodeObject *,                                            \
    (int argc, int posonly, int kwonly, int nlocals, int stack, int flags, PyObject *code, \
     PyObject *consts, PyObject *names, PyObject *varnames, PyObject *freevars,           \
     PyObject *cellvars, PyObject *filename, PyObject *name, int firstlineno,             \
     PyObject *lnotab),                                                                   \
    (argc, posonly, kwonly, nlocals, stack, flags, code, consts, names, varnames,         \
     freevars, cellvars, filename, name, firstlineno, lnotab),                            \
    nullptr, true)
#endif

// The method call behind the inline PyObject_CallMethodNoArgs (3.9 on; 3.8
// reads the attribute and calls it inline, with nothing to wrap).
#if PY_VERSION_HEX >= 0x03090000
#define VELMORA_FAULT_METHOD_CALL_ROW(X)                                                  \
  X(PyObject_VectorcallMethod, PyObject *,                                                \
    (PyObject *name, PyObject *const *args, size_t nargsf, PyObject *kwnames),            \
    (name, args, nargsf, kwnames), nullptr, true)
#else
#define VELMORA_FAULT_METHOD_CALL_ROW(X)
#endif

// Variadic functions, wrapped by hand in faults.cc and armable like the rows
// above: X(name).
#if PY_VERSION_HEX >= 0x03090000
#define VELMORA_FAULT_TYPE_SPEC_ROW(X)                                                    \
  X(PyType_FromModuleAndSpec, PyObject *, (PyObject *m, PyType_Spec *spec, PyObject *bases), \
    (m, spec, bases), nullptr, true)
#else
#define VELMORA_FAULT_TYPE_SPEC_ROW(X)
#endif

#if PY_MAJOR_VERSION >= 3
#define VELMORA_FAULT_VARIADIC(X) \
  X(PyTuple_Pack)                 \
  X(PyUnicode_FromFormat)
#else
#define VELMORA_FAULT_VARIADIC(X) \
  X(PyTuple_Pack)                 \
  X(PyString_FromFormat)
#endif

// Wrapped but never failed or counted: X(name).
#define VELMORA_FAULT_PASSIVE(X) X(Py_GetVersion)

// The host's own functions, for fixtures that must not meet an armed fault.
#define VELMORA_DECLARE_REAL(name, result, params, args, failed, sets_error) \
  extern "C" result __real_##name params;
VELMORA_FAULT_TABLE(VELMORA_DECLARE_REAL)
#undef VELMORA_DECLARE_REAL
extern "C" PyObject *__real_PyTuple_Pack(Py_ssize_t n, ...);
#if PY_MAJOR_VERSION >= 3
extern "C" PyObject *__real_PyUnicode_FromFormat(const char *format, ...);
#else
extern "C" PyObject *__real_PyString_FromFormat(const char *format, ...);
#endif
extern "C" const char *__real_Py_GetVersion(void);

namespace velmora_test {

// Disarms and zeroes every counter (the version set below stays).
void fault_reset();
// The nth call (1 = the next one) of the wrapped function `name` from now on
// fails.  An unknown name aborts the test binary.
void fault_arm(const char *name, int nth);
// Like fault_arm, but the failing call returns its failure result with no
// exception set (as Py_InitModule4_64 can; any wrapped function accepts it).
void fault_arm_silent(const char *name, int nth);
// The nth wrapped call of any function from now on fails.
void fault_arm_any(int nth);
// Wrapped calls counted since the last reset.
int fault_calls();
// Whether the armed fault has fired since it was armed.
bool fault_fired();
// The names of the wrapped calls since the last reset, in call order (the
// first kFaultLogLimit of them), failed ones included: entry k - 1 is the
// call that fault_arm_any(k) after a reset fails.
constexpr int kFaultLogLimit = 4096;
std::vector<std::string> fault_call_log();
// What the wrapped Py_GetVersion returns from now on; nullptr: the host's own.
void fault_set_version(const char *version);

}  // namespace velmora_test

#endif  // VELMORA_TESTS_FAULTS_H
