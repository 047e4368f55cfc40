// How the host tells that a dictionary has not changed since it was last
// read, so that what the module reads from one (the runtime switch, the
// entries' globals) is read again only after a change: a version tag, a
// dictionary watcher, or nothing, depending on the version.  The watcher
// (3.12 on) is the interpreter's, shared by every module state in it.
#ifndef VELMORA_HOST_DICT_WATCH_H
#define VELMORA_HOST_DICT_WATCH_H

#include <stdint.h>

#include "host/version.h"

namespace velmora {
namespace host {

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
// dictionary stamped (src/host/dict_watch.cc): a dictionary stamped for the first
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

}  // namespace host
}  // namespace velmora

#endif  // VELMORA_HOST_DICT_WATCH_H
