// The call forms of the host: how the arguments of a call reach a native
// entry (an argument tuple and keyword dictionary on 2.7, the vector call on
// Python 3), the one form the module's entries take on every version
// (CallArguments), and the adapters between the two: the keyword-taking
// entry of a method definition, the function type's call slots and the
// direct vector call of the class's methods.  Every call of the module
// passes through this file, whose inline functions are the fast path of a
// method call.
#ifndef VELMORA_HOST_CALLS_H
#define VELMORA_HOST_CALLS_H

#include "host/ref.h"
#include "host/version.h"

namespace velmora {

// A keyword-taking entry stored in a PyMethodDef; the detour through a plain
// function pointer type tells the compiler the cast is deliberate.
template <typename Function>
inline PyCFunction as_method_entry(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

namespace host {

// The part of a method definition's flags that names its calling convention.
#if PY_MAJOR_VERSION >= 3
constexpr int kConventionMask = 0xf | METH_FASTCALL;
#else
constexpr int kConventionMask = 0xf;
#endif

// The arguments of a call in the form the host hands them to a keyword-taking
// entry: an argument tuple and a keyword dictionary (or none) on 2.7, a
// positional vector and a tuple of keyword names (or none) on Python 3, whose
// values follow the positional ones.  Everything is borrowed from the caller.
class CallArguments {
 public:
  CallArguments() = default;
#if PY_MAJOR_VERSION >= 3
  CallArguments(PyObject *const *args, Py_ssize_t count, PyObject *kwnames)
      : args_(args), count_(count), kwnames_(kwnames) {}
  Py_ssize_t positional_count() const { return count_; }
  PyObject *positional(Py_ssize_t i) const { return args_[i]; }
  // Whether the caller passed keywords at all (possibly none of them).
  bool has_keywords() const { return kwnames_ != nullptr; }
  Py_ssize_t keyword_count() const { return kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0; }
  // The value passed for `name` (identical, else equal as text), or nullptr.
  // A call by keyword usually names the interned name itself, first.
  [[gnu::always_inline]] PyObject *keyword_value(PyObject *name) const {
    if (keyword_count() > 0 && PyTuple_GET_ITEM(kwnames_, 0) == name) return args_[count_];
    return search_keyword(args_ + count_, kwnames_, name);
  }
  // The next (key, value) pair after `*position` (0 to start), in call order.
  bool next_keyword(Py_ssize_t *position, PyObject **key, PyObject **value) const {
    if (*position >= keyword_count()) return false;
    *key = PyTuple_GET_ITEM(kwnames_, *position);
    *value = args_[count_ + *position];
    ++*position;
    return true;
  }
  PyObject *const *vector() const { return args_; }
  PyObject *keyword_names() const { return kwnames_; }
  // The arguments after the first positional one.
  CallArguments without_first() const { return CallArguments(args_ + 1, count_ - 1, kwnames_); }

 private:
  // keyword_value's search among the keyword `values`: by identity first,
  // then by comparison as text.  Static and by value, so that the caller's
  // arguments can stay in registers.
  [[gnu::noinline]] static PyObject *search_keyword(PyObject *const *values, PyObject *kwnames,
                                                    PyObject *name) {
    Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyTuple_GET_ITEM(kwnames, i) == name) return values[i];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, i);
      if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return values[i];
    }
    return nullptr;
  }
  PyObject *const *args_ = nullptr;
  Py_ssize_t count_ = 0;
  PyObject *kwnames_ = nullptr;
#else
  CallArguments(PyObject *args, PyObject *kwargs) : args_(args), kwargs_(kwargs) {}
  Py_ssize_t positional_count() const { return PyTuple_GET_SIZE(args_); }
  PyObject *positional(Py_ssize_t i) const { return PyTuple_GET_ITEM(args_, i); }
  bool has_keywords() const { return kwargs_ != nullptr; }
  Py_ssize_t keyword_count() const { return kwargs_ ? PyDict_Size(kwargs_) : 0; }
  PyObject *keyword_value(PyObject *name) const { return PyDict_GetItem(kwargs_, name); }
  bool next_keyword(Py_ssize_t *position, PyObject **key, PyObject **value) const {
    return PyDict_Next(kwargs_, position, key, value) != 0;
  }
  PyObject *tuple() const { return args_; }
  PyObject *dict() const { return kwargs_; }

 private:
  PyObject *args_ = nullptr;
  PyObject *kwargs_ = nullptr;
#endif
};

// The receiver of a call that takes it from its first positional argument,
// and the arguments after it (`*holder` keeps alive what `*rest` refers to).
// False with the host's exception set: IndexError when there is no first
// argument.
bool take_first_argument(CallArguments arguments, PyObject **first, CallArguments *rest,
                         Ref *holder);

// The argument tuple and keyword dictionary of a call, for entries that take
// that form: the caller's own objects on 2.7, new ones on Python 3.  False
// with the host's exception set when they cannot be made.
bool as_tuple_and_dict(CallArguments arguments, Ref *args, Ref *kwargs);

// An entry of the class's methods, in the form shared by every version.
typedef PyObject *(*Entry)(PyObject *receiver, CallArguments arguments);

// The keyword-taking calling convention of the host, and the adapter that
// turns a shared-form entry into one of that convention.
#if PY_MAJOR_VERSION >= 3
constexpr int kKeywordEntryFlags = METH_FASTCALL | METH_KEYWORDS;
template <Entry entry>
PyObject *keyword_entry(PyObject *receiver, PyObject *const *args, Py_ssize_t count,
                        PyObject *kwnames) {
  return entry(receiver, CallArguments(args, count, kwnames));
}
#else
constexpr int kKeywordEntryFlags = METH_VARARGS | METH_KEYWORDS;
template <Entry entry>
PyObject *keyword_entry(PyObject *receiver, PyObject *args, PyObject *kwargs) {
  return entry(receiver, CallArguments(args, kwargs));
}
#endif

#if PY_MAJOR_VERSION >= 3
// The entry types of the vector-call conventions, written out: the host names
// them with an underscore only before 3.13.
typedef PyObject *(*FastEntry)(PyObject *receiver, PyObject *const *args, Py_ssize_t count);
typedef PyObject *(*FastKeywordsEntry)(PyObject *receiver, PyObject *const *args,
                                       Py_ssize_t count, PyObject *kwnames);
#endif

// Calls a keyword-taking entry of the host's convention (kKeywordEntryFlags)
// with the arguments in the form the host passes them.
inline PyObject *call_keyword_entry(PyCFunction entry, PyObject *receiver,
                                    CallArguments arguments) {
#if PY_MAJOR_VERSION >= 3
  return reinterpret_cast<FastKeywordsEntry>(reinterpret_cast<void (*)(void)>(entry))(
      receiver, arguments.vector(), arguments.positional_count(), arguments.keyword_names());
#else
  return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(entry))(
      receiver, arguments.tuple(), arguments.dict());
#endif
}

// The function type's call slots: `call` receives every call in the shared
// form.  On Python 3 the call slot converts through the host's vector call.
typedef PyObject *(*CallFunction)(PyObject *callable, CallArguments arguments);

template <CallFunction call>
PyObject *call_slot(PyObject *callable, PyObject *args, PyObject *kwargs) {
#if PY_MAJOR_VERSION >= 3
  return PyVectorcall_Call(callable, args, kwargs);
#else
  return call(callable, CallArguments(args, kwargs));
#endif
}

// The recursion guard of a call that may run Python code again, with the
// message of the host's own native functions: false with the host's
// recursion error set (from 3.14 on it measures the C stack).
inline bool enter_call_guard() {
  return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}
inline void leave_call_guard() { Py_LeaveRecursiveCall(); }

#if PY_MAJOR_VERSION >= 3
// The host checks the depth of recursion only in the calls it makes itself
// (as for its own native functions): a vector call of a native function must
// check it on its own, or a function that calls itself natively would exhaust
// the C stack.
template <CallFunction call>
PyObject *vectorcall_slot(PyObject *callable, PyObject *const *args, size_t count_and_flag,
                          PyObject *kwnames) {
  if (!enter_call_guard()) return nullptr;
  PyObject *result =
      call(callable, CallArguments(args, PyVectorcall_NARGS(count_and_flag), kwnames));
  leave_call_guard();
  return result;
}
#endif

// The vector call of a function that is its own receiver (a binding
// function, whose m_self is itself), going to `entry` without the level of
// call that vectorcall_slot takes through the function's keyword-taking
// method definition.  `entry` takes the recursion guard itself
// (enter_call_guard), once it has bound its arguments: binding runs no
// Python code, and reports its errors before any recursion error, as the
// call of a Python function does.  Everything it calls is inlined into it
// (flatten): the entry's work is called from both call forms, and the compiler
// would otherwise keep it out of line for both; what must stay out of line
// says so (noinline).  2.7 has no vector call: a function made there takes
// none (nullptr).
#if PY_MAJOR_VERSION >= 3
typedef vectorcallfunc DirectCall;

template <Entry entry>
[[gnu::flatten]] PyObject *direct_vectorcall(PyObject *callable, PyObject *const *args,
                                             size_t count_and_flag, PyObject *kwnames) {
  return entry(callable, CallArguments(args, PyVectorcall_NARGS(count_and_flag), kwnames));
}
#else
typedef PyObject *(*DirectCall)(PyObject *callable, PyObject *args, PyObject *kwargs);
#endif

template <Entry entry>
constexpr DirectCall direct_call() {
#if PY_MAJOR_VERSION >= 3
  return direct_vectorcall<entry>;
#else
  return nullptr;
#endif
}

}  // namespace host
}  // namespace velmora

#endif  // VELMORA_HOST_CALLS_H
