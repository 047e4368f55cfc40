// The call forms of the provider calls: which callables have their entry called
// directly, which go through their type's call slot, which interpreted
// functions get a frame of their own and which go through the host's code
// evaluation; the recursion guard, and the error for a result without one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_function/binding_function.h"
#include "config_class/config_class.h"
#include "config_class/provider_call_py2.h"
#include "harness.h"
#include "module/module_state.h"

namespace velmora_test {
namespace {

using velmora::call_with_no_args;
using velmora::call_with_one_arg;
using velmora::direct_native_call;
using velmora::FLAG_CLASS;
using velmora::FLAG_RECEIVER_IN_ARGS;
using velmora::FLAG_STATIC;
using velmora::guarded_call;

int &recursion_depth() { return _PyThreadState_Current->recursion_depth; }

// What the entries below saw at their last call.  The pointers are only
// compared, never followed, after the call.
struct Seen {
  int calls = 0;
  PyObject *receiver = nullptr;
  PyObject *arg = nullptr;
  Py_ssize_t tuple_size = -1;  // when arg was a tuple
  PyObject *first_item = nullptr;
  int depth = 0;
};
Seen seen;

void record(PyObject *receiver, PyObject *arg) {
  ++seen.calls;
  seen.receiver = receiver;
  seen.arg = arg;
  seen.depth = recursion_depth();
  if (arg && PyTuple_Check(arg)) {
    seen.tuple_size = PyTuple_GET_SIZE(arg);
    seen.first_item = seen.tuple_size ? PyTuple_GET_ITEM(arg, 0) : nullptr;
  }
}

PyObject *recording_entry(PyObject *receiver, PyObject *arg) {
  record(receiver, arg);
  Py_INCREF(Py_Ellipsis);
  return Py_Ellipsis;
}

PyObject *recording_keyword_entry(PyObject *receiver, PyObject *args, PyObject *) {
  return recording_entry(receiver, args);
}

// Returns no object and sets no exception.
PyObject *silent_null_entry(PyObject *receiver, PyObject *arg) {
  record(receiver, arg);
  return nullptr;
}

PyObject *raising_entry(PyObject *receiver, PyObject *arg) {
  record(receiver, arg);
  PyErr_SetString(PyExc_KeyError, "set by the entry");
  return nullptr;
}

// For Python code: the recursion depth at the moment of the call.
PyObject *depth_entry(PyObject *, PyObject *) {
  seen.depth = recursion_depth();
  Py_RETURN_NONE;
}

// call_with_no_args as a call form of the same shape as call_with_one_arg.
PyObject *call_ignoring_arg(PyObject *callable, PyObject *) { return call_with_no_args(callable); }

PyMethodDef make_definition(int flags, PyCFunction entry = recording_entry) {
  if ((flags & METH_KEYWORDS) && entry == recording_entry)
    entry = velmora::as_method_entry(recording_keyword_entry);
  return PyMethodDef{"probe", entry, flags, nullptr};
}

// Replaces a type's call slot with one that counts its calls, for the life
// of the spy.
class CallSlotSpy {
 public:
  explicit CallSlotSpy(PyTypeObject *type) : type_(type), original_(type->tp_call) {
    active_ = this;
    type->tp_call = counting_call;
  }
  ~CallSlotSpy() {
    type_->tp_call = original_;
    active_ = nullptr;
  }
  CallSlotSpy(const CallSlotSpy &) = delete;
  CallSlotSpy &operator=(const CallSlotSpy &) = delete;
  int calls() const { return calls_; }

 private:
  static PyObject *counting_call(PyObject *callable, PyObject *args, PyObject *kwargs) {
    ++active_->calls_;
    return active_->original_(callable, args, kwargs);
  }
  static CallSlotSpy *active_;
  PyTypeObject *type_;
  ternaryfunc original_;
  int calls_ = 0;
};
CallSlotSpy *CallSlotSpy::active_ = nullptr;

constexpr char kNullResult[] = "SystemError: NULL result without error in PyObject_Call";
constexpr char kRecursion[] =
    "RuntimeError: maximum recursion depth exceeded while calling a Python object";
// Expected outcome: whatever the host's generic call of the same function
// with the same arguments gives (it refuses invalid conventions with a
// SystemError of its own).
constexpr char kAsTheHostCall[] = "as the host's call";
constexpr char kBadBindingFlags[] =
    "SystemError: Bad call flags in call_method_entry. METH_OLDARGS is no longer supported!";

// What the entry got as its second parameter: nothing, the argument itself,
// the module's shared empty tuple, an empty tuple, a tuple of the argument;
// or the entry was not called.
enum class Arg { kNone, kTheArgument, kSharedEmptyTuple, kEmptyTuple, kOneTuple, kNotCalled };

class ProviderCall : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    ASSERT_TRUE(import_velmora()) << pending_exception();
    seen = Seen();
    depth_ = recursion_depth();
    argument_ = PyString_FromString("the argument");
  }
  void TearDown() override {
    fault_reset();
    EXPECT_EQ(recursion_depth(), depth_);
    recursion_depth() = depth_;
    Py_XDECREF(argument_);
    EXPECT_EQ(pending_exception(), "");
  }

  PyObject *native(PyMethodDef *definition) {
    PyObject *function = PyCFunction_NewEx(definition, argument_owner(), nullptr);
    EXPECT_NE(function, nullptr) << pending_exception();
    return function;
  }

  PyObject *binding(PyMethodDef *definition, int flags) {
    PyObject *name = PyString_FromString("probe");
    PyObject *function = velmora::create_binding_function(
        module_state().binding_function_type, definition, flags, name, nullptr, nullptr,
        module_state().module_dict, nullptr);
    Py_DECREF(name);
    EXPECT_NE(function, nullptr) << pending_exception();
    return function;
  }

  // The bound object of native functions made here.
  PyObject *argument_owner() { return Py_True; }

  // What the recording entry saw: no call for Arg::kNotCalled, else one call
  // on `receiver` with `arg` as its second parameter.
  void expect_seen(Arg arg, PyObject *receiver) {
    if (arg == Arg::kNotCalled) {
      EXPECT_EQ(seen.calls, 0);
      return;
    }
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.receiver, receiver);
    switch (arg) {
      case Arg::kNone: EXPECT_EQ(seen.arg, nullptr); break;
      case Arg::kTheArgument: EXPECT_EQ(seen.arg, argument_); break;
      case Arg::kSharedEmptyTuple: EXPECT_EQ(seen.arg, module_state().empty_tuple); break;
      case Arg::kEmptyTuple: EXPECT_EQ(seen.tuple_size, 0); break;
      case Arg::kOneTuple:
        EXPECT_EQ(seen.tuple_size, 1);
        EXPECT_EQ(seen.first_item, argument_);
        break;
      case Arg::kNotCalled: break;
    }
  }

  // The outcome of a call: "" and the result released on success, else the
  // pending exception.
  std::string outcome(PyObject *result) {
    if (!result) return pending_exception();
    EXPECT_EQ(PyErr_Occurred(), nullptr);
    Py_DECREF(result);
    return "";
  }

  int depth_ = 0;
  PyObject *argument_ = nullptr;
};

struct NativeCase {
  const char *description;
  int ml_flags;
  bool one_arg;        // call_with_one_arg, else call_with_no_args
  bool via_call_slot;  // through the type's call slot, else the entry itself
  Arg arg;
  std::string error;
};

TEST_F(ProviderCall, NativeFunctionsAreCalledDirectlyOnlyForTheirExactConvention) {
  const NativeCase cases[] = {
      {"no arguments, METH_NOARGS", METH_NOARGS, false, false, Arg::kNone, ""},
      {"no arguments, METH_NOARGS | METH_COEXIST", METH_NOARGS | METH_COEXIST, false, false,
       Arg::kNone, ""},
      {"no arguments, METH_VARARGS", METH_VARARGS, false, true, Arg::kSharedEmptyTuple, ""},
      {"no arguments, METH_VARARGS | METH_KEYWORDS", METH_VARARGS | METH_KEYWORDS, false, true,
       Arg::kSharedEmptyTuple, ""},
      {"no arguments, METH_O", METH_O, false, true, Arg::kNotCalled,
       "TypeError: probe() takes exactly one argument (0 given)"},
      // Invalid conventions that contain the METH_NOARGS bit: the host refuses
      // them, and so must the provider call.
      {"no arguments, flags 5", 5, false, true, Arg::kNotCalled, kAsTheHostCall},
      {"no arguments, flags 6", 6, false, true, Arg::kNotCalled, kAsTheHostCall},
      {"no arguments, flags 7", 7, false, true, Arg::kNotCalled, kAsTheHostCall},
      {"no arguments, METH_NOARGS | METH_O", METH_NOARGS | METH_O, false, true, Arg::kNotCalled,
       kAsTheHostCall},
      {"one argument, METH_O", METH_O, true, false, Arg::kTheArgument, ""},
      {"one argument, METH_O | METH_COEXIST", METH_O | METH_COEXIST, true, false,
       Arg::kTheArgument, ""},
      {"one argument, METH_VARARGS", METH_VARARGS, true, true, Arg::kOneTuple, ""},
      {"one argument, METH_VARARGS | METH_KEYWORDS", METH_VARARGS | METH_KEYWORDS, true, true,
       Arg::kOneTuple, ""},
      {"one argument, METH_NOARGS", METH_NOARGS, true, true, Arg::kNotCalled,
       "TypeError: probe() takes no arguments (1 given)"},
      {"one argument, flags 9", 9, true, true, Arg::kNotCalled, kAsTheHostCall},
      {"one argument, flags 10", 10, true, true, Arg::kNotCalled, kAsTheHostCall},
      {"one argument, flags 11", 11, true, true, Arg::kNotCalled, kAsTheHostCall},
  };
  for (const NativeCase &c : cases) {
    SCOPED_TRACE(c.description);
    PyMethodDef definition = make_definition(c.ml_flags);
    PyObject *function = native(&definition);
    ASSERT_NE(function, nullptr);
    std::string expected_error = c.error;
    if (expected_error == kAsTheHostCall) {
      PyObject *args = c.one_arg ? __real_PyTuple_Pack(1, argument_) : __real_PyTuple_New(0);
      expected_error = outcome(__real_PyObject_Call(function, args, nullptr));
      Py_DECREF(args);
      EXPECT_EQ(expected_error.rfind("SystemError: ", 0), 0u) << expected_error;
    }
    seen = Seen();
    int direct_depth = recursion_depth() + 1;
    fault_reset();
    PyObject *result;
    int slot_calls;
    {
      CallSlotSpy spy(&PyCFunction_Type);
      result = c.one_arg ? call_with_one_arg(function, argument_) : call_with_no_args(function);
      slot_calls = spy.calls();
    }
    // Only the generic call with one argument makes a tuple.
    EXPECT_EQ(fault_calls(), c.one_arg && c.via_call_slot ? 1 : 0);
    EXPECT_EQ(outcome(result), expected_error);
    EXPECT_EQ(slot_calls, c.via_call_slot ? 1 : 0);
    EXPECT_EQ(recursion_depth(), depth_);
    expect_seen(c.arg, argument_owner());
    if (c.arg != Arg::kNotCalled) {
      EXPECT_EQ(seen.depth, direct_depth);
    }
    Py_DECREF(function);
  }
}

TEST_F(ProviderCall, TheOneArgumentTupleThatCannotBeMadeFailsTheCall) {
  PyMethodDef definition = make_definition(METH_VARARGS);
  PyObject *function = native(&definition);
  ASSERT_NE(function, nullptr);
  Py_ssize_t count = Py_REFCNT(argument_);
  fault_arm("PyTuple_New", 1);
  EXPECT_EQ(outcome(call_with_one_arg(function, argument_)), "MemoryError");
  EXPECT_TRUE(fault_fired());
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(Py_REFCNT(argument_), count);
  Py_DECREF(function);
}

struct BindingCase {
  const char *description;
  int ml_flags;
  int binding_flags;
  bool one_arg;
  bool via_call_slot;
  Arg arg;
  bool receiver_is_function;  // else the argument is the receiver
  std::string error;
};

TEST_F(ProviderCall, BindingFunctionsAreCalledDirectlyOnlyWithoutArguments) {
  const BindingCase cases[] = {
      {"no arguments, METH_NOARGS", METH_NOARGS, 0, false, false, Arg::kNone, true, ""},
      {"no arguments, METH_NOARGS, class binding", METH_NOARGS, FLAG_CLASS, false, false,
       Arg::kNone, true, ""},
      {"no arguments, METH_NOARGS, static with receiver in arguments", METH_NOARGS,
       FLAG_STATIC | FLAG_RECEIVER_IN_ARGS, false, false, Arg::kNone, true, ""},
      // Its own call takes the receiver from the (empty) arguments and fails
      // there; a direct call would wrongly hand it m_self.
      {"no arguments, METH_NOARGS, receiver in arguments", METH_NOARGS, FLAG_RECEIVER_IN_ARGS,
       false, true, Arg::kNotCalled, true, "IndexError: tuple index out of range"},
      {"no arguments, METH_VARARGS | METH_KEYWORDS", METH_VARARGS | METH_KEYWORDS, 0, false, true,
       Arg::kEmptyTuple, true, ""},
      {"no arguments, METH_O", METH_O, 0, false, true, Arg::kNotCalled, true,
       "TypeError: probe() takes exactly one argument (0 given)"},
      {"no arguments, flags 5", 5, 0, false, true, Arg::kNotCalled, true, kBadBindingFlags},
      {"no arguments, flags 6", 6, 0, false, true, Arg::kNotCalled, true, kBadBindingFlags},
      {"no arguments, flags 7", 7, 0, false, true, Arg::kNotCalled, true, kBadBindingFlags},
      // With one argument a binding function never takes the direct call form.
      {"one argument, METH_O", METH_O, 0, true, true, Arg::kTheArgument, true, ""},
      {"one argument, METH_VARARGS", METH_VARARGS, 0, true, true, Arg::kOneTuple, true, ""},
      {"one argument, METH_NOARGS, receiver in arguments", METH_NOARGS, FLAG_RECEIVER_IN_ARGS,
       true, true, Arg::kNone, false, ""},
      {"one argument, METH_NOARGS", METH_NOARGS, 0, true, true, Arg::kNotCalled, true,
       "TypeError: probe() takes no arguments (1 given)"},
  };
  for (const BindingCase &c : cases) {
    SCOPED_TRACE(c.description);
    PyMethodDef definition = make_definition(c.ml_flags);
    PyObject *function = binding(&definition, c.binding_flags);
    ASSERT_NE(function, nullptr);
    seen = Seen();
    std::string error;
    int slot_calls;
    {
      CallSlotSpy spy(module_state().binding_function_type);
      error = outcome(c.one_arg ? call_with_one_arg(function, argument_)
                                : call_with_no_args(function));
      slot_calls = spy.calls();
    }
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(slot_calls, c.via_call_slot ? 1 : 0);
    EXPECT_EQ(recursion_depth(), depth_);
    expect_seen(c.arg, c.receiver_is_function ? function : argument_);
    Py_DECREF(function);
  }
}

// Interpreted providers.  `rebuild` gives a function the same code with
// other flags, since co_flags itself is read-only.
constexpr char kInterpretedSource[] =
    "import types\n"
    "ARG = object()\n"
    "def rebuild(f, flags):\n"
    "    c = f.__code__\n"
    "    code = types.CodeType(c.co_argcount, c.co_nlocals, c.co_stacksize, flags, c.co_code,\n"
    "                          c.co_consts, c.co_names, c.co_varnames, c.co_filename,\n"
    "                          c.co_name, c.co_firstlineno, c.co_lnotab, c.co_freevars,\n"
    "                          c.co_cellvars)\n"
    "    return types.FunctionType(code, f.__globals__, f.__name__, f.__defaults__,\n"
    "                              f.__closure__)\n"
    "def none(): return 'none'\n"
    "def defaults(a='a', b='b'): return (a, b)\n"
    "def one(x): return ('one', x)\n"
    "def one_defaulted(x, y='y'): return (x, y)\n"
    "def partly(a, b='b'): return (a, b)\n"
    "def needs(x): return x\n"
    "def two(a, b): return a\n"
    "def star(*args): return args\n"
    "def keywords(**kwargs): return kwargs\n"
    "def outer():\n"
    "    def inner(): return 'inner'\n"
    "    return inner\n"
    "nested = outer()\n"
    "def closing_over(value):\n"
    "    def closure(*args): return (value,) + args\n"
    "    return closure\n"
    "closure = closing_over('closed')\n"
    "none_without_nofree = rebuild(none, 3)\n"
    "defaults_without_nofree = rebuild(defaults, 3)\n"
    "one_nested = rebuild(one, 67 | 16)\n"
    "one_future_division = rebuild(one, 67 | 0x2000)\n";

struct InterpretedCase {
  const char *function;
  bool one_arg;
  bool frame_path;
  const char *expected;  // Python expression of the result, or nullptr
  std::string error;
};

TEST_F(ProviderCall, PlainInterpretedFunctionsGetAFrameOfTheirOwn) {
  PyObject *globals = run(kInterpretedSource);
  ASSERT_NE(globals, nullptr) << pending_exception();
  PyObject *arg = PyDict_GetItemString(globals, "ARG");
  const InterpretedCase cases[] = {
      {"none", false, true, "'none'", ""},
      {"defaults", false, true, "('a', 'b')", ""},
      {"nested", false, false, "'inner'", ""},
      {"closure", false, false, "('closed',)", ""},
      {"none_without_nofree", false, false, "'none'", ""},
      {"defaults_without_nofree", false, false, "('a', 'b')", ""},
      {"star", false, false, "()", ""},
      {"keywords", false, false, "{}", ""},
      {"partly", false, false, nullptr, "TypeError: partly() takes at least 1 argument (0 given)"},
      {"needs", false, false, nullptr, "TypeError: needs() takes exactly 1 argument (0 given)"},
      {"one", true, true, "('one', ARG)", ""},
      {"one_defaulted", true, false, "(ARG, 'y')", ""},
      {"defaults", true, false, "(ARG, 'b')", ""},
      {"one_nested", true, false, "('one', ARG)", ""},
      {"one_future_division", true, false, "('one', ARG)", ""},
      {"star", true, false, "(ARG,)", ""},
      {"closure", true, false, "('closed', ARG)", ""},
      {"none", true, false, nullptr, "TypeError: none() takes no arguments (1 given)"},
      {"two", true, false, nullptr, "TypeError: two() takes exactly 2 arguments (1 given)"},
  };
  for (const InterpretedCase &c : cases) {
    SCOPED_TRACE(std::string(c.function) + (c.one_arg ? " with one argument" : ""));
    PyObject *function = PyDict_GetItemString(globals, c.function);
    ASSERT_NE(function, nullptr);
    Py_ssize_t arg_count = Py_REFCNT(arg);
    // The only wrapped call on either call form is the frame path's PyFrame_New:
    // the host's evaluation makes its frame inside the interpreter.
    fault_reset();
    PyObject *result = c.one_arg ? call_with_one_arg(function, arg) : call_with_no_args(function);
    EXPECT_EQ(fault_calls(), c.frame_path ? 1 : 0);
    EXPECT_EQ(recursion_depth(), depth_);
    if (c.expected) {
      ASSERT_NE(result, nullptr) << pending_exception();
      PyObject *expected = eval(c.expected, globals);
      ASSERT_NE(expected, nullptr) << pending_exception();
      EXPECT_EQ(PyObject_RichCompareBool(result, expected, Py_EQ), 1);
      Py_DECREF(expected);
      Py_DECREF(result);
    } else {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(pending_exception(), c.error);
    }
    EXPECT_EQ(Py_REFCNT(arg), arg_count);

    // A frame that cannot be made fails the frame path alone.
    fault_reset();
    fault_arm("PyFrame_New", 1);
    result = c.one_arg ? call_with_one_arg(function, arg) : call_with_no_args(function);
    EXPECT_EQ(fault_fired(), c.frame_path);
    EXPECT_EQ(recursion_depth(), depth_);
    if (c.frame_path) {
      EXPECT_EQ(result, nullptr);
      EXPECT_EQ(pending_exception(), "MemoryError");
    } else {
      EXPECT_EQ(outcome(result), c.error);
    }
    EXPECT_EQ(Py_REFCNT(arg), arg_count);
  }
  Py_DECREF(globals);
}

// The frame of a provider is released one level deeper than its caller, as
// the host's own evaluation releases it: a finaliser run by the release sees
// the same depth on both call forms.
TEST_F(ProviderCall, TheProviderFrameIsReleasedOneLevelDeeperOnBothRoads) {
  PyObject *globals = run(
      "import types\n"
      "class Finalised(object):\n"
      "    def __del__(self):\n"
      "        record_depth()\n"
      "def provider():\n"
      "    local = Finalised()\n"
      "    return 1\n"
      "c = provider.__code__\n"
      "evaluated = types.FunctionType(types.CodeType(\n"
      "    c.co_argcount, c.co_nlocals, c.co_stacksize, 3, c.co_code, c.co_consts, c.co_names,\n"
      "    c.co_varnames, c.co_filename, c.co_name, c.co_firstlineno, c.co_lnotab), globals())\n");
  ASSERT_NE(globals, nullptr) << pending_exception();
  static PyMethodDef depth_definition = {"record_depth", depth_entry, METH_NOARGS, nullptr};
  PyObject *record_depth = PyCFunction_NewEx(&depth_definition, nullptr, nullptr);
  ASSERT_EQ(PyDict_SetItemString(globals, "record_depth", record_depth), 0);
  Py_DECREF(record_depth);

  int depths[2];
  const char *providers[2] = {"provider", "evaluated"};
  for (int i = 0; i < 2; ++i) {
    seen = Seen();
    fault_reset();
    PyObject *result = call_with_no_args(PyDict_GetItemString(globals, providers[i]));
    EXPECT_EQ(fault_calls(), i == 0 ? 1 : 0) << "the call form of " << providers[i];
    EXPECT_EQ(outcome(result), "");
    depths[i] = seen.depth;
  }
  EXPECT_GT(depths[0], depth_);
  EXPECT_EQ(depths[0], depths[1]);
  Py_DECREF(globals);
}

// Every call form enters the recursion guard: at the limit each fails with the
// host's recursion error before its callee runs, and the depth is back.
TEST_F(ProviderCall, EveryRoadIsGuardedAgainstRunawayRecursion) {
  PyObject *globals = run(kInterpretedSource);
  ASSERT_NE(globals, nullptr) << pending_exception();
  PyMethodDef noargs = make_definition(METH_NOARGS);
  PyMethodDef one = make_definition(METH_O);
  PyMethodDef varargs = make_definition(METH_VARARGS);
  PyObject *native_noargs = native(&noargs);
  PyObject *native_one = native(&one);
  PyObject *native_varargs = native(&varargs);
  PyObject *binding_noargs = binding(&noargs, 0);
  PyObject *binding_one = binding(&one, 0);
  PyObject *python_none = PyDict_GetItemString(globals, "none");
  PyObject *python_one = PyDict_GetItemString(globals, "one");
  PyObject *python_nested = PyDict_GetItemString(globals, "nested");
  PyObject *arg = argument_;

  struct CallForm {
    const char *description;
    PyObject *(*call)(PyObject *callable, PyObject *arg);
    PyObject *callable;
    bool native;  // the recording entry is its callee
  };
  const CallForm forms[] = {
      {"frame path, no arguments", call_ignoring_arg, python_none, false},
      {"frame path, one argument", call_with_one_arg, python_one, false},
      {"code evaluation", call_ignoring_arg, python_nested, false},
      {"direct, no arguments", call_ignoring_arg, native_noargs, true},
      {"direct, one argument", call_with_one_arg, native_one, true},
      {"direct binding function", call_ignoring_arg, binding_noargs, true},
      {"call slot, no arguments", call_ignoring_arg, native_varargs, true},
      {"call slot, one argument", call_with_one_arg, native_varargs, true},
      {"binding function call slot", call_with_one_arg, binding_one, true},
      {"direct_native_call", direct_native_call, native_noargs, true},
      {"guarded_call",
       [](PyObject *f, PyObject *) { return guarded_call(f, module_state().empty_tuple, nullptr); },
       native_varargs, true},
  };
  const int limit = Py_GetRecursionLimit();
  for (const CallForm &form : forms) {
    SCOPED_TRACE(form.description);
    ASSERT_NE(form.callable, nullptr);
    // One level below the limit the callee still runs, at the limit.
    seen = Seen();
    recursion_depth() = limit - 1;
    PyObject *result =
        form.call(form.callable, form.call == direct_native_call ? nullptr : arg);
    EXPECT_EQ(recursion_depth(), limit - 1);
    recursion_depth() = depth_;
    if (form.native) {
      EXPECT_EQ(outcome(result), "");
      EXPECT_EQ(seen.calls, 1);
      EXPECT_EQ(seen.depth, limit);
    } else {
      // The interpreter's own frame evaluation guards once more and trips.
      EXPECT_EQ(outcome(result), "RuntimeError: maximum recursion depth exceeded");
    }
    // At the limit the module's guard trips before anything runs.
    seen = Seen();
    recursion_depth() = limit;
    result = form.call(form.callable, form.call == direct_native_call ? nullptr : arg);
    EXPECT_EQ(recursion_depth(), limit);
    recursion_depth() = depth_;
    EXPECT_EQ(outcome(result), kRecursion);
    EXPECT_EQ(seen.calls, 0);
  }
  // No call slot: the host's error, whatever the depth.
  PyObject *not_callable = PyList_New(0);
  for (int depth : {depth_, limit}) {
    recursion_depth() = depth;
    PyObject *result = call_with_no_args(not_callable);
    EXPECT_EQ(recursion_depth(), depth);
    recursion_depth() = depth_;
    EXPECT_EQ(outcome(result), "TypeError: 'list' object is not callable");
  }
  Py_DECREF(not_callable);
  for (PyObject *f : {native_noargs, native_one, native_varargs, binding_noargs, binding_one})
    Py_DECREF(f);
  Py_DECREF(globals);
}

// An entry or call slot that returns no object without an exception is
// reported as the host's generic call reports it; an exception that is set
// passes through unchanged.
TEST_F(ProviderCall, ANullResultWithoutAnErrorIsASystemError) {
  PyMethodDef silent_noargs = make_definition(METH_NOARGS, silent_null_entry);
  PyMethodDef silent_one = make_definition(METH_O, silent_null_entry);
  PyMethodDef silent_varargs = make_definition(METH_VARARGS, silent_null_entry);
  PyMethodDef raising_noargs = make_definition(METH_NOARGS, raising_entry);
  PyMethodDef raising_varargs = make_definition(METH_VARARGS, raising_entry);
  struct Case {
    const char *description;
    PyMethodDef *definition;
    bool binding_function;
    int form;  // 0 call_with_no_args, 1 call_with_one_arg, 2 direct_native_call, 3 guarded_call
    std::string error;
  };
  const Case cases[] = {
      {"direct, no arguments", &silent_noargs, false, 0, kNullResult},
      {"direct, one argument", &silent_one, false, 1, kNullResult},
      {"call slot, no arguments", &silent_varargs, false, 0, kNullResult},
      {"call slot, one argument", &silent_varargs, false, 1, kNullResult},
      {"direct binding function", &silent_noargs, true, 0, kNullResult},
      {"binding function call slot", &silent_varargs, true, 1, kNullResult},
      {"direct_native_call", &silent_noargs, false, 2, kNullResult},
      {"guarded_call", &silent_varargs, false, 3, kNullResult},
      {"guarded_call of a binding function", &silent_varargs, true, 3, kNullResult},
      {"direct, error set", &raising_noargs, false, 0, "KeyError: 'set by the entry'"},
      {"call slot, error set", &raising_varargs, false, 1, "KeyError: 'set by the entry'"},
      {"direct_native_call, error set", &raising_noargs, false, 2,
       "KeyError: 'set by the entry'"},
      {"guarded_call, error set", &raising_varargs, false, 3, "KeyError: 'set by the entry'"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    PyObject *function = c.binding_function ? binding(c.definition, 0) : native(c.definition);
    ASSERT_NE(function, nullptr);
    seen = Seen();
    PyObject *result = nullptr;
    switch (c.form) {
      case 0: result = call_with_no_args(function); break;
      case 1: result = call_with_one_arg(function, argument_); break;
      case 2: result = direct_native_call(function, nullptr); break;
      case 3: result = guarded_call(function, module_state().empty_tuple, nullptr); break;
    }
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(pending_exception(), c.error);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(recursion_depth(), depth_);
    Py_XDECREF(result);
    Py_DECREF(function);
  }
}

}  // namespace
}  // namespace velmora_test
