// The fixtures of the binding function tests: entries that record what they
// were handed, method definitions of any calling convention, the collector's
// view of a record, and a test class that makes binding functions of the
// shared function type.  Each test file has its own copy (an unnamed
// namespace), and names its test classes apart.
#ifndef VELMORA_TESTS_BINDING_FIXTURE_H
#define VELMORA_TESTS_BINDING_FIXTURE_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_function/binding_function.h"
#include "harness.h"

namespace velmora_test {
namespace {

using velmora::BindingFunctionObject;
using velmora::FLAG_CLASS;
using velmora::FLAG_RECEIVER_IN_ARGS;
using velmora::FLAG_STATIC;
using velmora::Ref;

constexpr char kBadFlags[] =
    "SystemError: Bad call flags in call_method_entry. METH_OLDARGS is no longer supported!";

inline BindingFunctionObject *record(PyObject *function) {
  return reinterpret_cast<BindingFunctionObject *>(function);
}

// What the entry functions below saw at their last call, held so that it can
// be looked at after the call's own objects are gone.
struct Seen {
  int calls = 0;
  Ref receiver, args, kwargs;
  void record(PyObject *new_receiver, PyObject *new_args, PyObject *new_kwargs) {
    calls++;
    receiver = Ref::borrow(new_receiver);
    args = Ref::borrow(new_args);
    kwargs = Ref::borrow(new_kwargs);
  }
};
Seen seen;

inline PyObject *entry_result() {
  Py_INCREF(Py_Ellipsis);
  return Py_Ellipsis;
}

// For METH_VARARGS, METH_NOARGS and METH_O: `arg` is the tuple, nothing or
// the one argument.
inline PyObject *positional_entry(PyObject *receiver, PyObject *arg) {
  seen.record(receiver, arg, nullptr);
  return entry_result();
}

inline PyObject *keyword_entry(PyObject *receiver, PyObject *args, PyObject *kwargs) {
  seen.record(receiver, args, kwargs);
  return entry_result();
}

inline PyMethodDef definition(int ml_flags, const char *name = "probe", const char *doc = nullptr) {
  PyCFunction entry = (ml_flags & METH_KEYWORDS) ? velmora::as_method_entry(keyword_entry)
                                                 : positional_entry;
  return PyMethodDef{name, entry, ml_flags, doc};
}

// The reference fields in the order in which the collector visits and clears
// them.
PyObject *BindingFunctionObject::*const kVisitOrder[] = {
    &BindingFunctionObject::closure,        &BindingFunctionObject::m_module,
    &BindingFunctionObject::attr_dict,      &BindingFunctionObject::name,
    &BindingFunctionObject::qualified_name, &BindingFunctionObject::doc,
    &BindingFunctionObject::globals,        &BindingFunctionObject::code,
    &BindingFunctionObject::class_object,   &BindingFunctionObject::defaults_tuple,
    &BindingFunctionObject::kwdefaults_dict, &BindingFunctionObject::annotations,
    &BindingFunctionObject::owner,
#if PY_MAJOR_VERSION >= 3
    &BindingFunctionObject::type_params,    &BindingFunctionObject::builtins,
#endif
};

inline int collect_visit(PyObject *object, void *arg) {
  static_cast<std::vector<PyObject *> *>(arg)->push_back(object);
  return 0;
}

// What tp_traverse visits, in order.
// The fields' objects that traverse visits, in order.  A heap type, which
// the function holds, is visited first and left out here.
inline std::vector<PyObject *> visited(PyObject *function) {
  std::vector<PyObject *> objects;
  EXPECT_EQ(Py_TYPE(function)->tp_traverse(function, collect_visit, &objects), 0);
  if (velmora::host::holds_its_type(Py_TYPE(function))) {
    PyObject *type = reinterpret_cast<PyObject *>(Py_TYPE(function));
    EXPECT_TRUE(!objects.empty() && objects.front() == type) << "the type first";
    if (!objects.empty() && objects.front() == type) objects.erase(objects.begin());
  }
  return objects;
}

inline PyObject *attribute(PyObject *object, const char *name) {
  return PyObject_GetAttrString(object, name);
}

class BindingFunctionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    seen = Seen();
    type_ = velmora::obtain_shared_function_type();
    ASSERT_NE(type_, nullptr) << pending_exception();
    globals_ = Ref(PyDict_New());
    qualified_name_ = Ref(text("tests.probe"));
    module_name_ = Ref(text("tests"));
  }
  void TearDown() override {
    fault_reset();
    EXPECT_EQ(pending_exception(), "");
    seen = Seen();
    Py_XDECREF(type_);
  }

  // A binding function for `def` (which must outlive it).
  Ref make(PyMethodDef *def, int flags = 0, PyObject *closure = nullptr) {
    Ref function(velmora::create_binding_function(type_, def, flags, qualified_name_.get(),
                                                  closure, module_name_.get(), globals_.get(),
                                                  nullptr));
    EXPECT_TRUE(function) << pending_exception();
    return function;
  }

  Ref call(PyObject *function, PyObject *args, PyObject *kwargs = nullptr) {
    return Ref(PyObject_Call(function, args, kwargs));
  }

  PyTypeObject *type_ = nullptr;
  Ref globals_, qualified_name_, module_name_;
};

}  // namespace
}  // namespace velmora_test

#endif  // VELMORA_TESTS_BINDING_FIXTURE_H
