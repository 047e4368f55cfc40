// self.get_train_classes() on Python 2.7: the provider read from the
// instance, a bound method unbound, and the call by the shortest call form for
// the callee's kind (provider_call_py2.cc).  Included by provider_call.h.
#ifndef VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY2_H
#define VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY2_H

#include <utility>

#include "config_class/config_class.h"
#include "module/module_state.h"

namespace velmora {

// The call forms of the provider call: a new reference or nullptr with an
// exception set.  Arguments are borrowed.
PyObject *call_with_no_args(PyObject *callable);
PyObject *call_with_one_arg(PyObject *callable, PyObject *argument);
PyObject *guarded_call(PyObject *callable, PyObject *args, PyObject *kwargs);
PyObject *direct_native_call(PyObject *callable, PyObject *argument);

[[gnu::always_inline]] inline Ref obtain_labels(ModuleState &st, PyObject *self,
                                                 Ref *failed_callee) {
  Ref provider(host::read_attribute(self, st.n_get_train_classes));
  if (!provider) return Ref();
  Ref callee;
  Ref labels;
  // A bound method is unbound first: its function is called with the bound
  // object, exactly as the bound method's own call would.  Subtypes of the
  // method type do not count.
  if (Py_TYPE(provider.get()) == &PyMethod_Type && PyMethod_GET_SELF(provider.get())) {
    Ref bound = Ref::borrow(PyMethod_GET_SELF(provider.get()));
    // A method's function is never null: its reference is taken as such.
    PyObject *function = PyMethod_GET_FUNCTION(provider.get());
    Py_INCREF(function);
    callee.reset(function);
    provider.reset();
    labels.reset(call_with_one_arg(callee.get(), bound.get()));
    bound.reset();
  } else {
    callee = std::move(provider);
    labels.reset(call_with_no_args(callee.get()));
  }
  if (!labels) *failed_callee = std::move(callee);
  callee.reset();
  return labels;
}

}  // namespace velmora

#endif  // VELMORA_CONFIG_CLASS_PROVIDER_CALL_PY2_H
