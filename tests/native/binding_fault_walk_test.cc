// Host failures around the module's binding functions: binding them to an
// instance or a class, taking the receiver from the arguments, making their
// attributes on first read, creating them, and sharing their type.  Each
// failing operation must report the host's MemoryError, leave the function
// as it was (a lazily made field stays empty) and every count as before, and
// the same operation must succeed right after.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "binding_function/binding_function.h"
#include "config_class/config_class.h"
#include "fault_walk.h"

namespace velmora_test {
namespace {

using velmora::BindingFunctionObject;
using velmora::Ref;

BindingFunctionObject *record(PyObject *function) {
  return reinterpret_cast<BindingFunctionObject *>(function);
}

class BindingFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    fault_reset();
    ASSERT_TRUE(import_velmora()) << pending_exception();
    globals_ = Ref(run(
        "import velmora\n"
        "class Model(velmora.velmora):\n"
        "    def get_train_classes(self): return ['background', 'cat', 'dog']\n"
        "instance = Model()\n"));
    ASSERT_TRUE(globals_) << pending_exception();
    model_ = PyDict_GetItemString(globals_.get(), "Model");
    instance_ = PyDict_GetItemString(globals_.get(), "instance");
    // get_model_index's own definition, and a copy of it with a doc text.
    documented_ = velmora::method_definitions[1];
    documented_.ml_doc = "Label to position.";
  }
  void TearDown() override {
    fault_reset();
    EXPECT_EQ(pending_exception(), "");
  }

  // A new binding function for get_model_index, made as initialisation makes
  // it; nothing of it has been read yet.
  Ref make(int flags, bool documented) {
    PyMethodDef *definition = documented ? &documented_ : &velmora::method_definitions[1];
    velmora::ModuleState &st = module_state();
    return Ref(velmora::create_binding_function(st.binding_function_type, definition, flags,
                                                st.n_velmora_get_model_index, nullptr, st.n_velmora,
                                                st.module_dict, st.code[1], nullptr, st.module,
                                                &st));
  }

  Ref globals_;
  PyObject *model_ = nullptr;
  PyObject *instance_ = nullptr;
  PyMethodDef documented_{};
};

TEST_F(BindingFaults, FailedOperationsLeaveTheFunctionAsItWas) {
  using Act = std::function<PyObject *(PyObject *function)>;
  // Result checks: whether the successful result is right.
  using Check = std::function<bool(PyObject *result, PyObject *function)>;
  auto read = [](const char *name) -> Act {
    return [name](PyObject *function) { return PyObject_GetAttrString(function, name); };
  };
  auto is_string = [](const char *text) -> Check {
    return [text](PyObject *result, PyObject *) {
      return is_exact_text(result) && std::string(chars(result)) == text;
    };
  };
  Check is_empty_dict = [](PyObject *result, PyObject *) {
    return PyDict_CheckExact(result) && PyDict_Size(result) == 0;
  };
  PyObject *model = model_, *instance = instance_;
  // Read through the class `Model` or its instance, where it stands as `probe`.
  auto read_through = [&](PyObject *owner) -> Act {
    return [owner, model](PyObject *function) -> PyObject * {
      if (PyObject_SetAttrString(model, "probe", function) < 0) return nullptr;
      PyObject *method = PyObject_GetAttrString(owner, "probe");
      PyObject *type, *value, *traceback;
      PyErr_Fetch(&type, &value, &traceback);
      PyObject_DelAttrString(model, "probe");
      PyErr_Restore(type, value, traceback);
      return method;
    };
  };
  auto is_method = [](PyObject *self, PyObject *klass) -> Check {
    return [self, klass](PyObject *result, PyObject *function) {
      return PyMethod_Check(result) && PyMethod_GET_FUNCTION(result) == function &&
             PyMethod_GET_SELF(result) == self &&
             bound_class(result) == (kPython3 ? nullptr : klass);
    };
  };

  struct Case {
    const char *what;
    const char *failing;
    int flags;
    bool documented;
    Act act;
    Check check;
    PyObject *BindingFunctionObject::*field;  // filled on first read, or nullptr
    // An operation that makes no host call on Python 3: reading through the
    // class gives the function itself, the receiver is taken from the
    // argument vector, the pickled name is the stored qualified name, and
    // there are no `func_` names.
    bool py2_only = false;
  };
  const Case cases[] = {
      {"bound method read through an instance", "PyMethod_New", 0, false, read_through(instance),
       is_method(instance, model), nullptr},
      {"unbound method read through the class", "PyMethod_New", 0, false, read_through(model),
       is_method(nullptr, model), nullptr, true},
      {"class-bound function read through an instance", "PyMethod_New", velmora::FLAG_CLASS, false,
       read_through(instance),
       is_method(model, reinterpret_cast<PyObject *>(Py_TYPE(model))), nullptr},
      {"receiver taken from the arguments", "PyTuple_GetSlice", velmora::FLAG_RECEIVER_IN_ARGS,
       false,
       [instance](PyObject *function) -> PyObject * {
         Ref args(Py_BuildValue("(OO)", Py_None, instance));
         return __real_PyObject_Call(function, args.get(), nullptr);
       },
       [](PyObject *result, PyObject *) {
         return PyDict_CheckExact(result) && PyDict_Size(result) == 2;
       },
       nullptr, true},
      {"__name__", host_name("PyString_InternFromString"), 0, false, read("__name__"),
       is_string("get_model_index"), &BindingFunctionObject::name},
      {"func_name", "PyString_InternFromString", 0, false, read("func_name"),
       is_string("get_model_index"), &BindingFunctionObject::name, true},
      {"__dict__", "PyDict_New", 0, false, read("__dict__"), is_empty_dict,
       &BindingFunctionObject::attr_dict},
      {"func_dict", "PyDict_New", 0, false, read("func_dict"), is_empty_dict,
       &BindingFunctionObject::attr_dict, true},
      {"__annotations__", "PyDict_New", 0, false, read("__annotations__"), is_empty_dict,
       &BindingFunctionObject::annotations},
      {"__doc__ of a documented definition", host_name("PyString_FromString"), 0, true, read("__doc__"),
       is_string("Label to position."), &BindingFunctionObject::doc},
      {"func_doc of a documented definition", "PyString_FromString", 0, true, read("func_doc"),
       is_string("Label to position."), &BindingFunctionObject::doc, true},
      {"__reduce__", "PyString_FromString", 0, false,
       [](PyObject *function) {
         return PyObject_CallMethod(function, const_cast<char *>("__reduce__"), nullptr);
       },
       is_string("get_model_index"), nullptr, true},
  };
  for (const Case &c : cases) {
    if (kPython3 && c.py2_only) continue;
    Ref function = make(c.flags, c.documented);
    ASSERT_TRUE(function) << pending_exception();
    std::vector<PyObject *> watched = {function.get(), instance, model,
                                       module_state().n_velmora_get_model_index, module_state().module_dict,
                                       module_state().code[1]};
    std::vector<Py_ssize_t> counts = refcounts(watched);
    for (int repeat = 0; repeat < 3; ++repeat) {
      fault_reset();
      fault_arm(c.failing, 1);
      Ref result(c.act(function.get()));
      EXPECT_TRUE(fault_fired()) << c.what;
      fault_reset();
      EXPECT_FALSE(result) << c.what;
      EXPECT_EQ(pending_exception(), "MemoryError") << c.what;
      if (c.field != nullptr) {
        EXPECT_EQ(record(function.get())->*c.field, nullptr) << c.what;
      }
      EXPECT_EQ(refcounts(watched), counts) << c.what << ", repeat " << repeat;
    }
    Ref made(c.act(function.get()));
    ASSERT_TRUE(made) << c.what << ": " << pending_exception();
    EXPECT_TRUE(c.check(made.get(), function.get())) << c.what;
    if (c.field != nullptr) {
      EXPECT_EQ(record(function.get())->*c.field, made.get()) << c.what;
      Ref again(c.act(function.get()));
      EXPECT_EQ(again.get(), made.get()) << c.what << ": the object made on first read is kept";
    }
  }
}

TEST_F(BindingFaults, FailedCreationTakesNoReferences) {
  std::vector<PyObject *> watched = {module_state().n_velmora_get_model_index, module_state().n_velmora,
                                     module_state().module_dict, module_state().code[1]};
  std::vector<Py_ssize_t> counts = refcounts(watched);
  for (int repeat = 0; repeat < 3; ++repeat) {
    fault_arm("_PyObject_GC_New", 1);
    EXPECT_FALSE(make(0, false));
    EXPECT_TRUE(fault_fired());
    fault_reset();
    EXPECT_EQ(pending_exception(), "MemoryError");
    EXPECT_EQ(refcounts(watched), counts) << "repeat " << repeat;
  }
  Ref function = make(0, false);
  ASSERT_TRUE(function) << pending_exception();
  Ref result(__real_PyObject_Call(function.get(), Ref(Py_BuildValue("(O)", instance_)).get(), nullptr));
  ASSERT_TRUE(result) << pending_exception();
  EXPECT_EQ(PyDict_Size(result.get()), 2);
}

// Sharing a type that nothing has published yet: each of its host calls
// fails in turn, publishing nothing, until the type is published.
TEST(SharingFaultWalk, EveryHostCallOfPublishingFailsInTurn) {
  static const char kName[] = "velmora_fault_walk_probe";
  fault_reset();
  Ref registry = Ref::borrow(PyImport_AddModule(velmora::kRegistryModuleName));
  ASSERT_TRUE(registry) << pending_exception();
  ASSERT_FALSE(PyObject_HasAttrString(registry.get(), kName));
  // Once readied a type is never freed: this one lives as long as the process.
  PyTypeObject *own = new PyTypeObject{};
  init_object_header(reinterpret_cast<PyObject *>(own), 1, &PyType_Type);
  own->tp_name = kName;
  own->tp_basicsize = sizeof(BindingFunctionObject);
  own->tp_flags = Py_TPFLAGS_DEFAULT;

  const std::vector<std::string> calls = {"PyImport_AddModule", "PyType_Ready",
                                          "PyObject_SetAttrString"};
  Py_ssize_t registry_count = Py_REFCNT(registry.get());
  size_t k = 1;
  PyTypeObject *obtained = nullptr;
  for (;; ++k) {
    fault_reset();
    fault_arm_any(static_cast<int>(k));
    obtained = velmora::obtain_shared_type(own);
    bool fired = fault_fired();
    std::vector<std::string> log = fault_call_log();
    fault_reset();
    if (!fired) {
      EXPECT_EQ(log, calls);
      break;
    }
    ASSERT_LE(k, calls.size());
    EXPECT_EQ(log[k - 1], calls[k - 1]);
    EXPECT_EQ(obtained, nullptr) << calls[k - 1];
    EXPECT_EQ(pending_exception(), "MemoryError") << calls[k - 1];
    EXPECT_FALSE(PyObject_HasAttrString(registry.get(), kName)) << calls[k - 1];
    EXPECT_EQ(Py_REFCNT(registry.get()), registry_count) << calls[k - 1];
  }
  EXPECT_EQ(k, calls.size() + 1);
  ASSERT_EQ(obtained, own) << pending_exception();
  Ref published(PyObject_GetAttrString(registry.get(), kName));
  EXPECT_EQ(published.get(), reinterpret_cast<PyObject *>(own));

  // Found published: only the registry lookup remains to fail.
  fault_arm_any(1);
  EXPECT_EQ(velmora::obtain_shared_type(own), nullptr);
  fault_reset();
  EXPECT_EQ(pending_exception(), "MemoryError");
  Py_ssize_t own_count = Py_REFCNT(own);
  PyTypeObject *again = velmora::obtain_shared_type(own);
  EXPECT_EQ(again, own);
  // Readying makes a static type immortal from 3.13 on.
  EXPECT_EQ(Py_REFCNT(own), own_count + (is_immortal(reinterpret_cast<PyObject *>(own)) ? 0 : 1));
  Py_XDECREF(again);
  Py_DECREF(obtained);
  EXPECT_EQ(PyObject_DelAttrString(registry.get(), kName), 0);
  EXPECT_EQ(Py_REFCNT(registry.get()), registry_count);
}

}  // namespace
}  // namespace velmora_test
