// What the native tests meet differently on Python 2.7 and Python 3, each
// difference one small named function or table row with its version test
// inside, so that the test bodies read the same on 2.7 and Python 3.
#ifndef VELMORA_TESTS_VERSIONS_H
#define VELMORA_TESTS_VERSIONS_H

#include <Python.h>
#include <frameobject.h>

#include "host/host.h"
#include "module/module_state.h"

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#if PY_MAJOR_VERSION >= 3
extern "C" PyObject *PyInit_velmora(void);
#else
extern "C" void initvelmora(void);
#endif

namespace velmora_test {

constexpr bool kPython3 = PY_MAJOR_VERSION >= 3;

// ---------------------------------------------------------------------------
// The wrapped host functions by name.  The fault walks write each call by its
// 2.7 name (or, for a call that only Python 3 makes, by its Python 3 name);
// a row gives the name of the same call on each line, nullptr where that
// line makes no such call.  Names in no row are the same on both lines.

struct HostName {
  const char *py2;
  const char *py3;
};

constexpr HostName kHostNames[] = {
    {"PyString_InternFromString", "PyUnicode_InternFromString"},
    {"PyString_FromString", "PyUnicode_FromString"},
    {"PyString_FromStringAndSize", "PyUnicode_FromStringAndSize"},
    {"PyString_FromStringAndSize", "PyBytes_FromStringAndSize"},  // empty bytes
    {"PyString_FromFormat", "PyUnicode_FromFormat"},
    {"PyInt_FromLong", "PyLong_FromLong"},
    {"PyInt_FromSsize_t", "PyLong_FromSsize_t"},
    {"Py_InitModule4_64", "PyModule_Create2"},
#if PY_VERSION_HEX >= 0x030C0000
    {"PyCode_New", "PyUnstable_Code_NewWithPosOnlyArgs"},  // where listed: method_code_calls
#else
    {"PyCode_New", "PyCode_NewWithPosOnlyArgs"},
#endif
    {nullptr, "PyCode_NewEmpty"},  // the code object of a traceback entry
    {"PyTuple_GetSlice", nullptr},  // the arguments after a receiver taken from them
    // self.get_train_classes() through the host's method call (3.9 on).
#if PY_VERSION_HEX >= 0x03090000
    {nullptr, "PyObject_VectorcallMethod"},
#else
    {nullptr, nullptr},
#endif
};

// This line's name of the call written as `name`; nullptr when this line
// makes no such call.
inline const char *host_name(const char *name) {
  for (const HostName &row : kHostNames) {
    if ((row.py2 && std::strcmp(row.py2, name) == 0) ||
        (row.py3 && std::strcmp(row.py3, name) == 0))
      return kPython3 ? row.py3 : row.py2;
  }
  return name;
}

// This line's names of `names`, leaving out the calls it does not make.
inline std::vector<std::string> host_names(std::initializer_list<const char *> names) {
  std::vector<std::string> result;
  for (const char *name : names) {
    if (const char *here = host_name(name)) result.push_back(here);
  }
  return result;
}

// The wrapped calls that make the code object of a traceback entry: on 2.7
// its file name, its function name (formatted when it shows the native
// position) and the code object; on Python 3 the host's empty code object,
// which makes its texts itself.
inline std::vector<std::string> entry_code_calls(bool native_position) {
#if PY_MAJOR_VERSION >= 3
  (void)native_position;
  return {"PyCode_NewEmpty"};
#else
  return {"PyString_FromString", native_position ? "PyString_FromFormat" : "PyString_FromString",
          "PyCode_New"};
#endif
}

// The wrapped calls that make a method's code object: the code constructor,
// or where the module gives the host's empty code object the method's fields
// (host::kMethodCodeByReplace), that object and the call of its replace().
// The host layer's facts are read directly: a public-path build compiles
// the tests with its setting too.
inline std::vector<std::string> method_code_calls() {
  if (velmora::host::kMethodCodeByReplace) return {"PyCode_NewEmpty", "PyObject_Call"};
  return {host_name("PyCode_New")};
}

// Whether a traceback entry whose code object is cached takes the frame kept
// beside it instead of making one, when nothing else holds that frame: the
// host layer's own fact (3.11 on, where its frame constructor is dear, its
// frames do not link to their caller and their fields can be read).
constexpr bool kEntryFramesReused = velmora::host::kEntryFramesReused;

// The types that initialisation obtains from the shared-type registry, each
// with a registry lookup and, when nothing has published it yet, its
// readying and publication: the function type, and on Python 3 its method
// subtype.
constexpr int kSharedTypes = kPython3 ? 2 : 1;
// Whether the shared types are heap types made from specs.
constexpr bool kHeapFunctionTypes = VELMORA_HEAP_FUNCTION_TYPES;

// The wrapped calls that make the globals of traceback entries' frames right
// after the builtins: on Python 3 a dictionary and the module's name in it
// (the stores are not wrapped); 2.7 uses the module's dictionary.
inline std::vector<std::string> entry_globals_calls() {
  if (!kPython3) return {};
  return {"PyDict_New", host_name("PyString_FromString")};
}

// The kinds of label provider, by the call form that self.get_train_classes()
// takes to them on 2.7.
enum class ProviderCallForm {
  kFrame,        // an interpreted function run in a new frame
  kTuple,        // the generic call with a one-item tuple
  kUnwrapped,    // a call form without wrapped calls: code evaluation, a native entry
  kBaseClass,    // the base class's binding function: bound, then called
  kMissing,      // no attribute: the lookup fails
  kNotCallable,  // the generic call reports the object is not callable
};

// The wrapped calls with which self.get_train_classes() reaches a provider of
// `form`, before the provider runs.  On 2.7 the module's own call forms of the
// provider call make them.  Python 3 calls the method as the interpreter
// does, through the host's method call (3.9 on: one wrapped call for any
// provider); 3.8 reads the attribute, which binds the base class's function
// to the instance, and calls it inline (host::kMethodCallBinds; on its
// public path the host's method call makes no wrapped call).
inline std::vector<std::string> provider_call_form_calls(ProviderCallForm form) {
#if PY_VERSION_HEX >= 0x03090000
  (void)form;
  return {"PyObject_VectorcallMethod"};
#elif PY_MAJOR_VERSION >= 3
  if (form == ProviderCallForm::kBaseClass && velmora::host::kMethodCallBinds)
    return {"PyMethod_New"};
  return {};
#else
  switch (form) {
    case ProviderCallForm::kFrame: return {"PyFrame_New"};
    case ProviderCallForm::kTuple: return {"PyTuple_New"};
    case ProviderCallForm::kBaseClass: return {"PyMethod_New", "PyTuple_New"};
    case ProviderCallForm::kNotCallable: return {"PyObject_Call"};
    case ProviderCallForm::kUnwrapped:
    case ProviderCallForm::kMissing: break;
  }
  return {};
#endif
}

// The host's AttributeError for an instance of the class `type_name`
// (classic on 2.7) without the attribute `name`.
inline std::string missing_attribute(const std::string &type_name, const std::string &name) {
  if (kPython3) return "AttributeError: '" + type_name + "' object has no attribute '" + name + "'";
  return "AttributeError: " + type_name + " instance has no attribute '" + name + "'";
}

// The host's messages for an integer division by zero and for a key of the
// unhashable type `type_name` stored in a dictionary (3.14 names the store).
inline std::string integer_division_by_zero() {
  if (PY_VERSION_HEX >= 0x030E0000) return "ZeroDivisionError: division by zero";
  return "ZeroDivisionError: integer division or modulo by zero";
}
inline std::string unhashable_key(const std::string &type_name) {
  if (PY_VERSION_HEX >= 0x030E0000)
    return "TypeError: cannot use '" + type_name + "' as a dict key (unhashable type: '" +
           type_name + "')";
  return "TypeError: unhashable type: '" + type_name + "'";
}

// A built-in method without parameters that returns a list of 0, 1 and 2,
// called at its native entry (Python 3's dict.keys returns a view).
constexpr const char *kBuiltinListMethod =
    kPython3 ? "[0, 1, 2].copy" : "dict.fromkeys([0, 1, 2]).keys";

// ---------------------------------------------------------------------------
// Objects

// `str` of this line (bytes on 2.7, text on Python 3), a new reference.
inline PyObject *text(const char *chars) { return velmora::host::name_from(chars); }

// The characters of a `str`; nullptr (with the host's error) for anything else.
inline const char *chars(PyObject *text) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_AsUTF8(text);
#else
  return PyString_AsString(text);
#endif
}

inline bool is_text(PyObject *object) { return velmora::host::is_name(object); }

// Exactly `str`, no subclass.
inline bool is_exact_text(PyObject *object) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_CheckExact(object);
#else
  return PyString_CheckExact(object);
#endif
}

// `int` of this line, a new reference.
inline PyObject *integer(long value) { return velmora::host::integer(value); }

inline long integer_value(PyObject *object) {
#if PY_MAJOR_VERSION >= 3
  return PyLong_AsLong(object);
#else
  return PyInt_AsLong(object);
#endif
}

// The type of `int`.
inline PyTypeObject *int_type() {
#if PY_MAJOR_VERSION >= 3
  return &PyLong_Type;
#else
  return &PyInt_Type;
#endif
}

// Formatted `str` of this line, a new reference.
template <typename... Args>
inline PyObject *text_format(const char *format, Args... args) {
#if PY_MAJOR_VERSION >= 3
  return PyUnicode_FromFormat(format, args...);
#else
  return PyString_FromFormat(format, args...);
#endif
}

// An interned `str` of this line, a new reference.
inline PyObject *interned_text(const char *chars) { return velmora::host::name_intern(chars); }

// A function attribute by its older name where this line has one (2.7's
// `func_` names), else by the name both lines share.
inline const char *older_name(const char *older, const char *shared) {
  return kPython3 ? shared : older;
}

// Whether the collector tracks `object`.
inline bool is_tracked(PyObject *object) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_GC_IsTracked(object);
#else
  return _PyObject_GC_IS_TRACKED(object);
#endif
}

// The header of a type object built by hand (a static type).
inline void init_object_header(PyObject *object, Py_ssize_t refcount, PyTypeObject *type) {
#if PY_VERSION_HEX >= 0x03090000
  Py_SET_REFCNT(object, refcount);
  Py_SET_TYPE(object, type);
#else
  Py_REFCNT(object) = refcount;
  Py_TYPE(object) = type;
#endif
}

// The class a bound method was read through: 2.7's `im_class`; Python 3's
// bound methods keep none.
inline PyObject *bound_class(PyObject *method) {
#if PY_MAJOR_VERSION >= 3
  return (void)method, nullptr;
#else
  return PyMethod_GET_CLASS(method);
#endif
}

// Whether a call's entry was handed `given` (an argument tuple or keyword
// dictionary of the caller): the very object on 2.7; on Python 3 the call
// slot converts through the vector call, and the entry gets a new tuple or
// dictionary of the same items (and none for an empty dictionary).
inline bool handed_on(PyObject *got, PyObject *given) {
  if (got == given) return true;
  if (!kPython3 || given == nullptr) return false;
  if (got == nullptr) return PyDict_Check(given) && PyDict_Size(given) == 0;
  return Py_TYPE(got) == Py_TYPE(given) && got != given &&
         PyObject_RichCompareBool(got, given, Py_EQ) == 1;
}

// The call that makes a mapping method's dictionary for `entries` entries
// whose first key is `first_key`: the host layer's presizing rule.
inline const char *dict_new_call(int entries, PyObject *first_key) {
  return velmora::host::dict_presized(entries, first_key) ? "_PyDict_NewPresized"
                                                                   : "PyDict_New";
}

// How many reference fields a new binding function has set: its module
// name, qualified name and globals, and from 3.10 on the builtins its globals
// name.
constexpr size_t kFieldsSetAtCreation = PY_VERSION_HEX >= 0x030A0000 ? 4 : 3;

// The flags of the shared function type once readied: its own (without the
// method descriptor flag) and what readying adds, less the type cache's
// version tag, which comes and goes.
inline unsigned long readied_function_type_flags(unsigned long flags) {
#if PY_MAJOR_VERSION >= 3
  return flags & ~Py_TPFLAGS_VALID_VERSION_TAG;
#else
  return flags;
#endif
}

// What the host's readying adds to the flags of a static type without an
// allocator of its own.
#if PY_VERSION_HEX >= 0x030A0000
constexpr unsigned long kReadyingAddsFlags =
    Py_TPFLAGS_READY | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;
#else
constexpr unsigned long kReadyingAddsFlags = Py_TPFLAGS_READY;
#endif

constexpr const char *kBuiltinsModule = velmora::host::kBuiltinsModuleName;

#if PY_MAJOR_VERSION >= 3
// The host's vector call of any callable (3.8 has it only under its
// provisional name).
inline PyObject *vector_call(PyObject *callable, PyObject *const *args, size_t count_and_flag,
                             PyObject *kwnames) {
#if PY_VERSION_HEX >= 0x03090000
  return PyObject_Vectorcall(callable, args, count_and_flag, kwnames);
#else
  return _PyObject_Vectorcall(callable, args, count_and_flag, kwnames);
#endif
}
#endif

// ---------------------------------------------------------------------------
// The module's entry point

// The module of the last initialise_velmora() that failed (Python 3: its
// state outlives the failure while the tests read it), until the next one
// or forget_failed_module().
inline PyObject *&failed_module() {
  static PyObject *module = nullptr;
  return module;
}

inline void forget_failed_module() { Py_CLEAR(failed_module()); }

// Initialises the module as the importer of this line does: on 2.7 the init
// function enters the module in the module table itself; on Python 3 the
// importer makes the module from the definition the init function returns,
// runs its execution slot and enters the module (a failure leaves nothing
// there; failed_module() keeps the module).
inline void initialise_velmora() {
  forget_failed_module();
#if PY_MAJOR_VERSION >= 3
  PyModuleDef *definition = reinterpret_cast<PyModuleDef *>(PyInit_velmora());
  if (definition == nullptr) return;
  PyObject *machinery = PyImport_ImportModule("importlib.machinery");
  if (machinery == nullptr) return;
  PyObject *spec = PyObject_CallMethod(machinery, "ModuleSpec", "sO", "velmora", Py_None);
  Py_DECREF(machinery);
  if (spec == nullptr) return;
  PyObject *module = PyModule_FromDefAndSpec(definition, spec);
  Py_DECREF(spec);
  if (module == nullptr) return;
  if (PyModule_ExecDef(module, definition) < 0) {
    failed_module() = module;
    return;
  }
  PyDict_SetItemString(PyImport_GetModuleDict(), "velmora", module);
  Py_DECREF(module);
#else
  initvelmora();
#endif
}

// Whether module_state() has a module to read.
inline bool has_module_state() {
  return !kPython3 || failed_module() != nullptr ||
         PyDict_GetItemString(PyImport_GetModuleDict(), "velmora") != nullptr;
}

// The state of the module under test: that of the last failed
// initialisation while it is kept, else that of `velmora` in the module
// table (2.7: the one static state).
inline velmora::ModuleState &module_state() {
  PyObject *module = failed_module();
  if (module == nullptr) module = PyDict_GetItemString(PyImport_GetModuleDict(), "velmora");
  return *velmora::state_of(module);
}

// A module made by the host's module creation of this line (the function
// that initialisation calls), without functions; a new reference on Python
// 3, borrowed from the module table on 2.7, or nullptr.
inline PyObject *host_module_create(const char *name) {
#if PY_MAJOR_VERSION >= 3
  static PyModuleDef definition = {PyModuleDef_HEAD_INIT, nullptr, nullptr, -1, nullptr,
                                   nullptr, nullptr, nullptr, nullptr};
  definition.m_name = name;
  return PyModule_Create2(&definition, PYTHON_API_VERSION);
#else
  return Py_InitModule4_64(name, nullptr, nullptr, nullptr, PYTHON_API_VERSION);
#endif
}

// "MAJOR.MINOR" of the interpreter compiled for.
inline std::string built_version() {
  return std::to_string(PY_MAJOR_VERSION) + "." + std::to_string(PY_MINOR_VERSION);
}

// The init function, as the host's table of built-in modules takes it.
#if PY_MAJOR_VERSION >= 3
inline PyObject *(*init_function())(void) { return PyInit_velmora; }
#else
inline void (*init_function())(void) { return initvelmora; }
#endif

// ---------------------------------------------------------------------------
// Frames, tracebacks and the recursion guard

// The code object of a frame, borrowed (the frame holds it).
inline PyCodeObject *frame_code(PyFrameObject *frame) {
#if PY_VERSION_HEX >= 0x03090000
  PyCodeObject *code = PyFrame_GetCode(frame);
  Py_DECREF(code);
  return code;
#else
  return frame->f_code;
#endif
}

// The line a traceback entry shows (from 3.11 on it is computed when read).
inline int traceback_line(PyTracebackObject *entry) {
#if PY_VERSION_HEX >= 0x030B0000
  PyObject *line = PyObject_GetAttrString(reinterpret_cast<PyObject *>(entry), "tb_lineno");
  int result = line ? static_cast<int>(integer_value(line)) : -1;
  Py_XDECREF(line);
  return result;
#else
  return entry->tb_lineno;
#endif
}

// Whether the guard of native calls (Py_EnterRecursiveCall) counts levels:
// up to 3.13.  From 3.14 on it compares the depth of the C stack with the
// thread's limits instead, which no count of ours can follow, and which
// unwind by themselves.
constexpr bool kNativeLevelsCounted = PY_VERSION_HEX < 0x030E0000;

// The depth that the guard of native calls counts, rising by one per level:
// 3.11 counts the levels remaining, 3.12 and 3.13 count native levels apart
// from Python ones; 0 where nothing is counted (kNativeLevelsCounted).
inline int recursion_depth() {
  PyThreadState *thread_state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030E0000
  return (void)thread_state, 0;
#elif PY_VERSION_HEX >= 0x030C0000
  return -thread_state->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
  return -thread_state->recursion_remaining;
#else
  return thread_state->recursion_depth;
#endif
}

// How many more levels the guard of native calls lets in before it raises
// RecursionError: up to 3.10 the limit less the depth, 3.11 counts the
// levels remaining, 3.12 and 3.13 count native levels apart from Python
// ones (3.13 raises only once that count has gone below zero); -1 where
// nothing is counted (kNativeLevelsCounted).
inline int recursion_levels_left() {
  PyThreadState *thread_state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030E0000
  return (void)thread_state, -1;
#elif PY_VERSION_HEX >= 0x030D0000
  return thread_state->c_recursion_remaining + 1;
#elif PY_VERSION_HEX >= 0x030C0000
  return thread_state->c_recursion_remaining;
#elif PY_VERSION_HEX >= 0x030B0000
  return thread_state->recursion_remaining;
#else
  return Py_GetRecursionLimit() - thread_state->recursion_depth;
#endif
}

// Whether `text` (pending_exception's) is the error of the guard of native
// calls for a call " while calling a Python object": a count of levels
// exceeded up to 3.13, the C stack's use from 3.14 on (in kB, which vary).
inline bool is_native_recursion_error(const std::string &text) {
  const std::string where = " while calling a Python object";
  if (kNativeLevelsCounted) return text == "RecursionError: maximum recursion depth exceeded" + where;
  const std::string start = "RecursionError: Stack overflow (used ";
  const std::string end = " kB)" + where;
  return text.size() > start.size() + end.size() && text.compare(0, start.size(), start) == 0 &&
         text.compare(text.size() - end.size(), end.size(), end) == 0 &&
         text.find_first_not_of("0123456789", start.size()) == text.size() - end.size();
}

// What the weak reference `ref` refers to, for comparison only (Py_None once
// it is dead): 3.13 reads it into a new reference (the borrowing reader is
// gone in 3.15).
inline PyObject *weak_target(PyObject *ref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject *target = nullptr;
  if (PyWeakref_GetRef(ref, &target) < 0) return nullptr;
  Py_XDECREF(target);  // whatever kept it alive before the read keeps it alive
  return target ? target : Py_None;
#else
  return PyWeakref_GET_OBJECT(ref);
#endif
}

// The traceback of the pending exception, borrowed; nullptr when none.
inline PyObject *pending_traceback() {
  PyThreadState *thread_state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
  PyObject *exception = thread_state->current_exception;
  return exception ? reinterpret_cast<PyBaseExceptionObject *>(exception)->traceback : nullptr;
#else
  return thread_state->curexc_traceback;
#endif
}

// The objects that make up the pending exception in the thread state, in
// place: three fields up to 3.11, one object from 3.12 on.
inline std::vector<PyObject *> pending_objects() {
  PyThreadState *thread_state = PyThreadState_Get();
#if PY_VERSION_HEX >= 0x030C0000
  return {thread_state->current_exception};
#else
  return {thread_state->curexc_type, thread_state->curexc_value, thread_state->curexc_traceback};
#endif
}

// The flag that Python 3 before 3.11 adds to every code object without
// free or cell variables.
#if PY_MAJOR_VERSION >= 3 && PY_VERSION_HEX < 0x030B0000
constexpr int kNoFreeFlag = CO_NOFREE;
#else
constexpr int kNoFreeFlag = 0;
#endif

// Whether the host never counts references to `object` (3.12 on).
inline bool is_immortal(PyObject *object) {
#if PY_VERSION_HEX >= 0x030C0000
  return _Py_IsImmortal(object);
#else
  return (void)object, false;
#endif
}

// Whether a traceback entry's code object is empty as initialisation makes
// it: no parameters, locals or instructions.  On 2.7 its bytes and tuples
// are the module's shared empty ones; Python 3's host makes its own empty
// code object.
inline bool is_empty_entry_code(PyCodeObject *code, PyObject *empty_bytes, PyObject *empty_tuple) {
  bool empty = code->co_argcount == 0 && (code->co_flags & ~kNoFreeFlag) == 0 &&
               PyTuple_GET_SIZE(code->co_consts) == 0 && PyTuple_GET_SIZE(code->co_names) == 0;
#if PY_MAJOR_VERSION >= 3
  (void)empty_bytes, (void)empty_tuple;
  return empty;
#else
  if (!empty || code->co_nlocals != 0 || code->co_stacksize != 0) return false;
  if (code->co_code != empty_bytes || code->co_lnotab != empty_bytes) return false;
  for (PyObject *tuple : {code->co_consts, code->co_names, code->co_varnames, code->co_freevars,
                          code->co_cellvars})
    if (tuple != empty_tuple) return false;
  return true;
#endif
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_VERSIONS_H
