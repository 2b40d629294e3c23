// Demonstration of the configuration road of a run: defaults, then a configuration YAML file, then
// command-line options, which win. Prints every parameter and option that ends up differing from
// its default.
//
//   quorlis_demo [--config <file.yaml>] [-name=value ...]     (-h prints the option help)

#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string>
#include <type_traits>
#include <vector>

#include "parameters/command_line_parameters.h"

namespace {

template <class T>
std::string formatNumber(T value) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string format(bool value) { return value ? "true" : "false"; }
std::string format(std::int32_t value) { return std::to_string(value); }
std::string format(std::uint32_t value) { return std::to_string(value); }
std::string format(float value) { return formatNumber(value); }
std::string format(double value) { return formatNumber(value); }
std::string format(const std::string& value) { return "\"" + value + "\""; }

template <class T>
std::string format(const std::vector<T>& values) {
  std::string text = "[";
  for (std::size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + format(values[i]);
  return text + "]";
}

// The value name, or the number of a value outside the enumeration.
template <class Enum, std::enable_if_t<std::is_enum_v<Enum>, int> = 0>
std::string format(Enum value) {
  const auto& names = EnumValueNames<Enum>::names;
  const auto index = static_cast<std::int32_t>(value);
  return index >= 0 && static_cast<std::size_t>(index) < names.size() ? std::string(names[index])
                                                                      : std::to_string(index);
}

void printChangedParameters(const odometry::Parameters& p) {
  const odometry::Parameters defaults;
  std::cout << "Parameters that differ from their defaults:\n";
#define QUORLIS_PARAMETER_GROUP(member, Type) \
  {                                           \
    const char* groupName = #member;          \
    const auto& group = p.member;             \
    const auto& defaultGroup = defaults.member;
#define QUORLIS_PARAMETER_GROUP_END() }
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) \
  if (!(group.name == defaultGroup.name))                   \
    std::cout << "  " << groupName << "." #name " = " << format(group.name) << "\n";
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  if (group.name != defaultGroup.name)                                   \
    std::cout << "  " << groupName << "." #name " = " << format(group.name) << "\n";
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
}

void printChangedOptions(const CommandLineOptions& o) {
  const CommandLineOptions defaults;
  std::cout << "Options that differ from their defaults:\n";
#define QUORLIS_OPTION_GROUP(member, Type) \
  {                                        \
    const char* groupName = #member;       \
    const auto& group = o.member;          \
    const auto& defaultGroup = defaults.member;
#define QUORLIS_OPTION_GROUP_END() }
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) \
  if (!(group.name == defaultGroup.name))                                  \
    std::cout << "  " << groupName << "." #name " = " << format(group.name) << "\n";
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) \
  if (group.name != defaultGroup.name)                                    \
    std::cout << "  " << groupName << "." #name " = " << format(group.name) << "\n";
#include "codegen/command_line_options.def"
}

}  // namespace

int main(int argc, char** argv) {
  std::string configPath;
  std::vector<const char*> arguments = {argv[0]};
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--config" && i + 1 < argc) {
      configPath = argv[++i];
    } else {
      arguments.push_back(argv[i]);
    }
  }
  try {
    CommandLineParameters run(1, arguments.data(), true);
    if (!configPath.empty()) {
      std::ifstream config(configPath);
      if (!config) {
        std::cerr << "cannot open configuration file " << configPath << "\n";
        return 1;
      }
      run.applyYaml(config, configPath);
    }
    run.parseCommandLine(static_cast<int>(arguments.size()), arguments.data(), true);
    printChangedParameters(run.parameters);
    printChangedOptions(run.options);
  } catch (const std::exception& error) {
    std::cerr << error.what() << "\n";
    return 1;
  }
  return 0;
}
