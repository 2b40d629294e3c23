#ifndef QUORLIS_PYTHON_REGISTERED_CLASS_H
#define QUORLIS_PYTHON_REGISTERED_CLASS_H

// Direct access to the registered classes of the module, for the paths that run on every engine
// output (callback arguments, the attributes that callbacks read). pybind11's generic paths look
// each class up by its type name on every conversion; with their code and data out of the caches,
// as in a callback between two frames of image processing, those look-ups cost microseconds.

#include <string>
#include <typeinfo>

#include <pybind11/pybind11.h>

namespace bindings {

namespace py = pybind11;

// pybind11's record of the registered class T, looked up on the first use (the classes are
// registered when the module is imported). Call with the interpreter lock held.
template <class T>
const py::detail::type_info* registeredClass() {
  static const py::detail::type_info* const record =
      py::detail::get_type_info(typeid(T), /*throw_if_missing=*/true);
  return record;
}

// The native object behind `self`, an object of the registered class T; TypeError for an object
// of another class. Objects of Python subclasses, and the error for an object whose native value
// was never made, take pybind11's generic path.
template <class T>
const T& nativeValue(py::handle self) {
  const py::detail::type_info* type = registeredClass<T>();
  if (!PyObject_TypeCheck(self.ptr(), type->type)) {
    throw py::type_error(std::string("expected a ") + type->type->tp_name + ", got a " +
                         Py_TYPE(self.ptr())->tp_name);
  }
  if (Py_TYPE(self.ptr()) == type->type) {
    void* value =
        reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(type).value_ptr();
    if (value != nullptr) return *static_cast<const T*>(value);
  }
  return self.cast<const T&>();
}

}  // namespace bindings

#endif
