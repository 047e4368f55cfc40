// Binding functions made with arbitrary method definitions and flags: the
// dispatch by calling convention, the receiver, binding, the subtype test,
// the lazily made attributes, the defaults getter, the collector operations
// and the sharing of the type.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "binding_fixture.h"

namespace velmora_test {
namespace {

// --- Creation ---------------------------------------------------------------

TEST_F(BindingFunctionTest, CreationFillsTheRecordAndTracksIt) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref closure(PyList_New(0));
  Ref code(text("stand-in for a code object"));
  // Taken before creation, so the fixture's own references are part of the base. The later checks
  // use the positions: 0 is the qualified name, 1 the closure, 2 the module name, 3 the globals, 4
  // the code.
  Py_ssize_t counts[] = {Py_REFCNT(qualified_name_.get()), Py_REFCNT(closure.get()),
                         Py_REFCNT(module_name_.get()), Py_REFCNT(globals_.get()),
                         Py_REFCNT(code.get())};
  {
    // The flags value 6 is only read back below. The function is never called or bound in this
    // test, so none of its bits is acted on.
    Ref function(velmora::create_binding_function(type_, &def, 6, qualified_name_.get(),
                                                  closure.get(), module_name_.get(),
                                                  globals_.get(), code.get()));
    ASSERT_TRUE(function) << pending_exception();
    BindingFunctionObject *op = record(function.get());
    EXPECT_EQ(Py_TYPE(function.get()), type_);
    EXPECT_EQ(Py_REFCNT(function.get()), 1);
    EXPECT_TRUE(is_tracked(function.get()));
    EXPECT_EQ(op->m_ml, &def);
    // The record points to itself here without counting it: the reference count checked above is
    // still 1. A counted self-reference would keep the function alive after its last user had let
    // go.
    EXPECT_EQ(op->m_self, function.get());
    EXPECT_EQ(op->flags, 6);
    EXPECT_EQ(op->qualified_name, qualified_name_.get());
    EXPECT_EQ(op->closure, closure.get());
    EXPECT_EQ(op->m_module, module_name_.get());
    EXPECT_EQ(op->globals, globals_.get());
    EXPECT_EQ(op->code, code.get());
    // These fields must be set to null by creation itself, since _PyObject_GC_New does not clear
    // the memory it returns. For the lazily made ones null means "not made yet", so a leftover
    // value would be taken for an object.
    for (PyObject *BindingFunctionObject::*field :
         {&BindingFunctionObject::weakref_list, &BindingFunctionObject::attr_dict,
          &BindingFunctionObject::name, &BindingFunctionObject::doc,
          &BindingFunctionObject::class_object, &BindingFunctionObject::defaults_tuple,
          &BindingFunctionObject::kwdefaults_dict, &BindingFunctionObject::annotations}) {
      EXPECT_EQ(op->*field, nullptr);
    }
    EXPECT_EQ(op->defaults_block, nullptr);
    EXPECT_EQ(op->defaults_object_count, 0);
    EXPECT_EQ(op->defaults_getter, nullptr);
    // Each given object gained exactly one reference.
    EXPECT_EQ(Py_REFCNT(qualified_name_.get()), counts[0] + 1);
    EXPECT_EQ(Py_REFCNT(closure.get()), counts[1] + 1);
    EXPECT_EQ(Py_REFCNT(code.get()), counts[4] + 1);
  }
  // The inner scope has ended and destroyed the function, so every reference it took must be back.
  // The index printed on failure tells which of the five objects is off.
  Py_ssize_t after[] = {Py_REFCNT(qualified_name_.get()), Py_REFCNT(closure.get()),
                        Py_REFCNT(module_name_.get()), Py_REFCNT(globals_.get()),
                        Py_REFCNT(code.get())};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(after[i], counts[i]) << i;
}

TEST_F(BindingFunctionTest, CreationFailsWithTheAllocatorsError) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Py_ssize_t before = Py_REFCNT(qualified_name_.get());
  fault_arm("_PyObject_GC_New", 1);
  // Called directly and not through make(), which would itself report a null result as a test
  // failure.
  PyObject *function = velmora::create_binding_function(
      type_, &def, 0, qualified_name_.get(), nullptr, nullptr, globals_.get(), nullptr);
  EXPECT_EQ(function, nullptr);
  EXPECT_EQ(pending_exception(), "MemoryError");
  // The name's count must not move: a creation that took its references before the allocation
  // succeeded would leak one here.
  EXPECT_EQ(Py_REFCNT(qualified_name_.get()), before);
}

// --- Dispatch ---------------------------------------------------------------

TEST_F(BindingFunctionTest, DispatchByMaskedCallingFlags) {
  Ref one(integer(1)), two(integer(2));
  Ref empty(PyTuple_New(0));
  Ref single(PyTuple_Pack(1, one.get()));
  Ref pair(PyTuple_Pack(2, one.get(), two.get()));
  Ref keywords(Py_BuildValue("{s:i}", "k", 1));
  // Bits above the convention (METH_CLASS, METH_STATIC, METH_COEXIST and
  // beyond; Python 3's METH_FASTCALL is part of it) change nothing.
  const int high_bits[] = {0, METH_CLASS, METH_STATIC, METH_COEXIST, 0x1000,
                           0x7ff0 & ~velmora::host::kConventionMask};
  // Each of the 16 values of the low four bits is tried with each of the high bit patterns. Only
  // four are working conventions: 1 (METH_VARARGS), 3 (with METH_KEYWORDS), 4 (METH_NOARGS) and 8
  // (METH_O). A mixture such as 5, or METH_KEYWORDS alone, must be refused.
  for (int convention = 0; convention <= 0xf; ++convention) {
    for (int high : high_bits) {
      // The function keeps a pointer to this definition. Declared first, it is destroyed last, so
      // the pointer stays valid for as long as the function lives.
      PyMethodDef def = definition(convention | high);
      Ref function = make(&def);
      ASSERT_TRUE(function);
      seen = Seen();
      // The arguments each working convention accepts, and what its entry sees.
      PyObject *args = pair.get(), *kwargs = nullptr, *expected_arg = args;
      // Only the keyword-taking convention gets keywords, as the others refuse them. METH_NOARGS
      // hands its entry a null argument and METH_O the bare object taken out of the tuple, so for
      // these two the expected argument differs from the tuple passed.
      if (convention == (METH_VARARGS | METH_KEYWORDS)) kwargs = keywords.get();
      if (convention == METH_NOARGS) args = empty.get(), expected_arg = nullptr;
      if (convention == METH_O) args = single.get(), expected_arg = one.get();
      Ref result = call(function.get(), args, kwargs);
      std::string where = "ml_flags " + std::to_string(convention | high);
      switch (convention) {
        case METH_VARARGS:
        case METH_VARARGS | METH_KEYWORDS:
        case METH_NOARGS:
        case METH_O:
          // The entries return Ellipsis, so getting it back shows both that the entry ran and that
          // its result was passed on.
          ASSERT_EQ(result.get(), Py_Ellipsis) << where << ": " << pending_exception();
          EXPECT_EQ(seen.calls, 1) << where;
          // With no binding flags and no closure, the entry's receiver is the function itself, as
          // stored in m_self.
          EXPECT_EQ(seen.receiver.get(), function.get()) << where;
          EXPECT_TRUE(handed_on(seen.args.get(), expected_arg)) << where;
          EXPECT_TRUE(handed_on(seen.kwargs.get(), kwargs)) << where;
          break;
        default:
          EXPECT_FALSE(result) << where;
          EXPECT_EQ(pending_exception(), kBadFlags) << where;
          // The flags are rejected before anything is called. An entry reached under a wrong
          // convention would be called through a mismatched signature.
          EXPECT_EQ(seen.calls, 0) << where;
      }
    }
  }
}

TEST_F(BindingFunctionTest, ConventionErrors) {
  Ref empty(PyTuple_New(0));
  Ref single(Py_BuildValue("(i)", 7));
  Ref pair(Py_BuildValue("(ii)", 7, 8));
  Ref keywords(Py_BuildValue("{s:i}", "k", 1));
  Ref no_keywords(PyDict_New());
  // One call of a function with the given convention; `expected` is the whole text of the pending
  // exception.
  struct Case {
    int ml_flags;
    PyObject *args;
    PyObject *kwargs;
    const char *expected;  // nullptr: the entry is called
  };
  // An empty keyword dictionary counts as no keywords: the rows using it either reach the entry or
  // fail on the number of arguments, never on keywords. The rows with both a real keyword and a
  // wrong count fix which error comes first.
  const Case cases[] = {
      {METH_VARARGS, single.get(), keywords.get(), "TypeError: probe() takes no keyword arguments"},
      {METH_VARARGS, single.get(), no_keywords.get(), nullptr},
      // Keywords are refused before the count is tested.
      {METH_NOARGS, single.get(), keywords.get(), "TypeError: probe() takes no keyword arguments"},
      {METH_NOARGS, single.get(), nullptr, "TypeError: probe() takes no arguments (1 given)"},
      {METH_NOARGS, pair.get(), no_keywords.get(),
       "TypeError: probe() takes no arguments (2 given)"},
      {METH_NOARGS, empty.get(), no_keywords.get(), nullptr},
      {METH_O, empty.get(), keywords.get(), "TypeError: probe() takes no keyword arguments"},
      {METH_O, empty.get(), nullptr, "TypeError: probe() takes exactly one argument (0 given)"},
      {METH_O, pair.get(), nullptr, "TypeError: probe() takes exactly one argument (2 given)"},
      {METH_O, single.get(), no_keywords.get(), nullptr},
  };
  for (const Case &c : cases) {
    PyMethodDef def = definition(c.ml_flags);
    Ref function = make(&def);
    seen = Seen();
    Ref result = call(function.get(), c.args, c.kwargs);
    std::string where = std::to_string(c.ml_flags) + " with " +
                        std::to_string(PyTuple_GET_SIZE(c.args)) + " arguments";
    // Success is judged by the entry's call count as well as its result, and a refusal must leave
    // that count at 0, so an error raised only after the entry had run would be noticed.
    if (c.expected == nullptr) {
      EXPECT_EQ(result.get(), Py_Ellipsis) << where << ": " << pending_exception();
      EXPECT_EQ(seen.calls, 1) << where;
    } else {
      EXPECT_FALSE(result) << where;
      EXPECT_EQ(pending_exception(), c.expected) << where;
      EXPECT_EQ(seen.calls, 0) << where;
    }
  }
}

TEST_F(BindingFunctionTest, MessagesCutTheNameAt200Characters) {
  // The definition borrows these characters through c_str(), so the string is declared before it
  // and outlives both the definition and the function.
  std::string name(250, 'n');
  PyMethodDef def = definition(METH_NOARGS, name.c_str());
  Ref function = make(&def);
  Ref single(Py_BuildValue("(i)", 1));
  EXPECT_FALSE(call(function.get(), single.get()));
  // Of the 250 letters exactly 200 appear, and the rest of the message still follows them, so the
  // cut applies to the name and not to the message as a whole.
  EXPECT_EQ(pending_exception(),
            "TypeError: " + std::string(200, 'n') + "() takes no arguments (1 given)");
}

// --- The receiver -----------------------------------------------------------

TEST_F(BindingFunctionTest, ReceiverFromArguments) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref p(text("p")), q(text("q")), r(text("r"));
  Ref args(PyTuple_Pack(3, p.get(), q.get(), r.get()));
  Ref keywords(Py_BuildValue("{s:i}", "k", 1));

  // FLAG_CLASS does not stop the receiver from being taken out of the arguments. From (p, q, r)
  // the entry gets p as its receiver and the tuple (q, r), with the keywords passed along.
  Ref taking = make(&def, FLAG_RECEIVER_IN_ARGS | FLAG_CLASS);
  Ref result = call(taking.get(), args.get(), keywords.get());
  ASSERT_TRUE(result) << pending_exception();
  EXPECT_EQ(seen.receiver.get(), p.get());
  ASSERT_EQ(PyTuple_GET_SIZE(seen.args.get()), 2);
  EXPECT_EQ(PyTuple_GET_ITEM(seen.args.get(), 0), q.get());
  EXPECT_EQ(PyTuple_GET_ITEM(seen.args.get(), 1), r.get());
  EXPECT_TRUE(handed_on(seen.kwargs.get(), keywords.get()));

  // With FLAG_STATIC the receiver stays the function and the tuple is whole.
  Ref static_one = make(&def, FLAG_RECEIVER_IN_ARGS | FLAG_STATIC);
  result = call(static_one.get(), args.get());
  ASSERT_TRUE(result) << pending_exception();
  // FLAG_STATIC wins over FLAG_RECEIVER_IN_ARGS: p is not split off and stays the first of three
  // arguments.
  EXPECT_EQ(seen.receiver.get(), static_one.get());
  EXPECT_TRUE(handed_on(seen.args.get(), args.get()));
}

TEST_F(BindingFunctionTest, ReceiverFromArgumentsFailures) {
  // METH_O makes the count after the split visible: it accepts exactly one argument, so a call
  // with two works only if the first really was removed.
  PyMethodDef def = definition(METH_O);
  Ref taking = make(&def, FLAG_RECEIVER_IN_ARGS);
  Ref empty(PyTuple_New(0));
  Ref pair(Py_BuildValue("(ii)", 1, 2));
  Py_ssize_t before = Py_REFCNT(pair.get());

  // With no arguments there is no receiver to take. The IndexError comes from that step, ahead of
  // the METH_O count check, which would have raised a TypeError.
  EXPECT_FALSE(call(taking.get(), empty.get()));
  EXPECT_EQ(pending_exception(), "IndexError: tuple index out of range");
  // 2.7 slices the argument tuple; Python 3 reads the argument vector.
  if (const char *slice = host_name("PyTuple_GetSlice")) {
    fault_arm(slice, 1);
    EXPECT_FALSE(call(taking.get(), pair.get()));
    EXPECT_EQ(pending_exception(), "MemoryError");
  }
  // Neither failing call may have reached the entry, and the caller's tuple must hold no extra
  // reference from the abandoned attempt.
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(Py_REFCNT(pair.get()), before);

  // METH_O sees the second argument once the first is the receiver.
  fault_reset();
  Ref result = call(taking.get(), pair.get());
  ASSERT_TRUE(result) << pending_exception();
  // The call (1, 2) becomes receiver 1 and argument 2. It uses the same function that has just
  // failed, so the failures left nothing behind in it.
  EXPECT_EQ(integer_value(seen.receiver.get()), 1);
  EXPECT_EQ(integer_value(seen.args.get()), 2);
}

// --- Binding ----------------------------------------------------------------

TEST_F(BindingFunctionTest, BindingByFlags) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref globals(run("class Host(object):\n    pass\nhost = Host()\n"));
  ASSERT_TRUE(globals) << pending_exception();
  PyObject *host_class = PyDict_GetItemString(globals.get(), "Host");
  PyObject *host = PyDict_GetItemString(globals.get(), "host");
  // Host derives from object, so its own type is `type`. This is the class a 2.7 method reports
  // when it is bound to Host itself.
  PyObject *metaclass = reinterpret_cast<PyObject *>(&PyType_Type);
  // One direct call of the descriptor slot. The last two fields are what a 2.7 method should
  // carry; a null `im_self` stands for an unbound method there.
  struct Case {
    int flags;
    PyObject *instance;
    PyObject *cls;
    bool itself;  // the function is returned unwrapped
    PyObject *im_self;
    PyObject *im_class;
  };
  // None as the instance means a read through the class, so an ordinary function stays unbound.
  // FLAG_CLASS binds the class, and when none is passed it takes the instance's type: host with a
  // null class still gives Host. FLAG_STATIC beats FLAG_CLASS and returns the function as it is.
  const Case cases[] = {
      {0, host, host_class, false, host, host_class},
      {0, Py_None, host_class, false, nullptr, host_class},
      {0, host, nullptr, false, host, nullptr},
      {FLAG_RECEIVER_IN_ARGS, host, host_class, false, host, host_class},
      {FLAG_STATIC, host, host_class, true, nullptr, nullptr},
      {FLAG_STATIC | FLAG_CLASS, host, nullptr, true, nullptr, nullptr},
      {FLAG_CLASS, host, host_class, false, host_class, metaclass},
      {FLAG_CLASS, host, nullptr, false, host_class, metaclass},
      {FLAG_CLASS, Py_None, host_class, false, host_class, metaclass},
  };
  for (const Case &c : cases) {
    Ref function = make(&def, c.flags);
    // The slot is called directly so that a null class and None as the instance can be passed just
    // as the table has them.
    Ref bound(Py_TYPE(function.get())->tp_descr_get(function.get(), c.instance, c.cls));
    ASSERT_TRUE(bound) << pending_exception();
    std::string where = "flags " + std::to_string(c.flags);
    // Python 3 has no unbound methods: read through the class, an ordinary
    // method is the function itself.
    if (c.itself || (kPython3 && c.im_self == nullptr)) {
      EXPECT_EQ(bound.get(), function.get()) << where;
      continue;
    }
    ASSERT_TRUE(PyMethod_Check(bound.get())) << where;
    EXPECT_EQ(PyMethod_GET_FUNCTION(bound.get()), function.get()) << where;
    EXPECT_EQ(PyMethod_GET_SELF(bound.get()), c.im_self) << where;
    // Python 3's method objects have no class field, so the class can be compared on 2.7 only.
    EXPECT_EQ(bound_class(bound.get()), kPython3 ? nullptr : c.im_class) << where;
  }
}

TEST_F(BindingFunctionTest, BindingThroughAClassAttribute) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref plain = make(&def), fixed = make(&def, FLAG_STATIC);
  Ref globals(run("class Host(object):\n    pass\n"));
  ASSERT_TRUE(globals) << pending_exception();
  PyObject *host_class = PyDict_GetItemString(globals.get(), "Host");
  ASSERT_EQ(PyObject_SetAttrString(host_class, "plain", plain.get()), 0);
  ASSERT_EQ(PyObject_SetAttrString(host_class, "fixed", fixed.get()), 0);
  Ref host(PyObject_CallObject(host_class, nullptr));
  PyDict_SetItemString(globals.get(), "host", host.get());

  // A static function comes back as the very same object even when read through an instance,
  // without a method around it.
  Ref fixed_read(eval("host.fixed", globals.get()));
  EXPECT_EQ(fixed_read.get(), fixed.get());
  Ref result(eval("host.plain(1, k=2)", globals.get()));
  ASSERT_TRUE(result) << pending_exception();
  // Binding puts the instance into the arguments, not into the receiver: host.plain(1, k=2)
  // arrives as the tuple (host, 1) with k in the dictionary. The receiver is still the function,
  // because FLAG_RECEIVER_IN_ARGS is not set.
  EXPECT_EQ(seen.receiver.get(), plain.get());
  ASSERT_EQ(PyTuple_GET_SIZE(seen.args.get()), 2);
  EXPECT_EQ(PyTuple_GET_ITEM(seen.args.get(), 0), host.get());
  EXPECT_EQ(PyDict_Size(seen.kwargs.get()), 1);
}

TEST_F(BindingFunctionTest, BindingFailsWithTheHostsError) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  fault_arm("PyMethod_New", 1);
  PyObject *bool_type = reinterpret_cast<PyObject *>(&PyBool_Type);
  // Any instance other than None will do here, as it forces a method object to be made. True and
  // its type are at hand without running any Python code.
  PyObject *bound = Py_TYPE(function.get())->tp_descr_get(function.get(), Py_True, bool_type);
  EXPECT_EQ(bound, nullptr);
  EXPECT_EQ(pending_exception(), "MemoryError");
}

// --- Subtype test -----------------------------------------------------------

TEST(TypeIsSubtype, ReadiedTypesFollowTheirMro) {
  PyTypeObject *object = &PyBaseObject_Type;
  struct Case {
    PyTypeObject *a, *b;
    int expected;
  };
  // The pairs cover the type itself, a direct base, the root and both reversed directions. On 2.7
  // int and long are unrelated types, so that row expects 0 there and 1 on Python 3.
  const Case cases[] = {
      {int_type(), int_type(), 1}, {&PyBool_Type, int_type(), 1},
      {&PyBool_Type, object, 1},     {int_type(), &PyBool_Type, 0},
      {int_type(), &PyLong_Type, kPython3},  // Python 3's int is the long type
      {object, object, 1},
      {object, int_type(), 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(velmora::type_is_subtype(c.a, c.b), c.expected)
        << c.a->tp_name << " " << c.b->tp_name;
  }
}

TEST(TypeIsSubtype, UnreadiedTypesFollowTheirBaseChain) {
  // Never readied: no tp_mro.
  PyTypeObject base{}, derived{}, on_int{};
  // Only the name and, below, the base are filled in; the rest is zero. With no tp_mro to search,
  // the test has to follow tp_base from type to type: derived, then base, then null.
  base.tp_name = "base";
  derived.tp_name = "derived";
  derived.tp_base = &base;
  on_int.tp_name = "on_int";
  // This chain runs from an unreadied type into a readied one. The walk must go on through tp_base
  // and find int there.
  on_int.tp_base = int_type();
  struct Case {
    PyTypeObject *a, *b;
    int expected;
  };
  const Case cases[] = {
      {&derived, &derived, 1},
      {&derived, &base, 1},
      {&base, &derived, 0},
      {&derived, &PyBaseObject_Type, 1},  // implied base, not on the chain
      {&base, &PyBaseObject_Type, 1},
      {&derived, int_type(), 0},
      {&on_int, int_type(), 1},
      {&on_int, &PyLong_Type, kPython3},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(velmora::type_is_subtype(c.a, c.b), c.expected)
        << c.a->tp_name << " " << c.b->tp_name;
  }
}

TEST(TypeIsSubtype, AnMroOverridesTheBaseChain) {
  // The base says float while the method resolution order says (odd, int), so the two sources give
  // opposite answers and show which one is used.
  PyTypeObject odd{};
  // The tuple below takes and drops a reference.
  init_object_header(reinterpret_cast<PyObject *>(&odd), 1, Py_TYPE(&odd));
  odd.tp_name = "odd";
  odd.tp_base = &PyFloat_Type;
  odd.tp_mro = PyTuple_Pack(2, reinterpret_cast<PyObject *>(&odd),
                            reinterpret_cast<PyObject *>(int_type()));
  EXPECT_EQ(velmora::type_is_subtype(&odd, int_type()), 1);
  EXPECT_EQ(velmora::type_is_subtype(&odd, &PyFloat_Type), 0);
  // Once there is an MRO it alone decides. Even object is no base if the tuple lacks it, unlike
  // the unreadied types above, for which object is implied.
  EXPECT_EQ(velmora::type_is_subtype(&odd, &PyBaseObject_Type), 0);
  // The header starts with a count of 1, the tuple raises it to 2 and dropping the tuple brings it
  // back to 1. It never reaches 0, so nobody tries to deallocate a type that lives on the stack.
  Py_DECREF(odd.tp_mro);
}

// --- Attributes -------------------------------------------------------------

TEST_F(BindingFunctionTest, ClosureIsSelfButNeverClosure) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref closure(PyList_New(0));
  Py_ssize_t before = Py_REFCNT(closure.get());
  {
    Ref function = make(&def, 0, closure.get());
    Ref self(attribute(function.get(), "__self__"));
    EXPECT_EQ(self.get(), closure.get());
    // The closure slot holds the object the function belongs to, which is not a tuple of cells.
    // Readers of the closure attribute therefore get None instead of that object.
    for (const char *name : {"__closure__", older_name("func_closure", "__closure__")}) {
      Ref value(attribute(function.get(), name));
      EXPECT_EQ(value.get(), Py_None) << name;
    }
  }
  // Both the function and the references returned by the reads are gone at this point, so the
  // count shows that none of the getters kept or lost one.
  EXPECT_EQ(Py_REFCNT(closure.get()), before);
}

TEST_F(BindingFunctionTest, DocumentationTextMadeOnceAndDeletionIsFinal) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS, "probe", "Probe text.");
  Ref function = make(&def);
  Ref first(attribute(function.get(), "__doc__"));
  ASSERT_TRUE(first && is_text(first.get())) << pending_exception();
  EXPECT_STREQ(chars(first.get()), "Probe text.");
  Ref second(attribute(function.get(), older_name("func_doc", "__doc__")));
  // The second read must return the stored object and not an equal copy, whichever of the two
  // names it goes through.
  EXPECT_EQ(second.get(), first.get());
  EXPECT_EQ(record(function.get())->doc, first.get());

  // Deletion cannot just empty the field, since an empty doc field is filled from ml_doc at the
  // next read. Two reads are made, so that a text coming back on either of them is noticed.
  ASSERT_EQ(PyObject_DelAttrString(function.get(), "__doc__"), 0);
  for (int read = 0; read < 2; ++read) {
    Ref after(attribute(function.get(), "__doc__"));
    EXPECT_EQ(after.get(), Py_None);
  }
}

TEST_F(BindingFunctionTest, LazyReadFailuresLeaveTheFieldEmpty) {
  // The definition has a doc text so that reading __doc__ must make a string, which gives the
  // armed fault something to fail.
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS, "probe", "Probe text.");
  // An attribute made on first read, the host function that makes it and the field that keeps the
  // result.
  struct Case {
    const char *attribute;
    const char *maker;
    PyObject *BindingFunctionObject::*field;
  };
  const Case cases[] = {
      {"__doc__", host_name("PyString_FromString"), &BindingFunctionObject::doc},
      {"__name__", host_name("PyString_InternFromString"), &BindingFunctionObject::name},
      {"__dict__", "PyDict_New", &BindingFunctionObject::attr_dict},
      {"__annotations__", "PyDict_New", &BindingFunctionObject::annotations},
  };
  for (const Case &c : cases) {
    Ref function = make(&def);
    fault_arm(c.maker, 1);
    EXPECT_FALSE(Ref(attribute(function.get(), c.attribute))) << c.attribute;
    EXPECT_EQ(pending_exception(), "MemoryError") << c.attribute;
    // Null still means "not made yet". If a failed read left anything else behind, the retry below
    // would return that and never make the object.
    EXPECT_EQ(record(function.get())->*c.field, nullptr) << c.attribute;
    fault_reset();
    Ref made(attribute(function.get(), c.attribute));
    ASSERT_TRUE(made) << pending_exception();
    EXPECT_EQ(record(function.get())->*c.field, made.get()) << c.attribute;
  }
}

TEST_F(BindingFunctionTest, NameIsTheInternedDefinitionName) {
  PyMethodDef def = definition(METH_O, "probe_name");
  Ref function = make(&def);
  Ref name(attribute(function.get(), "__name__"));
  ASSERT_TRUE(name) << pending_exception();
  // Interning gives one object for each text, so comparing pointers shows that the name is
  // interned and not merely equal.
  Ref interned(interned_text("probe_name"));
  EXPECT_EQ(name.get(), interned.get());
}

// The defaults getter's pair and how often it was asked for it.
struct DefaultsSource {
  int calls = 0;
  PyObject *pair = nullptr;  // nullptr: the getter fails
};
// The getter is a plain function pointer that receives only the function, so its settings are kept
// in this global. DefaultsTest resets it before and after each test.
DefaultsSource defaults_source;

// Returns a new reference to a pair of the positional defaults tuple and the keyword defaults
// dictionary. With no pair set it raises, which lets a test switch the failure on.
PyObject *defaults_getter(PyObject *) {
  defaults_source.calls++;
  if (defaults_source.pair == nullptr) {
    PyErr_SetString(PyExc_ValueError, "no defaults here");
    return nullptr;
  }
  Py_INCREF(defaults_source.pair);
  return defaults_source.pair;
}

class DefaultsTest : public BindingFunctionTest {
 protected:
  void SetUp() override {
    // The base part comes first, because make() needs the shared type, the names and the globals
    // set there.
    BindingFunctionTest::SetUp();
    positional_ = Ref(Py_BuildValue("(i)", 1));
    keyword_ = Ref(Py_BuildValue("{s:i}", "k", 2));
    pair_ = Ref(PyTuple_Pack(2, positional_.get(), keyword_.get()));
    defaults_source = DefaultsSource();
    // A borrowed pointer: pair_ owns the tuple, and TearDown clears the pointer before pair_ is
    // destroyed.
    defaults_source.pair = pair_.get();
    function_ = make(&def_);
    // Creation leaves the getter null, so it is installed afterwards. Nothing has read a default
    // yet, and both fields are still empty.
    record(function_.get())->defaults_getter = defaults_getter;
  }
  void TearDown() override {
    // The function is released while the type reference held by the base class is still there.
    function_.reset();
    defaults_source = DefaultsSource();
    BindingFunctionTest::TearDown();
  }

  // Declared before function_, so it is also destroyed after it; the function points into this
  // definition.
  PyMethodDef def_ = definition(METH_VARARGS | METH_KEYWORDS);
  Ref positional_, keyword_, pair_, function_;
};

TEST_F(DefaultsTest, OneFetchFillsBothFields) {
  // At this point positional_ and pair_ each hold the tuple, so the count is 2. Once the local
  // references are dropped it must be 3, and 2 again when the function is gone.
  Py_ssize_t before = Py_REFCNT(positional_.get());
  Ref defaults(attribute(function_.get(), "__defaults__"));
  EXPECT_EQ(defaults.get(), positional_.get()) << pending_exception();
  Ref kwdefaults(attribute(function_.get(), "__kwdefaults__"));
  EXPECT_EQ(kwdefaults.get(), keyword_.get());
  Ref again(attribute(function_.get(), older_name("func_defaults", "__defaults__")));
  EXPECT_EQ(again.get(), positional_.get());
  // Three reads, two of them for the same field, cost a single call: the first read stores both
  // halves of the pair.
  EXPECT_EQ(defaults_source.calls, 1);
  defaults.reset();
  again.reset();
  EXPECT_EQ(Py_REFCNT(positional_.get()), before + 1);  // held by the function only
  function_.reset();
  EXPECT_EQ(Py_REFCNT(positional_.get()), before);
}

// The fetch made for __defaults__ also brings keyword defaults. It may fill only a field that is
// still empty, otherwise it would overwrite the dictionary assigned here.
TEST_F(DefaultsTest, AssignedFieldSurvivesAFetchForTheOther) {
  Ref own(PyDict_New());
  ASSERT_EQ(PyObject_SetAttrString(function_.get(), "__kwdefaults__", own.get()), 0);
  Ref defaults(attribute(function_.get(), "__defaults__"));
  EXPECT_EQ(defaults.get(), positional_.get()) << pending_exception();
  Ref kwdefaults(attribute(function_.get(), "__kwdefaults__"));
  EXPECT_EQ(kwdefaults.get(), own.get());
  EXPECT_EQ(defaults_source.calls, 1);
}

TEST_F(DefaultsTest, DeletedFieldIsNoLongerFetched) {
  ASSERT_EQ(PyObject_DelAttrString(function_.get(), "__defaults__"), 0);
  Ref defaults(attribute(function_.get(), "__defaults__"));
  EXPECT_EQ(defaults.get(), Py_None);
  // Deletion stores None, which counts as a value already present, so this read does not ask the
  // getter.
  EXPECT_EQ(defaults_source.calls, 0);
  Ref kwdefaults(attribute(function_.get(), "__kwdefaults__"));
  EXPECT_EQ(kwdefaults.get(), keyword_.get());
  // The fetch for the keyword defaults brings positional ones too, but the None left by the
  // deletion must survive it.
  EXPECT_EQ(record(function_.get())->defaults_tuple, Py_None);
  EXPECT_EQ(defaults_source.calls, 1);
}

TEST_F(DefaultsTest, FailingGetterLeavesBothFieldsEmpty) {
  defaults_source.pair = nullptr;
  for (const char *name : {"__defaults__", "__kwdefaults__"}) {
    EXPECT_FALSE(Ref(attribute(function_.get(), name))) << name;
    EXPECT_EQ(pending_exception(), "ValueError: no defaults here") << name;
    EXPECT_EQ(record(function_.get())->defaults_tuple, nullptr);
    EXPECT_EQ(record(function_.get())->kwdefaults_dict, nullptr);
  }
  // A failure is not remembered: each read asks the getter again and passes on its own error, so
  // two reads make two calls.
  EXPECT_EQ(defaults_source.calls, 2);
}

TEST_F(BindingFunctionTest, WithoutGetterDefaultsReadNoneAndStayEmpty) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  for (const char *name : {"__defaults__", "__kwdefaults__", older_name("func_defaults", "__defaults__")}) {
    Ref value(attribute(function.get(), name));
    EXPECT_EQ(value.get(), Py_None) << name;
  }
  // The None is returned but not stored. A stored None would mean that the defaults were deleted,
  // and a getter installed later would not be asked.
  EXPECT_EQ(record(function.get())->defaults_tuple, nullptr);
  EXPECT_EQ(record(function.get())->kwdefaults_dict, nullptr);
}

// --- Collector operations ---------------------------------------------------

// Gives every reference field of `function` an object of its own; returns
// them in visiting order.
std::vector<Ref> fill_every_field(PyObject *function) {
  std::vector<Ref> objects;
  BindingFunctionObject *op = record(function);
  for (PyObject *BindingFunctionObject::*field : kVisitOrder) {
    objects.emplace_back(PyList_New(0));
    PyObject *old = op->*field;
    // borrow() takes a reference of its own and release() hands it to the field, so each list ends
    // up with a count of 2: one for the returned vector and one for the record. The old value is
    // dropped only after the field has been replaced.
    op->*field = Ref::borrow(objects.back().get()).release();
    Py_XDECREF(old);
  }
  return objects;
}

TEST_F(BindingFunctionTest, TraverseVisitsWhatClearReleasesInOrder) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  std::vector<Ref> objects = fill_every_field(function.get());
  Ref first(PyList_New(0)), last(PyList_New(0));
  BindingFunctionObject *op = record(function.get());
  // The block passes into the record's ownership, and tp_clear or deallocation disposes of it. The
  // null entry in the middle must be skipped by both traversal and clearing.
  op->defaults_block = static_cast<PyObject **>(PyObject_Malloc(3 * sizeof(PyObject *)));
  op->defaults_block[0] = Ref::borrow(first.get()).release();
  op->defaults_block[1] = nullptr;
  op->defaults_block[2] = Ref::borrow(last.get()).release();
  op->defaults_object_count = 3;

  // The fields come first and the block's entries after them. The expected list is 14 long on 2.7
  // (12 fields and 2 entries) and 16 on Python 3, which has two more fields.
  std::vector<PyObject *> expected;
  for (const Ref &object : objects) expected.push_back(object.get());
  expected.push_back(first.get());
  expected.push_back(last.get());
  EXPECT_EQ(visited(function.get()), expected);

  ASSERT_EQ(Py_TYPE(function.get())->tp_clear(function.get()), 0);
  // A count of 1 is the test's own reference: tp_clear has dropped exactly the one held by the
  // record.
  for (const Ref &object : objects) EXPECT_EQ(Py_REFCNT(object.get()), 1);
  EXPECT_EQ(Py_REFCNT(first.get()), 1);
  EXPECT_EQ(Py_REFCNT(last.get()), 1);
  EXPECT_EQ(op->defaults_block, nullptr);
  EXPECT_EQ(op->defaults_object_count, 0);
  // The definition and the self pointer are not counted references, and tp_clear leaves them in
  // place. A cleared function that is still reachable can therefore be called.
  EXPECT_EQ(op->m_ml, &def);
  EXPECT_EQ(op->m_self, function.get());
  EXPECT_TRUE(visited(function.get()).empty());
}

TEST_F(BindingFunctionTest, TraverseStopsAtTheFirstNonZeroVisit) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  int visits = 0;
  // The first visit returns 0 and traversal goes on; the second returns 7. That value must come
  // back unchanged, with no third visit.
  auto stop_at_second = [](PyObject *, void *arg) -> int {
    return ++*static_cast<int *>(arg) == 2 ? 7 : 0;
  };
  // qualified name, globals (and the module name) are set.
  EXPECT_EQ(Py_TYPE(function.get())->tp_traverse(function.get(), stop_at_second, &visits), 7);
  EXPECT_EQ(visits, 2);
}

// An entry of the block whose release runs Python code: it looks at the
// record from there through the collector's visit.
struct BlockObserver {
  PyObject *function = nullptr;
  PyObject *dying = nullptr;
  PyObject *later = nullptr;
  int looks = 0;
  bool saw_dying = true;
  bool saw_later = false;
};
BlockObserver block_observer;

PyObject *observe_block(PyObject *, PyObject *) {
  block_observer.looks++;
  // This runs inside tp_clear, from the finalizer of an entry being released, so it sees the
  // record in the middle of being cleared, much as a collector run started there would.
  std::vector<PyObject *> objects = visited(block_observer.function);
  block_observer.saw_dying = false;
  for (PyObject *object : objects) {
    if (object == block_observer.dying) block_observer.saw_dying = true;
    if (object == block_observer.later) block_observer.saw_later = true;
  }
  Py_RETURN_NONE;
}

PyMethodDef observe_block_def = {"observe", observe_block, METH_NOARGS, nullptr};

TEST_F(BindingFunctionTest, ClearEmptiesEachBlockEntryBeforeReleasingIt) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  Ref observe(PyCFunction_New(&observe_block_def, nullptr));
  Ref globals(run("class Dying:\n    def __del__(self):\n        observe()\n"));
  ASSERT_TRUE(globals) << pending_exception();
  // The finalizer looks the name up when it runs, so it is enough to define `observe` after the
  // class.
  PyDict_SetItemString(globals.get(), "observe", observe.get());
  Ref dying(eval("Dying()", globals.get()));
  Ref later(PyList_New(0));
  block_observer = BlockObserver();
  block_observer.function = function.get();
  block_observer.dying = dying.get();
  block_observer.later = later.get();

  BindingFunctionObject *op = record(function.get());
  op->defaults_block = static_cast<PyObject **>(PyObject_Malloc(2 * sizeof(PyObject *)));
  // release() gives up the test's reference, so when tp_clear drops this entry its count reaches 0
  // and __del__ runs at once.
  op->defaults_block[0] = dying.release();  // the block holds the only reference
  op->defaults_block[1] = Ref::borrow(later.get()).release();
  op->defaults_object_count = 2;
  ASSERT_EQ(Py_TYPE(function.get())->tp_clear(function.get()), 0);
  EXPECT_EQ(pending_exception(), "");
  EXPECT_EQ(block_observer.looks, 1);
  // The slot must be null before its reference is dropped. Otherwise a traversal started by the
  // finalizer would visit an object that is already being destroyed.
  EXPECT_FALSE(block_observer.saw_dying);
  // The second entry is still visible while the first one dies, so the block and its count stay
  // usable until the entries have been dealt with one after the other.
  EXPECT_TRUE(block_observer.saw_later);
  EXPECT_EQ(Py_REFCNT(later.get()), 1);
  EXPECT_EQ(op->defaults_block, nullptr);
  EXPECT_EQ(op->defaults_object_count, 0);
}

TEST_F(BindingFunctionTest, BlockWithoutCountReleasesNoEntry) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref held(PyList_New(0));
  // A zero and a negative count must both mean "no entries", while the block itself is still given
  // up.
  for (int count : {0, -1}) {
    Ref function = make(&def);
    BindingFunctionObject *op = record(function.get());
    op->defaults_block = static_cast<PyObject **>(PyObject_Malloc(sizeof(PyObject *)));
    op->defaults_block[0] = held.get();  // not counted: never visited or released
    op->defaults_object_count = count;
    EXPECT_EQ(visited(function.get()).size(), kFieldsSetAtCreation) << count;
    ASSERT_EQ(Py_TYPE(function.get())->tp_clear(function.get()), 0);
    // The pointer was stored without taking a reference. If tp_clear had released it, the list's
    // only reference would be gone and `held` would dangle.
    EXPECT_EQ(Py_REFCNT(held.get()), 1) << count;
    EXPECT_EQ(op->defaults_block, nullptr);
    EXPECT_EQ(op->defaults_object_count, 0);
  }
}

TEST_F(BindingFunctionTest, DeallocationReleasesTheBlock) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref held(PyList_New(0));
  Ref function = make(&def);
  BindingFunctionObject *op = record(function.get());
  op->defaults_block = static_cast<PyObject **>(PyObject_Malloc(sizeof(PyObject *)));
  op->defaults_block[0] = Ref::borrow(held.get()).release();
  op->defaults_object_count = 1;
  // This drops the last reference, so deallocation alone, without an earlier tp_clear, has to
  // release the entry.
  function.reset();
  EXPECT_EQ(Py_REFCNT(held.get()), 1);
}

TEST_F(BindingFunctionTest, ReadersAfterClear) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS, "probe", "Probe text.");
  Ref closure(PyList_New(0));
  Ref function = make(&def, 0, closure.get());
  for (const char *name : {"__name__", "__doc__", "__dict__", "__annotations__"})
    Ref(attribute(function.get(), name));
  // The reads above filled the lazy fields, so that clearing has something to release in them as
  // well. The function stays alive and is used again below.
  ASSERT_EQ(Py_TYPE(function.get())->tp_clear(function.get()), 0);
  BindingFunctionObject *op = record(function.get());
  for (PyObject *BindingFunctionObject::*field : kVisitOrder) EXPECT_EQ(op->*field, nullptr);

  // These fields are now null and have nothing to be remade from, so their readers must turn null
  // into None instead of returning a null pointer without an error.
  for (const char *name : {"__qualname__", "__globals__", "__code__", "__module__", "__self__",
                           "__defaults__", "__kwdefaults__"}) {
    Ref value(attribute(function.get(), name));
    EXPECT_EQ(value.get(), Py_None) << name << ": " << pending_exception();
  }
  // The definition is still there: the name and the text are made again.
  Ref name(attribute(function.get(), "__name__"));
  ASSERT_TRUE(name) << pending_exception();
  EXPECT_STREQ(chars(name.get()), "probe");
  Ref doc(attribute(function.get(), "__doc__"));
  ASSERT_TRUE(doc) << pending_exception();
  EXPECT_STREQ(chars(doc.get()), "Probe text.");
  Ref repr(PyObject_Repr(function.get()));
  ASSERT_TRUE(repr) << pending_exception();
  // With a 64-bit address the text is 19 characters, then 18 for 0x and 16 digits, then the
  // closing bracket: 38 in all, which fits.
  char expected[64];
  PyOS_snprintf(expected, sizeof expected, "<function probe at %p>",
                static_cast<void *>(function.get()));
  EXPECT_STREQ(chars(repr.get()), expected);
  Ref args(PyTuple_New(0));
  // Calling needs only the definition and the self pointer, both of which outlast tp_clear.
  EXPECT_EQ(call(function.get(), args.get()).get(), Py_Ellipsis) << pending_exception();
}

// Counts, from a weak reference's callback, what the dying function still
// holds.
struct WeakObserver {
  PyObject *function = nullptr;
  int calls = 0;
  size_t held = 0;
};
WeakObserver weak_observer;

PyObject *observe_death(PyObject *, PyObject *) {
  weak_observer.calls++;
  // The function is already being deallocated here, so it is only traversed through its raw
  // pointer and no reference to it is taken.
  weak_observer.held = visited(weak_observer.function).size();
  Py_RETURN_NONE;
}

PyMethodDef observe_death_def = {"observe_death", observe_death, METH_O, nullptr};

TEST_F(BindingFunctionTest, WeakReferenceCallbackRunsWhileEveryFieldIsSet) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  std::vector<Ref> objects = fill_every_field(function.get());
  Ref callback(PyCFunction_New(&observe_death_def, nullptr));
  // The weak reference must itself outlive the function; had it been dropped first, its callback
  // would not run.
  Ref ref(PyWeakref_NewRef(function.get(), callback.get()));
  ASSERT_TRUE(ref) << pending_exception();
  EXPECT_EQ(weak_target(ref.get()), function.get());
  weak_observer = WeakObserver();
  weak_observer.function = function.get();

  function.reset();
  EXPECT_EQ(pending_exception(), "");
  EXPECT_EQ(weak_observer.calls, 1);
  // All 12 fields on 2.7, or 14 on Python 3, are still set during the callback. Deallocation must
  // therefore clear the weak references before it releases any field.
  EXPECT_EQ(weak_observer.held, objects.size());
  EXPECT_EQ(weak_target(ref.get()), Py_None);
  for (const Ref &object : objects) EXPECT_EQ(Py_REFCNT(object.get()), 1);
}

TEST_F(BindingFunctionTest, CycleThroughTheDictionaryIsCollected) {
  PyMethodDef def = definition(METH_VARARGS | METH_KEYWORDS);
  Ref function = make(&def);
  // The attribute goes into the function's own dictionary, which closes a cycle: the function
  // holds the dictionary and the dictionary holds the function.
  ASSERT_EQ(PyObject_SetAttrString(function.get(), "me", function.get()), 0);
  Ref ref(PyWeakref_NewRef(function.get(), nullptr));
  function.reset();
  // The cycle alone keeps the function alive after the test's reference is gone. Only the
  // collector can end it, and for that the function must be tracked and its traversal must report
  // the dictionary.
  EXPECT_NE(weak_target(ref.get()), Py_None);
  PyGC_Collect();
  EXPECT_EQ(weak_target(ref.get()), Py_None);
}

// --- Sharing ----------------------------------------------------------------

// A type object of its own, published under `name` in the registry module;
// removed again afterwards.
class SharingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    // PyImport_AddModule returns a borrowed reference, so the fixture takes one of its own to hold
    // the module through the test.
    registry_ = Ref::borrow(PyImport_AddModule(velmora::kRegistryModuleName));
    ASSERT_TRUE(registry_) << pending_exception();
  }
  void TearDown() override {
    fault_reset();
    // All tests of this class publish under the same name. A type left behind would be found by
    // the next test and returned in place of its own.
    if (PyObject_HasAttrString(registry_.get(), kName)) {
      EXPECT_EQ(PyObject_DelAttrString(registry_.get(), kName), 0);
    }
    EXPECT_EQ(pending_exception(), "");
  }

  // Types are never freed once readied: these live as long as the process.
  static PyTypeObject *new_type(Py_ssize_t size) {
    PyTypeObject *type = new PyTypeObject{};
    init_object_header(reinterpret_cast<PyObject *>(type), 1, &PyType_Type);
    type->tp_name = kName;
    type->tp_basicsize = size;
    type->tp_flags = Py_TPFLAGS_DEFAULT;
    return type;
  }

  // Returns a new reference, or null with an error set when nothing is published.
  PyObject *published() { return PyObject_GetAttrString(registry_.get(), kName); }

  static constexpr const char *kName = "velmora_sharing_probe";
  static constexpr Py_ssize_t kSize = sizeof(BindingFunctionObject);
  Ref registry_;
};

TEST_F(SharingTest, FirstTypePublishedLaterOnesReceiveIt) {
  PyTypeObject *first = new_type(kSize), *second = new_type(kSize);
  Py_ssize_t registry_count = Py_REFCNT(registry_.get());
  PyTypeObject *obtained = velmora::obtain_shared_type(first);
  ASSERT_EQ(obtained, first) << pending_exception();
  EXPECT_TRUE(PyType_HasFeature(first, Py_TPFLAGS_READY));
  Ref found(published());
  EXPECT_EQ(found.get(), reinterpret_cast<PyObject *>(first));

  PyTypeObject *again = velmora::obtain_shared_type(second);
  // Both types carry the same name, so the second request finds the first type. The caller's own
  // type is then left alone and is not even readied.
  EXPECT_EQ(again, first);
  EXPECT_FALSE(PyType_HasFeature(second, Py_TPFLAGS_READY));
  // The module lookup gives a borrowed reference, so neither the publishing nor the finding
  // request may change the registry's count.
  EXPECT_EQ(Py_REFCNT(registry_.get()), registry_count);
  // Each successful request returns a counted reference, even when it returns the type that was
  // passed in, so both must be dropped.
  Py_DECREF(obtained);
  Py_DECREF(again);
}

TEST_F(SharingTest, UnusablePublishedObjects) {
  Ref number(integer(1));
  // One pointer larger than the record. It is readied, so that it is a proper type object and its
  // size is the only thing wrong with it.
  PyTypeObject *other_size = new_type(kSize + static_cast<Py_ssize_t>(sizeof(void *)));
  ASSERT_EQ(PyType_Ready(other_size), 0) << pending_exception();
  struct Case {
    PyObject *published;
    const char *expected;
  };
  const Case cases[] = {
      {number.get(), "TypeError: Shared type velmora_sharing_probe is not a type object"},
      {reinterpret_cast<PyObject *>(other_size),
       "TypeError: Shared type velmora_sharing_probe has the wrong size, try recompiling"},
  };
  for (const Case &c : cases) {
    ASSERT_EQ(PyObject_SetAttrString(registry_.get(), kName, c.published), 0);
    // Read after publishing, so the registry's reference is already included; a failed request
    // must give back the one it got from its lookup.
    Py_ssize_t before = Py_REFCNT(c.published);
    PyTypeObject *own = new_type(kSize);
    EXPECT_EQ(velmora::obtain_shared_type(own), nullptr);
    EXPECT_EQ(pending_exception(), c.expected);
    EXPECT_EQ(Py_REFCNT(c.published), before);
    // The published object is rejected before the caller's own type is touched, and it is not
    // replaced by that type.
    EXPECT_FALSE(PyType_HasFeature(own, Py_TPFLAGS_READY));
  }
}

TEST_F(SharingTest, HostFailuresPublishNothing) {
  for (const char *failing : {"PyImport_AddModule", "PyType_Ready", "PyObject_SetAttrString"}) {
    // A new type for each turn, so that one already readied in an earlier turn cannot affect the
    // next.
    PyTypeObject *own = new_type(kSize);
    fault_arm(failing, 1);
    EXPECT_EQ(velmora::obtain_shared_type(own), nullptr) << failing;
    EXPECT_EQ(pending_exception(), "MemoryError") << failing;
    fault_reset();
    // This matters most for the last case: the type has been readied by then, and a failed
    // publication must still leave the name free.
    EXPECT_FALSE(PyObject_HasAttrString(registry_.get(), kName)) << failing;
  }
}

// The shared function type's flags once readied, as each host readies it.
// A heap type (3.9 on) also says so.
constexpr unsigned long kReadiedFunctionTypeFlags =
    kPython3 ? velmora::host::function_type_flags(false) | kReadyingAddsFlags |
                   (kHeapFunctionTypes ? Py_TPFLAGS_HEAPTYPE : 0)
             : 0x241eb | Py_TPFLAGS_READY;

TEST_F(SharingTest, ModuleFunctionsAreOfTheSharedType) {
  ASSERT_TRUE(import_velmora()) << pending_exception();
  Ref function(eval("__import__('velmora').velmora.__dict__['get_model_index']", nullptr));
  ASSERT_TRUE(function) << pending_exception();
  PyTypeObject *shared = velmora::obtain_shared_function_type();
  ASSERT_NE(shared, nullptr) << pending_exception();
  // Python 3's class methods are of the method subtype, shared like it.
  PyTypeObject *type = Py_TYPE(function.get());
  EXPECT_EQ(kPython3 ? type->tp_base : type, shared);
  EXPECT_EQ(velmora::host::is_method_descriptor_type(type), kPython3);
  EXPECT_EQ(readied_function_type_flags(shared->tp_flags), kReadiedFunctionTypeFlags);
  EXPECT_STREQ(shared->tp_name, velmora::kBindingFunctionTypeName);
  EXPECT_EQ(shared->tp_basicsize, static_cast<Py_ssize_t>(sizeof(BindingFunctionObject)));
  EXPECT_EQ(velmora::type_is_subtype(Py_TYPE(function.get()), shared), 1);
  Py_DECREF(shared);
}

}  // namespace
}  // namespace velmora_test
