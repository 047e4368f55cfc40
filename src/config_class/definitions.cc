// The four method definitions of the class `velmora`, in class order, and
// the methods' traceback names.
#include "config_class/config_class.h"
#include "config_class/methods.h"

namespace velmora {

const char kTrainClassesTraceback[] = "velmora.velmora.get_train_classes";
const char kIndexTraceback[] = "velmora.velmora.get_model_index";
const char kColorTraceback[] = "velmora.velmora.get_model_color";
const char kConfidenceTraceback[] = "velmora.velmora.get_model_confidence";

PyMethodDef method_definitions[kMethodCount] = {
    {kMethods[kTrainClasses].name, as_method_entry(host::keyword_entry<method_entry<kTrainClasses>>),
     host::kKeywordEntryFlags, nullptr},
    {kMethods[kIndex].name, as_method_entry(host::keyword_entry<method_entry<kIndex>>),
     host::kKeywordEntryFlags, nullptr},
    {kMethods[kColor].name, as_method_entry(host::keyword_entry<method_entry<kColor>>),
     host::kKeywordEntryFlags, nullptr},
    {kMethods[kConfidence].name, as_method_entry(host::keyword_entry<method_entry<kConfidence>>),
     host::kKeywordEntryFlags, nullptr},
};

}  // namespace velmora
