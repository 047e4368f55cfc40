// Traceback entries: the code cache (search, growth, exchange, allocation
// failures), the entry code objects, the native-line switch, the cache hit
// that must not reuse another function's code object, and the native
// position shown by an initialisation that failed before the switch exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "code_cache.h"
#include "harness.h"
#include "module/failure_site.h"
#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora_test {
namespace {

using velmora::code_cache_position;
using velmora::CodeCache;
using velmora::CodeCacheEntry;
using velmora::kSiteFileStride;

constexpr char kFile[] = "velmora.py";

// The functions under test, on the state of the module under test.
void add_traceback(const char *function, int native_line, int python_line, const char *file) {
  velmora::add_traceback(module_state(), function, native_line, python_line, file);
}
void code_cache_add(int key, PyCodeObject *code) { velmora::code_cache_add(module_state(), key, code); }
PyCodeObject *code_cache_find(int key) { return velmora::code_cache_find(module_state(), key); }
int effective_native_line(int native_line) {
  return velmora::effective_native_line(module_state(), native_line);
}
PyCodeObject *entry_code_new(const char *function, int native_line, int python_line,
                             const char *file) {
  return velmora::entry_code_new(module_state(), function, native_line, python_line, file);
}

int site(int file, int line) { return file * kSiteFileStride + line; }

// A code object of the cache's kind, made without the code under test.
PyCodeObject *new_code(int line) { return PyCode_NewEmpty(kFile, "cached", line); }

std::string name_of(PyCodeObject *code) { return chars(code->co_name); }

// The traceback of the pending exception, newest entry first.
std::vector<PyTracebackObject *> traceback_of_pending() {
  std::vector<PyTracebackObject *> entries;
  PyObject *tb = pending_traceback();
  for (; tb; tb = reinterpret_cast<PyObject *>(reinterpret_cast<PyTracebackObject *>(tb)->tb_next))
    entries.push_back(reinterpret_cast<PyTracebackObject *>(tb));
  return entries;
}

class TracebackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    ASSERT_TRUE(import_velmora()) << pending_exception();
    saved_cache_ = module_state().code_cache;
    module_state().code_cache = CodeCache{};
  }
  void TearDown() override {
    fault_reset();
    release_cache();
    module_state().code_cache = saved_cache_;
    EXPECT_EQ(pending_exception(), "");
  }

  // Releases what the test's own cache holds.
  void release_cache() {
    CodeCache &cache = module_state().code_cache;
    for (int i = 0; i < cache.count; ++i) {
      Py_XDECREF(cache.entries[i].frame);
      Py_DECREF(cache.entries[i].code);
    }
    PyMem_Free(cache.entries);
    cache = CodeCache{};
  }

  // The cache's invariants: sorted, unique, no key 0, capacity a multiple of
  // 64 that holds the entries.
  void expect_cache_well_formed() {
    const CodeCache &cache = module_state().code_cache;
    if (!cache.entries) {
      EXPECT_EQ(cache.count, 0);
      EXPECT_EQ(cache.capacity, 0);
      return;
    }
    EXPECT_GE(cache.count, 1);
    EXPECT_LE(cache.count, cache.capacity);
    EXPECT_EQ(cache.capacity % 64, 0);
    for (int i = 0; i < cache.count; ++i) {
      EXPECT_NE(cache.entries[i].key, 0);
      if (i) {
        EXPECT_LT(cache.entries[i - 1].key, cache.entries[i].key) << "at " << i;
      }
    }
  }

  // The code object that add_traceback gives an entry (a new reference),
  // with its line checked; the exception is cleared afterwards.
  PyCodeObject *entry_code(const char *function, int native_line, int python_line) {
    PyErr_SetString(PyExc_ValueError, "reported");
    add_traceback(function, native_line, python_line, kFile);
    auto entries = traceback_of_pending();
    EXPECT_EQ(entries.size(), 1u);
    if (entries.empty()) {
      PyErr_Clear();
      return nullptr;
    }
    EXPECT_EQ(traceback_line(entries[0]), python_line);
    PyCodeObject *code = frame_code(entries[0]->tb_frame);
    Py_INCREF(code);
    EXPECT_EQ(pending_exception(), "ValueError: reported");
    return code;
  }

  CodeCache saved_cache_{};
};

// --- The search ------------------------------------------------------------

TEST_F(TracebackTest, PositionIsTheFirstEntryNotLessThanTheKey) {
  struct Case {
    std::vector<int> keys;
    int key;
    int position;
  };
  const Case cases[] = {
      {{}, 5, 0},
      {{7}, 6, 0},          {{7}, 7, 0},         {{7}, 8, 1},
      {{1, 2}, 0, 0},       {{1, 2}, 1, 0},      {{1, 2}, 2, 1},      {{1, 2}, 3, 2},
      {{-5, 3, 8, 20}, -10, 0}, {{-5, 3, 8, 20}, -5, 0}, {{-5, 3, 8, 20}, -1, 1},
      {{-5, 3, 8, 20}, 3, 1},   {{-5, 3, 8, 20}, 4, 2},  {{-5, 3, 8, 20}, 8, 2},
      {{-5, 3, 8, 20}, 9, 3},   {{-5, 3, 8, 20}, 20, 3}, {{-5, 3, 8, 20}, 21, 4},
  };
  for (const Case &c : cases) {
    std::vector<CodeCacheEntry> entries;
    for (int key : c.keys) entries.push_back(CodeCacheEntry{nullptr, key, nullptr, 0, nullptr, nullptr});
    EXPECT_EQ(code_cache_position(entries.data(), static_cast<int>(entries.size()), c.key),
              c.position)
        << "key " << c.key << " among " << c.keys.size();
  }
  // Every array size up to beyond two growth steps, every key in and
  // between the stored ones.
  for (int count = 1; count <= 130; ++count) {
    std::vector<CodeCacheEntry> entries;
    std::vector<int> keys;
    for (int i = 0; i < count; ++i) {
      keys.push_back(3 * i - count);
      entries.push_back(CodeCacheEntry{nullptr, keys.back(), nullptr, 0, nullptr, nullptr});
    }
    for (int key = keys.front() - 2; key <= keys.back() + 2; ++key) {
      int expected = static_cast<int>(std::lower_bound(keys.begin(), keys.end(), key) - keys.begin());
      ASSERT_EQ(code_cache_position(entries.data(), count, key), expected)
          << "key " << key << " among " << count;
    }
  }
}

// --- Growth and lookup -------------------------------------------------------

std::vector<int> keys_in_order(const char *order) {
  // Positive and negative keys (Python lines and native sites), never 0.
  std::vector<int> keys;
  for (int i = 1; i <= 100; ++i) {
    keys.push_back(i);
    keys.push_back(-7 * i);
  }
  std::sort(keys.begin(), keys.end());
  std::string which = order;
  if (which == "decreasing") std::reverse(keys.begin(), keys.end());
  if (which == "random") std::shuffle(keys.begin(), keys.end(), std::mt19937(20240601));
  if (which == "alternating ends") {
    std::vector<int> alternating;
    for (size_t low = 0, high = keys.size() - 1; low <= high && high < keys.size(); ++low, --high) {
      alternating.push_back(keys[low]);
      if (low != high) alternating.push_back(keys[high]);
    }
    keys = alternating;
  }
  return keys;
}

TEST_F(TracebackTest, TheCacheGrowsBy64AndFindsEveryKeyInAnyInsertionOrder) {
  for (const char *order : {"increasing", "decreasing", "random", "alternating ends"}) {
    SCOPED_TRACE(order);
    release_cache();
    std::vector<int> keys = keys_in_order(order);
    ASSERT_GT(keys.size(), 192u);
    std::vector<PyCodeObject *> codes;
    for (size_t i = 0; i < keys.size(); ++i) {
      PyCodeObject *code = new_code(keys[i]);
      ASSERT_NE(code, nullptr);
      code_cache_add(keys[i], code);
      codes.push_back(code);
      EXPECT_EQ(Py_REFCNT(code), 2) << "the cache holds one reference";
      int count = static_cast<int>(i) + 1;
      ASSERT_EQ(module_state().code_cache.count, count);
      EXPECT_EQ(module_state().code_cache.capacity, (count + 63) / 64 * 64);
    }
    expect_cache_well_formed();
    EXPECT_EQ(module_state().code_cache.capacity, 256);
    for (size_t i = 0; i < keys.size(); ++i) {
      PyCodeObject *found = code_cache_find(keys[i]);
      EXPECT_EQ(found, codes[i]) << "key " << keys[i];
      EXPECT_EQ(Py_REFCNT(codes[i]), 3) << "a new reference";
      Py_XDECREF(found);
    }
    for (int missing : {0, -1, 101, -701, -8, 1000, -1000})
      EXPECT_EQ(code_cache_find(missing), nullptr) << missing;
    for (PyCodeObject *code : codes) Py_DECREF(code);
  }
}

TEST_F(TracebackTest, AStoredKeyHasItsCodeObjectExchanged) {
  for (int key : {3, 9}) {
    PyCodeObject *code = new_code(key);
    code_cache_add(key, code);
    Py_DECREF(code);
  }
  PyCodeObject *first = new_code(5);
  PyCodeObject *second = new_code(5);
  code_cache_add(5, first);
  EXPECT_EQ(Py_REFCNT(first), 2);
  code_cache_add(5, second);
  EXPECT_EQ(module_state().code_cache.count, 3);
  EXPECT_EQ(Py_REFCNT(first), 1) << "the old code object is released";
  EXPECT_EQ(Py_REFCNT(second), 2);
  PyCodeObject *found = code_cache_find(5);
  EXPECT_EQ(found, second);
  Py_XDECREF(found);
  expect_cache_well_formed();
  Py_DECREF(first);
  Py_DECREF(second);
}

TEST_F(TracebackTest, KeyZeroIsNeverStored) {
  PyCodeObject *code = new_code(1);
  code_cache_add(0, code);
  EXPECT_EQ(module_state().code_cache.entries, nullptr);
  code_cache_add(4, code);
  code_cache_add(0, code);
  EXPECT_EQ(module_state().code_cache.count, 1);
  EXPECT_EQ(code_cache_find(0), nullptr);
  EXPECT_EQ(Py_REFCNT(code), 2);
  Py_DECREF(code);
}

TEST_F(TracebackTest, AnArrayThatCannotBeAllocatedOrGrownLeavesTheCacheAsItWas) {
  PyCodeObject *code = new_code(1);
  fault_arm("PyMem_Malloc", 1);
  code_cache_add(1, code);
  EXPECT_TRUE(fault_fired());
  EXPECT_EQ(module_state().code_cache.entries, nullptr);
  EXPECT_EQ(module_state().code_cache.count, 0);
  EXPECT_EQ(Py_REFCNT(code), 1);
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  Py_DECREF(code);

  std::vector<PyCodeObject *> codes;
  for (int key = 1; key <= 64; ++key) {
    codes.push_back(new_code(key));
    code_cache_add(key, codes.back());
  }
  CodeCacheEntry *array = module_state().code_cache.entries;
  PyCodeObject *extra = new_code(65);
  fault_arm("PyMem_Realloc", 1);
  code_cache_add(-65, extra);
  EXPECT_TRUE(fault_fired());
  EXPECT_EQ(PyErr_Occurred(), nullptr);
  EXPECT_EQ(module_state().code_cache.entries, array);
  EXPECT_EQ(module_state().code_cache.count, 64);
  EXPECT_EQ(module_state().code_cache.capacity, 64);
  EXPECT_EQ(Py_REFCNT(extra), 1);
  EXPECT_EQ(code_cache_find(-65), nullptr);
  for (int key = 1; key <= 64; ++key) {
    PyCodeObject *found = code_cache_find(key);
    EXPECT_EQ(found, codes[key - 1]);
    Py_XDECREF(found);
  }
  // The next store grows the array.
  code_cache_add(-65, extra);
  EXPECT_EQ(module_state().code_cache.capacity, 128);
  EXPECT_EQ(module_state().code_cache.entries[0].code, extra);
  expect_cache_well_formed();
  Py_DECREF(extra);
  for (PyCodeObject *c : codes) Py_DECREF(c);
}

// --- Entries added without the cache ------------------------------------------

TEST_F(TracebackTest, EntriesAreAddedWhenTheCacheCannotTakeTheirCode) {
  const char *function = "velmora.velmora.get_model_index";
  struct Case {
    const char *description;
    int fill;  // keys stored before, so that the next store must grow
    const char *fault;
  };
  const Case cases[] = {
      {"array not allocated", 0, "PyMem_Malloc"},
      {"array not grown", 64, "PyMem_Realloc"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    release_cache();
    for (int key = 1; key <= c.fill; ++key) {
      PyCodeObject *code = new_code(1000 + key);
      code_cache_add(1000 + key, code);
      Py_DECREF(code);
    }
    fault_arm(c.fault, 1);
    PyCodeObject *uncached = entry_code(function, 0, 16);
    EXPECT_TRUE(fault_fired());
    ASSERT_NE(uncached, nullptr);
    EXPECT_EQ(name_of(uncached), function);
    EXPECT_EQ(code_cache_find(16), nullptr);
    EXPECT_EQ(module_state().code_cache.count, c.fill);
    // The next entry with that key makes a new code object, which is cached.
    PyCodeObject *next = entry_code(function, 0, 16);
    ASSERT_NE(next, nullptr);
    EXPECT_NE(next, uncached);
    EXPECT_EQ(name_of(next), function);
    PyCodeObject *again = entry_code(function, 0, 16);
    EXPECT_EQ(again, next);
    expect_cache_well_formed();
    Py_XDECREF(again);
    Py_DECREF(next);
    Py_DECREF(uncached);
  }
}

TEST_F(TracebackTest, AnEntryThatCannotBeBuiltIsNotAdded) {
  struct Case {
    std::string fault;
    int nth;
    bool native_position;
  };
  // Each call that makes the entry's code object, with and without the
  // native position in its name, then the frame.
  std::vector<Case> cases;
  for (bool native_position : {false, true}) {
    std::vector<std::string> calls = entry_code_calls(native_position);
    for (size_t i = 0; i < calls.size(); ++i) {
      int nth = static_cast<int>(std::count(calls.begin(), calls.begin() + i + 1, calls[i]));
      cases.push_back({calls[i], nth, native_position});
    }
  }
  cases.push_back({"PyFrame_New", 1, false});
  PyObject *settings = module_state().settings_module;
  PyObject *switch_before = PyObject_GetAttrString(settings, "cline_in_traceback");
  PyErr_Clear();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.fault + " #" + std::to_string(c.nth) +
                 (c.native_position ? " with the native position" : ""));
    ASSERT_EQ(PyObject_SetAttrString(settings, "cline_in_traceback",
                                     c.native_position ? Py_True : Py_False), 0);
    release_cache();
    Py_ssize_t empty_tuple_count = Py_REFCNT(module_state().empty_tuple);
    PyErr_SetString(PyExc_ValueError, "reported");
    fault_arm(c.fault.c_str(), c.nth);
    add_traceback("f", site(velmora::kSiteFileBodies, 50), 17, kFile);
    EXPECT_TRUE(fault_fired());
    EXPECT_TRUE(traceback_of_pending().empty());
    // The failing operation's error is the one left pending.
    EXPECT_EQ(pending_exception(), "MemoryError");
    // Only a frame failure comes after the code object is cached.
    EXPECT_EQ(module_state().code_cache.count, c.fault == "PyFrame_New" ? 1 : 0);
    release_cache();
    EXPECT_EQ(Py_REFCNT(module_state().empty_tuple), empty_tuple_count) << "nothing made is kept";
  }
  if (switch_before) {
    PyObject_SetAttrString(settings, "cline_in_traceback", switch_before);
    Py_DECREF(switch_before);
  } else {
    PyObject_DelAttrString(settings, "cline_in_traceback");
  }
}

// --- Entry code objects -----------------------------------------------------

TEST_F(TracebackTest, EntryCodeObjectsCarryTheNameFileAndLine) {
  struct Case {
    const char *function;
    int native_line;
    int python_line;
    const char *name;
  };
  const Case cases[] = {
      {"velmora.velmora.get_model_color", 0, 26, "velmora.velmora.get_model_color"},
      {"init velmora", site(velmora::kSiteFileInit, 123), 2,
       "init velmora (src/module/init.cc:123)"},
      {"velmora.velmora.get_model_index", site(velmora::kSiteFileEntries, 42), 15,
       "velmora.velmora.get_model_index (src/config_class/entries.cc:42)"},
      {"velmora.velmora.get_model_confidence", site(velmora::kSiteFileBodies, 7), 39,
       "velmora.velmora.get_model_confidence (src/config_class/bodies.cc:7)"},
      {"f", site(42, 5), 1, "f (?:5)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    PyCodeObject *code = entry_code_new(c.function, c.native_line, c.python_line, kFile);
    ASSERT_NE(code, nullptr) << pending_exception();
    EXPECT_EQ(name_of(code), c.name);
    EXPECT_STREQ(chars(code->co_filename), kFile);
    EXPECT_EQ(code->co_firstlineno, c.python_line);
    EXPECT_TRUE(is_empty_entry_code(code, module_state().empty_bytes, module_state().empty_tuple));
    Py_DECREF(code);
  }
}

// --- The native-line switch ----------------------------------------------------

constexpr char kSwitchSource[] =
    "class RaisingTruth(object):\n"
    "    def __nonzero__(self):\n"
    "        raise KeyError('truth')\n"
    "    __bool__ = __nonzero__\n"
    "class DeletesItself(object):\n"
    "    def __nonzero__(self):\n"
    "        del settings.cline_in_traceback\n"
    "        return True\n"
    "    __bool__ = __nonzero__\n"
    "class NoDictionary(object):\n"
    "    '''Settings without an instance dictionary: read through getattr.'''\n"
    "    __slots__ = ()\n"
    "    def __getattr__(self, name):\n"
    "        assert name == 'cline_in_traceback'\n"
    "        value = answers[0]\n"
    "        if isinstance(value, BaseException):\n"
    "            raise value\n"
    "        return value\n"
    "    def __setattr__(self, name, value):\n"
    "        stores.append((name, value))\n"
    "        raise AttributeError(name)\n"
    "answers = [None]\n"
    "stores = []\n";

class SwitchTest : public TracebackTest {
 protected:
  void SetUp() override {
    TracebackTest::SetUp();
    settings_ = module_state().settings_module;
    switch_before_ = PyObject_GetAttrString(settings_, "cline_in_traceback");
    PyErr_Clear();
    globals_ = run(kSwitchSource);
    ASSERT_NE(globals_, nullptr) << pending_exception();
    PyDict_SetItemString(globals_, "settings", settings_);
  }
  void TearDown() override {
    module_state().settings_module = settings_;
    if (switch_before_) {
      PyObject_SetAttrString(settings_, "cline_in_traceback", switch_before_);
      Py_DECREF(switch_before_);
    } else {
      PyObject_DelAttrString(settings_, "cline_in_traceback");
      PyErr_Clear();
    }
    Py_XDECREF(globals_);
    TracebackTest::TearDown();
  }

  // effective_native_line with an exception pending, which must come back
  // as the very same objects.
  int effective_line_keeping_pending(int native_line) {
    PyObject *value = Py_BuildValue("(s)", "pending");
    PyErr_SetObject(PyExc_LookupError, value);
    Py_DECREF(value);
    const std::vector<PyObject *> pending = pending_objects();
    int result = effective_native_line(native_line);
    EXPECT_EQ(pending_objects(), pending);
    PyErr_Clear();
    return result;
  }

  PyObject *settings_ = nullptr;
  PyObject *switch_before_ = nullptr;
  PyObject *globals_ = nullptr;
};

TEST_F(SwitchTest, TheSwitchValueDecidesWhetherTheNativeLineIsShown) {
  const int line = site(velmora::kSiteFileBodies, 77);
  struct Case {
    const char *value;  // Python expression; nullptr: the attribute is absent
    bool shown;
  };
  const Case cases[] = {
      {"True", true},     {"1", true},        {"'yes'", true},   {"[0]", true},
      {"False", false},   {"0", false},       {"''", false},     {"None", false},
      {"[]", false},      {"RaisingTruth()", false},
      {"DeletesItself()", true},  {nullptr, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value ? c.value : "absent");
    PyObject_DelAttrString(settings_, "cline_in_traceback");
    PyErr_Clear();
    if (c.value) {
      PyObject *value = eval(c.value, globals_);
      ASSERT_NE(value, nullptr) << pending_exception();
      ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback", value), 0);
      Py_DECREF(value);
    }
    EXPECT_EQ(effective_line_keeping_pending(line), c.shown ? line : 0);
    if (!c.value) {
      // Created as False when absent.
      PyObject *created = PyObject_GetAttrString(settings_, "cline_in_traceback");
      EXPECT_EQ(created, Py_False);
      Py_XDECREF(created);
      PyErr_Clear();
    }
  }
}

// Another settings module (a later initialisation's) is read from its own
// dictionary, whichever module was read before, and the first again after.
TEST_F(SwitchTest, EachSettingsModuleIsReadFromItsOwnDictionary) {
  const int line = site(velmora::kSiteFileEntries, 35);
  ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback", Py_False), 0);
  EXPECT_EQ(effective_line_keeping_pending(line), 0);
  PyObject *other = PyModule_New("other_settings");
  ASSERT_NE(other, nullptr) << pending_exception();
  ASSERT_EQ(PyObject_SetAttrString(other, "cline_in_traceback", Py_True), 0);
  module_state().settings_module = other;
  EXPECT_EQ(effective_line_keeping_pending(line), line);
  module_state().settings_module = settings_;
  EXPECT_EQ(effective_line_keeping_pending(line), 0);
  Py_DECREF(other);
}

TEST_F(SwitchTest, SettingsWithoutADictionaryAreReadThroughTheirType) {
  const int line = site(velmora::kSiteFileEntries, 33);
  PyObject *no_dictionary = eval("NoDictionary()", globals_);
  ASSERT_NE(no_dictionary, nullptr) << pending_exception();
  struct Case {
    const char *answer;  // what __getattr__ gives, or raises
    bool shown;
    bool stored_false;  // the switch was created
  };
  const Case cases[] = {
      {"True", true, false},           {"'on'", true, false},
      {"0", false, false},             {"None", false, false},
      {"RaisingTruth()", false, false}, {"AttributeError('absent')", false, true},
      {"KeyError('broken')", false, true},
  };
  module_state().settings_module = no_dictionary;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.answer);
    std::string source = std::string("answers[0] = ") + c.answer + "\ndel stores[:]\n";
    PyObject *done = PyRun_String(source.c_str(), Py_file_input, globals_, globals_);
    ASSERT_NE(done, nullptr) << pending_exception();
    Py_DECREF(done);
    EXPECT_EQ(effective_line_keeping_pending(line), c.shown ? line : 0);
    PyObject *stores = eval("stores", globals_);
    PyObject *expected = eval(c.stored_false ? "[('cline_in_traceback', False)]" : "[]", globals_);
    EXPECT_EQ(PyObject_RichCompareBool(stores, expected, Py_EQ), 1);
    Py_XDECREF(stores);
    Py_XDECREF(expected);
  }
  module_state().settings_module = settings_;
  Py_DECREF(no_dictionary);
}

// The stamps that let a reading of the switch stand: each change of a
// dictionary moves its stamp on; a watched dictionary that dies leaves the
// watcher quiet (and the pending exception untouched), and whatever dictionary
// comes next, at the same address or not, is stamped afresh.  Where nothing
// tells the host's dictionaries apart, there is no stamp at all.
TEST_F(SwitchTest, DictionaryStampsMoveWithEveryChangeAndSurviveTheirDictionary) {
  using velmora::host::DictChanges;
  constexpr DictChanges how = velmora::host::kDictChanges;
  // The module's hold on its interpreter's watch.
  auto dict_stamp = [](PyObject *dict) {
    return velmora::host::dict_stamp(&module_state().dict_watch, dict);
  };
  PyObject *dict = PyDict_New();
  ASSERT_NE(dict, nullptr) << pending_exception();
  PyErr_SetString(PyExc_LookupError, "pending");
  const std::vector<PyObject *> pending = pending_objects();
  uint64_t first = dict_stamp(dict);
  if (how == DictChanges::kUntold) {
    EXPECT_EQ(first, 0u);
  } else {
    EXPECT_NE(first, 0u);
    EXPECT_EQ(dict_stamp(dict), first);
    ASSERT_EQ(PyDict_SetItemString(dict, "k", Py_True), 0);
    uint64_t second = dict_stamp(dict);
    EXPECT_NE(second, first);
    EXPECT_EQ(dict_stamp(dict), second);
    ASSERT_EQ(PyDict_SetItemString(dict, "k", Py_False), 0);
    EXPECT_NE(dict_stamp(dict), second);
  }
  Py_DECREF(dict);  // its deallocation is an event of the watcher's
  PyObject *next = PyDict_New();
  ASSERT_NE(next, nullptr);
  if (how != DictChanges::kUntold) {
    EXPECT_NE(dict_stamp(next), 0u);
  }
  Py_DECREF(next);
  EXPECT_EQ(pending_objects(), pending);
  PyErr_Clear();
  // The settings module's own dictionary is stamped and read again as before.
  const int line = site(velmora::kSiteFileBodies, 88);
  ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback", Py_True), 0);
  EXPECT_EQ(effective_line_keeping_pending(line), line);
  EXPECT_EQ(effective_line_keeping_pending(line), line);
  ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback", Py_False), 0);
  EXPECT_EQ(effective_line_keeping_pending(line), 0);
}

TEST_F(SwitchTest, WithoutTheSettingsModuleOrTheNameTheNativeLineIsShown) {
  const int line = site(velmora::kSiteFileInit, 99);
  ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback", Py_False), 0);
  module_state().settings_module = nullptr;
  EXPECT_EQ(effective_line_keeping_pending(line), line);
  module_state().settings_module = settings_;
  PyObject *name = module_state().n_cline_in_traceback;
  module_state().n_cline_in_traceback = nullptr;
  EXPECT_EQ(effective_line_keeping_pending(line), line);
  module_state().n_cline_in_traceback = name;
  EXPECT_EQ(effective_line_keeping_pending(line), 0);
}

// --- The cache hit -------------------------------------------------------------

// Keys hold only a line, and some lines are recorded by more than one
// function: a hit whose code object names another function or line is
// rebuilt and exchanged, a matching hit is reused.
TEST_F(SwitchTest, ACachedCodeObjectIsReusedOnlyForItsOwnFunctionAndLine) {
  const int native = site(velmora::kSiteFileBodies, 120);
  struct Step {
    const char *function;
    bool shown;  // the switch
    int native_line;
    int python_line;
    int same_as;  // index of an earlier step whose code object is reused, or -1
    const char *name;
  };
  const Step steps[] = {
      {"init velmora", false, site(velmora::kSiteFileInit, 200), 7, -1, "init velmora"},
      {"velmora.velmora.get_train_classes", false, site(velmora::kSiteFileBodies, 10), 7, -1,
       "velmora.velmora.get_train_classes"},
      {"velmora.velmora.get_train_classes", false, site(velmora::kSiteFileBodies, 10), 7, 1,
       "velmora.velmora.get_train_classes"},
      {"f", true, native, 10, -1, "f (src/config_class/bodies.cc:120)"},
      {"f", true, native, 10, 3, "f (src/config_class/bodies.cc:120)"},
      {"f", true, native, 11, -1, "f (src/config_class/bodies.cc:120)"},
      {"g", true, native, 11, -1, "g (src/config_class/bodies.cc:120)"},
      // The switch off and on again: each setting keeps its own keys.
      {"f", false, native, 10, -1, "f"},
      {"g", true, native, 11, 6, "g (src/config_class/bodies.cc:120)"},
      {"f", false, native, 10, 7, "f"},
  };
  std::vector<PyCodeObject *> codes;
  for (size_t i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    const Step &s = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    ASSERT_EQ(PyObject_SetAttrString(settings_, "cline_in_traceback",
                                     s.shown ? Py_True : Py_False), 0);
    PyCodeObject *code = entry_code(s.function, s.native_line, s.python_line);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(name_of(code), s.name);
    EXPECT_EQ(code->co_firstlineno, s.python_line);
    for (size_t j = 0; j < codes.size(); ++j) {
      if (static_cast<int>(j) == s.same_as) {
        EXPECT_EQ(code, codes[j]) << "reuses step " << j;
      } else if (s.same_as < 0 || codes[j] != codes[s.same_as]) {
        EXPECT_NE(code, codes[j]) << "differs from step " << j;
      }
    }
    // The code object just used is the cached one.
    int key = s.shown ? -s.native_line : s.python_line;
    PyCodeObject *cached = code_cache_find(key);
    EXPECT_EQ(cached, code);
    Py_XDECREF(cached);
    expect_cache_well_formed();
    codes.push_back(code);
  }
  // Two keys per setting at most were ever stored: 7 and 10, -native.
  EXPECT_EQ(module_state().code_cache.count, 3);
  for (PyCodeObject *code : codes) Py_DECREF(code);
}

// --- Initialisation failing early ----------------------------------------------

// The project root, for reading the module's own sources: from the test
// environment, else from where this file was compiled.
std::string project_root() {
  if (const char *root = std::getenv("VELMORA_PROJECT_ROOT")) return root;
  std::string file = __FILE__;
  std::string tail = "tests/native/traceback_test.cc";
  if (file.size() > tail.size() && file.compare(file.size() - tail.size(), tail.size(), tail) == 0)
    return file.substr(0, file.size() - tail.size());
  return "";
}

std::string source_line(const std::string &path, int number) {
  std::ifstream file(path);
  std::string line;
  for (int i = 1; std::getline(file, line); ++i)
    if (i == number) return line;
  return "";
}

// An initialisation that fails after the module dictionary exists but before
// the runtime-settings module is obtained shows the native position of the
// failure, although the switch cannot be read.  The process is made to look
// fresh: no settings module in the module state, an empty code cache; both,
// and the module table's entry, are put back afterwards.
TEST_F(TracebackTest, AnEarlyInitialisationFailureShowsTheNativePosition) {
  // 2.7's one state is made to look fresh, and put back afterwards; Python
  // 3's initialisation fills a new module's state.
  velmora::ModuleState saved = module_state();
  saved.code_cache = saved_cache_;
  PyObject *modules = PyImport_GetModuleDict();
  PyObject *module = PyDict_GetItemString(modules, "velmora");
  ASSERT_NE(module, nullptr);
  Py_INCREF(module);
  if (!kPython3) {
    module_state().settings_module = nullptr;
    module_state().builtins = nullptr;
    module_state().entry_globals = nullptr;
  }

  // The host modules that initialisation adds, in order: the shared-type
  // registry (once per shared type), the builtins, the runtime settings.
  fault_arm("PyImport_AddModule", kSharedTypes + 2);
  initialise_velmora();
  EXPECT_TRUE(fault_fired());
  EXPECT_NE(module_state().builtins, nullptr) << "the builtins were obtained first";
  EXPECT_EQ(module_state().settings_module, nullptr);
  auto entries = traceback_of_pending();
  ASSERT_EQ(entries.size(), 1u);
  PyCodeObject *code = frame_code(entries[0]->tb_frame);
  int native_line = module_state().position.native_line;
  EXPECT_EQ(native_line / kSiteFileStride, velmora::kSiteFileInit);
  int line = velmora::site_line(native_line);
  EXPECT_EQ(name_of(code), "init velmora (src/module/init.cc:" + std::to_string(line) + ")");
  EXPECT_STREQ(chars(code->co_filename), kFile);
  EXPECT_EQ(traceback_line(entries[0]), 2);
  EXPECT_EQ(pending_exception(), "MemoryError");
  std::string root = project_root();
  if (!root.empty()) {
    std::string text = source_line(root + "/src/module/init.cc", line);
    EXPECT_NE(text.find("settings_module"), std::string::npos)
        << "init.cc:" << line << " is `" << text << "`";
  }

  if (kPython3) {
    forget_failed_module();
  } else {
    release_cache();
    module_state() = saved;
    module_state().code_cache = CodeCache{};
  }
  PyDict_SetItemString(modules, "velmora", module);
  Py_DECREF(module);
}

}  // namespace
}  // namespace velmora_test
