// The binding function type: its attribute tables, its slots and the type
// object.  A binding function behaves towards Python code like a function
// written in Python: it binds to instances, exposes the introspection
// attributes of a Python function, and its call hands the arguments to its
// method definition's entry by the definition's calling convention.
//
// The type may be shared with other modules (sharing.cc), so every operation
// here serves functions it did not create: flags, defaults and calling
// conventions that this module never uses are handled all the same.
#include <cstddef>

#include "binding_function/binding_function.h"

namespace velmora {

// The registry module's name carries the record layout's revision: raise the
// number with every change of BindingFunctionObject, so that a module with
// another layout never finds a type of the wrong size under the same name.
const char kBindingFunctionTypeName[] = "velmora_function";
const char kBindingMethodTypeName[] = "velmora_method";
#if PY_MAJOR_VERSION >= 3
const char kRegistryModuleName[] = "_velmora_shared_r4";
#else
const char kRegistryModuleName[] = "_velmora_shared_r2";
#endif

namespace {

inline BindingFunctionObject *record(PyObject *function) {
  return reinterpret_cast<BindingFunctionObject *>(function);
}

// 2.7's tables take names as `char *`; they are never written through.
constexpr char *entry_name(const char *text) { return const_cast<char *>(text); }

// Stores `value` (a new reference is taken; may be nullptr) and releases the
// old value last, so code run by that release already sees the new one.
inline void replace_field(PyObject **field, PyObject *value) {
  PyObject *old = *field;
  Py_XINCREF(value);
  *field = value;
  Py_XDECREF(old);
}

// A field that is created on first read and kept from then on.  `make`
// returns a new reference or nullptr; on failure the field stays empty.
template <typename Make>
inline PyObject *read_lazy_field(PyObject **field, Make make) {
  if (*field == nullptr) {
    *field = make();
    if (*field == nullptr) return nullptr;
  }
  Py_INCREF(*field);
  return *field;
}

// The field's object, or None while it is empty.
inline PyObject *read_field_or_none(PyObject *value) {
  if (value == nullptr) value = Py_None;
  Py_INCREF(value);
  return value;
}

inline int refuse(const char *message) {
  PyErr_SetString(PyExc_TypeError, message);
  return -1;
}

// ---------------------------------------------------------------------------
// Members

#if !VELMORA_HEAP_FUNCTION_TYPES
PyMemberDef bfunc_members[] = {
    {entry_name("__module__"), T_OBJECT, offsetof(BindingFunctionObject, m_module),
     PY_WRITE_RESTRICTED, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};
#endif

// ---------------------------------------------------------------------------
// Attributes

PyObject *bfunc_get_doc(PyObject *function, void *) {
  BindingFunctionObject *op = record(function);
  // Without a documentation text nothing is stored, so every read asks the
  // definition again.
  if (op->doc == nullptr && op->m_ml->ml_doc == nullptr) Py_RETURN_NONE;
  return read_lazy_field(&op->doc, [op] { return host::name_from(op->m_ml->ml_doc); });
}

int bfunc_set_doc(PyObject *function, PyObject *value, void *) {
  replace_field(&record(function)->doc, value ? value : Py_None);
  return 0;
}

PyObject *bfunc_get_name(PyObject *function, void *) {
  BindingFunctionObject *op = record(function);
  return read_lazy_field(&op->name, [op] { return host::name_intern(op->m_ml->ml_name); });
}

int bfunc_set_name(PyObject *function, PyObject *value, void *) {
  if (value == nullptr || !host::is_name(value))
    return refuse("__name__ must be set to a string object");
  replace_field(&record(function)->name, value);
  return 0;
}

PyObject *bfunc_get_qualname(PyObject *function, void *) {
  return read_field_or_none(record(function)->qualified_name);
}

int bfunc_set_qualname(PyObject *function, PyObject *value, void *) {
  if (value == nullptr || !host::is_name(value))
    return refuse("__qualname__ must be set to a string object");
  replace_field(&record(function)->qualified_name, value);
  return 0;
}

// `__self__` is the closure object, not m_self.
PyObject *bfunc_get_self(PyObject *function, void *) {
  return read_field_or_none(record(function)->closure);
}

PyObject *bfunc_get_dict(PyObject *function, void *) {
  return read_lazy_field(&record(function)->attr_dict, [] { return PyDict_New(); });
}

int bfunc_set_dict(PyObject *function, PyObject *value, void *) {
  if (value == nullptr) return refuse(host::kDictDeletionRefused);
  if (!PyDict_Check(value)) return host::refuse_dict_value(value);
  replace_field(&record(function)->attr_dict, value);
  return 0;
}

PyObject *bfunc_get_globals(PyObject *function, void *) {
  return read_field_or_none(record(function)->globals);
}

// A binding function has no cells of its own: whatever `closure` holds is
// shown as `__self__`.
PyObject *bfunc_get_closure(PyObject *, void *) { Py_RETURN_NONE; }

PyObject *bfunc_get_code(PyObject *function, void *) {
  return read_field_or_none(record(function)->code);
}

// One call of the getter fills both fields of the pair.  A field that was
// assigned meanwhile keeps its value: only empty fields take the fetched items.
int fetch_defaults(BindingFunctionObject *op) {
  Ref pair(op->defaults_getter(reinterpret_cast<PyObject *>(op)));
  if (!pair) return -1;
  PyObject *defaults = PyTuple_GET_ITEM(pair.get(), 0);
  PyObject *kwdefaults = PyTuple_GET_ITEM(pair.get(), 1);
  if (op->defaults_tuple == nullptr) replace_field(&op->defaults_tuple, defaults);
  if (op->kwdefaults_dict == nullptr) replace_field(&op->kwdefaults_dict, kwdefaults);
  return 0;
}

// `field` is one of the pair; an empty one is fetched when there is a getter.
PyObject *read_defaults_field(BindingFunctionObject *op, PyObject **field) {
  if (*field == nullptr && op->defaults_getter != nullptr && fetch_defaults(op) < 0) return nullptr;
  return read_field_or_none(*field);
}

PyObject *bfunc_get_defaults(PyObject *function, void *) {
  BindingFunctionObject *op = record(function);
  return read_defaults_field(op, &op->defaults_tuple);
}

int bfunc_set_defaults(PyObject *function, PyObject *value, void *) {
  if (value == nullptr) value = Py_None;
  if (value != Py_None && !PyTuple_Check(value))
    return refuse("__defaults__ must be set to a tuple object");
  replace_field(&record(function)->defaults_tuple, value);
  return 0;
}

PyObject *bfunc_get_kwdefaults(PyObject *function, void *) {
  BindingFunctionObject *op = record(function);
  return read_defaults_field(op, &op->kwdefaults_dict);
}

int bfunc_set_kwdefaults(PyObject *function, PyObject *value, void *) {
  if (value == nullptr) value = Py_None;
  if (value != Py_None && !PyDict_Check(value))
    return refuse("__kwdefaults__ must be set to a dict object");
  replace_field(&record(function)->kwdefaults_dict, value);
  return 0;
}

// The maker of the annotations, `__annotate__` (3.14 on): a callable, or
// nullptr while it reads None.  2.7's record has no such field.
inline PyObject *annotate_of(BindingFunctionObject *op) {
#if PY_MAJOR_VERSION >= 3
  return op->annotate;
#else
  return (void)op, nullptr;
#endif
}

inline void forget_annotate(BindingFunctionObject *op) {
#if PY_MAJOR_VERSION >= 3
  replace_field(&op->annotate, nullptr);
#else
  (void)op;
#endif
}

// What the first read of `__annotations__` keeps: a new dictionary, or, where
// there is a maker, what it gives for the value format (1), which must be a
// dictionary.
PyObject *make_annotations(BindingFunctionObject *op) {
  // The call may replace the maker: it is held until the call returns.
  Ref maker = Ref::borrow(annotate_of(op));
  if (!maker) return PyDict_New();
  Ref format(host::integer(1));
  if (!format) return nullptr;
  Ref made(PyObject_CallFunctionObjArgs(maker.get(), format.get(), nullptr));
  if (!made) return nullptr;
  if (!PyDict_Check(made.get())) {
    host::refuse_annotate_result(made.get());
    return nullptr;
  }
  return made.release();
}

PyObject *bfunc_get_annotations(PyObject *function, void *) {
  BindingFunctionObject *op = record(function);
  if (op->annotations == nullptr) {
    Ref made(make_annotations(op));
    if (!made) return nullptr;
    // The maker ran Python code, which may have stored annotations: what it
    // returned replaces them, as for a Python function.
    replace_field(&op->annotations, made.get());
  }
  Py_INCREF(op->annotations);
  return op->annotations;
}

// None and deletion empty the field: the next read makes a fresh dictionary.
// Annotations set or emptied replace the maker too.
int bfunc_set_annotations(PyObject *function, PyObject *value, void *) {
  BindingFunctionObject *op = record(function);
  if (value == Py_None) value = nullptr;
  if (value != nullptr && !PyDict_Check(value))
    return refuse("__annotations__ must be set to a dict object");
  replace_field(&op->annotations, value);
  forget_annotate(op);
  return 0;
}

#if PY_VERSION_HEX >= 0x030A0000
// As a Python function's: the builtins its globals named when it was made,
// a module read as its dictionary.
PyObject *bfunc_get_builtins(PyObject *function, void *) {
  PyObject *builtins = record(function)->builtins;
  if (builtins == nullptr || !PyModule_Check(builtins)) return read_field_or_none(builtins);
  builtins = PyModule_GetDict(builtins);
  Py_XINCREF(builtins);
  return builtins;
}
#endif

#if PY_VERSION_HEX >= 0x030E0000
PyObject *bfunc_get_annotate(PyObject *function, void *) {
  return read_field_or_none(record(function)->annotate);
}

// As a Python function's: None keeps the annotations, a callable replaces
// them (the next read asks it), anything else is refused.
int bfunc_set_annotate(PyObject *function, PyObject *value, void *) {
  BindingFunctionObject *op = record(function);
  if (value == nullptr) return refuse("__annotate__ cannot be deleted");
  if (value == Py_None) {
    replace_field(&op->annotate, nullptr);
    return 0;
  }
  if (!PyCallable_Check(value)) return refuse("__annotate__ must be callable or None");
  replace_field(&op->annotate, value);
  replace_field(&op->annotations, nullptr);
  return 0;
}
#endif

#if PY_VERSION_HEX >= 0x030C0000
PyObject *bfunc_get_type_params(PyObject *function, void *) {
  PyObject *type_params = record(function)->type_params;
  if (type_params == nullptr) return PyTuple_New(0);
  Py_INCREF(type_params);
  return type_params;
}

int bfunc_set_type_params(PyObject *function, PyObject *value, void *) {
  if (value == nullptr || !PyTuple_Check(value))
    return refuse("__type_params__ must be set to a tuple");
  replace_field(&record(function)->type_params, value);
  return 0;
}
#endif

PyGetSetDef bfunc_getset[] = {
    {entry_name("__doc__"), bfunc_get_doc, bfunc_set_doc, nullptr, nullptr},
    {entry_name("__name__"), bfunc_get_name, bfunc_set_name, nullptr, nullptr},
    {entry_name("__qualname__"), bfunc_get_qualname, bfunc_set_qualname, nullptr, nullptr},
    {entry_name("__self__"), bfunc_get_self, nullptr, nullptr, nullptr},
    {entry_name("__dict__"), bfunc_get_dict, bfunc_set_dict, nullptr, nullptr},
    {entry_name("__globals__"), bfunc_get_globals, nullptr, nullptr, nullptr},
    {entry_name("__closure__"), bfunc_get_closure, nullptr, nullptr, nullptr},
    {entry_name("__code__"), bfunc_get_code, nullptr, nullptr, nullptr},
    {entry_name("__defaults__"), bfunc_get_defaults, bfunc_set_defaults, nullptr, nullptr},
    {entry_name("__kwdefaults__"), bfunc_get_kwdefaults, bfunc_set_kwdefaults, nullptr, nullptr},
    {entry_name("__annotations__"), bfunc_get_annotations, bfunc_set_annotations, nullptr,
     nullptr},
#if PY_MAJOR_VERSION < 3
    // 2.7's older names of the rows above, as its own functions have them.
    {entry_name("func_doc"), bfunc_get_doc, bfunc_set_doc, nullptr, nullptr},
    {entry_name("func_name"), bfunc_get_name, bfunc_set_name, nullptr, nullptr},
    {entry_name("func_dict"), bfunc_get_dict, bfunc_set_dict, nullptr, nullptr},
    {entry_name("func_globals"), bfunc_get_globals, nullptr, nullptr, nullptr},
    {entry_name("func_closure"), bfunc_get_closure, nullptr, nullptr, nullptr},
    {entry_name("func_code"), bfunc_get_code, nullptr, nullptr, nullptr},
    {entry_name("func_defaults"), bfunc_get_defaults, bfunc_set_defaults, nullptr, nullptr},
#endif
#if PY_VERSION_HEX >= 0x030A0000
    {entry_name("__builtins__"), bfunc_get_builtins, nullptr, nullptr, nullptr},
#endif
#if PY_VERSION_HEX >= 0x030C0000
    {entry_name("__type_params__"), bfunc_get_type_params, bfunc_set_type_params, nullptr,
     nullptr},
#endif
#if PY_VERSION_HEX >= 0x030E0000
    {entry_name("__annotate__"), bfunc_get_annotate, bfunc_set_annotate, nullptr, nullptr},
#endif
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Methods

// Pickling by name, which pickle looks up in the function's module.  On 2.7
// the definition's own name, whatever `__name__` was set to (its pickle
// follows no dotted name); on Python 3 the current qualified name, as pickle
// uses for a Python function.  Positional arguments are accepted and ignored.
PyObject *bfunc_reduce(PyObject *function, PyObject *) {
  BindingFunctionObject *op = record(function);
  if (host::kPickleFollowsQualifiedNames && op->qualified_name != nullptr) {
    Py_INCREF(op->qualified_name);
    return op->qualified_name;
  }
  return host::name_from(op->m_ml->ml_name);
}

PyMethodDef bfunc_methods[] = {
    {"__reduce__", bfunc_reduce, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Slots

int bfunc_clear(PyObject *function);

void bfunc_dealloc(PyObject *function) {
  BindingFunctionObject *op = record(function);
  PyTypeObject *type = Py_TYPE(function);
  PyObject_GC_UnTrack(function);
  // Callbacks of the weak references run here, while every field is still set.
  if (op->weakref_list != nullptr) PyObject_ClearWeakRefs(function);
  bfunc_clear(function);
  PyObject_GC_Del(function);
  if (host::holds_its_type(type)) Py_DECREF(reinterpret_cast<PyObject *>(type));
}

PyObject *bfunc_repr(PyObject *function) {
  BindingFunctionObject *op = record(function);
  // A function emptied by the collector has lost its qualified name; the
  // definition's name still tells which one it was.
  return host::function_repr(op->qualified_name, op->m_ml->ml_name, op);
}

// Visits exactly what bfunc_clear releases, in the same order, and a heap
// type, which dealloc releases.  m_self is the object itself and holds no
// reference.
int bfunc_traverse(PyObject *function, visitproc visit, void *arg) {
  BindingFunctionObject *op = record(function);
  if (host::holds_its_type(Py_TYPE(function))) Py_VISIT(reinterpret_cast<PyObject *>(Py_TYPE(function)));
  Py_VISIT(op->closure);
  Py_VISIT(op->m_module);
  Py_VISIT(op->attr_dict);
  Py_VISIT(op->name);
  Py_VISIT(op->qualified_name);
  Py_VISIT(op->doc);
  Py_VISIT(op->globals);
  Py_VISIT(op->code);
  Py_VISIT(op->class_object);
  Py_VISIT(op->defaults_tuple);
  Py_VISIT(op->kwdefaults_dict);
  Py_VISIT(op->annotations);
  Py_VISIT(op->owner);
#if PY_MAJOR_VERSION >= 3
  Py_VISIT(op->type_params);
  Py_VISIT(op->builtins);
  Py_VISIT(op->annotate);
#endif
  if (op->defaults_block != nullptr) {
    for (int i = 0; i < op->defaults_object_count; ++i) Py_VISIT(op->defaults_block[i]);
  }
  return 0;
}

// Each field is emptied before its old value is released (Py_CLEAR), since
// the release can run code that reaches this object again.
int bfunc_clear(PyObject *function) {
  BindingFunctionObject *op = record(function);
  Py_CLEAR(op->closure);
  Py_CLEAR(op->m_module);
  Py_CLEAR(op->attr_dict);
  Py_CLEAR(op->name);
  Py_CLEAR(op->qualified_name);
  Py_CLEAR(op->doc);
  Py_CLEAR(op->globals);
  Py_CLEAR(op->code);
  Py_CLEAR(op->class_object);
  Py_CLEAR(op->defaults_tuple);
  Py_CLEAR(op->kwdefaults_dict);
  Py_CLEAR(op->annotations);
  Py_CLEAR(op->owner);
#if PY_MAJOR_VERSION >= 3
  Py_CLEAR(op->type_params);
  Py_CLEAR(op->builtins);
  Py_CLEAR(op->annotate);
#endif
  if (op->defaults_block != nullptr) {
    for (int i = 0; i < op->defaults_object_count; ++i) Py_CLEAR(op->defaults_block[i]);
    PyObject **block = op->defaults_block;
    op->defaults_block = nullptr;
    op->defaults_object_count = 0;
    PyObject_Free(block);
  }
  return 0;
}

// Every convention but the keyword-taking one, kept out of line so that the
// common call pays for none of its tests.
[[gnu::noinline]] PyObject *call_other_convention(PyMethodDef *definition, PyObject *receiver,
                                                  host::CallArguments arguments) {
  PyCFunction entry = definition->ml_meth;
  switch (definition->ml_flags & host::kConventionMask) {
    case METH_VARARGS | METH_KEYWORDS: {
      Ref args, kwargs;
      if (!host::as_tuple_and_dict(arguments, &args, &kwargs)) return nullptr;
      return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(entry))(
          receiver, args.get(), kwargs.get());
    }
    case METH_VARARGS: {
      if (arguments.keyword_count() != 0) break;
      Ref args, kwargs;
      if (!host::as_tuple_and_dict(arguments, &args, &kwargs)) return nullptr;
      return entry(receiver, args.get());
    }
    case METH_NOARGS: {
      if (arguments.keyword_count() != 0) break;
      Py_ssize_t given = arguments.positional_count();
      if (given != 0) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes no arguments (%zd given)",
                     definition->ml_name, given);
        return nullptr;
      }
      return entry(receiver, nullptr);
    }
    case METH_O: {
      if (arguments.keyword_count() != 0) break;
      Py_ssize_t given = arguments.positional_count();
      if (given != 1) {
        PyErr_Format(PyExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                     definition->ml_name, given);
        return nullptr;
      }
      return entry(receiver, arguments.positional(0));
    }
#if PY_MAJOR_VERSION >= 3
    case METH_FASTCALL:
      if (arguments.keyword_count() != 0) break;
      return reinterpret_cast<host::FastEntry>(reinterpret_cast<void (*)(void)>(entry))(
          receiver, arguments.vector(), arguments.positional_count());
#endif
    default:
      PyErr_SetString(PyExc_SystemError,
                      "Bad call flags in call_method_entry. "
                      "METH_OLDARGS is no longer supported!");
      return nullptr;
  }
  // Keywords given to a convention that takes none.
  PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", definition->ml_name);
  return nullptr;
}

// The receiver is the first positional argument, the rest are the arguments.
[[gnu::noinline]] PyObject *call_with_receiver_from_args(PyObject *function,
                                                         host::CallArguments arguments) {
  PyObject *receiver;
  host::CallArguments rest;
  Ref holder;
  if (!host::take_first_argument(arguments, &receiver, &rest, &holder)) return nullptr;
  return call_method_entry(function, receiver, rest);
}

}  // namespace

// Only the definition's calling convention counts; higher bits are ignored.
// Where keywords are refused, an empty set of keywords counts as none.
PyObject *call_method_entry(PyObject *function, PyObject *receiver,
                            host::CallArguments arguments) {
  PyMethodDef *definition = record(function)->m_ml;
  if ((definition->ml_flags & host::kConventionMask) == host::kKeywordEntryFlags)
    return host::call_keyword_entry(definition->ml_meth, receiver, arguments);
  return call_other_convention(definition, receiver, arguments);
}

// The receiver comes from the arguments only for a function that is not
// static.
inline bool takes_receiver_from_args(int flags) {
  return (flags & (FLAG_RECEIVER_IN_ARGS | FLAG_STATIC)) == FLAG_RECEIVER_IN_ARGS;
}

PyObject *call_binding_function(PyObject *function, host::CallArguments arguments) {
  BindingFunctionObject *op = record(function);
  if (takes_receiver_from_args(op->flags)) return call_with_receiver_from_args(function, arguments);
  return call_method_entry(function, op->m_self, arguments);
}

#if PY_MAJOR_VERSION >= 3
namespace {

// A call with nothing to decide: m_self as receiver, the keyword-taking
// entry, the arguments handed on as they came.
PyObject *call_keyword_entry_directly(PyObject *function, host::CallArguments arguments) {
  BindingFunctionObject *op = record(function);
  return host::call_keyword_entry(op->m_ml->ml_meth, op->m_self, arguments);
}

}  // namespace

vectorcallfunc choose_vectorcall(PyMethodDef *definition, int flags,
                                 host::DirectCall direct_call) {
  if (!takes_receiver_from_args(flags) &&
      (definition->ml_flags & host::kConventionMask) == host::kKeywordEntryFlags)
    return direct_call ? direct_call : host::vectorcall_slot<call_keyword_entry_directly>;
  return host::vectorcall_slot<call_binding_function>;
}
#endif

namespace {

PyObject *bfunc_descr_get(PyObject *function, PyObject *instance, PyObject *type) {
  int flags = record(function)->flags;
  // The common case, an ordinary method, first and with one test.
  if (!(flags & (FLAG_STATIC | FLAG_CLASS))) return host::bind_to_instance(function, instance, type);
  if (flags & FLAG_STATIC) {
    Py_INCREF(function);
    return function;
  }
  // FLAG_CLASS: bound to the class, whatever the instance.
  if (type == nullptr) type = reinterpret_cast<PyObject *>(Py_TYPE(instance));
  return host::bind_to_class(function, type);
}

}  // namespace

// ---------------------------------------------------------------------------
// The types
//
// Each type object ends at its last slot that is not zero, as the host's own
// do: the slots after it, and any that a later version of the host adds at
// the end of its type objects, start as zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#if PY_MAJOR_VERSION >= 3
// The method type's own `__doc__`: readying a type without one stores
// `__doc__ = None` in its dictionary, which would hide the base's.
PyGetSetDef bmeth_getset[] = {
    {entry_name("__doc__"), bfunc_get_doc, bfunc_set_doc, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#endif

#if !VELMORA_HEAP_FUNCTION_TYPES
PyTypeObject binding_function_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    kBindingFunctionTypeName,                 /* tp_name */
    sizeof(BindingFunctionObject),            /* tp_basicsize */
    0,                                        /* tp_itemsize */
    bfunc_dealloc,                            /* tp_dealloc */
#if PY_MAJOR_VERSION >= 3
    offsetof(BindingFunctionObject, vectorcall), /* tp_vectorcall_offset */
#else
    nullptr,                                  /* tp_print */
#endif
    nullptr,                                  /* tp_getattr */
    nullptr,                                  /* tp_setattr */
    nullptr,                                  /* tp_compare, tp_as_async */
    bfunc_repr,                               /* tp_repr */
    nullptr,                                  /* tp_as_number */
    nullptr,                                  /* tp_as_sequence */
    nullptr,                                  /* tp_as_mapping */
    nullptr,                                  /* tp_hash */
    host::call_slot<call_binding_function>,   /* tp_call */
    nullptr,                                  /* tp_str */
    nullptr,                                  /* tp_getattro */
    nullptr,                                  /* tp_setattro */
    nullptr,                                  /* tp_as_buffer */
    host::function_type_flags(false),         /* tp_flags */
    nullptr,                                  /* tp_doc */
    bfunc_traverse,                           /* tp_traverse */
    bfunc_clear,                              /* tp_clear */
    nullptr,                                  /* tp_richcompare */
    offsetof(BindingFunctionObject, weakref_list), /* tp_weaklistoffset */
    nullptr,                                  /* tp_iter */
    nullptr,                                  /* tp_iternext */
    bfunc_methods,                            /* tp_methods */
    bfunc_members,                            /* tp_members */
    bfunc_getset,                             /* tp_getset */
    nullptr,                                  /* tp_base */
    nullptr,                                  /* tp_dict */
    bfunc_descr_get,                          /* tp_descr_get */
    nullptr,                                  /* tp_descr_set */
    offsetof(BindingFunctionObject, attr_dict), /* tp_dictoffset */
};

#if PY_MAJOR_VERSION >= 3
// The type of functions that bind as ordinary methods: the interpreter calls
// them with the instance first, without a bound method, as it calls Python
// functions.  Everything but its name and flags comes from its base, the
// function type shared with it (set when it is obtained).
PyTypeObject binding_method_type = {
    PyVarObject_HEAD_INIT(nullptr, 0)
    kBindingMethodTypeName,                   /* tp_name */
    sizeof(BindingFunctionObject),            /* tp_basicsize */
    0,                                        /* tp_itemsize */
    nullptr,                                  /* tp_dealloc */
    offsetof(BindingFunctionObject, vectorcall), /* tp_vectorcall_offset */
    nullptr,                                  /* tp_getattr */
    nullptr,                                  /* tp_setattr */
    nullptr,                                  /* tp_as_async */
    nullptr,                                  /* tp_repr */
    nullptr,                                  /* tp_as_number */
    nullptr,                                  /* tp_as_sequence */
    nullptr,                                  /* tp_as_mapping */
    nullptr,                                  /* tp_hash */
    host::call_slot<call_binding_function>,   /* tp_call */
    nullptr,                                  /* tp_str */
    nullptr,                                  /* tp_getattro */
    nullptr,                                  /* tp_setattro */
    nullptr,                                  /* tp_as_buffer */
    host::function_type_flags(true),          /* tp_flags */
    nullptr,                                  /* tp_doc */
    bfunc_traverse,                           /* tp_traverse */
    bfunc_clear,                              /* tp_clear */
    nullptr,                                  /* tp_richcompare */
    0,                                        /* tp_weaklistoffset */
    nullptr,                                  /* tp_iter */
    nullptr,                                  /* tp_iternext */
    nullptr,                                  /* tp_methods */
    nullptr,                                  /* tp_members */
    bmeth_getset,                             /* tp_getset */
    &binding_function_type,                   /* tp_base */
    nullptr,                                  /* tp_dict */
    bfunc_descr_get,                          /* tp_descr_get */
};
#endif

#endif  // !VELMORA_HEAP_FUNCTION_TYPES

#pragma GCC diagnostic pop

#if VELMORA_HEAP_FUNCTION_TYPES
namespace {

// The members of the spec types: `__module__`, and the offsets that a
// static type names in its slots, as the host reads them from a spec.
PyMemberDef bfunc_spec_members[] = {
    {entry_name("__module__"), T_OBJECT, offsetof(BindingFunctionObject, m_module),
     PY_WRITE_RESTRICTED, nullptr},
    {entry_name("__vectorcalloffset__"), T_PYSSIZET, offsetof(BindingFunctionObject, vectorcall),
     READONLY, nullptr},
    {entry_name("__weaklistoffset__"), T_PYSSIZET, offsetof(BindingFunctionObject, weakref_list),
     READONLY, nullptr},
    {entry_name("__dictoffset__"), T_PYSSIZET, offsetof(BindingFunctionObject, attr_dict),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Its own `__module__` as well: the host warns about a spec type without one.
PyMemberDef bmeth_spec_members[] = {
    {entry_name("__module__"), T_OBJECT, offsetof(BindingFunctionObject, m_module),
     PY_WRITE_RESTRICTED, nullptr},
    {entry_name("__vectorcalloffset__"), T_PYSSIZET, offsetof(BindingFunctionObject, vectorcall),
     READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

template <typename Function>
constexpr void *slot(Function function) {
  return reinterpret_cast<void *>(function);
}

PyType_Slot bfunc_slots[] = {
    {Py_tp_dealloc, slot(bfunc_dealloc)},
    {Py_tp_repr, slot(bfunc_repr)},
    {Py_tp_call, slot(host::call_slot<call_binding_function>)},
    {Py_tp_traverse, slot(bfunc_traverse)},
    {Py_tp_clear, slot(bfunc_clear)},
    {Py_tp_methods, bfunc_methods},
    {Py_tp_members, bfunc_spec_members},
    {Py_tp_getset, bfunc_getset},
    {Py_tp_descr_get, slot(bfunc_descr_get)},
    {0, nullptr},
};

PyType_Slot bmeth_slots[] = {
    {Py_tp_dealloc, slot(bfunc_dealloc)},
    {Py_tp_call, slot(host::call_slot<call_binding_function>)},
    {Py_tp_traverse, slot(bfunc_traverse)},
    {Py_tp_clear, slot(bfunc_clear)},
    {Py_tp_members, bmeth_spec_members},
    {Py_tp_getset, bmeth_getset},
    {Py_tp_descr_get, slot(bfunc_descr_get)},
    {0, nullptr},
};

}  // namespace

PyType_Spec binding_function_spec = {
    kBindingFunctionTypeName, sizeof(BindingFunctionObject), 0,
    static_cast<unsigned int>(host::function_type_flags(false) | host::kSpecTypeFlags),
    bfunc_slots,
};

// Its base, the shared function type, is given when it is made.
PyType_Spec binding_method_spec = {
    kBindingMethodTypeName, sizeof(BindingFunctionObject), 0,
    static_cast<unsigned int>(host::function_type_flags(true) | host::kSpecTypeFlags),
    bmeth_slots,
};
#endif

}  // namespace velmora
