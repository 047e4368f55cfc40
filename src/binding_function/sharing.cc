// Sharing the binding function type between modules, creating binding
// functions, and recognising them.
//
// Every module built with the same record layout publishes and finds the type
// under the same name in one registry module of the interpreter's module
// table, so all their functions are of one type object, whichever module
// started first.  The instance size is the only compatibility test; the
// registry module's name carries the layout revision for everything else.
#include "binding_function/binding_function.h"

namespace velmora {

namespace {

// The shared type named `name`: the one published, or the one `make` gives
// (a new reference, or nullptr with an exception), published now.
template <typename Make>
PyTypeObject *obtain(const char *name, Py_ssize_t size, Make make) {
  // Borrowed from the module table, which may let go of it while Python code
  // runs; hold a reference of our own until the end.
  Ref registry = Ref::borrow(PyImport_AddModule(kRegistryModuleName));
  if (!registry) return nullptr;
  Ref found(PyObject_GetAttrString(registry.get(), name));
  if (found) {
    if (!PyType_Check(found.get())) {
      PyErr_Format(PyExc_TypeError, "Shared type %.200s is not a type object", name);
      return nullptr;
    }
    if (reinterpret_cast<PyTypeObject *>(found.get())->tp_basicsize != size) {
      PyErr_Format(PyExc_TypeError, "Shared type %.200s has the wrong size, try recompiling",
                   name);
      return nullptr;
    }
    return reinterpret_cast<PyTypeObject *>(found.release());
  }
  // Nothing published yet: this module's type becomes the shared one.  Any
  // other failure of the lookup is reported as it is.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
  PyErr_Clear();
  Ref made(reinterpret_cast<PyObject *>(make()));
  if (!made) return nullptr;
  if (PyObject_SetAttrString(registry.get(), name, made.get()) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject *>(made.release());
}

}  // namespace

PyTypeObject *obtain_shared_type(PyTypeObject *own) {
  return obtain(own->tp_name, own->tp_basicsize, [own]() -> PyTypeObject * {
    if (PyType_Ready(own) < 0) return nullptr;
    Py_INCREF(reinterpret_cast<PyObject *>(own));
    return own;
  });
}

// A heap type is made for no module: shared by every module of its
// interpreter, it would otherwise keep the first of them, with all its
// state, for as long as the registry holds the type.
PyTypeObject *obtain_shared_function_type() {
#if VELMORA_HEAP_FUNCTION_TYPES
  return obtain(binding_function_spec.name, binding_function_spec.basicsize,
                [] { return host::type_from_spec(nullptr, &binding_function_spec, nullptr); });
#else
  return obtain_shared_type(&binding_function_type);
#endif
}

PyTypeObject *obtain_shared_method_type(PyTypeObject *function_type) {
  // Its base is whichever function type is shared, ours or another module's.
#if VELMORA_HEAP_FUNCTION_TYPES
  return obtain(binding_method_spec.name, binding_method_spec.basicsize, [function_type] {
    return host::type_from_spec(nullptr, &binding_method_spec, function_type);
  });
#elif PY_MAJOR_VERSION >= 3
  if (!(binding_method_type.tp_flags & Py_TPFLAGS_READY)) binding_method_type.tp_base = function_type;
  return obtain_shared_type(&binding_method_type);
#else
  Py_INCREF(function_type);
  return function_type;
#endif
}

PyObject *create_binding_function(PyTypeObject *type, PyMethodDef *definition, int flags,
                                  PyObject *qualified_name, PyObject *closure,
                                  PyObject *module_name, PyObject *globals, PyObject *code,
                                  host::DirectCall direct_call, PyObject *owner,
                                  void *owner_data) {
  if ((flags & (FLAG_STATIC | FLAG_CLASS)) && host::is_method_descriptor_type(type))
    type = type->tp_base;
  BindingFunctionObject *op = PyObject_GC_New(BindingFunctionObject, type);
  if (op == nullptr) return nullptr;
  op->flags = flags;
  op->m_ml = definition;
  op->weakref_list = nullptr;
  op->m_self = reinterpret_cast<PyObject *>(op);
  Py_XINCREF(closure);
  op->closure = closure;
  Py_XINCREF(module_name);
  op->m_module = module_name;
  op->attr_dict = nullptr;
  op->name = nullptr;
  Py_INCREF(qualified_name);
  op->qualified_name = qualified_name;
  op->doc = nullptr;
  op->class_object = nullptr;
  Py_INCREF(globals);
  op->globals = globals;
  Py_XINCREF(code);
  op->code = code;
  op->defaults_object_count = 0;
  op->defaults_block = nullptr;
  op->defaults_tuple = nullptr;
  op->kwdefaults_dict = nullptr;
  op->defaults_getter = nullptr;
  op->annotations = nullptr;
  Py_XINCREF(owner);
  op->owner = owner;
  op->owner_data = owner_data;
#if PY_MAJOR_VERSION >= 3
  op->type_params = nullptr;
  op->builtins = host::builtins_of(globals);
  op->annotate = nullptr;
  op->vectorcall = choose_vectorcall(definition, flags, direct_call);
#else
  (void)direct_call;  // 2.7 has no vector call
#endif
  // Last: the collector must never see a partly filled record.
  PyObject_GC_Track(op);
  return reinterpret_cast<PyObject *>(op);
}

// Works on types that were never readied (no tp_mro yet), which the host's
// own subtype test does not: such a type is followed up its tp_base chain,
// which leaves out the implied base `object`.
int type_is_subtype(PyTypeObject *a, PyTypeObject *b) {
  if (a == b) return 1;
  PyObject *mro = a->tp_mro;
  if (mro != nullptr) {
    Py_ssize_t count = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyTuple_GET_ITEM(mro, i) == reinterpret_cast<PyObject *>(b)) return 1;
    }
    return 0;
  }
  for (PyTypeObject *base = a->tp_base; base != nullptr; base = base->tp_base) {
    if (base == b) return 1;
  }
  return b == &PyBaseObject_Type;
}

}  // namespace velmora
