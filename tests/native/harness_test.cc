// The harness itself: running source, reading the pending exception, and the
// fault wrappers counting and failing calls as the host fails them.
#include "harness.h"

#include <gtest/gtest.h>

#include <functional>

namespace velmora_test {
namespace {

// Gives each test zeroed counters with nothing armed, and at the end requires that no exception
// was left pending. Reading it through pending_exception() also clears it, so a leftover fails the
// test that caused it and does not leak into the next one.
class Harness : public ::testing::Test {
 protected:
  void SetUp() override { fault_reset(); }
  void TearDown() override {
    fault_reset();
    // fault_reset() deliberately carries the version override over, so it needs clearing on its
    // own, even when a test stopped early at an ASSERT.
    fault_set_version(nullptr);
    EXPECT_EQ(pending_exception(), "");
  }
};

TEST_F(Harness, RunReturnsTheGlobalsWithBuiltins) {
  PyObject *globals = run("x = len('abc')\n");
  ASSERT_NE(globals, nullptr) << pending_exception();
  // A borrowed reference: x is kept alive by globals and must not be released here.
  PyObject *x = PyDict_GetItemString(globals, "x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(integer_value(x), 3);
  PyObject *twice = eval("x * 2", globals);
  ASSERT_NE(twice, nullptr) << pending_exception();
  EXPECT_EQ(integer_value(twice), 6);
  Py_DECREF(twice);
  Py_DECREF(globals);
}

// Raising a class that does not derive from an exception: 2.7 raises a
// classic class as it is, Python 3 refuses it.
constexpr const char *kRaiseClassic =
    kPython3 ? "TypeError: exceptions must derive from BaseException" : "Old: classic";

TEST_F(Harness, FailuresLeaveTheirExceptionPending) {
  struct Case {
    const char *source;
    bool statements;
    std::string expected;
  };
  const Case cases[] = {
      {"1 // 0", false, integer_division_by_zero()},
      {"undefined_name", false, "NameError: name 'undefined_name' is not defined"},
      {"raise MemoryError\n", true, "MemoryError"},
      {"class Old:\n    def __str__(self): return 'classic'\nraise Old\n", true, kRaiseClassic},
      {"raise KeyError('k')\n", true, "KeyError: 'k'"},
  };
  for (const Case &c : cases) {
    // Statements need run(), since eval() compiles its source as a single expression. Both return
    // nullptr with the error still pending.
    PyObject *result = c.statements ? run(c.source) : eval(c.source, nullptr);
    EXPECT_EQ(result, nullptr) << c.source;
    // Releases the result only if a case unexpectedly succeeded; the expected nullptr is skipped.
    Py_XDECREF(result);
    EXPECT_EQ(pending_exception(), c.expected) << c.source;
    EXPECT_EQ(PyErr_Occurred(), nullptr) << c.source;
  }
  EXPECT_EQ(pending_exception(), "");
}

TEST_F(Harness, VelmoraIsABuiltInModule) {
  PyObject *globals = run("import sys, velmora\nbuiltin = 'velmora' in sys.builtin_module_names\n");
  ASSERT_NE(globals, nullptr) << pending_exception();
  // `in` yields one of the two bool singletons, so comparing pointers is enough.
  EXPECT_EQ(PyDict_GetItemString(globals, "builtin"), Py_True);
  Py_DECREF(globals);
}

// The source builds a dictionary and a tuple, but inside the interpreter, whose own calls are not
// wrapped, and run() makes its globals through __real_PyDict_New. The count therefore stays at 0
// and the fault stays armed until TearDown.
TEST_F(Harness, TheHarnessNeverMeetsAnArmedFault) {
  fault_arm_any(1);
  PyObject *globals = run("d = {}\nt = (1, 2)\n");
  ASSERT_NE(globals, nullptr) << pending_exception();
  Py_DECREF(globals);
  EXPECT_FALSE(fault_fired());
  EXPECT_EQ(fault_calls(), 0);
}

TEST_F(Harness, ArmedFaultFailsTheNthCallOnce) {
  // With the counter at 0, the failing value is 0 + 2: call 1 is forwarded, call 2 fails and
  // disarms, call 3 is forwarded again.
  fault_arm("PyTuple_New", 2);
  PyObject *results[3];
  for (PyObject *&result : results) result = PyTuple_New(1);
  EXPECT_NE(results[0], nullptr);
  EXPECT_EQ(results[1], nullptr);
  EXPECT_NE(results[2], nullptr);
  EXPECT_TRUE(fault_fired());
  EXPECT_EQ(fault_calls(), 3);
  EXPECT_EQ(pending_exception(), "MemoryError");
  // The failed call left a null entry, hence the null-tolerant release.
  for (PyObject *result : results) Py_XDECREF(result);
}

TEST_F(Harness, ArmAnyCountsEveryWrappedFunction) {
  fault_arm_any(3);
  PyObject *dict = PyDict_New();
  ASSERT_NE(dict, nullptr);
  PyObject *number = integer(5);
  ASSERT_NE(number, nullptr);
  // The third counted call, after PyDict_New and the one made by integer(). The wrapper returns
  // before forwarding, so the dictionary is still empty below; the repeated call is the fourth and
  // goes through.
  EXPECT_EQ(PyDict_SetItem(dict, number, number), -1);
  EXPECT_EQ(pending_exception(), "MemoryError");
  EXPECT_EQ(PyDict_Size(dict), 0);
  EXPECT_EQ(PyDict_SetItem(dict, number, number), 0);
  EXPECT_EQ(fault_calls(), 4);
  Py_DECREF(number);
  Py_DECREF(dict);
}

// Each wrapped function fails as the host does: its failure result, with
// MemoryError set except for the raw allocators.
TEST_F(Harness, FailedCallsLookLikeTheHosts) {
  // Made before anything is armed, so the cases can share them; the lambdas capture them by
  // reference and run only inside the loop.
  PyObject *key = text("key");
  PyObject *dict = PyDict_New();
  ASSERT_NE(key, nullptr);
  ASSERT_NE(dict, nullptr);
  struct Case {
    const char *name;
    std::function<bool()> call_failed;
    const char *expected;
  };
  const Case cases[] = {
      {"PyMem_Malloc", [] { return PyMem_Malloc(16) == nullptr; }, ""},
      {"PyMem_Realloc", [] { return PyMem_Realloc(nullptr, 16) == nullptr; }, ""},
      {"PyDict_SetItem", [&] { return PyDict_SetItem(dict, key, key) == -1; }, "MemoryError"},
      {"PyObject_Hash", [&] { return PyObject_Hash(key) == -1; }, "MemoryError"},
      {"PyTuple_Pack", [&] { return PyTuple_Pack(2, key, key) == nullptr; }, "MemoryError"},
      {host_name("PyString_FromFormat"), [] { return text_format("%d", 1) == nullptr; },
       "MemoryError"},
      {"PyImport_AddModule", [] { return PyImport_AddModule("sys") == nullptr; },
       "MemoryError"},
  };
  for (const Case &c : cases) {
    // Clears the fired flag and the counters of the previous case, so each case is judged by its
    // own fault.
    fault_reset();
    fault_arm(c.name, 1);
    EXPECT_TRUE(c.call_failed()) << c.name;
    EXPECT_TRUE(fault_fired()) << c.name;
    EXPECT_EQ(pending_exception(), c.expected) << c.name;
  }
  fault_reset();
  // This wrapper would normally set MemoryError; arming it silently suppresses that, leaving a
  // failure result with nothing pending.
  fault_arm_silent(host_name("Py_InitModule4_64"), 1);
  EXPECT_EQ(host_module_create("velmora_harness_silent"), nullptr);
  EXPECT_EQ(pending_exception(), "");
  // The failed PyDict_SetItem never reached the real function.
  EXPECT_EQ(PyDict_Size(dict), 0);
  Py_DECREF(dict);
  Py_DECREF(key);
}

TEST_F(Harness, ForwardedVariadicCallsBuildTheHostsResult) {
  PyObject *one = integer(1234);  // not a cached small integer (immortal from 3.12 on)
  PyObject *two = text("two");
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  // PyTuple_SET_ITEM takes over a reference, so the wrapper must add one per item. The count
  // should rise by one while the tuple lives and drop back once it is released.
  Py_ssize_t one_count = Py_REFCNT(one);
  PyObject *pair = PyTuple_Pack(2, one, two);
  ASSERT_NE(pair, nullptr);
  EXPECT_EQ(PyTuple_GET_ITEM(pair, 0), one);
  EXPECT_EQ(PyTuple_GET_ITEM(pair, 1), two);
  EXPECT_EQ(Py_REFCNT(one), one_count + 1);
  Py_DECREF(pair);
  EXPECT_EQ(Py_REFCNT(one), one_count);
  // The explicit Py_ssize_t matters because variadic arguments are not converted to the width that
  // %zd reads.
  PyObject *message = text_format("%s() takes %zd (%d given)", "f", Py_ssize_t{1}, 2);
  ASSERT_NE(message, nullptr);
  EXPECT_STREQ(chars(message), "f() takes 1 (2 given)");
  Py_DECREF(message);
  Py_DECREF(two);
  Py_DECREF(one);
  // One call each for integer(), text(), PyTuple_Pack and text_format(). The tuple inside the pack
  // wrapper comes from __real_PyTuple_New and adds nothing.
  EXPECT_EQ(fault_calls(), 4);
}

TEST_F(Harness, VersionOverrideReachesOnlyTheWrappedCaller) {
  fault_set_version("2.6.9 (fake)");
  EXPECT_STREQ(Py_GetVersion(), "2.6.9 (fake)");
  // sys.version_info does not come through the wrapped function, so it still shows the real
  // version while the override is active.
  PyObject *version = eval("'%d.%d' % __import__('sys').version_info[:2]", nullptr);
  ASSERT_NE(version, nullptr) << pending_exception();
  EXPECT_EQ(chars(version), built_version());
  Py_DECREF(version);
  fault_set_version(nullptr);
  EXPECT_STREQ(Py_GetVersion(), __real_Py_GetVersion());
  // The Py_GetVersion wrapper never calls fault_hit(), so it neither counts nor can use up an
  // armed fault.
  EXPECT_EQ(fault_calls(), 0);
}

TEST_F(Harness, ArmedDictionaryCreationFailsAMappingMethod) {
  PyObject *globals = run(
      "import velmora\n"
      "class Labels(velmora.velmora):\n"
      "    def get_train_classes(self):\n"
      "        return ['background', 'cat']\n"
      "labels = Labels()\n");
  ASSERT_NE(globals, nullptr) << pending_exception();
  // Armed only after the class and instance exist, so the next wrapped PyDict_New is the one made
  // by the method under test.
  fault_arm("PyDict_New", 1);
  PyObject *result = eval("labels.get_model_index()", globals);
  EXPECT_EQ(result, nullptr);
  EXPECT_TRUE(fault_fired());
  EXPECT_EQ(pending_exception(), "MemoryError");
  // The fault disarmed itself when it fired, so the same call on the same object must now succeed.
  result = eval("labels.get_model_index()", globals);
  ASSERT_NE(result, nullptr) << pending_exception();
  PyObject *expected = eval("{'cat': 1}", globals);
  // Requiring exactly 1 rejects both inequality (0) and a failed comparison (-1).
  EXPECT_EQ(PyObject_RichCompareBool(result, expected, Py_EQ), 1);
  Py_DECREF(expected);
  Py_DECREF(result);
  Py_DECREF(globals);
}

}  // namespace
}  // namespace velmora_test
