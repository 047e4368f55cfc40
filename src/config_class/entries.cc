// The method entries: each binds the single parameter `self` from the caller's
// argument tuple and keyword dictionary, then runs its body.
#include "binding_function/binding_function.h"
#include "config_class/config_class.h"
#include "config_class/methods.h"
#include "module/failure_site.h"
#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora {
namespace {

constexpr int kSiteFile = kSiteFileEntries;

// The state of the module whose method is called: on Python 3 every entry
// is reached with its binding function as receiver, which initialisation
// made with its module's state as owner data (one load, no search); 2.7 has
// its one state, whatever the receiver.
[[gnu::always_inline]] inline ModuleState &entry_state(PyObject *receiver) {
  if (!host::kMultiPhaseInit) return *state_of(receiver);
  return *static_cast<ModuleState *>(binding_function_owner_data(receiver));
}

enum class Binding { kBound, kCountError, kKeywordError };

// The host's message for a call that does not pass exactly `self`.
[[gnu::noinline, gnu::cold]] void report_count_error(const char *name, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
               name, "exactly", static_cast<Py_ssize_t>(1), "", given);
}

// What binding gave: `self` (borrowed from the arguments) when bound.
struct Bound {
  PyObject *self;
  Binding status;
};

// The count failure as bind_self_by_keywords returns it.
inline Bound count_failure(const char *name, Py_ssize_t given) {
  report_count_error(name, given);
  return {nullptr, Binding::kCountError};
}

// Binds `self` from a call with keywords: by position or by keyword.
// Keyword matching is reached only when keywords remain beyond the `self`
// taken here, and with `self` as the only parameter every such call fails
// there.  Out of line, with the result in registers and the arguments a copy
// made at its call: nothing of it then stays in memory on the other calls.
[[gnu::noinline]] Bound bind_self_by_keywords(ModuleState &st, host::CallArguments arguments,
                                              const char *name) {
  Py_ssize_t given = arguments.positional_count();
  if (given >= 2) return count_failure(name, given);
  PyObject *values[1] = {nullptr};
  if (given == 1) values[0] = arguments.positional(0);
  Py_ssize_t remaining = arguments.keyword_count();
  if (given == 0) {
    values[0] = arguments.keyword_value(st.n_self);
    if (!values[0]) return count_failure(name, given);
    --remaining;
  }
  if (remaining > 0 && match_keywords(arguments, st.self_argnames, nullptr, values, given, name) < 0)
    return {nullptr, Binding::kKeywordError};
  return {values[0], Binding::kBound};
}

// Binds `self`: by position alone, or by keyword alone.  `*self` is borrowed
// from the arguments.  Inlined into each entry: binding is most of a small
// call's own cost.  The two calls written in Python, by position and by the
// keyword `self` (the interned name) alone, are bound here; everything else
// by bind_self_by_keywords.
[[gnu::always_inline]] inline Binding bind_self(ModuleState &st, host::CallArguments arguments,
                                                const char *name, PyObject **self) {
  Py_ssize_t given = arguments.positional_count();
  if (!arguments.has_keywords()) {
    if (given != 1) {
      report_count_error(name, given);
      return Binding::kCountError;
    }
    *self = arguments.positional(0);
    return Binding::kBound;
  }
  if (given == 0 && arguments.keyword_count() == 1) {
    *self = arguments.keyword_value(st.n_self);
    if (*self) return Binding::kBound;
  }
  host::CallArguments copy = arguments;
  Bound bound = bind_self_by_keywords(st, copy, name);
  *self = bound.self;
  return bound.status;
}

// A binding failure exit: nothing is held yet.
PyObject *entry_failed(ModuleState &st, const char *traceback_name, int python_line, int site) {
  record_position(st, python_line, site);
  add_traceback(st, traceback_name, site, python_line, kFileName);
  return nullptr;
}

// The two call forms of an entry: its method definition, which the function
// type's own calls reach once they have taken the recursion guard; and its
// direct vector call (host::direct_call), which takes the guard here, once
// `self` is bound (see host::direct_vectorcall).
enum class CallForm { kDefinition, kDirect };

// The entry holds its own reference to `self` while the body runs: the body
// may run code that drops the caller's references.
template <CallForm form>
inline PyObject *run_body(PyObject *(*body)(ModuleState &, PyObject *), ModuleState &st,
                          PyObject *self) {
  if (form == CallForm::kDirect && !host::enter_call_guard()) return nullptr;
  Py_INCREF(self);
  PyObject *result = body(st, self);
  Py_DECREF(self);
  if (form == CallForm::kDirect) host::leave_call_guard();
  return result;
}

// The binding exits of each method's entry, a failure site of its own per
// method and exit: a count that is not one, a keyword failure.
struct EntrySites {
  int count, keywords;
};

constexpr EntrySites kEntrySites[kMethodCount] = {
    {VELMORA_SITE(),   // get_train_classes
     VELMORA_SITE()},
    {VELMORA_SITE(),   // get_model_index
     VELMORA_SITE()},
    {VELMORA_SITE(),   // get_model_color
     VELMORA_SITE()},
    {VELMORA_SITE(),   // get_model_confidence
     VELMORA_SITE()},
};

// Each method's entry, written once and inlined into both of its call forms: the
// entry that its method definition reaches (through host::keyword_entry, by
// the function type's generic calls) and its direct vector call, which the
// interpreter's calls take.  A call of the entry out of line would pass the
// arguments through memory.
template <int m, CallForm form>
[[gnu::always_inline]] inline PyObject *entry(PyObject *receiver, host::CallArguments arguments) {
  constexpr const Method &method = kMethods[m];
  ModuleState &st = entry_state(receiver);
  PyObject *self;
  switch (bind_self(st, arguments, method.name, &self)) {
    case Binding::kBound: break;
    case Binding::kCountError:
      return entry_failed(st, method.traceback_name, method.def, kEntrySites[m].count);
    case Binding::kKeywordError:
      return entry_failed(st, method.traceback_name, method.def, kEntrySites[m].keywords);
  }
  return run_body<form>(method_body<m>, st, self);
}

}  // namespace

template <int m>
PyObject *method_entry(PyObject *receiver, host::CallArguments arguments) {
  return entry<m, CallForm::kDefinition>(receiver, arguments);
}
template PyObject *method_entry<kTrainClasses>(PyObject *, host::CallArguments);
template PyObject *method_entry<kIndex>(PyObject *, host::CallArguments);
template PyObject *method_entry<kColor>(PyObject *, host::CallArguments);
template PyObject *method_entry<kConfidence>(PyObject *, host::CallArguments);

const host::DirectCall method_direct_calls[kMethodCount] = {
    host::direct_call<entry<kTrainClasses, CallForm::kDirect>>(),
    host::direct_call<entry<kIndex, CallForm::kDirect>>(),
    host::direct_call<entry<kColor, CallForm::kDirect>>(),
    host::direct_call<entry<kConfidence, CallForm::kDirect>>(),
};

}  // namespace velmora
