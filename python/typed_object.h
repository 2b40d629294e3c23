#ifndef QUORLIS_PYTHON_TYPED_OBJECT_H
#define QUORLIS_PYTHON_TYPED_OBJECT_H

// Parameters that a binding takes as any Python object and checks itself (to raise its own
// error, or to duck-type), with the type that signatures, and so the type stubs, give them.

#include <pybind11/pybind11.h>

namespace bindings {

namespace py = pybind11;

// Any object at run time; `Type::name` in signatures, e.g. with
//   struct IndexType { static constexpr char name[] = "typing.SupportsIndex"; };
template <class Type>
class TypedObject : public py::object {
  PYBIND11_OBJECT_DEFAULT(TypedObject, object, PyObject_Type)
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <class Type>
struct handle_type_name<bindings::TypedObject<Type>> {
  static constexpr auto name = const_name(Type::name);
};

}  // namespace detail
}  // namespace pybind11

#endif
