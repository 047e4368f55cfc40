// The four method definitions of the class `velmora`, in class order.
#include "config_class/config_class.h"
#include "config_class/methods.h"

namespace velmora {

PyMethodDef method_definitions[kMethodCount] = {
    {"get_train_classes", as_method_entry(get_train_classes_entry), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"get_model_index", as_method_entry(get_model_index_entry), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"get_model_color", as_method_entry(get_model_color_entry), METH_VARARGS | METH_KEYWORDS,
     nullptr},
    {"get_model_confidence", as_method_entry(get_model_confidence_entry),
     METH_VARARGS | METH_KEYWORDS, nullptr},
};

}  // namespace velmora
