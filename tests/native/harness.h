// The native test binary's harness: an embedded interpreter with `velmora` as
// a built-in module, helpers to run Python source in it, and fault injection
// (faults.h).  Tests run on the main thread with the interpreter lock held.
#ifndef VELMORA_TESTS_HARNESS_H
#define VELMORA_TESTS_HARNESS_H

#include <Python.h>

#include <string>

#include "faults.h"
#include "versions.h"

namespace velmora_test {

// Executes `source` (statements) in a fresh dictionary whose globals hold
// `__builtins__`.  That dictionary (a new reference), or nullptr with the
// error pending.
PyObject *run(const char *source);

// Evaluates the expression `expr` with `globals` as globals and locals (a
// fresh dictionary as for run() when nullptr).  A new reference, or nullptr
// with the error pending.
PyObject *eval(const char *expr, PyObject *globals);

// Imports `velmora` (initialising it at the first import) and drops the
// reference, as a fixture does before its test.  False, with the error
// pending, when the import fails.
bool import_velmora();

// "TypeName: message" of the pending exception, or "TypeName" when its
// message is empty (as the traceback printout shows it); "" when nothing is
// pending.  Clears the exception.
std::string pending_exception();

}  // namespace velmora_test

#endif  // VELMORA_TESTS_HARNESS_H
