#include "parameters/argument_yaml.h"

#include <array>
#include <cstddef>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "parameters/parameter_digest.h"
#include "parameters/parameter_kind.h"
#include "util/strings.h"

namespace {

struct Definition {
  std::string_view name;
  ParameterKind kind;
};

// Only for the constant expressions below, so that the names stay out of the library.
constexpr Definition kDefinitions[] = {
#define QUORLIS_PARAMETER_GROUP(group, Type)
#define QUORLIS_PARAMETER_GROUP_END()
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) {#name, ParameterKind::kind},
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  {#name, ParameterKind::Enum},
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
};

// Texts, booleans and enumerations read a value as it stands; the kinds below need more of the
// entry written in YAML.
constexpr bool needsCare(ParameterKind kind) {
  return kind != ParameterKind::String && kind != ParameterKind::Bool &&
         kind != ParameterKind::Enum;
}

struct KindOfDigest {
  ParameterDigest digest;
  ParameterKind kind;
};

constexpr std::size_t kCaredForCount = [] {
  std::size_t count = 0;
  for (const Definition& definition : kDefinitions) count += needsCare(definition.kind) ? 1 : 0;
  return count;
}();

constexpr std::array<KindOfDigest, kCaredForCount> kCaredFor = [] {
  std::array<KindOfDigest, kCaredForCount> kinds{};
  std::size_t next = 0;
  for (const Definition& definition : kDefinitions) {
    if (needsCare(definition.kind)) {
      kinds[next++] = {parameterDigest(definition.name), definition.kind};
    }
  }
  return kinds;
}();

// The kind of a parameter whose kind needs care, else String (what the entry is written as).
ParameterKind kindOf(const std::string& name) {
  const ParameterDigest digest = parameterDigest(name);
  for (const KindOfDigest& entry : kCaredFor) {
    if (entry.digest == digest) return entry.kind;
  }
  return ParameterKind::String;
}

// The argument reader's number parsers skip leading white space, the YAML reader's do not.
std::string numberText(const std::string& text) {
  const std::size_t start = text.find_first_not_of(" \t\n\v\f\r");
  return start == std::string::npos ? "" : text.substr(start);
}

}  // namespace

bool isListParameter(const std::string& name) {
  const ParameterKind kind = kindOf(name);
  return kind == ParameterKind::DoubleList || kind == ParameterKind::IntList ||
         kind == ParameterKind::StringList;
}

std::string argumentAsYaml(const std::string& name, const std::string& value) {
  const ParameterKind kind = kindOf(name);
  YAML::Emitter entry;
  entry << YAML::BeginMap << YAML::Key << name << YAML::Value;
  if (isListParameter(name)) {
    // The pieces as the argument's list reader cuts them; a text keeps its blanks.
    entry << YAML::Flow << YAML::BeginSeq;
    for (const std::string& piece :
         util::splitList(value, ',', [](const std::string& text) { return text; })) {
      entry << (kind == ParameterKind::StringList ? piece : numberText(piece));
    }
    entry << YAML::EndSeq;
  } else {
    entry << (kind == ParameterKind::String ? value : numberText(value));
  }
  entry << YAML::EndMap;
  return entry.c_str();
}
