// The host's telling of a dictionary's changes: its version tag where the
// host has one for extensions, else (3.12 on) the interpreter's dictionary
// watcher, whose callback moves the stamps on.
#include "host/dict_watch.h"

#include "host/host.h"  // the pending exception set aside

namespace velmora {
namespace host {
namespace {

#if PY_VERSION_HEX >= 0x030C0000
// The key of this copy's watch in the interpreter's dictionary: named by the
// address of its callback, so that two copies of the module in one process
// (each with a callback of its own) never share one.
void watch_key(char *key, size_t size);

// The watch of the interpreter that runs, found in its dictionary (nullptr
// when it has none: it is being torn down).  Runs no Python code.
DictWatch *interpreter_watch() {
  PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!interpreter_dict) return nullptr;
  char key[64];
  watch_key(key, sizeof(key));
  PyObject *owner = PyDict_GetItemString(interpreter_dict, key);
  return owner ? static_cast<DictWatch *>(PyCapsule_GetPointer(owner, nullptr)) : nullptr;
}

// Called by the host before each change of a watched dictionary, and at its
// deallocation.  It must not fail or run code: it only moves the stamp on.
int on_dict_event(PyDict_WatchEvent event, PyObject *dict, PyObject *, PyObject *) {
  DictWatch *watch = interpreter_watch();
  if (!watch) return 0;
  if (dict != watch->dict) {
    ++watch->changes;  // a followed dictionary (dict_changes), or one watched before
    return 0;
  }
  ++watch->stamp;
  if (event == PyDict_EVENT_DEALLOCATED) watch->dict = nullptr;
  return 0;
}

void watch_key(char *key, size_t size) {
  PyOS_snprintf(key, size, "velmora.dict_watch.%p",
                reinterpret_cast<void *>(&on_dict_event));
}

void free_watch(PyObject *owner) { PyMem_Free(PyCapsule_GetPointer(owner, nullptr)); }

// The interpreter's watch, made at its first use there: a new reference to
// its owner, or nullptr with an exception set.
PyObject *obtain_watch() {
  PyObject *interpreter_dict = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (!interpreter_dict) {
    PyErr_SetString(PyExc_RuntimeError, "no interpreter dictionary");
    return nullptr;
  }
  char key[64];
  watch_key(key, sizeof(key));
  PyObject *owner = PyDict_GetItemString(interpreter_dict, key);
  if (owner) {
    Py_INCREF(owner);
    return owner;
  }
  DictWatch *watch = static_cast<DictWatch *>(PyMem_Malloc(sizeof(DictWatch)));
  if (!watch) return PyErr_NoMemory();
  *watch = DictWatch{-1, false, nullptr, 1, 1};
  owner = PyCapsule_New(watch, nullptr, free_watch);
  if (!owner) {
    PyMem_Free(watch);
    return nullptr;
  }
  // Not PyDict_SetItemString: it interns its key, and 3.12 keeps every text
  // that an ended interpreter interned.
  Ref name(PyUnicode_FromString(key));
  if (!name || PyDict_SetItem(interpreter_dict, name.get(), owner) < 0) {
    Py_DECREF(owner);
    return nullptr;
  }
  return owner;
}

// The interpreter's watch and its slot, obtained at a module state's first
// use of them; false when there is none to be had (the interpreter refused
// the slot, or obtaining the watch failed).  Every call here reports failure
// with an exception, which must not replace the one being reported.
bool attach_watch(DictWatchRef *ref) {
  SetAside pending(thread_state());
  if (!ref->owner) {
    ref->owner = obtain_watch();
    if (!ref->owner) {
      pending.restore();
      return false;
    }
    ref->watch = static_cast<DictWatch *>(PyCapsule_GetPointer(ref->owner, nullptr));
  }
  DictWatch &watch = *ref->watch;
  if (!watch.refused && watch.id < 0) {
    watch.id = PyDict_AddWatcher(on_dict_event);
    watch.refused = watch.id < 0;
  }
  pending.restore();
  return !watch.refused;
}

// dict_stamp for a dictionary not watched yet: watches it instead of the one
// before; 0 once the interpreter has refused the slot.
[[gnu::noinline]] uint64_t watch_dict(DictWatchRef *ref, PyObject *dict) {
  if (!attach_watch(ref)) return 0;
  DictWatch &watch = *ref->watch;
  // Another module of the interpreter may have had it watched already.
  if (dict == watch.dict) return watch.stamp;
  SetAside pending(thread_state());
  if (PyDict_Watch(watch.id, dict) < 0) {
    watch.refused = true;
    pending.restore();
    return 0;
  }
  if (watch.dict) PyDict_Unwatch(watch.id, watch.dict);
  pending.restore();
  watch.dict = dict;
  return ++watch.stamp;
}

// dict_changes for a dictionary not followed yet: follows it from now on.
[[gnu::noinline]] uint64_t follow_dict(DictWatchRef *ref, PyObject *dict, bool *followed) {
  if (!attach_watch(ref)) return 0;
  SetAside pending(thread_state());
  *followed = PyDict_Watch(ref->watch->id, dict) == 0;
  pending.restore();
  return *followed ? ref->watch->changes : 0;
}
#endif

}  // namespace

uint64_t dict_stamp(DictWatchRef *watch, PyObject *dict) {
#if VELMORA_READS_DICT_VERSION_TAG
  return (void)watch, internals::dict_version_tag(dict);
#elif PY_VERSION_HEX >= 0x030C0000
  if (watch->watch && dict == watch->watch->dict) return watch->watch->stamp;
  return watch_dict(watch, dict);
#else
  return (void)watch, (void)dict, 0;
#endif
}

uint64_t dict_changes(DictWatchRef *watch, PyObject *dict, bool *followed) {
#if VELMORA_READS_DICT_VERSION_TAG
  return (void)watch, (void)followed, internals::dict_version_tag(dict);
#elif PY_VERSION_HEX >= 0x030C0000
  if (*followed) return watch->watch->changes;
  return follow_dict(watch, dict, followed);
#else
  return (void)watch, (void)dict, (void)followed, 0;
#endif
}

}  // namespace host
}  // namespace velmora
