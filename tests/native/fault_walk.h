// Shared by the fault walks (*_fault_walk_test.cc): what a failed call left
// pending, the scripts that say which wrapped host call a walk meets at each
// step and what failing it must leave, and the module's traceback code cache
// and native-line switch put into a known state around one call.
#ifndef VELMORA_TESTS_FAULT_WALK_H
#define VELMORA_TESTS_FAULT_WALK_H

#include <Python.h>
#include <frameobject.h>

#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "module/module_state.h"

namespace velmora_test {

// One traceback entry as the host's printout shows it.
struct Entry {
  std::string file;
  int line;
  std::string name;
};

// What a call left: the pending exception as pending_exception() gives it
// ("" when none) and its traceback entries, outermost first.
struct Outcome {
  std::string exception;
  std::vector<Entry> entries;
};

// Takes the pending exception (clearing it) with its traceback.
inline Outcome take_outcome() {
  Outcome outcome;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  for (PyTracebackObject *entry = reinterpret_cast<PyTracebackObject *>(traceback);
       entry != nullptr; entry = entry->tb_next) {
    PyCodeObject *code = frame_code(entry->tb_frame);
    outcome.entries.push_back(
        {chars(code->co_filename), traceback_line(entry), chars(code->co_name)});
  }
  PyErr_Restore(type, value, traceback);
  outcome.exception = pending_exception();
  return outcome;
}

// What a run must leave: the exception text ("" for success) and the
// entries, outermost first, each as (Python line, traceback name).
struct Expected {
  std::string exception;
  std::vector<std::pair<int, std::string>> entries;
};

// The state of the native-line switch `cline_in_traceback` for a run.
enum class Switch { kOff, kOn, kMissing };
// The traceback code cache for a run: the module's own (warmed up by a clean
// run), an empty one, or one filled to its capacity.
enum class Cache { kKept, kEmpty, kFull };

struct Mode {
  Cache cache;
  Switch line_switch;
};

inline std::string describe(const Mode &mode) {
  static const char *const caches[] = {"kept cache", "empty cache", "full cache"};
  static const char *const switches[] = {"switch off", "switch on", "switch missing"};
  return std::string(caches[static_cast<int>(mode.cache)]) + ", " +
         switches[static_cast<int>(mode.line_switch)];
}

// The wrapped calls that one walk meets, in order, each with what failing it
// must leave; `result` is what the clean run leaves.
class Script {
 public:
  struct Call {
    std::string name;
    Expected on_failure;
  };

  explicit Script(Mode mode) : mode_(mode) {}

  // `name` as host_name() reads it; a call this line does not make is left out.
  void call(const char *name, Expected on_failure) {
    if (const char *here = host_name(name)) calls.push_back({here, std::move(on_failure)});
  }

  // The calls of one add_traceback.  `added` is what the run leaves when the
  // entry is added (also when only caching its code object or creating the
  // switch fails: neither stops the entry); `lost` what it leaves when a
  // string, the code object or the frame cannot be made, whose MemoryError
  // then replaces the exception being reported, traceback and all.
  // `new_globals`: each run is a new initialisation, whose entries' globals
  // are new, so that no frame kept from an earlier run serves.
  void traceback(const Expected &added, const Expected &lost, bool new_globals = false) {
    if (mode_.line_switch == Switch::kMissing && !switch_made_) {
      call("PyObject_SetAttr", added);
      switch_made_ = true;
    }
    if (mode_.cache == Cache::kKept) {  // the entry's code object is cached
      if (!kEntryFramesReused || new_globals) call("PyFrame_New", lost);
      return;
    }
    for (const std::string &name : entry_code_calls(mode_.line_switch == Switch::kOn))
      call(name.c_str(), lost);
    if (!cache_grown_) {
      call(mode_.cache == Cache::kEmpty ? "PyMem_Malloc" : "PyMem_Realloc", added);
      cache_grown_ = true;
    }
    call("PyFrame_New", lost);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> result;
    for (const Call &c : calls) result.push_back(c.name);
    return result;
  }

  std::vector<Call> calls;
  Expected result;

 private:
  Mode mode_;
  bool switch_made_ = false;
  bool cache_grown_ = false;
};

// Whether `outcome` is what `expected` says.  With the switch on, entry names
// carry the native position " (src/...:line)".
inline ::testing::AssertionResult matches(const Outcome &outcome, const Expected &expected,
                                          Switch line_switch) {
  auto text = [](const Outcome &o) {
    std::string s = "'" + o.exception + "' [";
    for (const Entry &e : o.entries)
      s += " " + e.file + ":" + std::to_string(e.line) + " " + e.name + ";";
    return s + " ]";
  };
  auto failure = [&](const std::string &why) {
    std::string want = "'" + expected.exception + "' [";
    for (const auto &e : expected.entries) want += " " + std::to_string(e.first) + " " + e.second + ";";
    return ::testing::AssertionFailure() << why << ": got " << text(outcome) << ", want " << want << " ]";
  };
  if (outcome.exception != expected.exception) return failure("exception");
  if (outcome.entries.size() != expected.entries.size()) return failure("entry count");
  for (size_t i = 0; i < outcome.entries.size(); ++i) {
    const Entry &got = outcome.entries[i];
    const std::string &name = expected.entries[i].second;
    if (got.file != "velmora.py" || got.line != expected.entries[i].first) return failure("entry");
    bool name_ok = got.name == name;
    if (line_switch == Switch::kOn) {
      const std::string prefix = name + " (src/";
      name_ok = got.name.compare(0, prefix.size(), prefix) == 0 && got.name.back() == ')' &&
                got.name.find(':', prefix.size()) != std::string::npos;
    }
    if (!name_ok) return failure("entry name");
  }
  return ::testing::AssertionSuccess();
}

// Puts the code cache and the switch of `mode` in place for one call, and
// afterwards restores the module's own cache (releasing what the scratch one
// holds) and turns the switch off again.
class ModeScope {
 public:
  static constexpr int kCapacity = 64;  // the cache's growth step
  static constexpr int kFillerKey = 1000000;  // above every Python line; native keys are negative

  // The runtime-settings module is held here: a failing initialisation may
  // empty the state's field meanwhile.  Without a module (Python 3, before
  // an initialisation makes one) there is no cache to put in place.
  explicit ModeScope(Mode mode)
      : mode_(mode),
        settings_(PyDict_GetItemString(PyImport_GetModuleDict(), velmora::kSettingsModuleName)),
        has_cache_(mode.cache != Cache::kKept && has_module_state()) {
    Py_XINCREF(settings_);
    set_switch(mode.line_switch == Switch::kOn    ? Py_True
               : mode.line_switch == Switch::kOff ? Py_False
                                                  : nullptr);
    if (!has_cache_) return;
    saved_ = module_state().code_cache;
    module_state().code_cache = velmora::CodeCache{};
    if (mode.cache == Cache::kFull) {
      velmora::CodeCache &cache = module_state().code_cache;
      cache.entries = static_cast<velmora::CodeCacheEntry *>(
          __real_PyMem_Malloc(kCapacity * sizeof(velmora::CodeCacheEntry)));
      PyCodeObject *filler = reinterpret_cast<PyCodeObject *>(module_state().code[0]);
      for (int i = 0; i < kCapacity; ++i) {
        Py_INCREF(filler);
        cache.entries[i] = velmora::CodeCacheEntry{filler, kFillerKey + i, nullptr, 0, nullptr, nullptr};
      }
      cache.count = cache.capacity = kCapacity;
    }
  }

  ~ModeScope() {
    set_switch(Py_False);
    Py_XDECREF(settings_);
    if (!has_cache_) return;
    velmora::CodeCache &cache = module_state().code_cache;
    for (int i = 0; i < cache.count; ++i) {
      Py_XDECREF(cache.entries[i].frame);
      Py_DECREF(cache.entries[i].code);
    }
    PyMem_Free(cache.entries);
    cache = saved_;
  }

  ModeScope(const ModeScope &) = delete;
  ModeScope &operator=(const ModeScope &) = delete;

 private:
  // nullptr deletes the switch.
  void set_switch(PyObject *value) {
    if (settings_ == nullptr) return;
    if (value == nullptr && !PyObject_HasAttrString(settings_, "cline_in_traceback")) return;
    if (__real_PyObject_SetAttrString(settings_, "cline_in_traceback", value) < 0) PyErr_Clear();
  }

  Mode mode_;
  PyObject *settings_;
  bool has_cache_;
  velmora::CodeCache saved_{};
};

// Reference counts of `objects`, in order.
inline std::vector<Py_ssize_t> refcounts(const std::vector<PyObject *> &objects) {
  std::vector<Py_ssize_t> counts;
  for (PyObject *object : objects) counts.push_back(Py_REFCNT(object));
  return counts;
}

// The objects tracked by the collector that the traceback code cache keeps
// with its frames (one frame more for each site that fails the first time):
// each frame and the function object that the host's frame constructor
// makes beside it.
inline Py_ssize_t kept_frames() {
  Py_ssize_t count = 0;
  const velmora::CodeCache &cache = module_state().code_cache;
  for (int i = 0; i < cache.count; ++i) count += cache.entries[i].frame != nullptr;
  return 2 * count;
}

// len(gc.get_objects()) after a collection.  Python 3 frees some objects
// only at the collection after the one that made them unreachable (the
// previous count's own), so it collects twice.
inline Py_ssize_t tracked_objects() {
  PyObject *gc = PyImport_ImportModule("gc");
  if (gc == nullptr) return -1;
  for (int pass = 0; pass < (kPython3 ? 2 : 1); ++pass) {
    PyObject *collected = PyObject_CallMethod(gc, const_cast<char *>("collect"), nullptr);
    Py_XDECREF(collected);
  }
  PyObject *objects = PyObject_CallMethod(gc, const_cast<char *>("get_objects"), nullptr);
  Py_DECREF(gc);
  if (objects == nullptr) return -1;
  Py_ssize_t count = PyList_GET_SIZE(objects);
  Py_DECREF(objects);
  return count;
}

}  // namespace velmora_test

#endif  // VELMORA_TESTS_FAULT_WALK_H
