#ifndef QUORLIS_PARAMETERS_READ_BY_DIGEST_H
#define QUORLIS_PARAMETERS_READ_BY_DIGEST_H

// Reading of a record member from a source by the digest of its name, shared by the parameter
// table and the command-line options. Internal to the parameters library.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "parameters/parameter_digest.h"
#include "parameters/parameter_enums.h"
#include "parameters/parameter_source.h"
#include "util/strings.h"

namespace parameter_reading {

// The getter of each member type.
inline void readInto(ParameterSource& source, const std::string& name, bool& member) {
  member = source.getBool(name);
}
inline void readInto(ParameterSource& source, const std::string& name, std::int32_t& member) {
  member = source.getInt(name);
}
inline void readInto(ParameterSource& source, const std::string& name, std::uint32_t& member) {
  member = source.getUnsigned(name);
}
inline void readInto(ParameterSource& source, const std::string& name, float& member) {
  member = source.getFloat(name);
}
inline void readInto(ParameterSource& source, const std::string& name, double& member) {
  member = source.getDouble(name);
}
inline void readInto(ParameterSource& source, const std::string& name, std::string& member) {
  member = source.getString(name);
}
inline void readInto(ParameterSource& source, const std::string& name,
                     std::vector<std::string>& member) {
  member = source.getStringVector(name);
}
inline void readInto(ParameterSource& source, const std::string& name,
                     std::vector<std::int32_t>& member) {
  member = source.getIntVector(name);
}
inline void readInto(ParameterSource& source, const std::string& name,
                     std::vector<double>& member) {
  member = source.getDoubleVector(name);
}

// Leaves the member unchanged unless the source supplies the name with this digest.
template <class T>
void readIfSupplied(ParameterSource& source, const ParameterDigest& digest, T& member) {
  if (source.hasDigest(digest)) readInto(source, *source.nameOfDigest(digest), member);
}

// Enumerations: the supplied text, upper-cased, must equal one of the value names (known by
// digest); the member takes the value of that index.
template <class Enum, std::size_t count>
void readEnumIfSupplied(ParameterSource& source, const ParameterDigest& digest,
                        const std::array<ParameterDigest, count>& valueDigests, Enum& member) {
  if (!source.hasDigest(digest)) return;
  const std::string name = *source.nameOfDigest(digest);
  const std::string upper = util::toUpper(source.getString(name));
  for (std::size_t i = 0; i < count; ++i) {
    if (ParameterSource::digestEquals(valueDigests[i], upper)) {
      member = static_cast<Enum>(i);
      return;
    }
  }
  throw std::invalid_argument("Unknown parameter for " + name + ": " + util::excerpt(upper));
}

template <class... Names>
constexpr std::array<ParameterDigest, sizeof...(Names)> digestsOf(Names... names) {
  return {parameterDigest(names)...};
}

// The digests of an enumeration's value names, in index order; meant for constant expressions,
// so that the names stay out of the library.
template <class Enum>
constexpr auto valueDigestsOf() {
  using Names = EnumValueNames<Enum>;
  std::array<ParameterDigest, Names::names.size()> digests{};
  for (std::size_t i = 0; i < digests.size(); ++i) digests[i] = parameterDigest(Names::names[i]);
  return digests;
}

}  // namespace parameter_reading

#endif
