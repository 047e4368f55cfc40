// Keyword matching in its general form: several names, several bound by
// position, an extra-keywords dictionary, every key kind, the comparison and
// store failures, and the first failing key in the dictionary's order
// deciding.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "config_class/config_class.h"
#include "harness.h"

namespace velmora_test {
namespace {

using velmora::match_keywords;

constexpr int kMaxNames = 4;

// Python names the cases use: key kinds that take each comparison path, the
// values stored (distinct objects, so that a slot shows which one it got),
// and a dictionary of two keys in a chosen iteration order.
constexpr char kFixtureSource[] =
    "class ByteKey(str): pass\n"
    "class TextKey(unicode): pass\n"
    "def fresh(text):\n"
    "    result = ''.join(list(text))\n"
    "    assert result == text and result is not intern(text)\n"
    "    return result\n"
    "V1, V2, V3, V4 = object(), object(), object(), object()\n"
    "UNTOUCHED = object()\n"
    "def pair(fixed, fixed_value, prefix, value, fixed_first):\n"
    "    for number in range(1000):\n"
    "        name = '%s%d' % (prefix, number)\n"
    "        d = {fixed: fixed_value, name: value}\n"
    "        if (d.keys()[0] == fixed) == fixed_first:\n"
    "            return d\n";

std::string duplicate(const std::string &key, const std::string &function = "probe") {
  return "TypeError: " + function + "() got multiple values for keyword argument '" + key + "'";
}

std::string unexpected(const std::string &key, const std::string &function = "probe") {
  return "TypeError: " + function + "() got an unexpected keyword argument '" + key + "'";
}

std::string not_strings(const std::string &function = "probe") {
  return "TypeError: " + function + "() keywords must be strings";
}

// The items of a dictionary in iteration order, as borrowed pointers.
std::vector<std::pair<PyObject *, PyObject *>> items_of(PyObject *dict) {
  std::vector<std::pair<PyObject *, PyObject *>> items;
  Py_ssize_t position = 0;
  PyObject *key;
  PyObject *value;
  while (PyDict_Next(dict, &position, &key, &value)) items.emplace_back(key, value);
  return items;
}

struct Case {
  const char *description;
  std::vector<const char *> names;  // Python expressions: the argument-name list
  Py_ssize_t positional;            // names bound by position
  const char *kwargs;               // Python expression: the keyword dictionary
  bool with_extra;                  // pass an extra-keywords dictionary
  std::string error;                // pending exception afterwards; "" for success
  std::vector<const char *> slots;  // expected slot contents (Python expressions)
  const char *extra = "{}";         // expected extra-keywords dictionary
  std::string function = "probe";
};

class KeywordMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    globals_ = run(kFixtureSource);
    ASSERT_NE(globals_, nullptr) << pending_exception();
    untouched_ = PyDict_GetItemString(globals_, "UNTOUCHED");
  }
  void TearDown() override {
    fault_reset();
    Py_XDECREF(globals_);
    EXPECT_EQ(pending_exception(), "");
  }

  PyObject *evaluate(const char *expression) {
    PyObject *result = eval(expression, globals_);
    EXPECT_NE(result, nullptr) << expression << ": " << pending_exception();
    return result;
  }

  // Evaluates the names of `c` into names_ and builds the end-marked list.
  void make_names(const Case &c) {
    ASSERT_LE(c.names.size(), static_cast<size_t>(kMaxNames));
    for (size_t i = 0; i < c.names.size(); ++i) {
      names_[i] = evaluate(c.names[i]);
      ASSERT_NE(names_[i], nullptr);
      list_[i] = &names_[i];
    }
    list_[c.names.size()] = nullptr;
  }

  void release_names(const Case &c) {
    for (size_t i = 0; i < c.names.size(); ++i) Py_CLEAR(names_[i]);
  }

  // Runs one case and checks its outcome, its value slots, the unchanged
  // keyword dictionary and the values' reference counts.
  void check(const Case &c) {
    SCOPED_TRACE(c.description);
    make_names(c);
    PyObject *kwargs = evaluate(c.kwargs);
    ASSERT_NE(kwargs, nullptr);
    PyObject *extra = c.with_extra ? PyDict_New() : nullptr;
    auto items = items_of(kwargs);
    std::vector<Py_ssize_t> counts;
    for (auto &item : items) counts.push_back(Py_REFCNT(item.second));

    PyObject *values[kMaxNames];
    for (PyObject *&value : values) value = untouched_;
    int result = match_keywords(velmora::host::CallArguments(nullptr, kwargs), list_, extra,
                                values, c.positional, c.function.c_str());

    if (c.error.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(pending_exception(), "");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(pending_exception(), c.error);
    }
    ASSERT_EQ(c.slots.size(), c.names.size());
    for (size_t i = 0; i < c.slots.size(); ++i) {
      PyObject *expected = evaluate(c.slots[i]);
      EXPECT_EQ(values[i], expected) << "slot " << i << " should hold " << c.slots[i];
      Py_XDECREF(expected);
    }
    if (extra) {
      PyObject *expected = evaluate(c.extra);
      auto got = items_of(extra);
      ASSERT_EQ(got.size(), static_cast<size_t>(PyDict_Size(expected)));
      for (auto &item : got) {
        // The very key and value objects of the keyword dictionary.
        EXPECT_EQ(PyDict_GetItem(expected, item.first), item.second);
        bool same_key = false;
        for (auto &original : items) same_key |= original.first == item.first;
        EXPECT_TRUE(same_key);
      }
      Py_DECREF(expected);
      Py_DECREF(extra);
    }
    // Slots hold borrowed references; the keyword dictionary is not changed.
    EXPECT_EQ(items_of(kwargs), items);
    for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(Py_REFCNT(items[i].second), counts[i]);
    Py_DECREF(kwargs);
    release_names(c);
  }

  PyObject *globals_ = nullptr;
  PyObject *untouched_ = nullptr;
  PyObject *names_[kMaxNames] = {};
  PyObject **list_[kMaxNames + 1] = {};
};

const std::vector<const char *> kThree = {"'alpha'", "'beta'", "'gamma'"};

TEST_F(KeywordMatching, KeysNamingUnboundParametersFillTheirSlots) {
  const Case cases[] = {
      {"interned keys, by identity", kThree, 0, "{'alpha': V1, 'gamma': V3}", false, "",
       {"V1", "UNTOUCHED", "V3"}},
      {"equal byte strings, by contents", kThree, 0, "{fresh('alpha'): V1, fresh('beta'): V2}",
       false, "", {"V1", "V2", "UNTOUCHED"}},
      {"byte-string subclass", kThree, 1, "{ByteKey('beta'): V2}", false, "",
       {"UNTOUCHED", "V2", "UNTOUCHED"}},
      {"text keys", kThree, 1, "{u'gamma': V3, u'beta': V2}", false, "",
       {"UNTOUCHED", "V2", "V3"}},
      {"text subclass", kThree, 0, "{TextKey(u'alpha'): V1}", false, "",
       {"V1", "UNTOUCHED", "UNTOUCHED"}},
      {"every kind at once", kThree, 0, "{'alpha': V1, fresh('beta'): V2, u'gamma': V3}", false,
       "", {"V1", "V2", "V3"}},
      {"only the last name unbound", kThree, 2, "{fresh('gamma'): V3}", false, "",
       {"UNTOUCHED", "UNTOUCHED", "V3"}},
      {"empty dictionary", kThree, 1, "{}", false, "", {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      // A key identical to a name still to be bound matches before any test
      // of its type.
      {"non-string name, same object", {"'alpha'", "7"}, 1, "{7: V2}", false, "",
       {"UNTOUCHED", "V2"}},
  };
  for (const Case &c : cases) check(c);
}

TEST_F(KeywordMatching, KeysNamingBoundParametersAreDuplicates) {
  const Case cases[] = {
      {"by identity", kThree, 2, "{'alpha': V1}", false, duplicate("alpha"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"by contents", kThree, 2, "{fresh('beta'): V2}", false, duplicate("beta"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"byte-string subclass", kThree, 1, "{ByteKey('alpha'): V1}", false, duplicate("alpha"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"by text", kThree, 2, "{u'beta': V2}", false, duplicate("beta"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"text subclass", kThree, 3, "{TextKey(u'gamma'): V3}", false, duplicate("gamma"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      // Duplicates are errors even where unknown keys are collected.
      {"with an extra-keywords dictionary", kThree, 1, "{'alpha': V1}", true, duplicate("alpha"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      // The duplicate message shows the whole key; only the unexpected one
      // cuts it to 200 characters.
      {"a long name in full", {"'d' * 250"}, 1, "{'d' * 250: V1}", false,
       duplicate(std::string(250, 'd')), {"UNTOUCHED"}},
      {"a long function name in full", kThree, 1, "{'alpha': V1}", false,
       duplicate("alpha", std::string(250, 'f')), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"},
       "{}", std::string(250, 'f')},
  };
  for (const Case &c : cases) check(c);
}

TEST_F(KeywordMatching, KeysNamingNoParameterAreUnexpectedOrCollected) {
  const Case cases[] = {
      {"unknown byte key", kThree, 1, "{'delta': V4}", false, unexpected("delta"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"same length, other contents", kThree, 0, "{fresh('alphb'): V1}", false,
       unexpected("alphb"), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"a prefix of a name", kThree, 0, "{fresh('alph'): V1}", false, unexpected("alph"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"every name bound", kThree, 3, "{'delta': V4}", false, unexpected("delta"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"unknown text key", kThree, 1, "{u'delta': V4}", false, unexpected("delta"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      // Text that orders before or after the names compares as unequal, not
      // as a failure.
      {"text ordering before every name", kThree, 0, "{u'aaa': V1}", false, unexpected("aaa"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"text ordering after every name", kThree, 0, "{u'zzz': V1}", false, unexpected("zzz"),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"unencodable text key, escaped", kThree, 1, "{u'\\xe9t\\xe9': V1}", false,
       unexpected("\\xe9t\\xe9"), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"long key cut to 200", kThree, 1, "{'k' * 300: V1}", false,
       unexpected(std::string(200, 'k')), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"long function name cut to 200", kThree, 1, "{'delta': V1}", false,
       unexpected("delta", std::string(200, 'f')), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}, "{}",
       std::string(300, 'f')},
      {"collected", kThree, 1,
       "{'beta': V2, 'delta': V4, u'epsilon': V1, fresh('zeta'): V3, u'\\xe9': V1}", true, "",
       {"UNTOUCHED", "V2", "UNTOUCHED"},
       "{'delta': V4, u'epsilon': V1, 'zeta': V3, u'\\xe9': V1}"},
      {"collected when every name is bound", kThree, 3, "{'delta': V4}", true, "",
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}, "{'delta': V4}"},
  };
  for (const Case &c : cases) check(c);
}

TEST_F(KeywordMatching, KeysThatAreNotStringsAreRefused) {
  const Case cases[] = {
      {"integer", kThree, 1, "{5: V1}", false, not_strings(),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"tuple", kThree, 0, "{('alpha',): V1}", false, not_strings(),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"None", kThree, 0, "{None: V1}", false, not_strings(),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"even with an extra-keywords dictionary", kThree, 1, "{5: V1}", true, not_strings(),
       {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}},
      {"long function name cut to 200", kThree, 1, "{5: V1}", false,
       not_strings(std::string(200, 'f')), {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"}, "{}",
       std::string(201, 'f')},
  };
  for (const Case &c : cases) check(c);
}

// A byte name that the default encoding cannot decode makes the text
// comparison fail; that failure is the operation's error.
TEST_F(KeywordMatching, AFailingTextComparisonFailsTheMatch) {
  const std::string decode_error =
      "UnicodeDecodeError: 'ascii' codec can't decode byte 0xff in position 0: ordinal not in "
      "range(128)";
  const Case cases[] = {
      {"against a name still to be bound", {"'\\xff'"}, 0, "{u'alpha': V1}", false,
       decode_error, {"UNTOUCHED"}},
      {"against a name bound by position", {"'\\xff'", "'beta'"}, 1, "{u'gamma': V1}", false,
       decode_error, {"UNTOUCHED", "UNTOUCHED"}},
      {"even with an extra-keywords dictionary", {"'\\xff'"}, 0, "{u'alpha': V1}", true,
       decode_error, {"UNTOUCHED"}},
      {"a text key equal to an earlier name never reaches it", {"'alpha'", "'\\xff'"}, 0,
       "{u'alpha': V1}", false, "", {"V1", "UNTOUCHED"}},
      {"byte keys are never decoded", {"'\\xff'"}, 0, "{'alpha': V1}", false,
       unexpected("alpha"), {"UNTOUCHED"}},
  };
  for (const Case &c : cases) check(c);
}

// Two keys in both iteration orders: the first failing key decides the
// error, and a slot filled before the failure stays filled.
TEST_F(KeywordMatching, TheFirstFailingKeyInIterationOrderDecides) {
  struct Order {
    const char *kwargs;  // pair(fixed, value, prefix, value, fixed_first)
    int names_bound;
    bool fixed_first;
    const char *when_fixed_first;  // "unexpected", "duplicate", "strings" or "slot"
    const char *when_other_first;
  };
  const Order orders[] = {
      // A valid key and an unknown one: the slot is filled only when the
      // valid key comes first.
      {"pair('alpha', V1, 'k', V2, True)", 0, true, "slot", "unexpected"},
      {"pair('alpha', V1, 'k', V2, False)", 0, false, "slot", "unexpected"},
      // A duplicate and an unknown key.
      {"pair('alpha', V1, 'k', V2, True)", 1, true, "duplicate", "unexpected"},
      {"pair('alpha', V1, 'k', V2, False)", 1, false, "duplicate", "unexpected"},
      // A key that is not a string and an unknown one.
      {"pair(5, V1, 'k', V2, True)", 0, true, "strings", "unexpected"},
      {"pair(5, V1, 'k', V2, False)", 0, false, "strings", "unexpected"},
  };
  for (const Order &order : orders) {
    SCOPED_TRACE(order.kwargs);
    PyObject *kwargs = evaluate(order.kwargs);
    ASSERT_NE(kwargs, nullptr);
    auto items = items_of(kwargs);
    ASSERT_EQ(items.size(), 2u);
    size_t fixed = order.fixed_first ? 0 : 1;
    PyObject *other_key = items[1 - fixed].first;
    ASSERT_TRUE(PyString_CheckExact(other_key));
    std::string other = PyString_AS_STRING(other_key);

    PyObject *name = evaluate("'alpha'");
    PyObject **list[] = {&name, nullptr};
    PyObject *values[1] = {untouched_};
    int result = match_keywords(velmora::host::CallArguments(nullptr, kwargs), list, nullptr,
                                values, order.names_bound, "probe");
    EXPECT_EQ(result, -1);
    std::string deciding = order.fixed_first ? order.when_fixed_first : order.when_other_first;
    std::string expected = deciding == "duplicate" ? duplicate("alpha")
                           : deciding == "strings" ? not_strings()
                                                   : unexpected(other);
    EXPECT_EQ(pending_exception(), expected);
    bool slot_filled = order.fixed_first && std::string(order.when_fixed_first) == "slot";
    EXPECT_EQ(values[0], slot_filled ? items[fixed].second : untouched_);
    EXPECT_EQ(items_of(kwargs), items);
    Py_DECREF(name);
    Py_DECREF(kwargs);
  }
}

TEST_F(KeywordMatching, AFailedStoreIntoTheExtraDictionaryFailsTheMatch) {
  PyObject *name = evaluate("'alpha'");
  PyObject **list[] = {&name, nullptr};
  for (int failing_store : {1, 2}) {
    SCOPED_TRACE(failing_store);
    PyObject *kwargs = evaluate("{'delta': V1, 'epsilon': V2, 'alpha': V3}");
    ASSERT_NE(kwargs, nullptr);
    auto items = items_of(kwargs);
    PyObject *extra = __real_PyDict_New();
    PyObject *values[1] = {untouched_};
    fault_arm("PyDict_SetItem", failing_store);
    int result = match_keywords(velmora::host::CallArguments(nullptr, kwargs), list, extra,
                                values, 0, "probe");
    EXPECT_TRUE(fault_fired());
    EXPECT_EQ(result, -1);
    EXPECT_EQ(pending_exception(), "MemoryError");
    // The keys before the failing store stay where they went.
    Py_ssize_t unknown_before_failure = 0;
    size_t failing_key = 0;
    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].second == PyDict_GetItemString(globals_, "V3")) continue;
      if (++unknown_before_failure == failing_store) {
        failing_key = i;
        break;
      }
    }
    EXPECT_EQ(PyDict_Size(extra), failing_store - 1);
    bool alpha_before = false;
    for (size_t i = 0; i < failing_key; ++i) alpha_before |= items[i].first == name;
    EXPECT_EQ(values[0], alpha_before ? PyDict_GetItemString(globals_, "V3") : untouched_);
    EXPECT_EQ(items_of(kwargs), items);
    Py_DECREF(extra);
    Py_DECREF(kwargs);
  }
  Py_DECREF(name);
}

}  // namespace
}  // namespace velmora_test
