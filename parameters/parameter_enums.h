#ifndef QUORLIS_PARAMETERS_PARAMETER_ENUMS_H
#define QUORLIS_PARAMETERS_PARAMETER_ENUMS_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The enumerations of the parameter table: one `enum class` per enumeration parameter of
// codegen/parameter_definitions.def, named by the table, whose enumerators are the value names
// numbered from 0 in table order. The underlying type is std::int32_t, so a record member keeps
// the size and layout of the index it stands for; a member may still hold a number outside the
// value range when code puts one there, and the code that reads it decides what that means.

// The value names of a generated enumeration, in index order: EnumValueNames<Enum>::names, an
// std::array of std::string_view. Specialised for every generated enumeration. The readers use
// the names only in constant expressions (to compute their digests).
template <class Enum>
struct EnumValueNames;

namespace enum_value_names {

// The names of a parenthesised, comma-separated list as the preprocessor writes it, e.g.
// "(NONE, TEMPORAL)". Spaces around a name are not part of it.
constexpr std::size_t countNames(std::string_view list) {
  std::size_t count = 1;
  for (char c : list) count += c == ',' ? 1 : 0;
  return count;
}

constexpr std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '(')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == ')')) text.remove_suffix(1);
  return text;
}

template <std::size_t count>
constexpr std::array<std::string_view, count> splitNames(std::string_view list) {
  std::array<std::string_view, count> names{};
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t comma = list.find(',');
    names[i] = trimmed(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
  }
  return names;
}

}  // namespace enum_value_names

// The enumerators of a parenthesised value list.
#define QUORLIS_ENUM_VALUES(...) __VA_ARGS__

// The specialisation of EnumValueNames for `Enum` (a qualified type name) with the parenthesised
// value list `values`; written at global scope.
#define QUORLIS_ENUM_VALUE_NAMES(Enum, values)                                        \
  template <>                                                                         \
  struct EnumValueNames<Enum> {                                                       \
    static constexpr auto names =                                                     \
        enum_value_names::splitNames<enum_value_names::countNames(#values)>(#values); \
  };

namespace odometry {

#define QUORLIS_PARAMETER_GROUP(group, Type)
#define QUORLIS_PARAMETER_GROUP_END()
#define QUORLIS_PARAMETER(number, name, kind, defaultValue)
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  enum class Type : std::int32_t { QUORLIS_ENUM_VALUES values };
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"

}  // namespace odometry

#define QUORLIS_PARAMETER_GROUP(group, Type)
#define QUORLIS_PARAMETER_GROUP_END()
#define QUORLIS_PARAMETER(number, name, kind, defaultValue)
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  QUORLIS_ENUM_VALUE_NAMES(odometry::Type, values)
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"

#endif
