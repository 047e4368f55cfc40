// The host layer: every difference between the interpreters this module
// is built for, Python 2.7 and Python 3.8 and later.  Each difference is one
// small named function or constant, with its version test inside it, so that
// the method bodies, the keyword rules and the function type's tables read
// the same on every version.  Where a whole algorithm differs (the entry
// point, the provider's call forms), the source list picks a file for
// Python 2.7 and one for Python 3, each behind the same header.  What the host keeps for
// itself is read only on the versions that src/host/internals.h lists; every
// other version takes the public path beside it, as a version newer than
// this file does without a change.
//
// This file holds the small named functions: names, texts and integers,
// keys, dictionaries, attributes, modules and classes, the pending
// exception, code objects, the function types.  The larger subjects are
// rooms of their own, included here so that one include serves every file:
// the version facts (version.h), the owning reference (ref.h), the call
// forms and entry adapters (calls.h), the frames of traceback entries
// (frames.h) and the dictionary watch (dict_watch.h).
#ifndef VELMORA_HOST_HOST_H
#define VELMORA_HOST_HOST_H

#include <cstring>

#include "host/calls.h"
#include "host/dict_watch.h"
#include "host/frames.h"
#include "host/ref.h"
#include "host/version.h"

namespace velmora {
namespace host {

// ---------------------------------------------------------------------------
// Names, texts and integers.  A name is the interpreter's identifier type:
// a byte string on 2.7, `str` on Python 3.

inline PyObject *name_intern(const char *text) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_InternFromString(text);
#else
  return PyString_InternFromString(text);
#endif
}

// A name that is not interned.
inline PyObject *name_from(const char *text, Py_ssize_t length) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_FromStringAndSize(text, length);
#else
  return PyString_FromStringAndSize(text, length);
#endif
}

inline PyObject *name_from(const char *text) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_FromString(text);
#else
  return PyString_FromString(text);
#endif
}

// Exact names and their subclasses.
inline bool is_name(PyObject *object) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_Check(object);
#else
  return PyString_Check(object);
#endif
}

// Whether the name `name` (is_name) reads `text` (ASCII); runs no code and
// never fails.
inline bool name_equals(PyObject *name, const char *text) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_CompareWithASCIIString(name, text) == 0;
#else
  return std::strcmp(PyString_AS_STRING(name), text) == 0;
#endif
}

// The characters of a name this module made (ASCII); on Python 3 the host
// caches them with the object.
inline const char *name_chars(PyObject *name) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_AsUTF8(name);
#else
  return PyString_AS_STRING(name);
#endif
}

inline PyObject *integer(long value) {
#if PY_MAJOR_VERSION >= 3
  return PyLong_FromLong(value);
#else
  return PyInt_FromLong(value);
#endif
}

inline PyObject *integer_from_size(Py_ssize_t value) {
#if PY_MAJOR_VERSION >= 3
  return PyLong_FromSsize_t(value);
#else
  return PyInt_FromSsize_t(value);
#endif
}

// "<function NAME at ADDRESS>", NAME being `name` or, while that is empty,
// `fallback`.
PyObject *function_repr(PyObject *name, const char *fallback, const void *address);

// The characters of keyword `key` for a message, or nullptr with the host's
// exception set: a key that is no text raises TypeError ("expected str, int
// found"; 2.7's words are "expected string or Unicode object, int found").
// A text key that cannot be shown as it is (the default encoding of 2.7,
// UTF-8 on Python 3) is shown with backslash escapes, kept alive by
// `*holder`.  The messages show at most kShownKeyBytes bytes of it
// ("%.200s").
constexpr Py_ssize_t kShownKeyBytes = 200;
const char *key_chars(PyObject *key, Ref *holder);

// Keyword keys of the two kinds that can name a parameter: byte strings
// (2.7's names) and text.  Python 3 has only text.
inline bool is_byte_name(PyObject *key) {
#if PY_MAJOR_VERSION >= 3
  return (void)key, false;
#else
  return PyString_Check(key);
#endif
}

inline bool is_text(PyObject *key) { return PyUnicode_Check(key); }

// Byte-string names: length first, then contents.
inline bool byte_names_equal(PyObject *a, PyObject *b) {
#if PY_MAJOR_VERSION >= 3
  return (void)a, (void)b, false;
#else
  return PyString_GET_SIZE(a) == PyString_GET_SIZE(b) && _PyString_Eq(a, b);
#endif
}

// Whether the host keeps a dictionary whose keys are all exact `str` in a
// table of smaller entries (no hash beside each key): 3.11 on.  A table made
// large enough at once has the general entries, half again as large.
constexpr bool kCompactTextTables = PY_VERSION_HEX >= 0x030B0000;

// Whether dict_new makes the table large enough at once for `entries`
// entries whose first key is `first_key`.  Python 3's dictionaries show
// their entries in insertion order whatever their table's size, so there a
// table that `entries` stores would grow into is made at once: where the
// host has `_PyDict_NewPresized` (src/host/internals.h), for more entries
// than the host's smallest table holds (5: two thirds of 8 slots), unless
// the keys start as exact `str` where the host's growth keeps the compact
// table (kCompactTextTables), which a presized one would not be.  2.7
// orders entries by their table, so there a dictionary starts as small as
// the statement makes it.
inline bool dict_presized(Py_ssize_t entries, PyObject *first_key) {
#if VELMORA_CALLS_DICT_NEW_PRESIZED
  return entries > 5 && !(kCompactTextTables && PyUnicode_CheckExact(first_key));
#else
  return (void)entries, (void)first_key, false;
#endif
}

// d = {} for a dictionary that will hold `entries` entries (counted by their
// stores, duplicates included), the first of which has the key `first_key`.
// A presized table is asked for one entry fewer: the host sizes a table for
// n entries as its growth would for n + 1, which for some n (21, 85, 341,
// ...) is twice the table that n stores grow into; one fewer never exceeds
// that table, and where it falls short, the last store grows it into it.
inline PyObject *dict_new(Py_ssize_t entries, PyObject *first_key) {
#if VELMORA_CALLS_DICT_NEW_PRESIZED
  if (dict_presized(entries, first_key)) return _PyDict_NewPresized(entries - 1);
#else
  (void)entries, (void)first_key;
#endif
  return PyDict_New();
}

// The dictionary that dict_new made presized for `presized` entries (0: not
// presized), once filled: `d` itself (its reference handed on), or, where
// duplicate keys left fewer entries than it was made for, a copy of it
// presized as dict_new does for the entries left, into which the host merges
// them: never larger than `d = {}` grown by the same stores, but that a
// result the host's smallest table holds may take one table more (the host
// sizes a merge into an empty dictionary so).  The merge takes the stored
// hashes; no key's own code runs but an equality test between distinct keys
// of equal hash.  Never fails: without memory for the copy, `d` is kept.
PyObject *dict_compact_copy(PyObject *d, Py_ssize_t presized);
inline PyObject *dict_settle(PyObject *d, Py_ssize_t presized) {
  return presized == 0 ? d : dict_compact_copy(d, presized);
}

// The empty byte string that code objects take for their instructions and
// line tables.
inline PyObject *empty_bytes() {
#if PY_MAJOR_VERSION >= 3
  return PyBytes_FromStringAndSize("", 0);
#else
  return PyString_FromStringAndSize("", 0);
#endif
}

// ---------------------------------------------------------------------------
// Attributes, modules and classes

// The attribute read used wherever the module reads an attribute by an
// interned name: the type's own hooks first, skipping the generic entry point.
inline PyObject *read_attribute(PyObject *object, PyObject *name) {
  PyTypeObject *type = Py_TYPE(object);
  if (type->tp_getattro) return type->tp_getattro(object, name);
#if PY_MAJOR_VERSION >= 3
  if (type->tp_getattr) return type->tp_getattr(object, const_cast<char *>(name_chars(name)));
#else
  if (type->tp_getattr) return type->tp_getattr(object, PyString_AS_STRING(name));
#endif
  return PyObject_GetAttr(object, name);
}

// The builtins that `globals` name, which a Python function made with them
// keeps from 3.10 on: a new reference to the module or dictionary stored as
// `__builtins__` (a module stands for its dictionary, which never changes),
// else to the interpreter's own; nullptr before 3.10.  Makes no object and
// never fails.
inline PyObject *builtins_of(PyObject *globals) {
#if PY_VERSION_HEX >= 0x030A0000
  PyObject *builtins = globals && PyDict_Check(globals)
                           ? PyDict_GetItemString(globals, "__builtins__")
                           : nullptr;
  if (builtins == nullptr) builtins = PyEval_GetBuiltins();
  Py_XINCREF(builtins);
  return builtins;
#else
  return (void)globals, nullptr;
#endif
}

// The refusals of a function's `__dict__`, in the host's words: deleting
// it, and setting it to `value`, which is no dictionary (TypeError; -1).
constexpr const char *kDictDeletionRefused =
    kPython3 ? "cannot delete __dict__" : "function's dictionary may not be deleted";
inline int refuse_dict_value(PyObject *value) {
#if PY_MAJOR_VERSION >= 3
  PyErr_Format(PyExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
               Py_TYPE(value)->tp_name);
#else
  (void)value;
  PyErr_SetString(PyExc_TypeError, "setting function's dictionary to a non-dict");
#endif
  return -1;
}

// Whether pickle follows a dotted qualified name to the object it names (2.7's
// pickle looks up a plain name only).
constexpr bool kPickleFollowsQualifiedNames = kPython3;

// The name of the module of builtins.
constexpr const char *kBuiltinsModuleName = kPython3 ? "builtins" : "__builtin__";

// Whether the module is initialised in phases (PEP 489): on Python 3 the
// importer makes the module, with its state in the module's memory, and the
// execution slot fills it; 2.7 has single-phase initialisation only.
constexpr bool kMultiPhaseInit = kPython3;

// 2.7's module object of this extension, a new reference; the host also
// enters it in its module table (and keeps a reference of its own there).
PyObject *module_create(const char *name, PyMethodDef *functions, int api_version);

// Lets go of 2.7's module whose initialisation failed, keeping the pending
// exception: it is removed from the module table, where a second import
// would otherwise find it without its class.  On Python 3 the importer
// drops the module of a failed execution.
void module_discard(PyObject *module, const char *name);

// The dictionary of `module` (borrowed: the module keeps it, at one place
// for its life), or nullptr for an object that is not a module.  Runs no
// Python code and leaves the pending exception as it found it.
PyObject *module_dict_of(PyObject *module);

// The memory of a module's state (Python 3), where multi-phase
// initialisation keeps it.
#if PY_MAJOR_VERSION >= 3
inline void *module_memory(PyObject *module) { return PyModule_GetState(module); }
#endif

// Whether this interpreter may load the module: on 3.8, whose types are
// static and would carry one interpreter's objects into another, only the
// main interpreter may; otherwise false with ImportError set.
bool interpreter_supported(const char *module_name);

// The class object made from (name, bases, namespace) as a class statement
// makes it: a classic class on 2.7, a new-style class (`type`) on Python 3.
PyObject *class_create(PyObject *class_args);

// Binding: `function` bound to `instance` (the unbound form through the
// class on 2.7, the function itself on Python 3 when there is no instance),
// and bound to a class, as classmethod binds.
PyObject *bind_to_instance(PyObject *function, PyObject *instance, PyObject *type);
PyObject *bind_to_class(PyObject *function, PyObject *type);

// The TypeError of a function's `__annotate__` whose result, `result`, is no
// dictionary, in the words of the host's own functions (3.14 on, worded anew
// in 3.15; older hosts have no `__annotate__` and never raise it).
inline void refuse_annotate_result(PyObject *result) {
#if PY_VERSION_HEX >= 0x030F0000
  PyErr_Format(PyExc_TypeError, "__annotate__() must return a dict, not %T", result);
#else
  PyErr_Format(PyExc_TypeError, "__annotate__ returned non-dict of type '%.100s'",
               Py_TYPE(result)->tp_name);
#endif
}

// ---------------------------------------------------------------------------
// Threads and the pending exception

// The calling thread's state; it always has one where this module runs, so
// from 3.13 on the host's reading without its test serves.
inline PyThreadState *thread_state() {
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked();
#elif PY_MAJOR_VERSION >= 3
  return PyThreadState_Get();
#else
  return _PyThreadState_Current;
#endif
}

// The pending exception, moved aside while Python code runs that must not see
// it (three fields up to 3.11, one object from 3.12 on).  restore() discards
// whatever became pending meanwhile, after the saved exception is back.
class SetAside {
 public:
  explicit SetAside(PyThreadState *thread_state);
  void restore();
  // Releases the saved exception, leaving pending whatever is pending now.
  void discard();

 private:
  PyThreadState *thread_state_;
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *exception_;
#else
  PyObject *type_;
  PyObject *value_;
  PyObject *traceback_;
#endif
};

// Raises `exception` (a class or an instance) as the raise statement does on
// this interpreter.  Nothing is returned: the exception is pending afterwards
// (or the TypeError the statement gives for what cannot be raised).
void raise_object(PyObject *exception);

// ---------------------------------------------------------------------------
// Code objects

// A method's code object: no instructions, `argcount` positional parameters,
// the variable names given, each version's own fields set as for a Python
// function.  A new reference, or nullptr with the host's exception set.
// From 3.12 on the host's code constructor is unstable: where it is not
// listed (src/host/internals.h), the host's empty code object is given the
// method's fields by its replace() method (kMethodCodeByReplace), whose
// keywords stay the same from release to release.
constexpr bool kMethodCodeByReplace =
    PY_VERSION_HEX >= 0x030C0000 && !VELMORA_CALLS_UNSTABLE_CODE_NEW;
PyCodeObject *method_code_new(int argcount, PyObject *varnames, PyObject *filename,
                              PyObject *name, PyObject *qualified_name, int first_line,
                              PyObject *empty_bytes, PyObject *empty_tuple);

// ---------------------------------------------------------------------------
// Calls of the module's own

// self.NAME() as the interpreter calls a method: through the class without
// a bound method where the attribute is a function (kMethodCallBinds: 3.8's
// listed call form reads the attribute, which binds it).  Python 3 only.
constexpr bool kMethodCallBinds = VELMORA_CALLS_PROVISIONAL_VECTORCALL;
#if PY_MAJOR_VERSION >= 3
inline PyObject *call_method(PyObject *self, PyObject *name) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_CallMethodNoArgs(self, name);
#elif VELMORA_CALLS_PROVISIONAL_VECTORCALL
  // 3.8 has the vector call only under its provisional name, and no method
  // call helper.
  PyObject *method = read_attribute(self, name);
  if (!method) return nullptr;
  PyObject *result = _PyObject_Vectorcall(method, nullptr, 0, nullptr);
  Py_DECREF(method);
  return result;
#else
  return PyObject_CallMethodObjArgs(self, name, nullptr);
#endif
}
#endif

// ---------------------------------------------------------------------------
// The function types

// The type flags of a function type: with the host's vector call on Python 3,
// and `method_descriptor` for a type whose functions all bind as ordinary
// methods (the interpreter then calls them with the instance first and makes
// no bound method).
constexpr unsigned long function_type_flags(bool method_descriptor) {
#if PY_VERSION_HEX >= 0x03090000
  return Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL |
         (method_descriptor ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
#elif PY_MAJOR_VERSION >= 3
  // 3.8 has the flag under its provisional name only: the bit that 3.9
  // names in public, and 3.8 is final, so the name stays as it is (the
  // public path too: without the flag the host would not use the vector
  // call at all).
  return Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | _Py_TPFLAGS_HAVE_VECTORCALL |
         (method_descriptor ? Py_TPFLAGS_METHOD_DESCRIPTOR : 0);
#else
  return (void)method_descriptor, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
#endif
}

// Whether the function types are heap types made per interpreter from specs
// (PyType_FromModuleAndSpec and the offsets given as special members are
// 3.9's); before, they are static and refuse other interpreters
// (interpreter_supported).
#define VELMORA_HEAP_FUNCTION_TYPES (PY_VERSION_HEX >= 0x03090000)

#if VELMORA_HEAP_FUNCTION_TYPES
// The flags a function type's spec adds to function_type_flags: immutable
// and not instantiable from 3.10 on, as the host readies a static type.
constexpr unsigned long kSpecTypeFlags =
#if PY_VERSION_HEX >= 0x030A0000
    Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
    0;
#endif

// A heap type made from `spec` for `module` (may be nullptr), derived from
// `base` (nullptr: object), that behaves as the static types did: not
// instantiable, not subclassable (`base` is opened for this one subtype
// alone), with no attribute of its objects beyond its tables.  A new reference, or nullptr with the
// host's exception set.
PyTypeObject *type_from_spec(PyObject *module, PyType_Spec *spec, PyTypeObject *base);
#endif

// An object of `type` holds a reference to its type when it is a heap type
// (the host's allocation took it); dealloc releases it after the memory.
inline bool holds_its_type(PyTypeObject *type) {
  return kPython3 && (type->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

// Whether functions of `type` are called by the interpreter as methods.
inline bool is_method_descriptor_type(PyTypeObject *type) {
#if PY_MAJOR_VERSION >= 3
  return PyType_HasFeature(type, Py_TPFLAGS_METHOD_DESCRIPTOR);
#else
  return (void)type, false;
#endif
}

}  // namespace host
}  // namespace velmora

#endif  // VELMORA_HOST_HOST_H
