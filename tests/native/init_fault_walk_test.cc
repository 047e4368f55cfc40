// Fault walks over the module initialisation: the 1st, 2nd, ... wrapped host
// call of the init function fails in turn until a run meets no fault.  Every run
// must leave the failing call's exception pending, a traceback entry "init
// velmora" at its step's Python line from the builtins step on and none
// before, no module in the module table (nor, on 2.7, in the module state),
// and a clean initialisation afterwards must give a working class.
//
// On 2.7 initialisation makes every object anew when it runs again and
// overwrites its one module state, leaking what an earlier run left: that is
// by design, so these tests count references but not the collector's
// objects across runs.  On Python 3 every run fills the state of a new
// module.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "binding_function/binding_function.h"
#include "fault_walk.h"
#include "module/failure_site.h"

namespace velmora_test {
namespace {

using velmora::Ref;

constexpr char kInitName[] = "init velmora";
constexpr char kInitSource[] = "src/module/init.cc";

// One wrapped call of a clean initialisation: the step it belongs to, the
// Python line its failure records and whether that failure's entry shows the
// native position because the state has just lost the runtime-settings
// module or the switch's name (the switch cannot be read without them).
struct InitCall {
  const char *name;
  int step;
  int line;
  bool native;
};

// The wrapped calls of a clean initialisation, in the order of the steps;
// unless the binding function type is `published` already, initialisation
// readies its own and publishes it.
std::vector<InitCall> init_calls(bool published) {
  std::vector<InitCall> calls;
  calls.push_back({"PyTuple_New", 3, 2, false});
  calls.push_back({host_name("PyBytes_FromStringAndSize"), 3, 2, false});
  for (int type = 0; type < kSharedTypes; ++type) {
    calls.push_back({"PyImport_AddModule", 4, 2, false});  // the shared-type registry
    if (published) continue;
    if (kHeapFunctionTypes) {
      if (type == 1) calls.push_back({"PyTuple_Pack", 4, 2, false});  // the method type's base
      calls.push_back({"PyType_FromModuleAndSpec", 4, 2, false});
    } else {
      calls.push_back({"PyType_Ready", 4, 2, false});
    }
    calls.push_back({"PyObject_SetAttrString", 4, 2, false});
  }
  // 2.7 makes its module after the types; Python 3's importer made it.
  if (!velmora::host::kMultiPhaseInit) calls.push_back({host_name("Py_InitModule4_64"), 5, 2, false});
  calls.push_back({"PyModule_GetDict", 6, 2, false});
  // A new module's state (Python 3) has neither the runtime-settings module
  // nor the switch's name until its steps make them, so the entries of the
  // steps before show the native position; 2.7's one state keeps both from
  // the earlier run.
  const bool fresh = velmora::host::kMultiPhaseInit;
  calls.push_back({"PyImport_AddModule", 7, 2, fresh});  // the builtins
  static const std::vector<std::string> globals_calls = entry_globals_calls();
  for (const std::string &name : globals_calls) calls.push_back({name.c_str(), 7, 2, fresh});
  calls.push_back({"PyImport_AddModule", 8, 2, true});  // the runtime-settings module
  calls.push_back({"PyObject_SetAttrString", 9, 2, fresh});
  // Step 10: the 21 names in table order, each made and then hashed; the
  // 15th, the file name, is not interned; the 2nd is the switch's name.
  for (int entry = 1; entry <= 21; ++entry) {
    calls.push_back({host_name(entry == 15 ? "PyString_FromStringAndSize"
                                           : "PyString_InternFromString"),
                     10, 2, entry == 2 || (fresh && entry == 1)});
    calls.push_back({"PyObject_Hash", 10, 2, fresh && entry == 1});
  }
  calls.push_back({"PyFloat_FromDouble", 11, 2, false});
  calls.push_back({host_name("PyInt_FromLong"), 11, 2, false});
  calls.push_back({host_name("PyInt_FromLong"), 11, 2, false});
  // Step 12, the builtins lookup of NotImplementedError, makes no wrapped call.
  calls.push_back({"PyTuple_Pack", 13, 29, false});
  const int definition_lines[] = {6, 15, 25, 35};
  for (int line : definition_lines) {
    calls.push_back({"PyTuple_Pack", 14, line, false});
    static const std::vector<std::string> code_calls = method_code_calls();
    for (const std::string &name : code_calls) calls.push_back({name.c_str(), 14, line, false});
  }
  calls.push_back({"PyDict_New", 15, 2, false});
  calls.push_back({"PyObject_SetItem", 15, 2, false});
  calls.push_back({"PyObject_SetItem", 15, 2, false});
  for (int line : definition_lines) {
    calls.push_back({"_PyObject_GC_New", 16, line, false});
    calls.push_back({"PyDict_SetItem", 16, line, false});
  }
  calls.push_back({"PyTuple_Pack", 17, 2, false});
  calls.push_back({"PyObject_Call", 17, 2, false});
  calls.push_back({"PyDict_SetItem", 17, 2, false});
  calls.push_back({"PyDict_New", 18, 2, false});
  calls.push_back({"PyDict_SetItem", 18, 2, false});
  return calls;
}

std::vector<std::string> names_of(const std::vector<InitCall> &calls) {
  std::vector<std::string> names;
  for (const InitCall &c : calls) names.push_back(c.name);
  return names;
}

// The class works as a fresh import's would.
const std::string kClassWorks =
    std::string("import sys, velmora\n") +
    "builtins = __import__('" + kBuiltinsModule + "')\n"
    "assert sys.modules['velmora'] is velmora\n"
    "assert velmora.__builtins__ is builtins and velmora.__test__ == {}\n"
    "class Model(velmora.velmora):\n"
    "    def get_train_classes(self):\n"
    "        return ['background', 'cat', 'dog']\n"
    "model = Model()\n"
    "assert model.get_model_index() == {'cat': 1, 'dog': 2}\n"
    "assert model.get_model_color() == {'cat': (0, 0, 255), 'dog': (0, 0, 255)}\n"
    "assert model.get_model_confidence() == {'cat': 0.7, 'dog': 0.7}\n"
    "try:\n"
    "    velmora.velmora().get_model_index()\n"
    "except NotImplementedError:\n"
    "    pass\n"
    "else:\n"
    "    raise AssertionError('the base class has labels')\n";

// Runs Python statements that must succeed.
void execute(const std::string &source) {
  Ref globals(run(source.c_str()));
  EXPECT_TRUE(globals) << source << pending_exception();
}

PyObject *table_module() { return PyDict_GetItemString(PyImport_GetModuleDict(), "velmora"); }

// Drops `velmora` from the module table, so that the next initialisation
// makes its module anew.
void forget_module() {
  if (table_module() != nullptr) PyDict_DelItemString(PyImport_GetModuleDict(), "velmora");
}

// Takes the binding function type out of the shared-type registry, as in a
// process where no module has published it yet.  The type object itself is
// static and stays as it is; the next initialisation publishes it again.
void unpublish_type() {
  PyObject *registry = PyImport_AddModule(velmora::kRegistryModuleName);
  for (const char *name : {velmora::kBindingFunctionTypeName, velmora::kBindingMethodTypeName}) {
    if (registry != nullptr && PyObject_HasAttrString(registry, name))
      PyObject_DelAttrString(registry, name);
  }
  PyErr_Clear();
}

// The name of an "init velmora" entry that shows the recorded native position.
std::string native_init_name() {
  return std::string(kInitName) + " (" + kInitSource + ":" +
         std::to_string(velmora::site_line(module_state().position.native_line)) + ")";
}

class InitFaultWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    clean_init();  // publishes the binding function type if nothing did yet
  }
  void TearDown() override {
    fault_reset();
    fault_set_version(nullptr);
    clean_init();
    EXPECT_EQ(pending_exception(), "");
  }

  void clean_init() {
    forget_module();
    initialise_velmora();
    ASSERT_EQ(pending_exception(), "") << "a clean initialisation";
    ASSERT_NE(table_module(), nullptr);
    EXPECT_EQ(table_module(), module_state().module);
    execute(kClassWorks);
  }

  // One initialisation with the fault `arm` sets up; what it left.
  struct Run {
    Outcome outcome;
    bool fired;
    std::vector<std::string> log;
    PyObject *earlier_module;  // the state's module before the run
  };
  Run init_once(const std::function<void()> &arm, Mode mode = {Cache::kKept, Switch::kOff},
                bool published = true) {
    forget_module();
    forget_failed_module();
    if (!published) unpublish_type();
    Run run;
    run.earlier_module = nullptr;
    if (!velmora::host::kMultiPhaseInit) {
      // As at a first initialisation: the entries of a failure have no
      // globals of their own until the run makes them (the earlier run's
      // stay alive).
      module_state().entry_globals = nullptr;
      run.earlier_module = module_state().module;
    }
    {
      ModeScope scope(mode);
      fault_reset();
      arm();
      initialise_velmora();
      run.fired = fault_fired();
      run.log = fault_call_log();
      fault_reset();
      run.outcome = take_outcome();
    }
    return run;
  }

  // The module of a failed run is gone from the module table and, on 2.7,
  // from the state (if the run made one).
  void expect_module_dropped(const Run &run, bool made, const std::string &label) {
    if (velmora::host::kMultiPhaseInit) {
      EXPECT_NE(failed_module(), nullptr) << label << ": the importer's module";
    } else if (made) {
      EXPECT_EQ(module_state().module, nullptr) << label;
    } else {
      EXPECT_EQ(module_state().module, run.earlier_module) << label << ": a module the run did not make";
    }
    EXPECT_EQ(table_module(), nullptr) << label;
  }
};

// Run with the binding function type already published (as after any first
// import) and, taking it out of the registry before each run, as in a process
// where this is the first module to publish it.
TEST_F(InitFaultWalk, EveryWrappedCallFailsInTurn) {
  int runs = 0;
  for (bool published : {true, false}) {
    const std::string variant = published ? "type published: " : "type not yet published: ";
    const std::vector<InitCall> calls = init_calls(published);
    const Mode mode{Cache::kKept, Switch::kOff};
    Run clean = init_once([] {}, mode, published);
    EXPECT_EQ(clean.outcome.exception, "") << variant;
    ASSERT_EQ(clean.log, names_of(calls)) << variant << "the wrapped calls of a clean run";
    clean_init();

    size_t k = 1;
    for (;; ++k) {
      Run run = init_once([k] { fault_arm_any(static_cast<int>(k)); }, mode, published);
      if (!run.fired) break;
      ASSERT_LE(k, calls.size()) << variant << "a fault fired beyond the known calls";
      const InitCall &c = calls[k - 1];
      const std::string label = variant + "call " + std::to_string(k) + " (" + c.name +
                                ", step " + std::to_string(c.step) + ")";
      EXPECT_EQ(run.log[k - 1], c.name) << label;
      Expected expected{"MemoryError", {}};
      if (c.step >= 7) expected.entries.push_back({c.line, c.native ? native_init_name() : kInitName});
      EXPECT_TRUE(matches(run.outcome, expected, Switch::kOff)) << label;
      EXPECT_STREQ(module_state().position.filename, "velmora.py") << label;
      EXPECT_EQ(module_state().position.python_line, c.line) << label;
      expect_module_dropped(run, c.step >= 6, label);
      clean_init();
      if (HasFatalFailure()) return;
    }
    EXPECT_EQ(k, calls.size() + 1) << variant << "the run that met no fault";
    EXPECT_NE(module_state().module, nullptr) << variant;
    runs += static_cast<int>(k - 1);
  }
  RecordProperty("failing_runs", runs);
}

TEST_F(InitFaultWalk, ExitsWithAnExceptionOfTheirOwnOrAnEarlyNativePosition) {
  PyObject *builtins = PyImport_AddModule(kBuiltinsModule);
  Ref not_implemented(PyObject_GetAttrString(builtins, "NotImplementedError"));
  ASSERT_TRUE(not_implemented) << pending_exception();
  PyObject *settings = nullptr;
  struct Case {
    const char *name;
    std::function<void()> prepare, arm, restore;
    Expected expected;  // an entry name "" stands for the native form of "init velmora"
    int line;           // the Python line recorded
    bool module_made;
    bool single_phase_only = false;  // 2.7 makes its module itself
  };
  const Case cases[] = {
      {"module creation fails with nothing set", [] {},
       [] { fault_arm_silent(host_name("Py_InitModule4_64"), 1); }, [] {},
       {"ImportError: init velmora", {}}, 2, false, true},
      {"version warning turned into an error",
       [] {
         fault_set_version("2.6.9");
         execute("import warnings\nwarnings.simplefilter('error', RuntimeWarning)\n");
       },
       [] {},
       [] {
         fault_set_version(nullptr);
         execute("import warnings\nwarnings.filters.pop(0)\n");
       },
       {"RuntimeWarning: compiletime version " + built_version() +
            " of module 'velmora' does not match runtime version 2.6",
        {}},
       2, false},
      {"NotImplementedError missing from the builtins",
       [&] { PyObject_DelAttrString(builtins, "NotImplementedError"); }, [] {},
       [&] { PyObject_SetAttrString(builtins, "NotImplementedError", not_implemented.get()); },
       {"NameError: name 'NotImplementedError' is not defined", {{7, kInitName}}}, 7, true},
      {"builtins step fails before the runtime-settings module exists",
       [&] {
         // 2.7's one state is made to look fresh.
         if (velmora::host::kMultiPhaseInit) return;
         settings = module_state().settings_module;
         module_state().settings_module = nullptr;
       },
       [] { fault_arm("PyImport_AddModule", kSharedTypes + 1); },
       [&] {
         if (!velmora::host::kMultiPhaseInit) module_state().settings_module = settings;
       },
       {"MemoryError", {{2, ""}}}, 2, true},
  };
  for (const Case &c : cases) {
    if (c.single_phase_only && velmora::host::kMultiPhaseInit) continue;
    c.prepare();
    Run run = init_once(c.arm);
    c.restore();
    Expected expected = c.expected;
    for (auto &entry : expected.entries)
      if (entry.second.empty()) entry.second = native_init_name();
    EXPECT_TRUE(matches(run.outcome, expected, Switch::kOff)) << c.name;
    EXPECT_EQ(module_state().position.python_line, c.line) << c.name;
    expect_module_dropped(run, c.module_made, c.name);
    clean_init();
    if (HasFatalFailure()) return;
  }
}

// With the builtin NotImplementedError gone, initialisation fails at the
// builtins lookup by itself; the walk then fails each wrapped call that its
// traceback entry makes.
TEST_F(InitFaultWalk, FaultsInTheEntryOfAFailedInitialisation) {
  // Takes the builtin away for the test's life.
  struct WithoutNotImplementedError {
    PyObject *builtins = PyImport_AddModule(kBuiltinsModule);
    Ref saved{PyObject_GetAttrString(builtins, "NotImplementedError")};
    WithoutNotImplementedError() { PyObject_DelAttrString(builtins, "NotImplementedError"); }
    ~WithoutNotImplementedError() {
      PyObject_SetAttrString(builtins, "NotImplementedError", saved.get());
    }
  } without_builtin;
  ASSERT_TRUE(without_builtin.saved) << pending_exception();
  const std::vector<InitCall> calls = init_calls(true);
  size_t before_lookup = 0;
  while (calls[before_lookup].step < 12) ++before_lookup;

  const Mode modes[] = {
      {Cache::kKept, Switch::kOff},  {Cache::kEmpty, Switch::kOff},
      {Cache::kEmpty, Switch::kOn},  {Cache::kEmpty, Switch::kMissing},
      {Cache::kFull, Switch::kOff},
  };
  const Expected name_error{"NameError: name 'NotImplementedError' is not defined", {{7, kInitName}}};
  for (const Mode &mode : modes) {
    const std::string label = describe(mode);
    // A new module (Python 3) meets its own code cache, empty.
    Script script(velmora::host::kMultiPhaseInit ? Mode{Cache::kEmpty, mode.line_switch} : mode);
    for (size_t i = 0; i < before_lookup; ++i) script.call(calls[i].name, {});
    script.traceback(name_error, Expected{"MemoryError", {}}, /*new_globals=*/true);
    init_once([] {}, mode);  // warms up the kept cache
    Run clean = init_once([] {}, mode);
    EXPECT_EQ(clean.log, script.names()) << label;
    EXPECT_TRUE(matches(clean.outcome, name_error, mode.line_switch)) << label;
    for (size_t k = before_lookup + 1; k <= script.calls.size() + 1; ++k) {
      Run run = init_once([k] { fault_arm_any(static_cast<int>(k)); }, mode);
      const std::string at = label + ", call " + std::to_string(k);
      if (k > script.calls.size()) {
        EXPECT_FALSE(run.fired) << at;
        EXPECT_TRUE(matches(run.outcome, name_error, mode.line_switch)) << at;
        break;
      }
      const Script::Call &failing = script.calls[k - 1];
      ASSERT_TRUE(run.fired) << at;
      EXPECT_EQ(run.log[k - 1], failing.name) << at;
      EXPECT_TRUE(matches(run.outcome, failing.on_failure, mode.line_switch))
          << at << " (" << failing.name << ")";
      expect_module_dropped(run, true, at);
    }
  }
}

// The major and minor numbers are compared as numbers.
TEST_F(InitFaultWalk, VersionMismatchWarnsAndInitialises) {
  struct Case {
    std::string version;
    std::string warnings;
  };
  const int major = PY_MAJOR_VERSION, minor = PY_MINOR_VERSION;
  auto version = [](int a, int b) { return std::to_string(a) + "." + std::to_string(b); };
  auto warned = [&](const std::string &running) {
    return "[('RuntimeWarning', \"compiletime version " + built_version() +
           " of module 'velmora' does not match runtime version " + running + "\")]";
  };
  const Case cases[] = {
      {version(major, minor - 1) + ".9 (test)", warned(version(major, minor - 1))},
      {version(major, minor * 10) + ".0 (test)", warned(version(major, minor * 10))},
      {version(major, minor) + ".99 (test)", "[]"},
      {std::to_string(major) + "#" + std::to_string(minor) + " (test)", "[]"},  // any separator
  };
  for (const Case &c : cases) {
    Ref globals(run(
        "import warnings\n"
        "catcher = warnings.catch_warnings(record=True)\n"
        "caught = catcher.__enter__()\n"
        "warnings.simplefilter('always')\n"));
    ASSERT_TRUE(globals) << pending_exception();
    forget_module();
    fault_set_version(c.version.c_str());
    initialise_velmora();
    fault_set_version(nullptr);
    EXPECT_EQ(pending_exception(), "") << c.version;
    Ref seen(eval("repr([(w.category.__name__, str(w.message)) for w in caught])", globals.get()));
    Ref(eval("catcher.__exit__(None, None, None)", globals.get()));
    ASSERT_TRUE(seen) << pending_exception();
    EXPECT_EQ(chars(seen.get()), c.warnings) << c.version;
    EXPECT_EQ(table_module(), module_state().module) << c.version;
    clean_init();
  }
}

}  // namespace
}  // namespace velmora_test
