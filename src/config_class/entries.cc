// The method entries: each binds the single parameter `self` from the caller's
// argument tuple and keyword dictionary, then runs its body.
#include "config_class/config_class.h"
#include "config_class/methods.h"
#include "module/failure_site.h"
#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora {
namespace {

constexpr int kSiteFile = kSiteFileEntries;

// Each method's parameter names, followed by the end mark.  The entries refer
// to the module-state field, so the list is static and valid once
// initialisation has made the name.
PyObject **const self_argnames[] = {&state.n_self, nullptr};

enum class Binding { kBound, kCountError, kKeywordError };

// Binds `self`: by position alone, or by keyword alone.  Keyword matching is
// reached only when keywords remain beyond the `self` taken here, and with
// `self` as the only parameter every such call fails there.  `*self` is
// borrowed from the arguments.  Inlined into each entry: binding is most of
// a small call's own cost.
[[gnu::always_inline]] inline Binding bind_self(host::CallArguments arguments,
                                                const char *name, PyObject **self) {
  Py_ssize_t given = arguments.positional_count();
  if (!arguments.has_keywords()) {
    if (given != 1) goto count_error;
    *self = arguments.positional(0);
    return Binding::kBound;
  }
  {
    if (given >= 2) goto count_error;
    PyObject *values[1] = {nullptr};
    if (given == 1) values[0] = arguments.positional(0);
    Py_ssize_t remaining = arguments.keyword_count();
    if (given == 0) {
      values[0] = arguments.keyword_value(state.n_self);
      if (!values[0]) goto count_error;
      --remaining;
    }
    // A copy of its own for the keyword rules, made only here: passing the
    // arguments themselves would keep them in memory for every call, the call
    // by position too.
    host::CallArguments copy = arguments;
    if (remaining > 0 && match_keywords(copy, self_argnames, nullptr, values, given, name) < 0)
      return Binding::kKeywordError;
    *self = values[0];
    return Binding::kBound;
  }
count_error:
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name, "exactly", static_cast<Py_ssize_t>(1), "", given);
  return Binding::kCountError;
}

// A binding failure exit: nothing is held yet.
PyObject *entry_failed(const char *traceback_name, int python_line, int site) {
  record_position(python_line, site);
  add_traceback(traceback_name, site, python_line, kFileName);
  return nullptr;
}

// The entry holds its own reference to `self` while the body runs: the body
// may run code that drops the caller's references.
inline PyObject *run_body(PyObject *(*body)(PyObject *, PyObject *), PyObject *receiver,
                          PyObject *self) {
  Py_INCREF(self);
  PyObject *result = body(receiver, self);
  Py_DECREF(self);
  return result;
}

}  // namespace

PyObject *get_train_classes_entry(PyObject *receiver, host::CallArguments arguments) {
  constexpr int line = lines::kTrainClassesDef;
  PyObject *self;
  switch (bind_self(arguments, "get_train_classes", &self)) {
    case Binding::kBound: break;
    case Binding::kCountError: return entry_failed(kTrainClassesTraceback, line, VELMORA_SITE());
    case Binding::kKeywordError: return entry_failed(kTrainClassesTraceback, line, VELMORA_SITE());
  }
  return run_body(get_train_classes_body, receiver, self);
}

PyObject *get_model_index_entry(PyObject *receiver, host::CallArguments arguments) {
  constexpr int line = lines::kIndex.def;
  PyObject *self;
  switch (bind_self(arguments, "get_model_index", &self)) {
    case Binding::kBound: break;
    case Binding::kCountError: return entry_failed(kIndexTraceback, line, VELMORA_SITE());
    case Binding::kKeywordError: return entry_failed(kIndexTraceback, line, VELMORA_SITE());
  }
  return run_body(get_model_index_body, receiver, self);
}

PyObject *get_model_color_entry(PyObject *receiver, host::CallArguments arguments) {
  constexpr int line = lines::kColor.def;
  PyObject *self;
  switch (bind_self(arguments, "get_model_color", &self)) {
    case Binding::kBound: break;
    case Binding::kCountError: return entry_failed(kColorTraceback, line, VELMORA_SITE());
    case Binding::kKeywordError: return entry_failed(kColorTraceback, line, VELMORA_SITE());
  }
  return run_body(get_model_color_body, receiver, self);
}

PyObject *get_model_confidence_entry(PyObject *receiver, host::CallArguments arguments) {
  constexpr int line = lines::kConfidence.def;
  PyObject *self;
  switch (bind_self(arguments, "get_model_confidence", &self)) {
    case Binding::kBound: break;
    case Binding::kCountError: return entry_failed(kConfidenceTraceback, line, VELMORA_SITE());
    case Binding::kKeywordError: return entry_failed(kConfidenceTraceback, line, VELMORA_SITE());
  }
  return run_body(get_model_confidence_body, receiver, self);
}

}  // namespace velmora
