// The function type, the class and the module's one function, as the floor's
// two forms share them.  Included by each form after its record
// `FloorFunction` (a `kind` among its fields), its slot functions
// floor_function_dealloc and floor_function_descr_get, kFunctionTypeFlags,
// set_call_slots, which fills the type's call slots, and set_call, the
// record's own call fields.
#ifndef VELMORA_FLOOR_CLASS_H
#define VELMORA_FLOOR_CLASS_H

#include <Python.h>

#include "floor_methods.h"

namespace {

// Each form's own.
PyObject *new_name(const char *text);           // a str
PyObject *new_interned_name(const char *text);  // an interned str
// The class `name` of the namespace, as a class statement makes it.
PyObject *new_class(PyObject *name, PyObject *namespace_dict);

// Only the object's head here: the slots are filled at import, by
// ready_function_type, and the rest stay zero.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyTypeObject floor_function_type = {PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop

int ready_function_type() {
  PyTypeObject *type = &floor_function_type;
  type->tp_name = "velmora_floor.function";
  type->tp_basicsize = sizeof(FloorFunction);
  type->tp_dealloc = floor_function_dealloc;
  type->tp_flags = kFunctionTypeFlags;
  type->tp_descr_get = floor_function_descr_get;
  set_call_slots(type);
  return PyType_Ready(type);
}

// A method of the floor's function type.
PyObject *new_function(Kind kind) {
  FloorFunction *function = PyObject_New(FloorFunction, &floor_function_type);
  if (function == nullptr) return nullptr;
  set_call(function);
  function->kind = kind;
  return reinterpret_cast<PyObject *>(function);
}

// ---------------------------------------------------------------------------
// The class and the module

bool make_constants() {
  self_name = new_interned_name("self");
  provider_name = new_interned_name("get_train_classes");
  colour = Py_BuildValue("(iii)", 0, 0, 255);
  confidence = PyFloat_FromDouble(0.7);
  return self_name && provider_name && colour && confidence;
}

int add_method(PyObject *namespace_dict, const char *name, Kind kind) {
  PyObject *function = new_function(kind);
  if (function == nullptr) return -1;
  int status = PyDict_SetItemString(namespace_dict, name, function);
  Py_DECREF(function);
  return status;
}

PyObject *make_class() {
  PyObject *namespace_dict = PyDict_New();
  PyObject *name = new_name("floor");
  PyObject *module_name = new_name("velmora_floor");
  PyObject *cls = nullptr;
  // The keys of velmora's class dictionary, in its order: lookups of the
  // methods then probe a table of the same layout.
  if (namespace_dict && name && module_name &&
      PyDict_SetItemString(namespace_dict, "__module__", module_name) == 0 &&
      PyDict_SetItemString(namespace_dict, "__qualname__", name) == 0 &&
      add_method(namespace_dict, "get_train_classes", kTrainClasses) == 0 &&
      add_method(namespace_dict, "get_model_index", kIndex) == 0 &&
      add_method(namespace_dict, "get_model_color", kColor) == 0 &&
      add_method(namespace_dict, "get_model_confidence", kConfidence) == 0) {
    cls = new_class(name, namespace_dict);
  }
  Py_XDECREF(namespace_dict);
  Py_XDECREF(name);
  Py_XDECREF(module_name);
  return cls;
}

}  // namespace

// Does nothing.  The instruction-counting mode of the benchmarks tells
// callgrind to dump its counters whenever this is entered, which cuts the
// run into the segments it measures; the plain C name is what it matches.
extern "C" PyObject *velmora_floor_mark(PyObject *, PyObject *) {
  Py_RETURN_NONE;
}

namespace {

PyMethodDef module_functions[] = {
    {"mark", velmora_floor_mark, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

#endif  // VELMORA_FLOOR_CLASS_H
