#ifndef QUORLIS_PARAMETERS_PARAMETER_KIND_H
#define QUORLIS_PARAMETERS_PARAMETER_KIND_H

#include <cstdint>
#include <string>
#include <vector>

// The kinds of value a parameter can hold, and the record member type of each. An enumeration
// parameter is a member of its own generated enum class (parameters/parameter_enums.h) instead.
enum class ParameterKind {
  Bool,
  Double,
  Float,
  Unsigned,
  Int,
  String,
  Enum,
  DoubleList,
  IntList,
  StringList
};

template <ParameterKind kind>
struct ParameterKindTraits;
template <>
struct ParameterKindTraits<ParameterKind::Bool> {
  using Type = bool;
};
template <>
struct ParameterKindTraits<ParameterKind::Double> {
  using Type = double;
};
template <>
struct ParameterKindTraits<ParameterKind::Float> {
  using Type = float;
};
template <>
struct ParameterKindTraits<ParameterKind::Unsigned> {
  using Type = std::uint32_t;
};
template <>
struct ParameterKindTraits<ParameterKind::Int> {
  using Type = std::int32_t;
};
template <>
struct ParameterKindTraits<ParameterKind::String> {
  using Type = std::string;
};
template <>
struct ParameterKindTraits<ParameterKind::DoubleList> {
  using Type = std::vector<double>;
};
template <>
struct ParameterKindTraits<ParameterKind::IntList> {
  using Type = std::vector<std::int32_t>;
};
template <>
struct ParameterKindTraits<ParameterKind::StringList> {
  using Type = std::vector<std::string>;
};

template <ParameterKind kind>
using ParameterType = typename ParameterKindTraits<kind>::Type;

#endif
