// The binding function's call forms that only 2.7 has: an argument tuple and
// a keyword dictionary handed on as they are.
#include "binding_fixture.h"

namespace velmora_test {
namespace {

class BindingFunctionPy2 : public BindingFunctionTest {};

TEST_F(BindingFunctionPy2, KeywordTakingEntryGetsKeywordsUnchanged) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  Ref args(PyTuple_New(0));
  Ref empty_keywords(PyDict_New());
  for (PyObject *kwargs : {static_cast<PyObject *>(nullptr), empty_keywords.get()}) {
    Ref result(velmora::call_method_entry(function.get(), Py_None,
                                         velmora::host::CallArguments(args.get(), kwargs)));
    ASSERT_TRUE(result) << pending_exception();
    EXPECT_EQ(seen.receiver.get(), Py_None);
    EXPECT_EQ(seen.args.get(), args.get());
    EXPECT_EQ(seen.kwargs.get(), kwargs);
  }
}

}  // namespace
}  // namespace velmora_test
