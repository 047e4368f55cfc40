// The methods of the class `velmora`: one row per method, in class order,
// holding every fact that initialisation, the entries, the bodies and the
// native tests read about it, among them the Python lines of its source
// "velmora.py" that its failure exits record (a native test checks them
// against that file).
#ifndef VELMORA_METHODS_H
#define VELMORA_METHODS_H

#include "config_class/config_class.h"
#include "host/host.h"
#include "module/module_state.h"

namespace velmora {

// What a method's body does: raise the missing provider's error, or map
// each label to its position or to one stored object.
enum class Body { kRaise, kPositions, kShared };

// Traceback names: module, class and method joined by dots.  Arrays of their
// own, so that every part names a method by the same address (the code cache
// compares traceback names by address).
extern const char kTrainClassesTraceback[];
extern const char kIndexTraceback[];
extern const char kColorTraceback[];
extern const char kConfidenceTraceback[];

struct Method {
  const char *name;
  PyObject *ModuleState::*name_field;      // the interned name
  PyObject *ModuleState::*qualified_name;  // "velmora.<name>"
  const char *traceback_name;
  Body body;
  PyObject *ModuleState::*stored;  // Body::kShared: the object stored for every label
  // Python lines: the definition, then the body's statements.  The provider
  // raises at `raise`; a mapping method obtains the label sequence, makes
  // the dictionary, measures the sequence, fetches and stores an item.
  int def, raise, obtain, make, measure, store;
};

// Positions in kMethods.
enum MethodIndex : int { kTrainClasses, kIndex, kColor, kConfidence };

inline constexpr Method kMethods[kMethodCount] = {
    {"get_train_classes", &ModuleState::n_get_train_classes,
     &ModuleState::n_velmora_get_train_classes, kTrainClassesTraceback, Body::kRaise, nullptr,
     6, 7, 0, 0, 0, 0},
    {"get_model_index", &ModuleState::n_get_model_index, &ModuleState::n_velmora_get_model_index,
     kIndexTraceback, Body::kPositions, nullptr, 15, 0, 16, 17, 18, 19},
    {"get_model_color", &ModuleState::n_get_model_color, &ModuleState::n_velmora_get_model_color,
     kColorTraceback, Body::kShared, &ModuleState::colour_tuple, 25, 0, 26, 27, 28, 29},
    {"get_model_confidence", &ModuleState::n_get_model_confidence,
     &ModuleState::n_velmora_get_model_confidence, kConfidenceTraceback, Body::kShared,
     &ModuleState::confidence, 35, 0, 36, 37, 38, 39},
};

// Entries: (receiver, the call's arguments); they bind `self` and run the
// body of method `m`.  The method definitions reach them through
// host::keyword_entry.
template <int m>
PyObject *method_entry(PyObject *receiver, host::CallArguments arguments);

// Bodies: (the state of the method's module, self); `self` is borrowed from
// the entry, which holds a reference of its own while the body runs.
template <int m>
PyObject *method_body(ModuleState &st, PyObject *self);

}  // namespace velmora

#endif  // VELMORA_METHODS_H
