// Fault walks over the methods of the class `velmora`: for each label
// provider and label sequence, the 1st, 2nd, ... wrapped host call made
// during one method call fails in turn, until a run meets no fault.  Every
// run must fail with the failing call's MemoryError (or the row's own error,
// where the fault only stops the caching of a traceback code object), carry
// the traceback entries of the exit that the failing call belongs to, leave
// every object it touched with its reference count and the recursion depth
// as before, and the next call must succeed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "config_class/methods.h"
#include "fault_walk.h"

namespace velmora_test {
namespace {

using velmora::Ref;

const velmora::Method &kProvider = velmora::kMethods[velmora::kTrainClasses];
const char *const kTrainClassesName = kProvider.traceback_name;
const int kRaiseLine = kProvider.raise;

// A mapping method: its names and the Python lines of its exits, from the
// module's method table.
struct Method {
  const char *name;
  const char *traceback_name;
  int definition, obtain, make, measure, store;
  const char *value;  // the value stored for every label (Python), or nullptr: the position
};

Method mapping(int m, const char *value) {
  const velmora::Method &method = velmora::kMethods[m];
  return {method.name,   method.traceback_name, method.def,   method.obtain,
          method.make,   method.measure,        method.store, value};
}

const Method kMethods[] = {
    mapping(velmora::kIndex, nullptr),
    mapping(velmora::kColor, "(0, 0, 255)"),
    mapping(velmora::kConfidence, "0.7"),
};

using Provider = ProviderCallForm;

// How the items are fetched: from the array, or by subscription with an
// integer made per position.
enum class Fetch { kDirect, kSubscript };

// Where a row's own failure stops the call; kNone: it succeeds.
enum class Stop { kNone, kBinding, kLength, kItem, kStore };

struct Row {
  const char *name;
  // Python source defining `self_arg` (passed as the only argument unless
  // `args` and `kwargs` are defined) and `watched`, the objects whose counts
  // must not change; `seq` is the label sequence where there is one.
  std::string setup;
  Provider provider;
  Fetch fetch;
  int length;
  Stop stop;
  // The row's own exception for a row that stops ("%s": the method's name),
  // else the dictionary get_model_index returns (Python).
  std::string outcome;
};

const std::string kPrelude =
    "import types, velmora\n"
    "base = velmora.velmora\n";

const Row kRows[] = {
    {"list from an overriding method",
     "seq = ['background', 'cat', 'dog']\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + seq\n",
     Provider::kFrame, Fetch::kDirect, 3, Stop::kNone, "{'cat': 1, 'dog': 2}"},
    {"list longer than the smallest dictionary holds",
     "seq = ['background', 'alpha', 'beta', 'gamma', 'delta', 'epsilon', 'zeta', 'eta']\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + seq\n",
     Provider::kFrame, Fetch::kDirect, 8, Stop::kNone,
     "{'alpha': 1, 'beta': 2, 'gamma': 3, 'delta': 4, 'epsilon': 5, 'zeta': 6, 'eta': 7}"},
    {"integer labels beyond the smallest dictionary (presized where the host allows)",
     "seq = [0, 10, 20, 30, 40, 50, 60, 70]\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + seq\n",
     Provider::kFrame, Fetch::kDirect, 8, Stop::kNone,
     "{10: 1, 20: 2, 30: 3, 40: 4, 50: 5, 60: 6, 70: 7}"},
    {"tuple from an overriding method",
     "seq = ('background', 'cat', 'dog', 'cat')\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + list(seq)\n",
     Provider::kFrame, Fetch::kDirect, 4, Stop::kNone, "{'cat': 3, 'dog': 2}"},
    {"string read through its item hook",
     "seq = 'xyz'\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes'], seq[1], seq[2]]\n",
     Provider::kFrame, Fetch::kDirect, 3, Stop::kNone, "{'y': 1, 'z': 2}"},
    {"dictionary read by integer keys",
     "seq = {0: 'background', 1: 'cat', 2: 'dog'}\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + list(seq.values())\n",
     Provider::kFrame, Fetch::kSubscript, 3, Stop::kNone, "{'cat': 1, 'dog': 2}"},
    {"function without parameters on the instance",
     "seq = ['background', 'cat']\n"
     "def provider(): return seq\n"
     "self_arg = base()\n"
     "self_arg.get_train_classes = provider\n"
     "watched = [self_arg, seq, provider] + seq\n",
     Provider::kFrame, Fetch::kDirect, 2, Stop::kNone, "{'cat': 1}"},
    {"function whose parameters all have defaults",
     "seq = ['background', 'cat']\n"
     "def provider(labels=seq): return labels\n"
     "self_arg = base()\n"
     "self_arg.get_train_classes = provider\n"
     "watched = [self_arg, seq, provider] + seq\n",
     Provider::kFrame, Fetch::kDirect, 2, Stop::kNone, "{'cat': 1}"},
    {"class method bound to the class",
     "seq = ['background', 'cat']\n"
     "class Model(base):\n"
     "    @classmethod\n"
     "    def get_train_classes(cls): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model, Model.__dict__['get_train_classes']] + seq\n",
     Provider::kFrame, Fetch::kDirect, 2, Stop::kNone, "{'cat': 1}"},
    {"method of a callable object (one-item tuple)",
     "seq = ['background', 'cat']\n"
     "class Provider:\n"
     "    def __call__(self, owner): return seq\n"
     "provider = Provider()\n"
     "self_arg = base()\n"
     "self_arg.get_train_classes = types.MethodType(provider, self_arg)\n"
     "watched = [self_arg, seq, provider] + seq\n",
     Provider::kTuple, Fetch::kDirect, 2, Stop::kNone, "{'cat': 1}"},
    {"method of a nested class (PyEval_EvalCodeEx)",
     "seq = ['background', 'cat']\n"
     "def make():\n"
     "    class Model(base):\n"
     "        def get_train_classes(self): return seq\n"
     "    return Model\n"
     "self_arg = make()()\n"
     "watched = [self_arg, seq] + seq\n",
     Provider::kUnwrapped, Fetch::kDirect, 2, Stop::kNone, "{'cat': 1}"},
    {"built-in method called at its entry",
     std::string("provider = ") + kBuiltinListMethod + "\n"
     "self_arg = base()\n"
     "self_arg.get_train_classes = provider\n"
     "watched = [self_arg, provider]\n",
     Provider::kUnwrapped, Fetch::kDirect, 3, Stop::kNone, "{1: 1, 2: 2}"},
    {"base class without an override",
     "self_arg = base()\n"
     "watched = [self_arg, base.__dict__['get_train_classes']]\n",
     Provider::kBaseClass, Fetch::kDirect, 0, Stop::kNone, "NotImplementedError"},
    {"instance without a label provider",
     "class Bare: pass\n"
     "self_arg = Bare()\n"
     "watched = [self_arg]\n",
     Provider::kMissing, Fetch::kDirect, 0, Stop::kNone,
     missing_attribute("Bare", "get_train_classes")},
    {"label provider that is not callable",
     "seq = ['background', 'cat']\n"
     "self_arg = base()\n"
     "self_arg.get_train_classes = seq\n"
     "watched = [self_arg, seq]\n",
     Provider::kNotCallable, Fetch::kDirect, 0, Stop::kNone,
     "TypeError: 'list' object is not callable"},
    {"labels without a length",
     "seq = 5\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, Model.__dict__['get_train_classes']]\n",
     Provider::kFrame, Fetch::kDirect, 0, Stop::kLength,
     "TypeError: object of type 'int' has no len()"},
    {"missing integer key",
     "seq = {0: 'background', 2: 'dog'}\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + list(seq.values())\n",
     Provider::kFrame, Fetch::kSubscript, 2, Stop::kItem, "KeyError: 1"},
    {"label that cannot be hashed",
     "seq = ['background', []]\n"
     "class Model(base):\n"
     "    def get_train_classes(self): return seq\n"
     "self_arg = Model()\n"
     "watched = [self_arg, seq, Model.__dict__['get_train_classes']] + seq\n",
     Provider::kFrame, Fetch::kDirect, 2, Stop::kStore, unhashable_key("list")},
    {"no positional argument",
     "self_arg = base()\n"
     "args = ()\n"
     "watched = [self_arg]\n",
     Provider::kUnwrapped, Fetch::kDirect, 0, Stop::kBinding,
     "TypeError: %s() takes exactly 1 positional argument (0 given)"},
    {"keyword beyond self",
     "self_arg = base()\n"
     "args = (self_arg,)\n"
     "kwargs = {'foo': 1}\n"
     "watched = [self_arg, kwargs]\n",
     Provider::kUnwrapped, Fetch::kDirect, 0, Stop::kBinding,
     "TypeError: %s() got an unexpected keyword argument 'foo'"},
};

const Mode kModes[] = {
    {Cache::kKept, Switch::kOff},   {Cache::kEmpty, Switch::kOff},
    {Cache::kEmpty, Switch::kOn},   {Cache::kEmpty, Switch::kMissing},
    {Cache::kFull, Switch::kOff},
};

std::string with_name(const char *format, const char *name) {
  char text[300];
  std::snprintf(text, sizeof(text), format, name);
  return text;
}

// The wrapped calls of one call of `method` on `row`, as the method's
// algorithm orders them.
// `first_label`: the row's label at position 1 where its labels are an exact
// list or tuple (the dictionary's presizing looks at it), else nullptr.
Script mapping_script(const Row &row, const Method &method, Mode mode, PyObject *first_label) {
  Script script(mode);
  auto at = [&](int line) { return std::make_pair(line, std::string(method.traceback_name)); };
  auto memory = [](std::vector<std::pair<int, std::string>> entries) {
    return Expected{"MemoryError", std::move(entries)};
  };
  // The exit at `line` with `error` pending, whose traceback already holds
  // `deeper` (innermost last).
  auto stop = [&](int line, const std::string &error,
                  std::vector<std::pair<int, std::string>> deeper = {}) {
    deeper.insert(deeper.begin(), at(line));
    Expected added{error, deeper};
    script.traceback(added, memory({}));
    script.result = added;
    return script;
  };
  const std::string error = with_name(row.outcome.c_str(), method.name);

  if (row.stop == Stop::kBinding) return stop(method.definition, error);
  for (const std::string &name : provider_call_form_calls(row.provider))
    script.call(name.c_str(), memory({at(method.obtain)}));
  switch (row.provider) {
    case Provider::kFrame:
    case Provider::kTuple:
    case Provider::kUnwrapped: break;
    case Provider::kBaseClass: {
      // get_train_classes's raise exit, then the provider-call exit above it.
      auto raised = std::make_pair(kRaiseLine, std::string(kTrainClassesName));
      script.traceback(Expected{"NotImplementedError", {at(method.obtain), raised}},
                       memory({at(method.obtain)}));
      return stop(method.obtain, "NotImplementedError", {raised});
    }
    case Provider::kMissing: return stop(method.obtain, error);
    case Provider::kNotCallable: return stop(method.obtain, error);
  }
  // An exact list or tuple sizes the dictionary by its own count.
  int entries = row.fetch == Fetch::kDirect && row.length > 1 ? row.length - 1 : 0;
  script.call(dict_new_call(entries, first_label), memory({at(method.make)}));
  if (row.stop == Stop::kLength) return stop(method.measure, error);
  for (int i = 1; i < row.length; ++i) {
    if (method.value == nullptr) script.call("PyInt_FromSsize_t", memory({at(method.store)}));
    if (row.fetch == Fetch::kSubscript) script.call("PyInt_FromSsize_t", memory({at(method.store)}));
    if (row.stop == Stop::kItem) return stop(method.store, error);
    script.call("PyDict_SetItem", memory({at(method.store)}));
    if (row.stop == Stop::kStore) return stop(method.store, error);
  }
  script.result = Expected{"", {}};
  return script;
}

// One call under test and the objects whose counts it must leave alone.
struct Subject {
  Ref function, args, kwargs, globals;
  std::vector<PyObject *> watched;
};

// The label at position 1 of the subject's `seq`, where that is an exact list
// or tuple of more than one label (borrowed), else nullptr.
PyObject *first_label(const Subject &s) {
  PyObject *seq = PyDict_GetItemString(s.globals.get(), "seq");
  if (seq && (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) && PySequence_Size(seq) > 1)
    return PySequence_Fast_GET_ITEM(seq, 1);
  return nullptr;
}

class MethodFaultWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    ASSERT_TRUE(import_velmora()) << pending_exception();
    tracked_objects();  // the first count imports and sets up what it uses
  }
  void TearDown() override {
    fault_reset();
    EXPECT_EQ(pending_exception(), "");
  }

  // The row's objects, and the binding function `method` of the class.
  Subject subject(const Row &row, const char *method) {
    Subject s;
    s.globals = Ref(run((kPrelude + row.setup).c_str()));
    EXPECT_TRUE(s.globals) << row.name << ": " << pending_exception();
    if (!s.globals) return s;
    PyObject *g = s.globals.get();
    s.function = Ref(eval(("base.__dict__['" + std::string(method) + "']").c_str(), g));
    s.args = Ref::borrow(PyDict_GetItemString(g, "args"));
    if (!s.args) s.args = Ref(eval("(self_arg,)", g));
    s.kwargs = Ref::borrow(PyDict_GetItemString(g, "kwargs"));
    PyObject *watched = PyDict_GetItemString(g, "watched");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(watched); ++i)
      s.watched.push_back(PyList_GET_ITEM(watched, i));
    s.watched.push_back(s.function.get());
    s.watched.push_back(s.args.get());
    s.watched.push_back(module_state().colour_tuple);
    s.watched.push_back(module_state().confidence);
    return s;
  }

  // Calls the subject once in `mode`; with `fault` > 0 the fault-th wrapped
  // call fails.  What it left: its result, or the exception it left pending.
  struct Run {
    Outcome outcome;
    Ref result;
    bool fired;
    std::vector<std::string> log;
  };
  Run call(const Subject &s, Mode mode, int fault) {
    Run run;
    ModeScope scope(mode);
    fault_reset();
    if (fault > 0) fault_arm_any(fault);
    run.result = Ref(__real_PyObject_Call(s.function.get(), s.args.get(), s.kwargs.get()));
    run.fired = fault_fired();
    run.log = fault_call_log();
    fault_reset();
    if (!run.result) run.outcome = take_outcome();
    return run;
  }

  // The walk of `script` over `s`; `expected_result` is what a successful
  // call returns (Python, evaluated in the subject's globals).
  void walk(const Subject &s, const Script &script, Mode mode, const std::string &expected_result,
            const std::string &label) {
    constexpr int kRepeats = 3;
    call(s, mode, 0);  // warms up the kept cache and the objects made on first use
    Run clean = call(s, mode, 0);
    ASSERT_EQ(clean.log, script.names()) << label << ": the clean run's wrapped calls";
    auto check_result = [&](const Run &r, const std::string &when) {
      if (script.result.exception.empty()) {
        ASSERT_TRUE(r.result) << label << when << ": " << r.outcome.exception;
        Ref expected(eval(expected_result.c_str(), s.globals.get()));
        ASSERT_TRUE(expected) << pending_exception();
        EXPECT_EQ(PyObject_RichCompareBool(r.result.get(), expected.get(), Py_EQ), 1)
            << label << when;
      } else {
        EXPECT_FALSE(r.result) << label << when;
        EXPECT_TRUE(matches(r.outcome, script.result, mode.line_switch)) << label << when;
      }
    };
    check_result(clean, " (clean run)");

    Py_ssize_t tracked = tracked_objects() - kept_frames();
    for (size_t k = 1; k <= script.calls.size(); ++k) {
      const Script::Call &failing = script.calls[k - 1];
      const std::string at = label + ", call " + std::to_string(k) + " (" + failing.name + ")";
      std::vector<Py_ssize_t> counts = refcounts(s.watched);
      int depth = recursion_depth();
      for (int repeat = 0; repeat < kRepeats; ++repeat) {
        Run r = call(s, mode, static_cast<int>(k));
        ASSERT_TRUE(r.fired) << at;
        ASSERT_GE(r.log.size(), k) << at;
        EXPECT_EQ(r.log[k - 1], failing.name) << at;
        EXPECT_FALSE(r.result) << at;
        EXPECT_TRUE(matches(r.outcome, failing.on_failure, mode.line_switch)) << at;
        EXPECT_EQ(refcounts(s.watched), counts) << at << ", repeat " << repeat;
        EXPECT_EQ(recursion_depth(), depth) << at;
      }
      check_result(call(s, mode, 0), ", the call after " + at);
    }
    EXPECT_EQ(tracked_objects() - kept_frames(), tracked)
        << label << ": objects tracked by the collector";
    Run beyond = call(s, mode, static_cast<int>(script.calls.size()) + 1);
    EXPECT_FALSE(beyond.fired) << label << ": a fault beyond the script's calls";
    check_result(beyond, " (fault beyond the last call)");
  }
};

TEST_F(MethodFaultWalk, EveryWrappedCallOfEveryMappingMethodFailsInTurn) {
  int walks = 0, runs = 0;
  for (const Row &row : kRows) {
    for (const Method &method : kMethods) {
      Subject s = subject(row, method.name);
      ASSERT_TRUE(s.function) << row.name;
      std::string expected = row.outcome;
      if (method.value != nullptr) expected = "dict.fromkeys(" + expected + ", " + method.value + ")";
      for (const Mode &mode : kModes) {
        Script script = mapping_script(row, method, mode, first_label(s));
        walk(s, script, mode, expected,
             std::string(method.name) + " on " + row.name + " (" + describe(mode) + ")");
        ++walks;
        runs += static_cast<int>(script.calls.size());
        if (HasFatalFailure()) return;
      }
    }
  }
  RecordProperty("walks", walks);
  RecordProperty("failing_runs", runs);
}

// get_train_classes itself: the raise exit and its binding exits.
TEST_F(MethodFaultWalk, GetTrainClassesExitsUnderFaultsInTheirTracebackEntries) {
  struct Case {
    const char *name;
    const char *setup;
    Expected result;
  };
  const Case cases[] = {
      {"raise", "self_arg = base()\nwatched = [self_arg]\n",
       {"NotImplementedError", {{kRaiseLine, kTrainClassesName}}}},
      {"positional count", "self_arg = base()\nargs = (self_arg, self_arg)\nwatched = [self_arg]\n",
       {"TypeError: get_train_classes() takes exactly 1 positional argument (2 given)",
        {{kProvider.def, kTrainClassesName}}}},
      {"keyword", "self_arg = base()\nargs = (self_arg,)\nkwargs = {'self': 1}\nwatched = [self_arg]\n",
       {"TypeError: get_train_classes() got multiple values for keyword argument 'self'",
        {{kProvider.def, kTrainClassesName}}}},
  };
  for (const Case &c : cases) {
    Row row{c.name, c.setup, Provider::kUnwrapped, Fetch::kDirect, 0, Stop::kNone, ""};
    Subject s = subject(row, "get_train_classes");
    ASSERT_TRUE(s.function) << c.name;
    for (const Mode &mode : kModes) {
      Script script(mode);
      script.traceback(c.result, Expected{"MemoryError", {}});
      script.result = c.result;
      walk(s, script, mode, "", std::string("get_train_classes, ") + c.name + " (" + describe(mode) + ")");
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace velmora_test
