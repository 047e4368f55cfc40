// Python 3's calls of binding functions: the method type called by the
// interpreter in the method-call form with the instance first, static and
// class binding in that form, every calling convention through the vector
// call, the call slot and Python code, the entries' binding of `self` and
// the keyword matching on the vector-call form, and the recursion guard of
// the vector call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "binding_fixture.h"
#include "config_class/config_class.h"
#include "config_class/methods.h"

namespace velmora_test {
namespace {

// What the recording entries below were handed at their last call, in one
// form for every convention: the positional arguments as a tuple (METH_O:
// its one argument; METH_NOARGS: none) and the keywords as a dictionary in
// call order (none when no keyword was given).
struct Got {
  int calls = 0;
  Ref receiver;
  Ref positional;
  Ref keywords;
  Ref kwnames;            // METH_FASTCALL | METH_KEYWORDS: the names tuple as given
  bool null_arg = false;  // METH_NOARGS: the argument was NULL
};
Got got;

PyObject *tuple_of(PyObject *const *items, Py_ssize_t count) {
  PyObject *tuple = __real_PyTuple_New(count);
  for (Py_ssize_t i = 0; i < count; ++i) {
    Py_INCREF(items[i]);
    PyTuple_SET_ITEM(tuple, i, items[i]);
  }
  return tuple;
}

// The keywords of a vector call as a dictionary in call order; none when
// there are none.
PyObject *dict_of(PyObject *kwnames, PyObject *const *values) {
  if (kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) return nullptr;
  PyObject *dict = __real_PyDict_New();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i)
    __real_PyDict_SetItem(dict, PyTuple_GET_ITEM(kwnames, i), values[i]);
  return dict;
}

PyObject *record_call(PyObject *receiver, PyObject *positional, PyObject *keywords) {
  got.calls++;
  got.receiver = Ref::borrow(receiver);
  got.positional = Ref(positional);
  got.keywords = Ref(keywords);
  Py_INCREF(Py_Ellipsis);
  return Py_Ellipsis;
}

PyObject *varargs_entry(PyObject *receiver, PyObject *args) {
  Py_INCREF(args);
  return record_call(receiver, args, nullptr);
}

PyObject *varargs_keywords_entry(PyObject *receiver, PyObject *args, PyObject *kwargs) {
  Py_INCREF(args);
  Py_XINCREF(kwargs);
  return record_call(receiver, args, kwargs);
}

PyObject *noargs_entry(PyObject *receiver, PyObject *arg) {
  got.null_arg = arg == nullptr;
  return record_call(receiver, __real_PyTuple_New(0), nullptr);
}

PyObject *o_entry(PyObject *receiver, PyObject *arg) {
  return record_call(receiver, tuple_of(&arg, 1), nullptr);
}

PyObject *fast_entry(PyObject *receiver, PyObject *const *args, Py_ssize_t count) {
  return record_call(receiver, tuple_of(args, count), nullptr);
}

PyObject *fast_keywords_entry(PyObject *receiver, PyObject *const *args, Py_ssize_t count,
                              PyObject *kwnames) {
  got.kwnames = Ref::borrow(kwnames);
  return record_call(receiver, tuple_of(args, count), dict_of(kwnames, args + count));
}

// A definition named "probe" whose entry records its call, for any calling
// convention (a convention the function type refuses gets the keyword form).
PyMethodDef recording(int ml_flags) {
  PyCFunction entry;
  switch (ml_flags & velmora::host::kConventionMask) {
    case METH_VARARGS: entry = varargs_entry; break;
    case METH_NOARGS: entry = noargs_entry; break;
    case METH_O: entry = o_entry; break;
    case METH_FASTCALL: entry = velmora::as_method_entry(fast_entry); break;
    case METH_FASTCALL | METH_KEYWORDS: entry = velmora::as_method_entry(fast_keywords_entry); break;
    default: entry = velmora::as_method_entry(varargs_keywords_entry);
  }
  return PyMethodDef{"probe", entry, ml_flags, nullptr};
}

// The items of two tuples are the same objects.
bool same_items(PyObject *a, PyObject *b) {
  if (a == nullptr || b == nullptr || PyTuple_GET_SIZE(a) != PyTuple_GET_SIZE(b)) return false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(a); ++i)
    if (PyTuple_GET_ITEM(a, i) != PyTuple_GET_ITEM(b, i)) return false;
  return true;
}

// Two keyword dictionaries (or none) with equal keys in the same order and
// the same value objects.
bool same_keywords(PyObject *a, PyObject *b) {
  if (a == nullptr || b == nullptr) return a == b;
  if (PyDict_Size(a) != PyDict_Size(b)) return false;
  Py_ssize_t i = 0, j = 0;
  PyObject *key_a, *value_a, *key_b, *value_b;
  while (PyDict_Next(a, &i, &key_a, &value_a) && PyDict_Next(b, &j, &key_b, &value_b)) {
    if (PyObject_RichCompareBool(key_a, key_b, Py_EQ) != 1 || value_a != value_b) return false;
  }
  return true;
}

// Wrapped calls of `name` since the last reset.
int calls_of(const char *name) {
  int count = 0;
  for (const std::string &call : fault_call_log()) count += call == name;
  return count;
}

std::vector<Py_ssize_t> refcounts(const std::vector<PyObject *> &objects) {
  std::vector<Py_ssize_t> counts;
  for (PyObject *object : objects) counts.push_back(Py_REFCNT(object));
  return counts;
}

// Names for the cases: distinct objects whose counts mean something, a str
// subclass, equal text that is not the interned name, and a class statement
// that takes a function as its attribute `f`.
constexpr char kSource[] =
    "import sys\n"
    "A, B, C = object(), object(), object()\n"
    "class Key(str): pass\n"
    "def fresh(text):\n"
    "    result = ''.join(list(text))\n"
    "    assert result == text and result is not sys.intern(text)\n"
    "    return result\n"
    "def host_classes(function):\n"
    "    class Host(object):\n"
    "        f = function\n"
    "    class Sub(Host):\n"
    "        pass\n"
    "    return Host, Sub\n";

class CallFormTest : public BindingFunctionTest {
 protected:
  void SetUp() override {
    BindingFunctionTest::SetUp();
    got = Got();
    method_type_ = velmora::obtain_shared_method_type(type_);
    ASSERT_NE(method_type_, nullptr) << pending_exception();
    names_ = Ref(run(kSource));
    ASSERT_TRUE(names_) << pending_exception();
  }
  void TearDown() override {
    got = Got();
    names_.reset();
    Py_XDECREF(method_type_);
    BindingFunctionTest::TearDown();
  }

  Ref make_of(PyTypeObject *type, PyMethodDef *def, int flags = 0) {
    Ref function(velmora::create_binding_function(type, def, flags, qualified_name_.get(),
                                                  nullptr, module_name_.get(), globals_.get(),
                                                  nullptr));
    EXPECT_TRUE(function) << pending_exception();
    return function;
  }

  // `function` as `f` of a class Host made by a class statement, with its
  // subclass Sub and an instance of each (obj, sub).
  void put_in_class(PyObject *function) {
    PyDict_SetItemString(names_.get(), "f", function);
    Ref classes(eval("host_classes(f)", names_.get()));
    ASSERT_TRUE(classes) << pending_exception();
    PyDict_SetItemString(names_.get(), "Host", PyTuple_GET_ITEM(classes.get(), 0));
    PyDict_SetItemString(names_.get(), "Sub", PyTuple_GET_ITEM(classes.get(), 1));
    Ref obj(evaluate("Host()")), sub(evaluate("Sub()"));
    PyDict_SetItemString(names_.get(), "obj", obj.get());
    PyDict_SetItemString(names_.get(), "sub", sub.get());
  }

  PyObject *name(const char *key) { return PyDict_GetItemString(names_.get(), key); }

  Ref evaluate(const std::string &expression) {
    Ref result(eval(expression.c_str(), names_.get()));
    EXPECT_TRUE(result) << expression << ": " << pending_exception();
    return result;
  }

  std::vector<PyObject *> watched(std::initializer_list<const char *> keys) {
    std::vector<PyObject *> objects;
    for (const char *key : keys) objects.push_back(name(key));
    return objects;
  }

  PyTypeObject *method_type_ = nullptr;
  Ref names_;
};

// --- The method type in the method-call form --------------------------------

TEST_F(CallFormTest, MethodTypeIsCalledWithTheInstanceFirstAndNoBoundMethod) {
  PyMethodDef def = recording(METH_VARARGS);
  Ref function = make_of(method_type_, &def);
  ASSERT_EQ(Py_TYPE(function.get()), method_type_);
  put_in_class(function.get());
  auto objects = watched({"f", "Host", "obj", "A", "B"});
  auto before = refcounts(objects);

  // The statement's own form, a call through the class and the call of a
  // bound method all hand the entry the instance as its first argument.
  struct Case {
    const char *call;
    const char *positional;
    int bound_methods;  // made by the function's binding
  };
  const Case cases[] = {
      {"obj.f(A, B)", "(obj, A, B)", 0},
      {"obj.f()", "(obj,)", 0},
      {"Host.f(obj, A)", "(obj, A)", 0},
      {"Host.f()", "()", 0},
      {"sub.f(B)", "(sub, B)", 0},
      {"getattr(obj, 'f')(A)", "(obj, A)", 1},
  };
  for (const Case &c : cases) {
    got = Got();
    fault_reset();
    Ref result(eval(c.call, names_.get()));
    ASSERT_EQ(result.get(), Py_Ellipsis) << c.call << ": " << pending_exception();
    EXPECT_EQ(calls_of("PyMethod_New"), c.bound_methods) << c.call;
    EXPECT_EQ(got.calls, 1) << c.call;
    EXPECT_EQ(got.receiver.get(), function.get()) << c.call;
    EXPECT_TRUE(same_items(got.positional.get(), evaluate(c.positional).get())) << c.call;
    EXPECT_EQ(got.keywords.get(), nullptr) << c.call;
  }

  // Read through the class: the function itself; through an instance: a
  // bound method of it, made by its binding.
  fault_reset();
  Ref through_class(evaluate("Host.f"));
  EXPECT_EQ(through_class.get(), function.get());
  EXPECT_EQ(calls_of("PyMethod_New"), 0);
  Ref bound(evaluate("obj.f"));
  ASSERT_TRUE(PyMethod_Check(bound.get()));
  EXPECT_EQ(PyMethod_GET_FUNCTION(bound.get()), function.get());
  EXPECT_EQ(PyMethod_GET_SELF(bound.get()), name("obj"));
  EXPECT_EQ(calls_of("PyMethod_New"), 1);
  bound.reset();
  through_class.reset();
  got = Got();
  EXPECT_EQ(refcounts(objects), before);
}

// --- Static and class binding in the method-call form ------------------------

TEST_F(CallFormTest, StaticAndClassBindingInTheMethodCallForm) {
  // Each function is made from the method type on purpose: one whose flags
  // bind it otherwise than as a method must be of its base, or the
  // interpreter would hand it the instance.
  struct Case {
    int flags;
    const char *call;
    const char *receiver;    // what the entry sees as its receiver
    const char *positional;  // and as its arguments
    int bound_methods;
  };
  const Case cases[] = {
      {FLAG_STATIC, "obj.f(A)", "f", "(A,)", 0},
      {FLAG_STATIC, "Host.f(A)", "f", "(A,)", 0},
      {FLAG_STATIC, "sub.f()", "f", "()", 0},
      {FLAG_STATIC | FLAG_CLASS, "obj.f(A)", "f", "(A,)", 0},
      {FLAG_STATIC | FLAG_RECEIVER_IN_ARGS, "obj.f(A, B)", "f", "(A, B)", 0},
      {FLAG_CLASS, "obj.f(A)", "f", "(Host, A)", 1},
      {FLAG_CLASS, "Host.f(A)", "f", "(Host, A)", 1},
      {FLAG_CLASS, "sub.f()", "f", "(Sub,)", 1},
      {FLAG_CLASS | FLAG_RECEIVER_IN_ARGS, "obj.f(A)", "Host", "(A,)", 1},
      {FLAG_CLASS | FLAG_RECEIVER_IN_ARGS, "Sub.f(A, B)", "Sub", "(A, B)", 1},
      // A method taking its receiver from its arguments is still of the
      // method type: the instance the interpreter puts first is the receiver.
      {FLAG_RECEIVER_IN_ARGS, "obj.f(A)", "obj", "(A,)", 0},
      {FLAG_RECEIVER_IN_ARGS, "Host.f(sub, A, B)", "sub", "(A, B)", 0},
  };
  for (const Case &c : cases) {
    std::string where = std::string(c.call) + " with flags " + std::to_string(c.flags);
    PyMethodDef def = recording(METH_VARARGS);
    Ref function = make_of(method_type_, &def, c.flags);
    bool as_method = !(c.flags & (FLAG_STATIC | FLAG_CLASS));
    EXPECT_EQ(Py_TYPE(function.get()), as_method ? method_type_ : type_) << where;
    put_in_class(function.get());
    auto objects = watched({"f", "Host", "Sub", "obj", "sub", "A", "B"});
    auto before = refcounts(objects);

    got = Got();
    fault_reset();
    Ref result(eval(c.call, names_.get()));
    ASSERT_EQ(result.get(), Py_Ellipsis) << where << ": " << pending_exception();
    EXPECT_EQ(calls_of("PyMethod_New"), c.bound_methods) << where;
    EXPECT_EQ(got.receiver.get(), name(c.receiver)) << where;
    EXPECT_TRUE(same_items(got.positional.get(), evaluate(c.positional).get())) << where;
    result.reset();
    got = Got();
    EXPECT_EQ(refcounts(objects), before) << where;
  }
}

TEST_F(CallFormTest, StaticAndClassReadsAsStaticmethodAndClassmethod) {
  struct Case {
    int flags;
    const char *read;
    const char *self;  // the bound method's __self__; nullptr: the function itself
  };
  const Case cases[] = {
      {FLAG_STATIC, "obj.f", nullptr},    {FLAG_STATIC, "Host.f", nullptr},
      {FLAG_CLASS, "obj.f", "Host"},      {FLAG_CLASS, "Host.f", "Host"},
      {FLAG_CLASS, "sub.f", "Sub"},       {FLAG_CLASS, "Sub.f", "Sub"},
      {FLAG_RECEIVER_IN_ARGS, "obj.f", "obj"}, {FLAG_RECEIVER_IN_ARGS, "Host.f", nullptr},
  };
  for (const Case &c : cases) {
    std::string where = std::string(c.read) + " with flags " + std::to_string(c.flags);
    PyMethodDef def = recording(METH_VARARGS);
    Ref function = make_of(method_type_, &def, c.flags);
    put_in_class(function.get());
    Ref read = evaluate(c.read);
    ASSERT_TRUE(read) << where;
    if (c.self == nullptr) {
      EXPECT_EQ(read.get(), function.get()) << where;
      continue;
    }
    ASSERT_TRUE(PyMethod_Check(read.get())) << where;
    EXPECT_EQ(PyMethod_GET_FUNCTION(read.get()), function.get()) << where;
    EXPECT_EQ(PyMethod_GET_SELF(read.get()), name(c.self)) << where;
  }
}

// --- Calling conventions through every call form -----------------------------

enum class CallForm { kVector, kVectorEmptyNames, kCallSlot, kPython };

const char *call_form_name(CallForm form) {
  switch (form) {
    case CallForm::kVector: return "vector call";
    case CallForm::kVectorEmptyNames: return "vector call, empty names";
    case CallForm::kCallSlot: return "call slot";
    case CallForm::kPython: return "Python code";
  }
  return "?";
}

TEST_F(CallFormTest, EveryConventionThroughEveryCallForm) {
  struct Case {
    int ml_flags;
    const char *positional;  // the call's arguments as written in Python
    const char *keywords;
    const char *error;                    // nullptr: the entry is called
    const char *seen = nullptr;           // what the entry got by position (a tuple)
    const char *seen_keywords = nullptr;  // and by keyword (a dict); nullptr: none
  };
  const Case cases[] = {
      {METH_VARARGS, "A, B", "", nullptr, "(A, B)", nullptr},
      {METH_VARARGS, "", "", nullptr, "()", nullptr},
      {METH_VARARGS, "A", "k=B", "TypeError: probe() takes no keyword arguments"},
      {METH_VARARGS | METH_KEYWORDS, "A", "k=B, j=C", nullptr, "(A,)", "{'k': B, 'j': C}"},
      {METH_VARARGS | METH_KEYWORDS, "", "j=C, k=A", nullptr, "()", "{'j': C, 'k': A}"},
      {METH_VARARGS | METH_KEYWORDS, "A, B, C", "", nullptr, "(A, B, C)", nullptr},
      {METH_NOARGS, "", "", nullptr, "()", nullptr},
      {METH_NOARGS, "A", "", "TypeError: probe() takes no arguments (1 given)"},
      {METH_NOARGS, "A, B", "", "TypeError: probe() takes no arguments (2 given)"},
      // Keywords are refused before the count is tested.
      {METH_NOARGS, "A", "k=B", "TypeError: probe() takes no keyword arguments"},
      {METH_NOARGS, "", "k=B", "TypeError: probe() takes no keyword arguments"},
      {METH_O, "A", "", nullptr, "(A,)", nullptr},
      {METH_O, "", "", "TypeError: probe() takes exactly one argument (0 given)"},
      {METH_O, "A, B", "", "TypeError: probe() takes exactly one argument (2 given)"},
      {METH_O, "A", "k=B", "TypeError: probe() takes no keyword arguments"},
      {METH_FASTCALL, "A, B, C", "", nullptr, "(A, B, C)", nullptr},
      {METH_FASTCALL, "", "", nullptr, "()", nullptr},
      {METH_FASTCALL, "A", "k=B", "TypeError: probe() takes no keyword arguments"},
      {METH_FASTCALL | METH_KEYWORDS, "A", "k=B, j=C", nullptr, "(A,)", "{'k': B, 'j': C}"},
      {METH_FASTCALL | METH_KEYWORDS, "", "k=B", nullptr, "()", "{'k': B}"},
      {METH_FASTCALL | METH_KEYWORDS, "A, B", "", nullptr, "(A, B)", nullptr},
      {METH_KEYWORDS, "A", "", kBadFlags},
  };
  const CallForm forms[] = {CallForm::kVector, CallForm::kVectorEmptyNames, CallForm::kCallSlot,
                           CallForm::kPython};
  for (const Case &c : cases) {
    std::string positional = c.positional, keywords = c.keywords;
    for (CallForm form : forms) {
      if (form == CallForm::kVectorEmptyNames && !keywords.empty()) continue;
      std::string where = "ml_flags " + std::to_string(c.ml_flags) + ", probe(" + positional +
                          (positional.empty() || keywords.empty() ? "" : ", ") + keywords +
                          ") by " + call_form_name(form);
      PyMethodDef def = recording(c.ml_flags);
      Ref function = make(&def);
      PyDict_SetItemString(names_.get(), "f", function.get());
      Ref args = evaluate(positional.empty() ? "()" : "(" + positional + ",)");
      Ref kwargs = keywords.empty() ? Ref() : evaluate("dict(" + keywords + ")");
      auto objects = watched({"f", "A", "B", "C"});
      auto before = refcounts(objects);

      got = Got();
      Ref result, kwnames;
      if (form == CallForm::kVector || form == CallForm::kVectorEmptyNames) {
        // Slot 0 is the one the callee may borrow (PY_VECTORCALL_ARGUMENTS_OFFSET).
        std::vector<PyObject *> stack(1, nullptr);
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i)
          stack.push_back(PyTuple_GET_ITEM(args.get(), i));
        if (kwargs) {
          kwnames = Ref(__real_PyTuple_New(PyDict_Size(kwargs.get())));
          Py_ssize_t position = 0, i = 0;
          PyObject *key, *value;
          while (PyDict_Next(kwargs.get(), &position, &key, &value)) {
            Py_INCREF(key);
            PyTuple_SET_ITEM(kwnames.get(), i++, key);
            stack.push_back(value);
          }
        } else if (form == CallForm::kVectorEmptyNames) {
          kwnames = Ref(__real_PyTuple_New(0));
        }
        size_t count = static_cast<size_t>(PyTuple_GET_SIZE(args.get()));
        result = Ref(vector_call(function.get(), stack.data() + 1,
                                 count | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames.get()));
        EXPECT_EQ(stack[0], nullptr) << where;
      } else if (form == CallForm::kCallSlot) {
        result = Ref(PyObject_Call(function.get(), args.get(), kwargs.get()));
      } else {
        std::string call = "f(" + positional + (positional.empty() ? "" : ", ") + keywords + ")";
        result = Ref(eval(call.c_str(), names_.get()));
      }

      if (c.error != nullptr) {
        EXPECT_FALSE(result) << where;
        EXPECT_EQ(pending_exception(), c.error) << where;
        EXPECT_EQ(got.calls, 0) << where;
      } else {
        ASSERT_EQ(result.get(), Py_Ellipsis) << where << ": " << pending_exception();
        EXPECT_EQ(got.calls, 1) << where;
        EXPECT_EQ(got.receiver.get(), function.get()) << where;
        EXPECT_TRUE(same_items(got.positional.get(), evaluate(c.seen).get())) << where;
        Ref seen_keywords = c.seen_keywords ? evaluate(c.seen_keywords) : Ref();
        EXPECT_TRUE(same_keywords(got.keywords.get(), seen_keywords.get())) << where;
        if (c.ml_flags == METH_NOARGS) {
          EXPECT_TRUE(got.null_arg) << where;
        }
        // The keyword-taking vector entry gets the caller's names tuple as it
        // is, and no tuple for a call without keywords.
        if (c.ml_flags == (METH_FASTCALL | METH_KEYWORDS)) {
          if (form == CallForm::kVector || form == CallForm::kVectorEmptyNames) {
            EXPECT_EQ(got.kwnames.get(), kwnames.get()) << where;
          } else if (keywords.empty()) {
            EXPECT_EQ(got.kwnames.get(), nullptr) << where;
          }
        }
      }
      result.reset();
      got = Got();
      EXPECT_EQ(refcounts(objects), before) << where;
    }
  }
}

// --- Binding `self` and matching keywords on the vector-call form ------------

// Keyword names and values for the vector-call form, built natively: a
// tuple of the names and a vector of the positional values followed by the
// keyword values.
struct VectorCall {
  std::vector<PyObject *> vector;
  Ref kwnames;
  Py_ssize_t positional = 0;

  velmora::host::CallArguments arguments() const {
    return velmora::host::CallArguments(vector.data(), positional, kwnames.get());
  }
};

class VectorKeywordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    ASSERT_TRUE(import_velmora()) << pending_exception();
    names_ = Ref(run(kVectorSource));
    ASSERT_TRUE(names_) << pending_exception();
  }
  void TearDown() override {
    held_.clear();
    names_.reset();
    fault_reset();
    EXPECT_EQ(pending_exception(), "");
  }

  // A new reference, kept until the end of the test.
  PyObject *value(const std::string &expression) {
    Ref result(eval(expression.c_str(), names_.get()));
    EXPECT_TRUE(result) << expression << ": " << pending_exception();
    held_.push_back(std::move(result));
    return held_.back().get();
  }

  // The call: `positional` values, then the keys (nullptr: no names tuple)
  // with their values.
  VectorCall vector_call_of(const std::vector<const char *> &positional,
                            const std::vector<const char *> *keys,
                            const std::vector<const char *> &values) {
    VectorCall call;
    for (const char *expression : positional) call.vector.push_back(value(expression));
    call.positional = static_cast<Py_ssize_t>(positional.size());
    if (keys != nullptr) {
      call.kwnames = Ref(__real_PyTuple_New(static_cast<Py_ssize_t>(keys->size())));
      for (size_t i = 0; i < keys->size(); ++i) {
        PyObject *key = value((*keys)[i]);
        Py_INCREF(key);
        PyTuple_SET_ITEM(call.kwnames.get(), static_cast<Py_ssize_t>(i), key);
        call.vector.push_back(value(values[i]));
      }
    }
    return call;
  }

  static constexpr const char *kVectorSource =
      "import sys, velmora\n"
      "class Key(str): pass\n"
      "def fresh(text):\n"
      "    result = ''.join(list(text))\n"
      "    assert result == text and result is not sys.intern(text)\n"
      "    return result\n"
      "ALPHA, BETA, GAMMA = sys.intern('alpha'), sys.intern('beta'), sys.intern('gamma')\n"
      "SELF = sys.intern('self')\n"
      "V1, V2, V3, P = object(), object(), object(), object()\n"
      "UNTOUCHED = object()\n"
      "class ModelA(velmora.velmora):\n"
      "    def get_train_classes(self): return ['background', 'a']\n"
      "class ModelB(velmora.velmora):\n"
      "    def get_train_classes(self): return ['background', 'b']\n"
      "SA, SB = ModelA(), ModelB()\n";

  Ref names_;
  std::vector<Ref> held_;
};

std::string duplicate(const std::string &function, const std::string &key) {
  return "TypeError: " + function + "() got multiple values for keyword argument '" + key + "'";
}

std::string unexpected(const std::string &function, const std::string &key) {
  return "TypeError: " + function + "() got an unexpected keyword argument '" + key + "'";
}

std::string not_strings(const std::string &function) {
  return "TypeError: " + function + "() keywords must be strings";
}

std::string repeat(const std::string &text, int times) {
  std::string result;
  for (int i = 0; i < times; ++i) result += text;
  return result;
}

TEST_F(VectorKeywordsTest, MatchKeywordsOnTheVectorForm) {
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char *description;
    std::vector<const char *> names;  // the parameter names (Python)
    Py_ssize_t positional;            // how many are bound by position
    std::vector<const char *> keys;
    std::vector<const char *> values;
    bool with_extra;
    std::string error;                // "" for success
    std::vector<const char *> slots;  // what each name's slot holds afterwards
    const char *extra = "{}";
  };
  const std::vector<const char *> three = {"ALPHA", "BETA", "GAMMA"};
  const std::vector<const char *> untouched = {"UNTOUCHED", "UNTOUCHED", "UNTOUCHED"};
  const Case cases[] = {
      {"the interned names, by identity", three, 0, {"ALPHA", "GAMMA"}, {"V1", "V3"}, false, "",
       {"V1", "UNTOUCHED", "V3"}},
      {"equal text, not the name", three, 1, {"fresh('gamma')", "fresh('beta')"}, {"V3", "V2"},
       false, "", {"UNTOUCHED", "V2", "V3"}},
      {"str subclass keys", three, 0, {"Key('alpha')", "Key('beta')"}, {"V1", "V2"}, false, "",
       {"V1", "V2", "UNTOUCHED"}},
      {"every kind at once", three, 0, {"ALPHA", "fresh('beta')", "Key('gamma')"},
       {"V1", "V2", "V3"}, false, "", {"V1", "V2", "V3"}},
      {"an empty names tuple", three, 1, {}, {}, false, "", untouched},
      {"by identity, a name bound by position", three, 2, {"ALPHA"}, {"V1"}, false,
       duplicate("probe", "alpha"), untouched},
      {"by text, a name bound by position", three, 2, {"fresh('beta')"}, {"V2"}, false,
       duplicate("probe", "beta"), untouched},
      {"a subclass key, a name bound by position", three, 1, {"Key('alpha')"}, {"V1"}, false,
       duplicate("probe", "alpha"), untouched},
      {"duplicates even where unknown keys are collected", three, 1, {"ALPHA"}, {"V1"}, true,
       duplicate("probe", "alpha"), untouched},
      {"a slot filled before the failing key stays filled", three, 1, {"GAMMA", "ALPHA"},
       {"V3", "V1"}, false, duplicate("probe", "alpha"), {"UNTOUCHED", "UNTOUCHED", "V3"}},
      {"an unknown key", three, 1, {"'delta'"}, {"V1"}, false, unexpected("probe", "delta"),
       untouched},
      {"a prefix of a name", three, 0, {"fresh('alph')"}, {"V1"}, false,
       unexpected("probe", "alph"), untouched},
      {"an unknown subclass key", three, 3, {"Key('delta')"}, {"V1"}, false,
       unexpected("probe", "delta"), untouched},
      {"non-ASCII text", three, 0, {"'\\xe9t\\xe9'"}, {"V1"}, false,
       unexpected("probe", e_acute + "t" + e_acute), untouched},
      {"text without UTF-8, escaped", three, 0, {"'\\udc80x'"}, {"V1"}, false,
       unexpected("probe", "\\udc80x"), untouched},
      {"a long key cut between characters", three, 0, {"'a' + '\\xe9' * 150"}, {"V1"}, false,
       unexpected("probe", "a" + repeat(e_acute, 99)), untouched},
      {"a long duplicate cut between characters", {"sys.intern('a' + '\\xe9' * 150)"}, 1,
       {"fresh('a' + '\\xe9' * 150)"}, {"V1"}, false,
       duplicate("probe", "a" + repeat(e_acute, 99)), {"UNTOUCHED"}},
      {"a key that is not a string", three, 1, {"5"}, {"V1"}, false, not_strings("probe"),
       untouched},
      {"collected", three, 1, {"BETA", "'delta'", "Key('epsilon')"}, {"V2", "V1", "V3"}, true,
       "", {"UNTOUCHED", "V2", "UNTOUCHED"}, "{'delta': V1, 'epsilon': V3}"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<PyObject *> names;
    std::vector<PyObject **> list;
    for (const char *expression : c.names) names.push_back(value(expression));
    for (PyObject *&name : names) list.push_back(&name);
    list.push_back(nullptr);
    std::vector<const char *> positional(static_cast<size_t>(c.positional), "P");
    VectorCall call = vector_call_of(positional, &c.keys, c.values);
    std::vector<PyObject *> objects(call.vector.begin(), call.vector.end());
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(call.kwnames.get()); ++i)
      objects.push_back(PyTuple_GET_ITEM(call.kwnames.get(), i));
    ASSERT_EQ(c.slots.size(), names.size());
    std::vector<PyObject *> expected_slots;
    for (const char *expression : c.slots) expected_slots.push_back(value(expression));
    PyObject *untouched_value = value("UNTOUCHED");
    Ref expected_extra(eval(c.extra, names_.get()));
    ASSERT_TRUE(expected_extra) << pending_exception();
    auto before = refcounts(objects);

    Ref extra(c.with_extra ? __real_PyDict_New() : nullptr);
    std::vector<PyObject *> slots(names.size(), untouched_value);
    int result = velmora::match_keywords(call.arguments(), list.data(), extra.get(), slots.data(),
                                         c.positional, "probe");
    if (c.error.empty()) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(pending_exception(), "");
    } else {
      EXPECT_EQ(result, -1);
      EXPECT_EQ(pending_exception(), c.error);
    }
    for (size_t i = 0; i < names.size(); ++i)
      EXPECT_EQ(slots[i], expected_slots[i]) << "slot " << i << " should hold " << c.slots[i];
    if (extra) {
      // The very key objects of the call, with their values.
      PyObject *expected = expected_extra.get();
      EXPECT_TRUE(same_keywords(PyDict_Size(extra.get()) ? extra.get() : nullptr,
                                PyDict_Size(expected) ? expected : nullptr));
      Py_ssize_t position = 0;
      PyObject *key, *item;
      while (PyDict_Next(extra.get(), &position, &key, &item)) {
        bool from_call = false;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(call.kwnames.get()); ++i)
          from_call |= PyTuple_GET_ITEM(call.kwnames.get(), i) == key;
        EXPECT_TRUE(from_call);
      }
    }
    extra.reset();
    EXPECT_EQ(refcounts(objects), before);
  }
}

// The entries bind `self` by position alone or by keyword alone; every
// entry gives the same messages under its own name.
TEST_F(VectorKeywordsTest, EntriesBindSelfOnTheVectorForm) {
  struct Entry {
    velmora::host::Entry entry;
    const char *name;
    const char *value;  // what the dictionary maps the label to (Python)
  };
  const Entry entries[] = {
      {velmora::method_entry<velmora::kIndex>, velmora::kMethods[velmora::kIndex].name, "1"},
      {velmora::method_entry<velmora::kColor>, velmora::kMethods[velmora::kColor].name,
       "(0, 0, 255)"},
      {velmora::method_entry<velmora::kConfidence>, velmora::kMethods[velmora::kConfidence].name,
       "0.7"},
  };
  struct Case {
    const char *description;
    std::vector<const char *> positional;
    bool names_tuple;  // false: no names tuple at all
    std::vector<const char *> keys;
    std::vector<const char *> values;
    const char *label;   // the label of the model bound; nullptr: fails
    enum { kNone, kCount, kDuplicate, kUnexpected, kStrings } error = kNone;
    const char *error_argument = nullptr;  // the count given, or the key shown
  };
  const Case cases[] = {
      {"by position", {"SA"}, false, {}, {}, "a"},
      {"by position, empty names tuple", {"SB"}, true, {}, {}, "b"},
      {"by keyword, the interned name", {}, true, {"SELF"}, {"SA"}, "a"},
      {"by keyword, equal text", {}, true, {"fresh('self')"}, {"SB"}, "b"},
      {"by keyword, a str subclass", {}, true, {"Key('self')"}, {"SA"}, "a"},
      {"nothing", {}, false, {}, {}, nullptr, Case::kCount, "0"},
      {"nothing, empty names tuple", {}, true, {}, {}, nullptr, Case::kCount, "0"},
      {"two by position", {"SA", "SB"}, false, {}, {}, nullptr, Case::kCount, "2"},
      {"two by position and self by keyword", {"SA", "SB"}, true, {"SELF"}, {"SA"}, nullptr,
       Case::kCount, "2"},
      {"only another keyword", {}, true, {"'other'"}, {"SA"}, nullptr, Case::kCount, "0"},
      {"by position and by keyword", {"SA"}, true, {"SELF"}, {"SB"}, nullptr, Case::kDuplicate,
       "self"},
      {"by position and by equal text", {"SA"}, true, {"fresh('self')"}, {"SB"}, nullptr,
       Case::kDuplicate, "self"},
      {"by position and by a subclass key", {"SA"}, true, {"Key('self')"}, {"SB"}, nullptr,
       Case::kDuplicate, "self"},
      {"by position, another keyword", {"SA"}, true, {"'other'"}, {"SB"}, nullptr,
       Case::kUnexpected, "other"},
      {"by keyword, another keyword after it", {}, true, {"SELF", "'other'"}, {"SA", "SB"},
       nullptr, Case::kUnexpected, "other"},
      {"by keyword, another keyword before it", {}, true, {"Key('other')", "fresh('self')"},
       {"SB", "SA"}, nullptr, Case::kUnexpected, "other"},
      {"by position, a key that is not a string", {"SA"}, true, {"5"}, {"SB"}, nullptr,
       Case::kStrings, ""},
      {"by keyword, a key that is not a string", {}, true, {"SELF", "5"}, {"SA", "SB"}, nullptr,
       Case::kStrings, ""},
  };
  for (const Entry &entry : entries) {
    // An entry's receiver is its binding function, whose record leads to the
    // module's state.
    Ref receiver(eval(("__import__('velmora').velmora.__dict__['" + std::string(entry.name) + "']")
                          .c_str(),
                      nullptr));
    ASSERT_TRUE(receiver) << pending_exception();
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(entry.name) + ": " + c.description);
      VectorCall call = vector_call_of(c.positional, c.names_tuple ? &c.keys : nullptr, c.values);
      std::vector<PyObject *> objects(call.vector.begin(), call.vector.end());
      for (const char *model : {"SA", "SB"}) objects.push_back(value(model));
      auto before = refcounts(objects);

      Ref result(entry.entry(receiver.get(), call.arguments()));
      std::string shown = c.error_argument ? c.error_argument : "";
      std::string error;
      switch (c.error) {
        case Case::kNone: break;
        case Case::kCount:
          error = "TypeError: " + std::string(entry.name) +
                  "() takes exactly 1 positional argument (" + shown + " given)";
          break;
        case Case::kDuplicate: error = duplicate(entry.name, shown); break;
        case Case::kUnexpected: error = unexpected(entry.name, shown); break;
        case Case::kStrings: error = not_strings(entry.name); break;
      }
      if (c.label != nullptr) {
        ASSERT_TRUE(result) << pending_exception();
        Ref expected(eval(("{'" + std::string(c.label) + "': " + entry.value + "}").c_str(),
                          names_.get()));
        EXPECT_EQ(PyObject_RichCompareBool(result.get(), expected.get(), Py_EQ), 1);
      } else {
        EXPECT_FALSE(result);
        EXPECT_EQ(pending_exception(), error);
      }
      result.reset();
      EXPECT_EQ(refcounts(objects), before);
    }
  }
}

// --- The recursion guard of the vector call ----------------------------------

struct Recursion {
  int calls = 0;
  int first_depth = 0;
  int second_depth = 0;
};
Recursion recursion;

// Calls its own function again through the vector call: a function whose
// receiver is the function itself.
PyObject *recursing_entry(PyObject *receiver, PyObject *) {
  int depth = recursion_depth();
  if (recursion.calls == 0) recursion.first_depth = depth;
  if (recursion.calls == 1) recursion.second_depth = depth;
  recursion.calls++;
  return vector_call(receiver, nullptr, 0, nullptr);
}

class RecursionGuardTest : public BindingFunctionTest {};

TEST_F(RecursionGuardTest, VectorCallChecksTheDepthAsHostBuiltinsDo) {
  PyMethodDef def = {"recurse", recursing_entry, METH_NOARGS, nullptr};
  Ref function = make(&def);
  Py_ssize_t count = Py_REFCNT(function.get());
  // Twice: the guard lets calls in again once the failure has unwound.
  for (int round = 0; round < 2; ++round) {
    recursion = Recursion();
    int depth = recursion_depth();
    int levels = recursion_levels_left();
    Ref result(vector_call(function.get(), nullptr, 0, nullptr));
    EXPECT_FALSE(result) << round;
    EXPECT_TRUE(is_native_recursion_error(pending_exception())) << pending_exception() << round;
    EXPECT_EQ(recursion_depth(), depth) << round;
    if (kNativeLevelsCounted) {
      // One level per call: every level the guard had left, each entered once.
      EXPECT_EQ(recursion.calls, levels) << round;
      EXPECT_EQ(recursion.first_depth, depth + 1) << round;
      EXPECT_EQ(recursion.second_depth, depth + 2) << round;
    } else {
      EXPECT_GT(recursion.calls, 2) << round;
    }
    EXPECT_EQ(Py_REFCNT(function.get()), count) << round;
  }
}

}  // namespace
}  // namespace velmora_test
