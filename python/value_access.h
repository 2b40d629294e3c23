#ifndef QUORLIS_PYTHON_VALUE_ACCESS_H
#define QUORLIS_PYTHON_VALUE_ACCESS_H

// How the bound classes read and write native values.
//
// Reading a member copies it into a new Python object. Writing is allowed on objects that Python
// owns; an object that is a view of a record inside an engine object (an entry of an output's
// pose trail, the camera pose of a frame) refuses every assignment with AttributeError, since the
// engine hands those records out as const and may share them.

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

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

// A read-only property that hands out a new copy of the field `field` of T.
template <class Class, class T, class Field>
void defineCopiedField(Class& cls, const char* name, Field T::*field, const char* doc) {
  cls.def_property_readonly(
      name, [field](const T& value) { return value.*field; }, doc);
}

// A new C-contiguous float64 array holding a copy of a matrix given as an array of rows.
template <std::size_t Rows, std::size_t Columns>
py::array_t<double> toArray(const std::array<std::array<double, Columns>, Rows>& matrix) {
  py::array_t<double> array({Rows, Columns});
  auto elements = array.template mutable_unchecked<2>();
  for (std::size_t r = 0; r < Rows; ++r) {
    for (std::size_t c = 0; c < Columns; ++c) elements(r, c) = matrix[r][c];
  }
  return array;
}

}  // namespace bindings

#endif
