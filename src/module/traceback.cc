// Traceback entries: a frame per failure, whose code object names the file
// "velmora.py", the Python line and the failing function, so that the host's
// traceback printout reads like a failure in Python code.
#include "module/traceback.h"
// The code cache's functions are declared for the native tests, their only
// callers beyond this file, in tests/native/code_cache.h.

#include <cstring>

#include "module/failure_site.h"

namespace velmora {
namespace {

constexpr int kCacheStep = 64;

// A reference of our own to an object that the cache holds (never null).
template <typename Object>
inline Ref hold(Object *object) {
  Py_INCREF(object);
  return Ref(reinterpret_cast<PyObject *>(object));
}

inline PyCodeObject *as_code(const Ref &code) { return reinterpret_cast<PyCodeObject *>(code.get()); }
inline PyFrameObject *as_frame(const Ref &frame) {
  return reinterpret_cast<PyFrameObject *>(frame.get());
}

// Whether a cached code object is the one this entry needs.  Keys do not
// hold the function name, and some Python lines are recorded both by
// initialisation and by a method, so a hit is checked before use: against
// what the entry was made for (the traceback name's text, by its address,
// and the native line), else against the code object's own name.
bool code_matches(const CodeCacheEntry &entry, const char *function_name, int native_line,
                  int python_line) {
  PyCodeObject *code = entry.code;
  if (code->co_firstlineno != python_line) return false;
  if (entry.function_name == function_name && entry.native_line == native_line) return true;
  const char *name = host::name_chars(code->co_name);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  size_t length = std::strlen(function_name);
  if (std::strncmp(name, function_name, length) != 0) return false;
  if (native_line == 0) return name[length] == '\0';
  char position[160];
  PyOS_snprintf(position, sizeof(position), " (%s:%d)", site_file_path(native_line),
                site_line(native_line));
  return std::strcmp(name + length, position) == 0;
}

// The settings module's dictionary (nullptr: settings that are no module),
// found without running code; asked once for an exact module, which keeps
// its dictionary for its life.  Inlined: every traceback entry asks.
[[gnu::always_inline]] inline PyObject *settings_dictionary(ModuleState &st) {
  PyObject *settings = st.settings_module;
  ModuleDictionary &known = st.settings_dict;
  if (known.module == settings) return known.dict;
  PyObject *dict = host::module_dict_of(settings);
  if (dict && PyModule_CheckExact(settings)) known = ModuleDictionary{settings, dict};
  return dict;
}

// The switch's current value, read without disturbing anything: nullptr when
// it is missing or cannot be read; otherwise a new reference.
PyObject *read_switch(ModuleState &st) {
  PyObject *settings = st.settings_module;
  PyObject *dict = settings_dictionary(st);
  if (dict) {
    PyObject *value = PyDict_GetItem(dict, st.n_cline_in_traceback);
    // Our own reference: the truth test may run code that deletes it.
    Py_XINCREF(value);
    return value;
  }
  PyObject *value = host::read_attribute(settings, st.n_cline_in_traceback);
  if (!value) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject *truth = PyObject_Not(value) ? Py_False : Py_True;
  Py_DECREF(value);
  Py_INCREF(truth);
  return truth;
}

// Whether the entry globals hold exactly what initialisation put there
// (`__name__` and `__builtins__`): a user reaches them as a traceback
// frame's f_globals, and the host's frame constructor fails on globals
// without `__builtins__`.  Where the host tells of their changes
// (host::dict_changes), no change since the last check answers at once.
// Runs no Python code.
[[gnu::always_inline]] inline bool entry_globals_as_made(ModuleState &st) {
  if (!host::kPython3) return true;  // 2.7's are the module's dictionary
  // Before initialisation has made the names, nobody has seen them.
  if (!st.n___builtins__ || !st.n___name__) return true;
  PyObject *globals = st.entry_globals;
  uint64_t version =
      host::dict_changes(&st.dict_watch, globals, &st.entry_globals_followed);
  if (version != 0 && version == st.entry_globals_checked) return true;
  if (PyDict_Size(globals) != 2 || PyDict_GetItem(globals, st.n___builtins__) != st.builtins)
    return false;
  PyObject *name = PyDict_GetItem(globals, st.n___name__);
  if (!name || !host::is_name(name) || !host::name_equals(name, kModuleName)) return false;
  st.entry_globals_checked = version;
  return true;
}

// Entry globals made anew, as initialisation made them, in place of those a
// user changed (frames made with them keep them); false when they cannot be
// made: the changed ones stay.  Keeps the pending exception either way.
[[gnu::noinline]] bool renew_entry_globals(ModuleState &st) {
  host::SetAside pending(host::thread_state());
  PyObject *globals = host::entry_globals_new(st.module_dict, kModuleName, st.builtins);
  pending.restore();
  if (!globals) return false;
  PyObject *old = st.entry_globals;
  st.entry_globals = globals;
  st.entry_globals_checked = 0;
  st.entry_globals_followed = false;
  Py_DECREF(old);
  return true;
}

}  // namespace

int effective_native_line(ModuleState &st, int native_line) {
  // Without the settings module, or before the switch's name exists (an
  // initialisation that failed that early), the native position is shown:
  // such a failure is one to be diagnosed natively.
  if (!st.settings_module || !st.n_cline_in_traceback) return native_line;

  // The common case: the switch is exactly True or False in the settings
  // module's own dictionary.  The host's lookup moves the pending exception
  // aside itself while it may run code, and nothing else runs here.  Where
  // the host can tell that the dictionary is unchanged (host::dict_stamp: by
  // its version tag or a watcher), a reading stands until it changes; where
  // it cannot, the switch is read every time.
  PyObject *dict = settings_dictionary(st);
  if (dict) {
    uint64_t stamp = host::dict_stamp(&st.dict_watch, dict);
    SwitchReading &last = st.switch_reading;
    // A reading is kept only with a stamp (never 0), so a stamp that
    // matches it is one.
    if (last.dict == dict && last.stamp == stamp) {
      return last.shown ? native_line : 0;
    }
    PyObject *value = PyDict_GetItem(dict, st.n_cline_in_traceback);
    if (value == Py_False || value == Py_True) {
      bool shown = value == Py_True;
      if (stamp != 0) last = SwitchReading{dict, stamp, shown};
      return shown ? native_line : 0;
    }
  }

  // The pending exception is moved aside while the switch is read, made or
  // tested for truth, any of which may run code.
  host::SetAside pending(host::thread_state());

  int result;
  PyObject *value = read_switch(st);
  if (!value) {
    PyObject_SetAttr(st.settings_module, st.n_cline_in_traceback, Py_False);
    result = 0;
  } else if (value == Py_False) {
    result = 0;
  } else if (value == Py_True) {
    result = native_line;
  } else {
    result = PyObject_Not(value) == 0 ? native_line : 0;
  }
  Py_XDECREF(value);

  // Whatever reading or setting the switch raised is discarded: the pending
  // exception is the one being reported.
  pending.restore();
  return result;
}

int code_cache_position(const CodeCacheEntry *entries, int count, int key) {
  int end = count - 1;
  // Keys that arrive in increasing order are appended without a search, as
  // is the first key of an empty cache.
  if (end < 0 || key > entries[end].key) return count;
  int start = 0;
  int mid = 0;
  while (start < end) {
    mid = start + (end - start) / 2;
    if (key < entries[mid].key) {
      end = mid;
    } else if (key > entries[mid].key) {
      start = mid + 1;
    } else {
      return mid;
    }
  }
  return key <= entries[mid].key ? mid : mid + 1;
}

namespace {

// code_cache_entry, inlined into each traceback entry.
[[gnu::always_inline]] inline CodeCacheEntry *find_entry(ModuleState &st, int key) {
  CodeCache &cache = st.code_cache;
  if (key == 0 || !cache.entries) return nullptr;
  int &recent = cache.recent[key & 15];
  if (recent < cache.count && cache.entries[recent].key == key) return &cache.entries[recent];
  int position = code_cache_position(cache.entries, cache.count, key);
  if (position >= cache.count || cache.entries[position].key != key) return nullptr;
  recent = position;
  return &cache.entries[position];
}

}  // namespace

const CodeCacheEntry *code_cache_entry(ModuleState &st, int key) { return find_entry(st, key); }

void code_cache_add(ModuleState &st, int key, PyCodeObject *code, const char *function_name,
                    int native_line) {
  CodeCache &cache = st.code_cache;
  if (key == 0) return;
  if (!cache.entries) {
    void *entries = PyMem_Malloc(kCacheStep * sizeof(CodeCacheEntry));
    if (!entries) return;
    cache.entries = static_cast<CodeCacheEntry *>(entries);
    Py_INCREF(code);
    cache.entries[0] = CodeCacheEntry{code, key, function_name, native_line, nullptr, nullptr};
    cache.capacity = kCacheStep;
    cache.count = 1;
    return;
  }
  int position = code_cache_position(cache.entries, cache.count, key);
  if (position < cache.count && cache.entries[position].key == key) {
    CodeCacheEntry old = cache.entries[position];
    Py_INCREF(code);
    cache.entries[position] =
        CodeCacheEntry{code, key, function_name, native_line, nullptr, nullptr};
    Py_XDECREF(old.frame);
    Py_DECREF(old.code);
    return;
  }
  if (cache.count == cache.capacity) {
    int capacity = cache.capacity + kCacheStep;
    void *entries = PyMem_Realloc(cache.entries, capacity * sizeof(CodeCacheEntry));
    if (!entries) return;  // the old array and its entries stay as they were
    cache.entries = static_cast<CodeCacheEntry *>(entries);
    cache.capacity = capacity;
  }
  for (int i = cache.count; i > position; --i) cache.entries[i] = cache.entries[i - 1];
  Py_INCREF(code);
  cache.entries[position] = CodeCacheEntry{code, key, function_name, native_line, nullptr, nullptr};
  ++cache.count;
}

void code_cache_keep_frame(ModuleState &st, int key, PyCodeObject *code, PyFrameObject *frame) {
  CodeCacheEntry *entry = find_entry(st, key);
  // The code object may not have been stored (no memory for the cache).
  if (!entry || entry->code != code) return;
  PyFrameObject *old = entry->frame;
  Py_INCREF(frame);
  entry->frame = frame;
  entry->frame_position = host::entry_frame_position(frame);
  // Lent out still, or changed by a user after it was lent: its last
  // reference may go here.
  Py_XDECREF(old);
}

PyCodeObject *entry_code_new(ModuleState &st, const char *function_name, int native_line,
                             int python_line, const char *filename) {
  const char *native_path = native_line ? site_file_path(native_line) : nullptr;
  return host::entry_code_new(filename, function_name, native_path, site_line(native_line),
                              python_line, st.empty_bytes, st.empty_tuple);
}

void add_traceback(ModuleState &st, const char *function_name, int native_line, int python_line,
                   const char *filename) {
  if (native_line != 0) native_line = effective_native_line(st, native_line);
  int key = native_line != 0 ? -native_line : python_line;

  // Until initialisation has made the entries' globals, the module's own
  // dictionary serves, which may not name the builtins yet; such frames are
  // not kept.  Globals that a user changed are made anew first, so that
  // neither a new frame nor a kept one serves with them; while they cannot
  // be, the changed ones serve as the module's dictionary does.
  bool ready = st.entry_globals != nullptr &&
               (entry_globals_as_made(st) || renew_entry_globals(st));

  // From the lookup to the insertion no Python code runs, so both see the
  // same cache.
  const CodeCacheEntry *cached = find_entry(st, key);
  Ref code;
  Ref frame;
  if (cached && code_matches(*cached, function_name, native_line, python_line)) {
    code = hold(cached->code);
    if (cached->frame && ready && host::entry_frame_reusable(cached->frame, st.entry_globals,
                                                             cached->frame_position))
      frame = hold(cached->frame);
  }
  // Otherwise rebuilt; code_cache_add exchanges an entry that did not match.
  if (!code) {
    code.reset(reinterpret_cast<PyObject *>(
        entry_code_new(st, function_name, native_line, python_line, filename)));
    if (!code) return;
    code_cache_add(st, key, as_code(code), function_name, native_line);
  }
  if (!frame) {
    PyObject *globals = st.entry_globals ? st.entry_globals : st.module_dict;
    frame.reset(reinterpret_cast<PyObject *>(
        host::entry_frame_new(host::thread_state(), as_code(code), globals, ready, python_line)));
    // Making the frame may have run code that changed the cache: the entry is
    // looked up again.
    if (frame && ready && host::kEntryFramesReused)
      code_cache_keep_frame(st, key, as_code(code), as_frame(frame));
  }
  if (frame) PyTraceBack_Here(as_frame(frame));
  // The code object goes first, then the frame.
  code.reset();
  frame.reset();
}

}  // namespace velmora
