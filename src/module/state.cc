// The module state's slots and the static tables that initialisation walks.
#include "module/module_state.h"

#include "module/failure_site.h"

namespace velmora {

const char kModuleName[] = "velmora";
const char kFileName[] = "velmora.py";
// Every module that registers this name shares its `cline_in_traceback`.
const char kSettingsModuleName[] = "_velmora_settings";
const char kInitTracebackName[] = "init velmora";

#define VELMORA_NAME(field, text, intern) {&ModuleState::field, text, sizeof(text), intern}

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
    VELMORA_NAME(n___name__, "__name__", true),
    VELMORA_NAME(n___builtins__, "__builtins__", true),
    {nullptr, nullptr, 0, false},
};

#undef VELMORA_NAME

namespace {

// Every object field of the state but `module` (borrowed), in one list for
// traverse and clear.
template <typename Visit>
int each_object(ModuleState *st, Visit visit) {
  PyObject **fields[] = {
      &st->empty_tuple, &st->empty_bytes,
      reinterpret_cast<PyObject **>(&st->binding_function_type),
      &st->module_dict, &st->entry_globals, &st->builtins, &st->settings_module,
      &st->confidence, &st->int_0, &st->int_255, &st->exception_class, &st->colour_tuple,
      &st->dict_watch.owner,
  };
  for (PyObject **field : fields) {
    if (int result = visit(field)) return result;
  }
  for (const NameEntry *entry = name_table; entry->field; ++entry) {
    if (int result = visit(&(st->*entry->field))) return result;
  }
  for (PyObject *&field : st->varnames) {
    if (int result = visit(&field)) return result;
  }
  for (PyObject *&field : st->code) {
    if (int result = visit(&field)) return result;
  }
  CodeCache &cache = st->code_cache;
  for (int i = 0; i < cache.count; ++i) {
    if (int result = visit(reinterpret_cast<PyObject **>(&cache.entries[i].frame))) return result;
    if (int result = visit(reinterpret_cast<PyObject **>(&cache.entries[i].code))) return result;
  }
  return 0;
}

}  // namespace

int state_traverse(ModuleState *st, visitproc visit, void *arg) {
  return each_object(st, [=](PyObject **field) {
    Py_VISIT(*field);
    return 0;
  });
}

// The code cache is taken out of the state before its entries are
// released: a release can run code that adds a traceback entry, which then
// finds an empty cache (and a later clear or the free slot releases what it
// adds).  The last readings go first, as they borrow what follows.
void state_clear(ModuleState *st) {
  CodeCache cache = st->code_cache;
  st->code_cache = CodeCache{};
  st->switch_reading = SwitchReading{};
  st->settings_dict = ModuleDictionary{};
  st->dict_watch.watch = nullptr;
  st->entry_globals_followed = false;
  each_object(st, [](PyObject **field) {
    Py_CLEAR(*field);
    return 0;
  });
  for (int i = 0; i < cache.count; ++i) {
    Py_XDECREF(cache.entries[i].frame);
    Py_DECREF(cache.entries[i].code);
  }
  PyMem_Free(cache.entries);
}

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
