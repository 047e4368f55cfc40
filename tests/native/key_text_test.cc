// How a keyword key is shown in a message (host::key_chars): as it is where
// it can be, escaped where it cannot, cut between two characters on Python 3,
// and refused with the host's own TypeError when it is no text at all, so
// that a caller never returns failure without an exception.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"

namespace velmora_test {
namespace {

// The refusal of a key that is no text: Python 3 says it as 2.7's reading
// of a byte string does.
std::string refused_key(const std::string &type_name) {
  if (kPython3) return "TypeError: expected str, " + type_name + " found";
  return "TypeError: expected string or Unicode object, " + type_name + " found";
}

// A key longer than a message shows: Python 3 cuts its UTF-8 at the last
// character boundary within kShownKeyBytes; 2.7 cannot encode it in its
// default encoding and escapes the whole of it.
std::string shown_long_key() {
  std::string shown = "a";
  for (int i = 0; i < (kPython3 ? 99 : 150); ++i) shown += kPython3 ? "\xc3\xa9" : "\\xe9";
  return shown;
}

class KeyText : public ::testing::Test {
 protected:
  void SetUp() override { fault_reset(); }
  void TearDown() override { EXPECT_EQ(pending_exception(), ""); }
};

TEST_F(KeyText, KeysAreShownEscapedCutOrRefused) {
  struct Case {
    const char *key;       // Python expression
    std::string shown;     // the characters given back, when any
    std::string error;     // the pending exception otherwise
  };
  const Case cases[] = {
      {"'color'", "color", ""},
      {"u'\\udc80'", "\\udc80", ""},  // no UTF-8, nor 2.7's default encoding
      {"u'a' + u'\\xe9' * 150", shown_long_key(), ""},
      {"7", "", refused_key("int")},
      {"None", "", refused_key("NoneType")},
  };
  for (const Case &c : cases) {
    PyObject *key = eval(c.key, nullptr);
    ASSERT_NE(key, nullptr) << c.key << ": " << pending_exception();
    {
      velmora::Ref holder;
      const char *shown = velmora::host::key_chars(key, &holder);
      if (c.error.empty()) {
        ASSERT_NE(shown, nullptr) << c.key << ": " << pending_exception();
        EXPECT_EQ(std::string(shown), c.shown) << c.key;
        EXPECT_EQ(PyErr_Occurred(), nullptr) << c.key;
      } else {
        EXPECT_EQ(shown, nullptr) << c.key;
        EXPECT_EQ(pending_exception(), c.error) << c.key;
      }
    }
    Py_DECREF(key);
  }
}

}  // namespace
}  // namespace velmora_test
