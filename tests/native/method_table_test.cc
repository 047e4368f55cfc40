// The module's method table against the class's Python source "velmora.py",
// whose lines the failure exits record: each row's lines hold the statements
// it names them for, its names are the method's, and its stored object reads
// as the value the source stores.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "config_class/methods.h"
#include "harness.h"

namespace velmora_test {
namespace {

using velmora::Body;
using velmora::kMethods;

std::vector<std::string> class_source() {
  std::vector<std::string> lines;
  std::ifstream source(VELMORA_CLASS_SOURCE);
  for (std::string line; std::getline(source, line);) lines.push_back(line);
  return lines;
}

// The text of `line` (1-based) with its indentation removed; "" beyond the end.
std::string statement(const std::vector<std::string> &lines, int line) {
  if (line < 1 || line > static_cast<int>(lines.size())) return "";
  const std::string &text = lines[line - 1];
  return text.substr(std::min(text.find_first_not_of(' '), text.size()));
}

std::string repr(PyObject *object) {
  PyObject *text = PyObject_Repr(object);
  if (!text) return "<repr failed: " + pending_exception() + ">";
  std::string result = chars(text);
  Py_DECREF(text);
  return result;
}

class MethodTable : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(import_velmora()) << pending_exception(); }
};

TEST_F(MethodTable, LinesNameTheirStatementsInTheClassSource) {
  const std::vector<std::string> lines = class_source();
  ASSERT_FALSE(lines.empty()) << VELMORA_CLASS_SOURCE;
  velmora::ModuleState &st = module_state();
  int definitions = 0;
  for (const std::string &line : lines) definitions += line.compare(0, 8, "    def ") == 0;
  EXPECT_EQ(definitions, velmora::kMethodCount);
  int previous = 0;
  for (const velmora::Method &method : kMethods) {
    const std::string name = method.name;
    SCOPED_TRACE(name);
    EXPECT_GT(method.def, previous) << "class order";
    previous = method.def;
    EXPECT_EQ(statement(lines, method.def), "def " + name + "(self):");
    EXPECT_EQ(chars(st.*method.name_field), name);
    EXPECT_EQ(chars(st.*method.qualified_name), "velmora." + name);
    EXPECT_EQ(std::string(method.traceback_name), "velmora.velmora." + name);
    if (method.body == Body::kRaise) {
      EXPECT_EQ(statement(lines, method.raise), "raise NotImplementedError");
      EXPECT_EQ(method.raise, method.def + 1);
      continue;
    }
    EXPECT_EQ(method.raise, 0);
    EXPECT_EQ(statement(lines, method.obtain), "train_classes = self.get_train_classes()");
    EXPECT_EQ(method.obtain, method.def + 1);
    EXPECT_EQ(statement(lines, method.make), "d = {}");
    EXPECT_EQ(statement(lines, method.measure), "for i in range(1, len(train_classes)):");
    const std::string value =
        method.body == Body::kPositions ? std::string("i") : repr(st.*method.stored);
    EXPECT_EQ(statement(lines, method.store), "d[train_classes[i]] = " + value);
    EXPECT_EQ(statement(lines, method.store + 1), "return d");
  }
}

}  // namespace
}  // namespace velmora_test
