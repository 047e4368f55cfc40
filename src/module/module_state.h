// The module state: what initialisation makes and every part reads.  On
// Python 3 it is the module object's own memory (multi-phase initialisation),
// one per module and so per interpreter; the module's traverse, clear and
// free slots visit and release every object field.  On 2.7 (single-phase
// initialisation) there is one static state, whose references live until the
// process ends.  Every object field holds a reference of its own except
// `module`, the module the state belongs to.
#ifndef VELMORA_MODULE_STATE_H
#define VELMORA_MODULE_STATE_H

#include "config_class/config_class.h"
#include "host/host.h"

namespace velmora {

// Where the last failure was detected: recorded immediately before each
// failure exit.
struct SourcePosition {
  const char *filename;  // the static text "velmora.py"
  int python_line;
  int native_line;  // a failure site number (failure_site.h)
};

struct CodeCacheEntry {
  PyCodeObject *code;  // owned
  int key;             // Python line, or negated native site number
  // What the code object was made for: the traceback name (a static text,
  // compared by address; nullptr when not known) and the native line.
  const char *function_name;
  int native_line;
  // The last frame made for this code object where the host reuses frames
  // (host::kEntryFramesReused), else nullptr.  Owned.
  PyFrameObject *frame;
  // Where that frame stood when it was made (host::entry_frame_position).
  const void *frame_position;
};

// Sorted by key (ascending, unique, never 0); capacity a multiple of 64; never
// shrinks while its module lives.
struct CodeCache {
  int count;
  int capacity;
  CodeCacheEntry *entries;  // PyMem_Malloc'd
  // Where the last key of each residue (key & 15) was found: a failing call
  // looks up a few keys again and again, so a lookup checks here before it
  // searches.  Only a hint: a position is valid when its entry has the key.
  int recent[16];
};

// The last reading of the switch in the settings module's own dictionary:
// that dictionary (borrowed) and its stamp then (host::dict_stamp, never 0
// here), and whether the native position was shown.
struct SwitchReading {
  PyObject *dict;
  uint64_t stamp;
  bool shown;
};

// The dictionary of an exact module, which keeps it at one place for its
// life: the module and the dictionary (both borrowed).
struct ModuleDictionary {
  PyObject *module;
  PyObject *dict;
};

struct ModuleState {
  PyObject *empty_tuple;
  PyObject *empty_bytes;
  PyTypeObject *binding_function_type;  // the type of the class's methods
  PyObject *module;  // borrowed: the module owns this state
  PyObject *module_dict;
  PyObject *entry_globals;  // the globals of traceback entries' frames
  PyObject *builtins;
  PyObject *settings_module;

  // Interned names, in the order of the name table.
  PyObject *n_NotImplementedError;
  PyObject *n_cline_in_traceback;
  PyObject *n_d;
  PyObject *n_get_model_color;
  PyObject *n_get_model_confidence;
  PyObject *n_get_model_index;
  PyObject *n_get_train_classes;
  PyObject *n_i;
  PyObject *n___module__;
  PyObject *n_velmora;
  PyObject *n_velmora_get_model_color;
  PyObject *n_velmora_get_model_confidence;
  PyObject *n_velmora_get_model_index;
  PyObject *n_velmora_get_train_classes;
  PyObject *filename_string;  // "velmora.py", not interned
  PyObject *n___qualname__;
  PyObject *n_self;
  PyObject *n___test__;
  PyObject *n_train_classes;
  PyObject *n___name__;
  PyObject *n___builtins__;

  PyObject *confidence;  // 0.7
  PyObject *int_0;
  PyObject *int_255;
  PyObject *exception_class;  // the builtin NotImplementedError at import
  PyObject *colour_tuple;     // (0, 0, 255)
  PyObject *varnames[kMethodCount];  // per method, in class order
  PyObject *code[kMethodCount];      // per method, in class order

  // The parameter names of the entries' keyword matching: `self`, then
  // the end mark.
  PyObject **self_argnames[2];

  SourcePosition position;
  CodeCache code_cache;
  SwitchReading switch_reading;
  ModuleDictionary settings_dict;  // of the settings module, once it is known
  // The interpreter's watch of the settings dictionary (host::dict_stamp).
  host::DictWatchRef dict_watch;
  // The entry globals' count of changes when they were last found as made
  // (host::dict_changes; 0: not yet, or not told), and whether the watch
  // follows them.
  uint64_t entry_globals_checked;
  bool entry_globals_followed;
};

// The state of `module`, a module of this extension: on Python 3 its own
// memory, on 2.7 the one static state (single-phase initialisation; its
// entry point defines it).
#if PY_MAJOR_VERSION >= 3
inline ModuleState *state_of(PyObject *module) {
  return static_cast<ModuleState *>(host::module_memory(module));
}
#else
extern ModuleState single_phase_state;
inline ModuleState *state_of(PyObject *) { return &single_phase_state; }
#endif

// One entry of the static name table walked by initialisation.
struct NameEntry {
  PyObject *ModuleState::*field;  // nullptr ends the table
  const char *text;
  Py_ssize_t length;  // including the terminating NUL
  bool intern;
};
extern const NameEntry name_table[];

extern const char kModuleName[];          // "velmora"
extern const char kFileName[];            // "velmora.py"
extern const char kSettingsModuleName[];  // the runtime-settings module
extern const char kInitTracebackName[];   // "init velmora"

// Fills the state `st` of `module` and the module: 0, or -1 with the
// exception pending and the failure's traceback entry added.  On Python 3
// the importer made the module, without its contents; on 2.7 `module` is
// nullptr and initialisation makes it at its own step (host::module_create:
// a new reference in `st->module`, also entered in the module table), and a
// failure after that step lets go of it again.
int initialise_module(ModuleState *st, PyObject *module);

// The traverse, clear and free slots of a module's state: every object
// field, the code cache's code objects and frames, and the cache's array.
int state_traverse(ModuleState *st, visitproc visit, void *arg);
void state_clear(ModuleState *st);

// Records the source position in the module state.
inline void record_position(ModuleState &st, int python_line, int native_line) {
  st.position.filename = kFileName;
  st.position.python_line = python_line;
  st.position.native_line = native_line;
}

}  // namespace velmora

#endif  // VELMORA_MODULE_STATE_H
