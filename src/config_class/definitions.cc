// The four method definitions of the class `velmora`, in class order.
#include "config_class/config_class.h"
#include "config_class/methods.h"

namespace velmora {

// Ties each Python method name to its entry, wrapped by host::keyword_entry to take keywords, with
// no docstring. Rows must keep the order of method_direct_calls, and no null row ends the table,
// so loops need kMethodCount.
PyMethodDef method_definitions[kMethodCount] = {
    {"get_train_classes", as_method_entry(host::keyword_entry<get_train_classes_entry>),
     host::kKeywordEntryFlags, nullptr},
    {"get_model_index", as_method_entry(host::keyword_entry<get_model_index_entry>),
     host::kKeywordEntryFlags, nullptr},
    {"get_model_color", as_method_entry(host::keyword_entry<get_model_color_entry>),
     host::kKeywordEntryFlags, nullptr},
    {"get_model_confidence", as_method_entry(host::keyword_entry<get_model_confidence_entry>),
     host::kKeywordEntryFlags, nullptr},
};

}  // namespace velmora
