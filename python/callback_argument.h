#ifndef QUORLIS_PYTHON_CALLBACK_ARGUMENT_H
#define QUORLIS_PYTHON_CALLBACK_ARGUMENT_H

// A callback argument of a bound method or constructor: declared as `Callback<Name, Args...>`,
// it accepts a callable (or None in the converting pass, giving an empty callback), lets overload
// resolution fail on anything else, renders as a Callable in the signature, and bridges the
// callable through makeCallback, so the engine's threads never see a Python exception.

#include <functional>
#include <utility>

#include <pybind11/functional.h>
#include <pybind11/pybind11.h>

#include "python/callback_bridge.h"

namespace bindings {

// `Name` names the callback in error reports, as "Quorlis output callback".
template <const char* Name, class... Args>
struct Callback {
  std::function<void(Args...)> function;
};

}  // namespace bindings

namespace pybind11 {
namespace detail {

template <const char* Name, class... Args>
struct type_caster<bindings::Callback<Name, Args...>> {
  using Value = bindings::Callback<Name, Args...>;
  PYBIND11_TYPE_CASTER(Value, make_caster<std::function<void(Args...)>>::name);

  bool load(handle source, bool convert) {
    if (source.is_none()) {
      if (!convert) return false;
      value.function = nullptr;
      return true;
    }
    if (!PyCallable_Check(source.ptr())) return false;
    value.function = bindings::makeCallback<Args...>(source, Name);
    return true;
  }

  // Callbacks are only taken from Python, never handed back.
  static handle cast(const Value&, return_value_policy, handle) { return none().release(); }
};

}  // namespace detail
}  // namespace pybind11

#endif
