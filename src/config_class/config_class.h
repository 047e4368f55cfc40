// The class `velmora`: its four method definitions and the operations of its
// method entries and bodies that other parts (and the native tests) reach.
#ifndef VELMORA_CONFIG_CLASS_H
#define VELMORA_CONFIG_CLASS_H

#include "host/host.h"

namespace velmora {

// The methods of the class; their facts are the rows of kMethods (methods.h).
constexpr int kMethodCount = 4;

// In class order: get_train_classes, get_model_index, get_model_color,
// get_model_confidence.  Static for the life of the process.
extern PyMethodDef method_definitions[kMethodCount];

// In the same order: each method's vector call straight to its entry (the
// binding function's own, which reaches the entry through the definition,
// costs a level of call on every call); nullptr on 2.7.
extern const host::DirectCall method_direct_calls[kMethodCount];

// Keyword matching: binds the call's keywords naming parameters not bound by
// position into `values` (borrowed), collects the others into `extra` or
// fails.  0, or -1 with TypeError (or the host's error) set.
int match_keywords(host::CallArguments arguments, PyObject **const *argnames,
                   PyObject *extra, PyObject **values, Py_ssize_t positional,
                   const char *function_name);

}  // namespace velmora

#endif  // VELMORA_CONFIG_CLASS_H
