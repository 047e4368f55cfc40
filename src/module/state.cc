// The module state and the static tables that initialisation walks.
#include "module/module_state.h"

#include "module/failure_site.h"

namespace velmora {

// Zero at load; filled by initialisation.  Its object references are never
// released: they live until the process ends.
ModuleState state;

const char kModuleName[] = "velmora";
const char kFileName[] = "velmora.py";
// Every module that registers this name shares its `cline_in_traceback`.
const char kSettingsModuleName[] = "_velmora_settings";
const char kInitTracebackName[] = "init velmora";

#define VELMORA_NAME(field, text, intern) {&state.field, text, sizeof(text), intern}

// Walked in order by initialisation; the order is part of its failure
// behaviour (the fields made before a failed entry keep their objects).
const NameEntry name_table[] = {
    VELMORA_NAME(n_NotImplementedError, "NotImplementedError", true),
    VELMORA_NAME(n_cline_in_traceback, "cline_in_traceback", true),
    VELMORA_NAME(n_d, "d", true),
    VELMORA_NAME(n_get_model_color, "get_model_color", true),
    VELMORA_NAME(n_get_model_confidence, "get_model_confidence", true),
    VELMORA_NAME(n_get_model_index, "get_model_index", true),
    VELMORA_NAME(n_get_train_classes, "get_train_classes", true),
    VELMORA_NAME(n_i, "i", true),
    VELMORA_NAME(n___module__, "__module__", true),
    VELMORA_NAME(n_velmora, "velmora", true),
    VELMORA_NAME(n_velmora_get_model_color, "velmora.get_model_color", true),
    VELMORA_NAME(n_velmora_get_model_confidence, "velmora.get_model_confidence", true),
    VELMORA_NAME(n_velmora_get_model_index, "velmora.get_model_index", true),
    VELMORA_NAME(n_velmora_get_train_classes, "velmora.get_train_classes", true),
    VELMORA_NAME(filename_string, "velmora.py", false),
    VELMORA_NAME(n___qualname__, "__qualname__", true),
    VELMORA_NAME(n_self, "self", true),
    VELMORA_NAME(n___test__, "__test__", true),
    VELMORA_NAME(n_train_classes, "train_classes", true),
    {nullptr, nullptr, 0, false},
};

#undef VELMORA_NAME

const char *site_file_path(int site) {
  int file = site / kSiteFileStride;
  switch (file) {
#define VELMORA_SITE_FILE_CASE(name, number, path) \
  case number:                                     \
    return path;
    VELMORA_SITE_FILES(VELMORA_SITE_FILE_CASE)
#undef VELMORA_SITE_FILE_CASE
    default:
      return "?";
  }
}

}  // namespace velmora
