// The owning reference of the module's C++: a function's temporaries own
// their references through it, so that where ownership starts is seen at the
// line that takes it, and every early return releases what the function
// holds.  It is deliberately small (no conversions, no exceptions): the
// reference counts of this module are its behaviour, and each one stays
// readable as the host's own calls.
#ifndef VELMORA_HOST_REF_H
#define VELMORA_HOST_REF_H

#include <Python.h>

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

}  // namespace velmora

#endif  // VELMORA_HOST_REF_H
