// The conversions between the call forms that are more than a line: taking a
// receiver from the arguments, and the tuple and dictionary of a call.
#include "host/calls.h"

namespace velmora {
namespace host {

bool take_first_argument(CallArguments arguments, PyObject **first, CallArguments *rest,
                         Ref *holder) {
#if PY_MAJOR_VERSION >= 3
  (void)holder;
  if (arguments.positional_count() == 0) {
    PyErr_SetString(PyExc_IndexError, "tuple index out of range");
    return false;
  }
  *first = arguments.positional(0);
  *rest = arguments.without_first();
  return true;
#else
  PyObject *args = arguments.tuple();
  holder->reset(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
  if (!*holder) return false;
  // Borrowed from `args`; an empty tuple leaves the host's IndexError set.
  *first = PyTuple_GetItem(args, 0);
  if (!*first) return false;
  *rest = CallArguments(holder->get(), arguments.dict());
  return true;
#endif
}

bool as_tuple_and_dict(CallArguments arguments, Ref *args, Ref *kwargs) {
#if PY_MAJOR_VERSION >= 3
  Py_ssize_t count = arguments.positional_count();
  args->reset(PyTuple_New(count));
  if (!*args) return false;
  for (Py_ssize_t i = 0; i < count; ++i) {
    PyObject *item = arguments.positional(i);
    Py_INCREF(item);
    PyTuple_SET_ITEM(args->get(), i, item);
  }
  if (arguments.keyword_count() == 0) return true;
  kwargs->reset(PyDict_New());
  if (!*kwargs) return false;
  Py_ssize_t position = 0;
  PyObject *key, *value;
  while (arguments.next_keyword(&position, &key, &value)) {
    if (PyDict_SetItem(kwargs->get(), key, value) < 0) return false;
  }
  return true;
#else
  args->reset(arguments.tuple());
  Py_INCREF(args->get());
  kwargs->reset(arguments.dict());
  Py_XINCREF(kwargs->get());
  return true;
#endif
}

}  // namespace host
}  // namespace velmora
