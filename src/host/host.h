// The host layer: the interpreter's headers, the one C++ helper every
// subsystem shares (an owning reference for a function's temporaries), and
// every difference between the interpreter lines this module is built for,
// Python 2.7 and Python 3.8 and later.  Each difference is one small named
// function or constant here, with its version test inside it, so that the
// method bodies, the keyword rules and the function type's tables read the
// same on every version.  Where a whole algorithm differs (the entry point,
// the provider's call roads), the source list picks a file per line of
// interpreters, each behind the same header.  What the host keeps for itself
// is read only on the versions that src/host/internals.h lists; every other
// version takes the public path beside it, as a version newer than this file
// does without a change.
#ifndef VELMORA_HOST_HOST_H
#define VELMORA_HOST_HOST_H

#include <Python.h>

#include <cstring>
#if PY_VERSION_HEX < 0x030B0000
#include <code.h>  // included by Python.h from 3.11 on
#endif
#include <frameobject.h>
#include <structmember.h>

#include "host/internals.h"

namespace velmora {

// Owns one reference, or none. It exists to make the start of ownership visible
// at the line that creates it; the release orders that finalisers can observe
// stay explicit (call reset() where the order matters rather than relying on
// the reverse order of destructors).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (or none).
  explicit Ref(PyObject *owned) : object_(owned) {}
  // Takes a reference of its own to a borrowed object.
  static Ref borrow(PyObject *borrowed) {
    Py_XINCREF(borrowed);
    return Ref(borrowed);
  }
  Ref(const Ref &) = delete;
  Ref &operator=(const Ref &) = delete;
  Ref(Ref &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
  Ref &operator=(Ref &&other) noexcept {
    reset(other.release());
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject *get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference on; this Ref is empty afterwards.
  PyObject *release() {
    PyObject *object = object_;
    object_ = nullptr;
    return object;
  }
  // Holds `owned` from now on; the old reference is released last, so code run
  // by its release already sees the new value.
  void reset(PyObject *owned = nullptr) {
    PyObject *old = object_;
    object_ = owned;
    Py_XDECREF(old);
  }

 private:
  PyObject *object_ = nullptr;
};

// A keyword-taking entry stored in a PyMethodDef; the detour through a plain
// function pointer type tells the compiler the cast is deliberate.
template <typename Function>
inline PyCFunction as_method_entry(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(function));
}

namespace host {

constexpr bool kPython3 = PY_MAJOR_VERSION >= 3;

// Whether this build reads any internal of the host (src/host/internals.h):
// false when it was made with VELMORA_PUBLIC_PATH.
constexpr bool kReadsInternals = VELMORA_HOST_INTERNALS;

// The version the module was compiled for, as the version check compares it.
constexpr int kBuiltMajor = PY_MAJOR_VERSION;
constexpr int kBuiltMinor = PY_MINOR_VERSION;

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
// Code objects and traceback entries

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

// The code object of a traceback entry: file `filename`, named `function_name`
// (followed by " (PATH:LINE)" when `native_path` is given), whose frame shows
// `python_line` although no instruction has run in it.  A new reference, or
// nullptr with the host's exception set.
PyCodeObject *entry_code_new(const char *filename, const char *function_name,
                             const char *native_path, int native_line, int python_line,
                             PyObject *empty_bytes, PyObject *empty_tuple);

// A frame of `code` with `globals` for a traceback entry, showing `line`; a
// new reference, or nullptr with the host's exception set.  `named_builtins`:
// the globals name the builtins.
PyFrameObject *entry_frame_new(PyThreadState *thread_state, PyCodeObject *code,
                               PyObject *globals, bool named_builtins, int line);

// How the host tells that a dictionary is unchanged since it was last read:
// by its version tag (3.8 to 3.11, src/host/internals.h), by a dictionary
// watcher (3.12 on, public), or not at all (2.7; 3.8 to 3.11 on the public
// path).
enum class DictChanges { kUntold, kVersionTag, kWatcher };
#if VELMORA_READS_DICT_VERSION_TAG
constexpr DictChanges kDictChanges = DictChanges::kVersionTag;
#elif PY_VERSION_HEX >= 0x030C0000
constexpr DictChanges kDictChanges = DictChanges::kWatcher;
#else
constexpr DictChanges kDictChanges = DictChanges::kUntold;
#endif

// The watch behind dict_stamp and dict_changes from 3.12 on: the watcher's
// slot in the interpreter (-1 before the first use), whether the
// interpreter refused one, the dictionary watched (borrowed: its
// deallocation is an event too) and that dictionary's stamp, which every
// event on it moves on, and the count of events on every other dictionary
// it follows.  A watcher's callback gets no context, so there is one watch
// per interpreter, kept in the interpreter's own dictionary.
struct DictWatch {
  int id;
  bool refused;
  PyObject *dict;
  uint64_t stamp;
  uint64_t changes;
};

// A module state's hold on its interpreter's watch: `owner` (owned, or
// nullptr until the first stamp) keeps `watch` alive.
struct DictWatchRef {
  PyObject *owner;
  DictWatch *watch;
};

// A stamp of `dict` (a dictionary) that stays the same while it is unchanged
// and changes with every change of it; 0 when none can be had, and then
// every reading must be made afresh.  Two stamps are compared only for the
// same dictionary.  By its version tag, or, from 3.12 on, from the
// interpreter's watch (`*watch`, obtained at the first stamp) of the last
// dictionary stamped (src/host/host.cc): a dictionary stamped for the first
// time is watched from then on, which fails (0) only once every watcher slot
// of the interpreter is taken.  Leaves the pending exception as it found it.
uint64_t dict_stamp(DictWatchRef *watch, PyObject *dict);

// A count that moves with every change of `dict`, where dict_stamp's
// dictionary is another one: its version tag (3.8 to 3.11), or from 3.12 on
// the count of changes of every dictionary that the interpreter's watch
// follows this way, `dict` among them from its first count on (`*followed`,
// the caller's, says it is; false again for another dictionary); 0 where
// nothing tells.  Leaves the pending exception as it found it.
uint64_t dict_changes(DictWatchRef *watch, PyObject *dict, bool *followed);

// The dictionary of `module` (borrowed: the module keeps it, at one place
// for its life), or nullptr for an object that is not a module.  Runs no
// Python code and leaves the pending exception as it found it.
PyObject *module_dict_of(PyObject *module);

// Whether entry frames are kept for reuse: where the host's frame fields
// can be read (src/host/internals.h), 3.11 on.  Before 3.11 a frame links to
// its caller's frame (f_back), which a kept frame would keep alive; on the
// public path nothing tells whether a user changed a frame.
constexpr bool kEntryFramesReused = VELMORA_READS_FRAME_FIELDS;

// Where a frame made by entry_frame_new stands, taken before it is lent out
// (nullptr where frames are not reused).
inline const void *entry_frame_position(PyFrameObject *frame) {
#if VELMORA_READS_FRAME_FIELDS
  return internals::frame_position(frame);
#else
  return (void)frame, nullptr;
#endif
}

// Whether `frame`, made by entry_frame_new with `globals`, standing at
// `position` then, and held by the caller's cache, may serve another
// traceback entry of its code: when the cache's reference is its only one
// and nobody changed it while a traceback lent it out (no trace function or
// flags, no line set or instruction moved, no locals made).
inline bool entry_frame_reusable(PyFrameObject *frame, PyObject *globals,
                                 const void *position) {
#if VELMORA_READS_FRAME_FIELDS
  return Py_REFCNT(frame) == 1 && internals::frame_untouched(frame, globals, position);
#else
  return (void)frame, (void)globals, (void)position, false;
#endif
}

// The globals of traceback entries' frames, a new reference.  On 2.7 the
// module's own dictionary.  On Python 3 that dictionary carries the
// extension's loader, which the traceback printout would ask for the source
// of "velmora.py" (and get none); a small dictionary of the module's name and
// builtins lets it find the installed velmora.py on the path instead.
PyObject *entry_globals_new(PyObject *module_dict, const char *module_name, PyObject *builtins);

// The memory of a module's state (Python 3), where multi-phase
// initialisation keeps it.
#if PY_MAJOR_VERSION >= 3
inline void *module_memory(PyObject *module) { return PyModule_GetState(module); }
#endif

// ---------------------------------------------------------------------------
// Calls

// The part of a method definition's flags that names its calling convention.
#if PY_MAJOR_VERSION >= 3
constexpr int kConventionMask = 0xf | METH_FASTCALL;
#else
constexpr int kConventionMask = 0xf;
#endif

// The arguments of a call in the form the host hands them to a keyword-taking
// entry: an argument tuple and a keyword dictionary (or none) on 2.7, a
// positional vector and a tuple of keyword names (or none) on Python 3, whose
// values follow the positional ones.  Everything is borrowed from the caller.
class CallArguments {
 public:
  CallArguments() = default;
#if PY_MAJOR_VERSION >= 3
  CallArguments(PyObject *const *args, Py_ssize_t count, PyObject *kwnames)
      : args_(args), count_(count), kwnames_(kwnames) {}
  Py_ssize_t positional_count() const { return count_; }
  PyObject *positional(Py_ssize_t i) const { return args_[i]; }
  // Whether the caller passed keywords at all (possibly none of them).
  bool has_keywords() const { return kwnames_ != nullptr; }
  Py_ssize_t keyword_count() const { return kwnames_ ? PyTuple_GET_SIZE(kwnames_) : 0; }
  // The value passed for `name` (identical, else equal as text), or nullptr.
  // A call by keyword usually names the interned name itself, first.
  [[gnu::always_inline]] PyObject *keyword_value(PyObject *name) const {
    if (keyword_count() > 0 && PyTuple_GET_ITEM(kwnames_, 0) == name) return args_[count_];
    return search_keyword(args_ + count_, kwnames_, name);
  }
  // The next (key, value) pair after `*position` (0 to start), in call order.
  bool next_keyword(Py_ssize_t *position, PyObject **key, PyObject **value) const {
    if (*position >= keyword_count()) return false;
    *key = PyTuple_GET_ITEM(kwnames_, *position);
    *value = args_[count_ + *position];
    ++*position;
    return true;
  }
  PyObject *const *vector() const { return args_; }
  PyObject *keyword_names() const { return kwnames_; }
  // The arguments after the first positional one.
  CallArguments without_first() const { return CallArguments(args_ + 1, count_ - 1, kwnames_); }

 private:
  // keyword_value's search among the keyword `values`: by identity first,
  // then by comparison as text.  Static and by value, so that the caller's
  // arguments can stay in registers.
  [[gnu::noinline]] static PyObject *search_keyword(PyObject *const *values, PyObject *kwnames,
                                                    PyObject *name) {
    Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
      if (PyTuple_GET_ITEM(kwnames, i) == name) return values[i];
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
      PyObject *key = PyTuple_GET_ITEM(kwnames, i);
      if (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0) return values[i];
    }
    return nullptr;
  }
  PyObject *const *args_ = nullptr;
  Py_ssize_t count_ = 0;
  PyObject *kwnames_ = nullptr;
#else
  CallArguments(PyObject *args, PyObject *kwargs) : args_(args), kwargs_(kwargs) {}
  Py_ssize_t positional_count() const { return PyTuple_GET_SIZE(args_); }
  PyObject *positional(Py_ssize_t i) const { return PyTuple_GET_ITEM(args_, i); }
  bool has_keywords() const { return kwargs_ != nullptr; }
  Py_ssize_t keyword_count() const { return kwargs_ ? PyDict_Size(kwargs_) : 0; }
  PyObject *keyword_value(PyObject *name) const { return PyDict_GetItem(kwargs_, name); }
  bool next_keyword(Py_ssize_t *position, PyObject **key, PyObject **value) const {
    return PyDict_Next(kwargs_, position, key, value) != 0;
  }
  PyObject *tuple() const { return args_; }
  PyObject *dict() const { return kwargs_; }

 private:
  PyObject *args_ = nullptr;
  PyObject *kwargs_ = nullptr;
#endif
};

// self.NAME() as the interpreter calls a method: through the class without
// a bound method where the attribute is a function (kMethodCallBinds: 3.8's
// listed road reads the attribute, which binds it).  Python 3 only.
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

// The receiver of a call that takes it from its first positional argument,
// and the arguments after it (`*holder` keeps alive what `*rest` refers to).
// False with the host's exception set: IndexError when there is no first
// argument.
bool take_first_argument(CallArguments arguments, PyObject **first, CallArguments *rest,
                         Ref *holder);

// The argument tuple and keyword dictionary of a call, for entries that take
// that form: the caller's own objects on 2.7, new ones on Python 3.  False
// with the host's exception set when they cannot be made.
bool as_tuple_and_dict(CallArguments arguments, Ref *args, Ref *kwargs);

// An entry of the class's methods, in the form shared by every version.
typedef PyObject *(*Entry)(PyObject *receiver, CallArguments arguments);

// The keyword-taking calling convention of the host, and the adapter that
// turns a shared-form entry into one of that convention.
#if PY_MAJOR_VERSION >= 3
constexpr int kKeywordEntryFlags = METH_FASTCALL | METH_KEYWORDS;
template <Entry entry>
PyObject *keyword_entry(PyObject *receiver, PyObject *const *args, Py_ssize_t count,
                        PyObject *kwnames) {
  return entry(receiver, CallArguments(args, count, kwnames));
}
#else
constexpr int kKeywordEntryFlags = METH_VARARGS | METH_KEYWORDS;
template <Entry entry>
PyObject *keyword_entry(PyObject *receiver, PyObject *args, PyObject *kwargs) {
  return entry(receiver, CallArguments(args, kwargs));
}
#endif

#if PY_MAJOR_VERSION >= 3
// The entry types of the vector-call conventions, written out: the host names
// them with an underscore only before 3.13.
typedef PyObject *(*FastEntry)(PyObject *receiver, PyObject *const *args, Py_ssize_t count);
typedef PyObject *(*FastKeywordsEntry)(PyObject *receiver, PyObject *const *args,
                                       Py_ssize_t count, PyObject *kwnames);
#endif

// Calls a keyword-taking entry of the host's convention (kKeywordEntryFlags)
// with the arguments in the form the host passes them.
inline PyObject *call_keyword_entry(PyCFunction entry, PyObject *receiver,
                                    CallArguments arguments) {
#if PY_MAJOR_VERSION >= 3
  return reinterpret_cast<FastKeywordsEntry>(reinterpret_cast<void (*)(void)>(entry))(
      receiver, arguments.vector(), arguments.positional_count(), arguments.keyword_names());
#else
  return reinterpret_cast<PyCFunctionWithKeywords>(reinterpret_cast<void (*)(void)>(entry))(
      receiver, arguments.tuple(), arguments.dict());
#endif
}

// The function type's call slots: `call` receives every call in the shared
// form.  On Python 3 the call slot converts through the host's vector call.
typedef PyObject *(*CallFunction)(PyObject *callable, CallArguments arguments);

template <CallFunction call>
PyObject *call_slot(PyObject *callable, PyObject *args, PyObject *kwargs) {
#if PY_MAJOR_VERSION >= 3
  return PyVectorcall_Call(callable, args, kwargs);
#else
  return call(callable, CallArguments(args, kwargs));
#endif
}

// The recursion guard of a call that may run Python code again, with the
// message of the host's own native functions: false with the host's
// recursion error set (from 3.14 on it measures the C stack).
inline bool enter_call_guard() {
  return Py_EnterRecursiveCall(" while calling a Python object") == 0;
}
inline void leave_call_guard() { Py_LeaveRecursiveCall(); }

#if PY_MAJOR_VERSION >= 3
// The host checks the depth of recursion only in the calls it makes itself
// (as for its own native functions): a vector call of a native function must
// check it on its own, or a function that calls itself natively would exhaust
// the C stack.
template <CallFunction call>
PyObject *vectorcall_slot(PyObject *callable, PyObject *const *args, size_t count_and_flag,
                          PyObject *kwnames) {
  if (!enter_call_guard()) return nullptr;
  PyObject *result =
      call(callable, CallArguments(args, PyVectorcall_NARGS(count_and_flag), kwnames));
  leave_call_guard();
  return result;
}
#endif

// The vector call of a function that is its own receiver (a binding
// function, whose m_self is itself), going to `entry` without the level of
// call that vectorcall_slot takes through the function's keyword-taking
// method definition.  `entry` takes the recursion guard itself
// (enter_call_guard), once it has bound its arguments: binding runs no
// Python code, and reports its errors before any recursion error, as the
// call of a Python function does.  Everything it calls is inlined into it
// (flatten): the entry's work is called from both roads, and the compiler
// would otherwise keep it out of line for both; what must stay out of line
// says so (noinline).  2.7 has no vector call: a function made there takes
// none (nullptr).
#if PY_MAJOR_VERSION >= 3
typedef vectorcallfunc DirectCall;

template <Entry entry>
[[gnu::flatten]] PyObject *direct_vectorcall(PyObject *callable, PyObject *const *args,
                                             size_t count_and_flag, PyObject *kwnames) {
  return entry(callable, CallArguments(args, PyVectorcall_NARGS(count_and_flag), kwnames));
}
#else
typedef PyObject *(*DirectCall)(PyObject *callable, PyObject *args, PyObject *kwargs);
#endif

template <Entry entry>
constexpr DirectCall direct_call() {
#if PY_MAJOR_VERSION >= 3
  return direct_vectorcall<entry>;
#else
  return nullptr;
#endif
}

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
