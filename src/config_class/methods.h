// Method entries and bodies of the class `velmora`, and the Python lines of
// its source "velmora.py" that their failure exits record.
#ifndef VELMORA_METHODS_H
#define VELMORA_METHODS_H

#include "host/host.h"
#include "module/module_state.h"

namespace velmora {

// Python lines: each method's definition line, then its body's statements.
namespace lines {
constexpr int kTrainClassesDef = 6, kRaise = 7;
// Mapping methods: definition, obtaining the label sequence, making the
// dictionary, measuring the sequence, fetching and storing an item.
struct Mapping {
  int def, obtain, make, measure, store;
};
constexpr Mapping kIndex = {15, 16, 17, 18, 19};
constexpr Mapping kColor = {25, 26, 27, 28, 29};
constexpr Mapping kConfidence = {35, 36, 37, 38, 39};
}  // namespace lines

// Traceback names: module, class and method joined by dots.
extern const char kTrainClassesTraceback[];
extern const char kIndexTraceback[];
extern const char kColorTraceback[];
extern const char kConfidenceTraceback[];

// Entries: (receiver, the call's arguments); they bind `self` and run the
// body.  The method definitions reach them through host::keyword_entry.
PyObject *get_train_classes_entry(PyObject *receiver, host::CallArguments arguments);
PyObject *get_model_index_entry(PyObject *receiver, host::CallArguments arguments);
PyObject *get_model_color_entry(PyObject *receiver, host::CallArguments arguments);
PyObject *get_model_confidence_entry(PyObject *receiver, host::CallArguments arguments);

// Bodies: (the state of the method's module, self); `self` is borrowed from
// the entry, which holds a reference of its own while the body runs.
PyObject *get_train_classes_body(ModuleState &st, PyObject *self);
PyObject *get_model_index_body(ModuleState &st, PyObject *self);
PyObject *get_model_color_body(ModuleState &st, PyObject *self);
PyObject *get_model_confidence_body(ModuleState &st, PyObject *self);

}  // namespace velmora

#endif  // VELMORA_METHODS_H
