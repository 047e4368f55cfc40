// The method bodies.  Each mapping body reads like the Python statements it
// stands for:
//     train_classes = self.get_train_classes()
//     d = {}
//     for i in range(1, len(train_classes)):
//         d[train_classes[i]] = VALUE
//     return d
// They are one body written over the method table (methods.h), and the
// work they share (the loop, the item fetch) returns a status; the provider
// call lives in the provider call file of Python 2.7 or Python 3.  Every
// exit of every method has a failure site of its own (kBodySites), so a
// native position of its own.
#include <type_traits>

#include "config_class/config_class.h"
#include "config_class/methods.h"
#include "config_class/provider_call.h"
#include "module/failure_site.h"
#include "module/module_state.h"
#include "module/traceback.h"

namespace velmora {

namespace {

constexpr int kSiteFile = kSiteFileBodies;

// Subscription with an integer: the item fetch of whatever is neither an
// exact list or tuple nor has an item hook.  A list that shrank during the
// loop lands here too, and reports the host's IndexError.
[[gnu::noinline]] PyObject *fetch_by_subscription(PyObject *labels, Py_ssize_t i) {
  PyObject *position = host::integer_from_size(i);
  if (!position) return nullptr;
  PyObject *item = PyObject_GetItem(labels, position);
  Py_DECREF(position);
  return item;
}

// The kinds of label sequence that the dictionary's size, the length and the
// item fetch tell apart.  A call tells them apart once, as soon as it has the
// labels: the type of an exact list or tuple cannot change, and nothing else
// can become one (assignment to __class__ is refused for types that are not
// heap types).
enum class Labels { kList, kTuple, kOther };

inline Labels kind_of(PyObject *labels) {
  PyTypeObject *type = Py_TYPE(labels);
  if (type == &PyList_Type) return Labels::kList;
  if (type == &PyTuple_Type) return Labels::kTuple;
  return Labels::kOther;
}

// The item at position i >= 1: exact lists and tuples straight from their
// arrays while i is within their current size, other sequences through their
// item hook, everything else by subscription with an integer.
template <Labels kind>
inline PyObject *fetch_item(PyObject *labels, Py_ssize_t i) {
  if (kind == Labels::kList) {
    if (i < PyList_GET_SIZE(labels)) {
      PyObject *item = PyList_GET_ITEM(labels, i);
      Py_INCREF(item);
      return item;
    }
  } else if (kind == Labels::kTuple) {
    if (i < PyTuple_GET_SIZE(labels)) {
      PyObject *item = PyTuple_GET_ITEM(labels, i);
      Py_INCREF(item);
      return item;
    }
  } else {
    PySequenceMethods *sequence = Py_TYPE(labels)->tp_as_sequence;
    if (sequence && sequence->sq_item) return sequence->sq_item(labels, i);
  }
  return fetch_by_subscription(labels, i);
}

// d = {}, made for the entries that an exact list or tuple will give: their
// count is read from its size field, never from a length the sequence claims
// (which may lie, or be huge), and their first key from its array.  Nothing
// runs between this and the loop that could change them but a finaliser,
// and then they are merely a poorer guess.  `*presized`: the count the
// table was made for (0: not presized), for host::dict_settle.
inline PyObject *make_dictionary(PyObject *labels, Labels kind, Py_ssize_t *presized) {
  Py_ssize_t entries = kind != Labels::kOther && Py_SIZE(labels) > 1 ? Py_SIZE(labels) - 1 : 0;
  PyObject *first = nullptr;
  if (entries > 0)
    first = kind == Labels::kList ? PyList_GET_ITEM(labels, 1) : PyTuple_GET_ITEM(labels, 1);
  *presized = host::dict_presized(entries, first) ? entries : 0;
  return host::dict_new(entries, first);
}

// len(labels), once, into *length; false when it failed.  Exact lists and
// tuples are measured from their size field, which is all their length slot
// returns; everything else through the host's generic length operation, the
// only one that can fail.
inline bool measure(PyObject *labels, Labels kind, Py_ssize_t *length) {
  if (kind != Labels::kOther) {
    *length = Py_SIZE(labels);
    return true;
  }
  *length = PyObject_Size(labels);
  return *length != -1;
}

enum class Fill { kDone, kPositionFailed, kItemFailed, kStoreFailed };

// What the failing statement of the loop still holds: its exit releases these
// before the traceback entry is added.
struct Held {
  PyObject *position = nullptr;
  PyObject *item = nullptr;
};

// Values stored by the loop: a fresh integer per position, or one shared
// object for every label.
struct PositionValue {
  static constexpr bool kPerPosition = true;
};
struct SharedValue {
  static constexpr bool kPerPosition = false;
};

// for i in range(1, length): d[labels[i]] = value (or i).  The length was
// measured once, before the loop; the sequence may change meanwhile.
template <typename Value, Labels kind>
[[gnu::always_inline]] inline Fill fill_positions(PyObject *d, PyObject *labels, Py_ssize_t length,
                                                  PyObject *shared, Held *held) {
  for (Py_ssize_t i = 1; i < length; ++i) {
    PyObject *value = shared;
    if (Value::kPerPosition) {
      // The integer is made before the item is fetched.
      value = host::integer_from_size(i);
      if (!value) return Fill::kPositionFailed;
      held->position = value;
    }
    PyObject *item = fetch_item<kind>(labels, i);
    if (!item) return Fill::kItemFailed;
    if (PyDict_SetItem(d, item, value) < 0) {
      held->item = item;
      return Fill::kStoreFailed;
    }
    Py_DECREF(item);
    if (Value::kPerPosition) {
      held->position = nullptr;
      Py_DECREF(value);
    }
  }
  return Fill::kDone;
}

template <typename Value>
[[gnu::always_inline]] inline Fill fill_dictionary(PyObject *d, PyObject *labels, Labels kind,
                                                   Py_ssize_t length, PyObject *shared,
                                                   Held *held) {
  // Nothing to store: decided before the loop's set-up, which an empty or
  // single-label sequence then never pays for.
  if (length <= 1) return Fill::kDone;
  switch (kind) {
    case Labels::kList: return fill_positions<Value, Labels::kList>(d, labels, length, shared, held);
    case Labels::kTuple:
      return fill_positions<Value, Labels::kTuple>(d, labels, length, shared, held);
    case Labels::kOther: break;
  }
  return fill_positions<Value, Labels::kOther>(d, labels, length, shared, held);
}

// The locals of one mapping body, and its failure exit.
struct MappingBody {
  ModuleState &st;
  const char *traceback_name;
  Ref train_classes;
  Ref d;
  Py_ssize_t presized = 0;  // see make_dictionary

  // Records the position, releases what the failing statement holds (`first`,
  // then `second`), adds the traceback entry, then releases the label
  // sequence and the dictionary.  The position is recorded before anything is
  // released, since a release can run Python code.
  PyObject *fail(int python_line, int site, PyObject *first = nullptr,
                 PyObject *second = nullptr) {
    record_position(st, python_line, site);
    Py_XDECREF(first);
    Py_XDECREF(second);
    add_traceback(st, traceback_name, site, python_line, kFileName);
    train_classes.reset();
    d.reset();
    return nullptr;
  }
};

// The failure exits of each body, a failure site of its own per method and
// exit (0: the body has no such exit).
struct BodySites {
  int raise;         // the provider's raise
  int lookup, call;  // obtaining the labels: reading the provider, calling it
  int make, measure;
  int position, item, store;  // in the loop: the position's integer, the item, the store
};

constexpr BodySites kBodySites[kMethodCount] = {
    {VELMORA_SITE(), 0, 0, 0, 0, 0, 0, 0},  // get_train_classes
    {0,
     VELMORA_SITE(),   // get_model_index: reading the provider
     VELMORA_SITE(),   // calling it
     VELMORA_SITE(),   // d = {}
     VELMORA_SITE(),   // len(train_classes)
     VELMORA_SITE(),   // the position's integer
     VELMORA_SITE(),   // the item
     VELMORA_SITE()},  // the store
    {0,
     VELMORA_SITE(),   // get_model_color
     VELMORA_SITE(),
     VELMORA_SITE(),
     VELMORA_SITE(), 0,
     VELMORA_SITE(),
     VELMORA_SITE()},
    {0,
     VELMORA_SITE(),   // get_model_confidence
     VELMORA_SITE(),
     VELMORA_SITE(),
     VELMORA_SITE(), 0,
     VELMORA_SITE(),
     VELMORA_SITE()},
};

PyObject *raise_body(ModuleState &st, const Method &method, int site) {
  host::raise_object(st.exception_class);
  record_position(st, method.raise, site);
  add_traceback(st, method.traceback_name, st.position.native_line, method.raise, kFileName);
  return nullptr;
}

// A mapping method's body: each label to its position, or to the object
// the method stores for every label.  Its inlining is left to the compiler
// (at link time, into the entries): forced in early, it leaves the loop one
// register short on some hosts, and a value is stored and reloaded on every
// label.
template <int m>
PyObject *mapping_body(ModuleState &st, PyObject *self) {
  constexpr const Method &method = kMethods[m];
  constexpr const BodySites &site = kBodySites[m];
  using Value = std::conditional_t<method.body == Body::kPositions, PositionValue, SharedValue>;
  MappingBody body{st, method.traceback_name, Ref(), Ref(), 0};
  {
    Ref callee;
    body.train_classes = obtain_labels(st, self, &callee);
    if (!body.train_classes) {
      if (!callee) return body.fail(method.obtain, site.lookup);
      return body.fail(method.obtain, site.call, callee.release());
    }
  }
  Labels kind = kind_of(body.train_classes.get());
  body.d.reset(make_dictionary(body.train_classes.get(), kind, &body.presized));
  if (!body.d) return body.fail(method.make, site.make);
  Py_ssize_t length;
  if (!measure(body.train_classes.get(), kind, &length))
    return body.fail(method.measure, site.measure);
  PyObject *shared = Value::kPerPosition ? nullptr : st.*method.stored;
  Held held;
  switch (fill_dictionary<Value>(body.d.get(), body.train_classes.get(), kind, length, shared,
                                 &held)) {
    case Fill::kDone: break;
    case Fill::kPositionFailed:  // only where an integer is made per position
      return body.fail(method.store, site.position);
    case Fill::kItemFailed: return body.fail(method.store, site.item, held.position);
    case Fill::kStoreFailed: return body.fail(method.store, site.store, held.position, held.item);
  }
  body.train_classes.reset();
  return host::dict_settle(body.d.release(), body.presized);
}

}  // namespace

template <int m>
PyObject *method_body(ModuleState &st, PyObject *self) {
  if constexpr (kMethods[m].body == Body::kRaise)
    return raise_body(st, kMethods[m], kBodySites[m].raise);
  else
    return mapping_body<m>(st, self);
}
template PyObject *method_body<kTrainClasses>(ModuleState &, PyObject *);
template PyObject *method_body<kIndex>(ModuleState &, PyObject *);
template PyObject *method_body<kColor>(ModuleState &, PyObject *);
template PyObject *method_body<kConfidence>(ModuleState &, PyObject *);

}  // namespace velmora
