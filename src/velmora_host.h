// The interpreter's headers and the one C++ helper every subsystem shares: an
// owning reference for a function's temporaries.
#ifndef VELMORA_HOST_H
#define VELMORA_HOST_H

#include <Python.h>
#include <code.h>
#include <frameobject.h>
#include <structmember.h>

namespace velmora {

// Owns one reference, or none. It exists to make the start of ownership visible
// at the line that creates it; the release orders that finalisers can observe
// stay explicit (call reset() where the order matters rather than relying on
// the reverse order of destructors).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (or none).
  explicit Ref(PyObject *owned) : object_(owned) {}
  // Takes a reference of its own to a borrowed object.
  static Ref borrow(PyObject *borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference on; this Ref is empty afterwards.
  PyObject *release() {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  // Holds `owned` from now on; the old reference is released last, so code run
  // by its release already sees the new value.
  void reset(PyObject *owned = nullptr) {
    PyObject *old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject *object_ = nullptr;
};

// The attribute read used wherever the module reads an attribute by an
// interned name: the type's own hooks first, skipping the generic entry point.
inline PyObject *read_attribute(PyObject *object, PyObject *name) {
  PyTypeObject *type = Py_TYPE(object);
  if (type->tp_getattro) return type->tp_getattro(object, name);
  if (type->tp_getattr) return type->tp_getattr(object, PyString_AS_STRING(name));
  return PyObject_GetAttr(object, name);
}

// Exchanges the thread's pending exception with `*type`, `*value` and
// `*traceback` (each may be empty): afterwards those hold what was pending.
// No reference changes hands other than by the exchange itself.
inline void exchange_pending_exception(PyThreadState *thread_state, PyObject **type,
                                       PyObject **value, PyObject **traceback) {
  PyObject *old_type = thread_state->curexc_type;
  PyObject *old_value = thread_state->curexc_value;
  PyObject *old_traceback = thread_state->curexc_traceback;
  thread_state->curexc_type = *type;
  thread_state->curexc_value = *value;
  thread_state->curexc_traceback = *traceback;
  *type = old_type;
  *value = old_value;
  *traceback = old_traceback;
}

// A keyword-taking entry stored in a PyMethodDef; the detour through a plain
// function pointer type tells the compiler the cast is deliberate.
template <typename Function>
inline PyCFunction as_method_entry(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

}  // namespace velmora

#endif  // VELMORA_HOST_H
