// The binding function: a native function object that binds to instances like
// a function written in Python.  Generic: it knows nothing of the module that
// creates it; everything it needs arrives in its record or its method
// definition.
#ifndef VELMORA_BINDING_FUNCTION_H
#define VELMORA_BINDING_FUNCTION_H

#include "host/host.h"

namespace velmora {

// Binding flags (the record's `flags`); other bits have no effect.
enum : int {
  FLAG_STATIC = 1,            // binding returns the function itself
  FLAG_CLASS = 2,             // binding binds to the class, not the instance
  FLAG_RECEIVER_IN_ARGS = 4,  // the receiver is the first positional argument
};

// Produces the defaults pair: a new reference to a 2-tuple (positional defaults
// tuple, keyword defaults dict), or nullptr with an exception set.
typedef PyObject *(*DefaultsGetter)(PyObject *function);

// The record.  Its head is exactly a PyCFunctionObject (header, m_ml, m_self,
// m_module, and on Python 3 the weak reference list and the vector call), so
// code that reads a native function's method definition and self works
// unchanged on it.  Python code sees this layout through the shared type:
// any change of it must change kRegistryModuleName.
struct BindingFunctionObject {
  PyObject_HEAD
  PyMethodDef *m_ml;        // not owned: static for the life of the process
  PyObject *m_self;         // the object itself; never counted
  PyObject *m_module;
  PyObject *weakref_list;   // managed by the host
#if PY_MAJOR_VERSION >= 3
  vectorcallfunc vectorcall;  // the host's fast call, at tp_vectorcall_offset
#endif
  PyObject *attr_dict;
  PyObject *name;           // filled on first read
  PyObject *qualified_name; // set from creation until cleared
  PyObject *doc;            // filled on first read
  PyObject *globals;        // set from creation until cleared
  PyObject *code;
  PyObject *closure;
  PyObject *class_object;
  PyObject **defaults_block;  // object allocator; first defaults_object_count entries are references
  int defaults_object_count;
  int flags;
  PyObject *defaults_tuple;
  PyObject *kwdefaults_dict;
  DefaultsGetter defaults_getter;
  PyObject *annotations;    // filled on first read
  // The creator's: what its entries need, without a search.  The type never
  // reads them; it keeps `owner` (a reference, may be nullptr), which keeps
  // `owner_data` valid.
  PyObject *owner;
  void *owner_data;
#if PY_MAJOR_VERSION >= 3
  PyObject *type_params;    // `__type_params__` (3.12 on); empty until assigned
  PyObject *builtins;       // `__builtins__` (3.10 on): what the globals named at creation
  PyObject *annotate;       // `__annotate__` (3.14 on): a callable, or empty for None
#endif
};

// Type name (also its attribute name in the registry module) and the
// version-tagged name of the registry module.  The tag names the record
// layout: raise it with every change of BindingFunctionObject.
extern const char kBindingFunctionTypeName[];
extern const char kBindingMethodTypeName[];  // Python 3's method subtype
extern const char kRegistryModuleName[];

// What this module makes its types from: specs from 3.9 on, static type
// objects before (readied only when they are the ones published).
#if VELMORA_HEAP_FUNCTION_TYPES
extern PyType_Spec binding_function_spec;
extern PyType_Spec binding_method_spec;
#else
extern PyTypeObject binding_function_type;
#if PY_MAJOR_VERSION >= 3
extern PyTypeObject binding_method_type;
#endif
#endif

// The type to use: the one already published in the registry module of the
// running interpreter, or `own` (a static type), readied and published now.
// A new reference, or nullptr with an exception.
PyTypeObject *obtain_shared_type(PyTypeObject *own);

// The shared function type of the running interpreter.  From 3.9 on a heap
// type made when nothing has published one, since a type carries objects of
// the interpreter that made it; before, this module's static type.  A new
// reference, or nullptr with an exception.
PyTypeObject *obtain_shared_function_type();

// The type for functions that bind as ordinary methods, given the shared
// function type: on Python 3 its subtype that the interpreter calls as a
// method descriptor (shared like it, made like it), on 2.7 the function type
// itself.  A new reference, or nullptr with an exception.
PyTypeObject *obtain_shared_method_type(PyTypeObject *function_type);

// What the creator keeps in a binding function (owner_data; see the record).
inline void *binding_function_owner_data(PyObject *function) {
  return reinterpret_cast<BindingFunctionObject *>(function)->owner_data;
}

// A new binding function of `type`, tracked by the collector; nullptr with the
// host's MemoryError.  `closure`, `module_name` and `code` may be nullptr.
// A function whose flags bind it otherwise than as a method is never of a
// method descriptor type (the interpreter would call it with the instance
// first): it gets that type's base.  `direct_call`, if given, is the
// creator's vector call straight to the entry of `definition`
// (host::direct_call), taken where choose_vectorcall would call that entry
// straight itself.  `owner` and `owner_data` are the creator's (see the
// record).
PyObject *create_binding_function(PyTypeObject *type, PyMethodDef *definition, int flags,
                                  PyObject *qualified_name, PyObject *closure,
                                  PyObject *module_name, PyObject *globals, PyObject *code,
                                  host::DirectCall direct_call = nullptr,
                                  PyObject *owner = nullptr, void *owner_data = nullptr);

// 1 if `a` is `b` or a subtype of it, else 0; never fails, works on unreadied types.
int type_is_subtype(PyTypeObject *a, PyTypeObject *b);

// Dispatch on the definition's calling convention (host::kConventionMask).
PyObject *call_method_entry(PyObject *function, PyObject *receiver,
                            host::CallArguments arguments);

// A call of binding function `function`: its receiver (m_self, or the first
// argument), then the definition's entry.  Every call slot ends here.
PyObject *call_binding_function(PyObject *function, host::CallArguments arguments);

#if PY_MAJOR_VERSION >= 3
// The vector call of a function made from `definition` with `flags`, chosen
// once at its making as the host chooses its own native functions' (neither
// changes afterwards): a function whose entry takes keywords and whose
// receiver is m_self calls its entry straight, by `direct_call` where the
// creator gave one, every other goes through call_binding_function.
vectorcallfunc choose_vectorcall(PyMethodDef *definition, int flags,
                                 host::DirectCall direct_call);
#endif

}  // namespace velmora

#endif  // VELMORA_BINDING_FUNCTION_H
