#ifndef QUORLIS_PYTHON_VALUE_ACCESS_H
#define QUORLIS_PYTHON_VALUE_ACCESS_H

// How the bound classes read and write native values.
//
// Reading a member copies it into a new Python object. Writing is allowed on objects that Python
// owns; an object that is a view of a record inside an engine object (the features and markers of
// a mapping frame) refuses every assignment with AttributeError, since the engine hands those
// records out as const and may share them.

#include <array>
#include <cstddef>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "python/registered_class.h"
#include "quorlis/types.h"

// Vectors of feature points stay native vectors on the Python side (a bound list-like class).
PYBIND11_MAKE_OPAQUE(std::vector<quorlis::FeaturePoint>)

namespace bindings {

namespace py = pybind11;

// The native value behind `self` for an assignment to `member`; throws AttributeError for a view.
template <class T>
T& writableValue(py::handle self, const char* member) {
  if (!reinterpret_cast<py::detail::instance*>(self.ptr())->owned) {
    const std::string type = py::str(py::type::of(self).attr("__name__"));
    throw py::attribute_error("cannot assign to " + type + "." + member + ": the " + type +
                              " is a read-only view of an engine record");
  }
  return self.cast<T&>();
}

// A read-write attribute over the field `field` of T: reading copies the field, assigning
// copies the whole given value into it (refused on views).
template <class Class, class T, class Field>
void defineField(Class& cls, const char* name, Field T::*field, const char* doc = nullptr) {
  cls.def_property(
      name, [field](const T& value) { return value.*field; },
      [field, name](py::handle self, const Field& value) {
        writableValue<T>(self, name).*field = value;
      },
      doc);
}

template <class>
struct MemberPointer;

template <class T, class Field>
struct MemberPointer<Field T::*> {
  using Type = Field;
};

// A new Python object holding a copy of `value`; an object of a registered class is made
// without pybind11's per-call type look-up.
template <class Field>
py::object copyToPython(const Field& value) {
  if constexpr (std::is_class_v<Field> && !std::is_polymorphic_v<Field> &&
                std::is_copy_constructible_v<Field>) {
    static const py::detail::type_info* const record = py::detail::get_type_info(typeid(Field));
    if (record != nullptr) {
      const auto copy = [](const void* source) -> void* {
        return new Field(*static_cast<const Field*>(source));
      };
      return py::reinterpret_steal<py::object>(py::detail::type_caster_generic::cast(
          &value, py::return_value_policy::copy, py::handle(), record, copy, nullptr));
    }
  }
  return py::cast(value);
}

// The Python object of a shared object that may be absent: None for a null pointer, and `T |
// None` in signatures.
template <class T>
py::typing::Optional<T> objectOrNone(std::shared_ptr<T> object) {
  return py::cast(std::move(object));
}

// A new list of new Python objects, each holding a copy of an element of `values`.
template <class Element>
py::typing::List<Element> copiesToPython(const std::vector<Element>& values) {
  py::typing::List<Element> list(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyList_SET_ITEM(list.ptr(), static_cast<py::ssize_t>(i), copyToPython(values[i]).release().ptr());
  }
  return list;
}

// The getter of a read-only attribute over the field `Member`, converted by `Convert`: a builtin
// taking the object alone, called by the property without an argument tuple and without
// pybind11's generic dispatch (argument vectors, overload loop, type look-ups). Engine outputs
// are read this way once per output, in callbacks that run with their data out of the caches.
template <class T, auto Member, auto Convert>
PyObject* readField(PyObject* /*unused*/, PyObject* self) {
  try {
    return py::object(Convert(nativeValue<T>(self).*Member)).release().ptr();
  } catch (...) {
    py::detail::try_translate_exceptions();
    return nullptr;
  }
}

// What Python receives from `Convert` of a field: the field's own type from the generic copy,
// else the type Convert returns.
template <class Field, auto Convert>
using ConvertedType =
    std::conditional_t<std::is_same_v<decltype(Convert(std::declval<const Field&>())), py::object>,
                       Field, decltype(Convert(std::declval<const Field&>()))>;

// The signature text pybind11 gives a getter of T that returns Shown, such as
// "(self: quorlis.VioOutput) -> quorlis.Pose": type checkers, stub generators and help() read an
// attribute's type from its getter's docstring in this form.
template <class T, class Shown, class Class>
std::string getterSignature(const Class& cls) {
  const py::cpp_function typed(
      [](const T&) -> Shown { throw std::logic_error("only the signature of this getter is used"); },
      py::is_method(cls));
  return py::str(typed.attr("__doc__"));
}

// A read-only attribute `name` (a text that lives as long as the program) that hands out
// `Convert` of the field `Member` (by default a new copy of it). One attribute name per member
// and conversion. The getter's docstring is its signature; `doc` is the attribute's.
template <auto Member, auto Convert = &copyToPython<typename MemberPointer<decltype(Member)>::Type>,
          class Class>
void defineCopiedField(Class& cls, const char* name, const char* doc) {
  using T = typename Class::type;
  using Field = typename MemberPointer<decltype(Member)>::Type;
  static PyMethodDef getter{nullptr, &readField<T, Member, Convert>, METH_O, nullptr};
  if (getter.ml_name != nullptr && std::strcmp(getter.ml_name, name) != 0) {
    throw std::logic_error(std::string("a second attribute over the field of ") + getter.ml_name);
  }
  static const std::string signature = getterSignature<T, ConvertedType<Field, Convert>>(cls);
  getter.ml_name = name;
  getter.ml_doc = signature.c_str();
  const py::object function = py::reinterpret_steal<py::object>(PyCFunction_New(&getter, nullptr));
  if (!function) throw py::error_already_set();
  const py::handle property(reinterpret_cast<PyObject*>(&PyProperty_Type));
  cls.attr(name) = property(function, py::none(), py::none(), doc);
}

// A new C-contiguous float64 array holding a copy of a matrix given as an array of rows, made
// with one call into numpy.
template <std::size_t Rows, std::size_t Columns>
py::array_t<double> toArray(const std::array<std::array<double, Columns>, Rows>& matrix) {
  const py::detail::npy_api& numpy = py::detail::npy_api::get();
  Py_intptr_t shape[] = {static_cast<Py_intptr_t>(Rows), static_cast<Py_intptr_t>(Columns)};
  auto array = py::reinterpret_steal<py::array_t<double>>(numpy.PyArray_NewFromDescr_(
      numpy.PyArray_Type_, numpy.PyArray_DescrFromType_(py::detail::npy_api::NPY_DOUBLE_), 2, shape,
      nullptr, nullptr, 0, nullptr));
  if (!array) throw py::error_already_set();
  auto* elements = reinterpret_cast<double*>(py::detail::array_proxy(array.ptr())->data);
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t c = 0; c < Columns; ++c) elements[r * Columns + c] = matrix[r][c];
  }
  return array;
}

}  // namespace bindings

#endif
