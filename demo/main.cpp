// Demonstration of the configuration road of a run: defaults, then a configuration YAML file, then
// command-line options, which win. Prints every parameter and option that ends up differing from
// its default.
//
//   quorlis_demo [--config <file.yaml>] [-name=value ...]     (-h prints the option help)
//
// The option table's help is printed as the table has it; quorlis_demo prints before it what the
// table does not say: its own usage, the long names of the options shown by their alias, which
// options this tree acts on and which it only accepts, and where the texts read oddly.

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

// Whether the arguments ask for the help: -h or -help, with any number of dashes and any value.
bool asksForHelp(const std::vector<const char*>& arguments) {
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string argument = arguments[i];
    const std::size_t name = argument.find_first_not_of('-');
    if (name == 0 || name == std::string::npos) continue;
    const std::string flag = argument.substr(name, argument.find('=', name) - name);
    if (flag == "h" || flag == "help") return true;
  }
  return false;
}

// "-i is -inputPath, -o is -outputPath, ...": the options the table shows by their alias, in lines
// of at most kHelpWidth characters.
constexpr std::size_t kHelpWidth = 96;
std::string aliasesText() {
  std::string text = "Options the table shows by their alias:";
  std::size_t lineStart = 0;
  auto add = [&](const char* name, const char* alias) {
    if (*alias == '\0') return;
    const std::string item = std::string("-") + alias + " is -" + name + ",";
    if (text.size() - lineStart + 1 + item.size() > kHelpWidth) {
      text += "\n";
      lineStart = text.size();
    } else {
      text += " ";
    }
    text += item;
  };
#define QUORLIS_OPTION_GROUP(member, Type)
#define QUORLIS_OPTION_GROUP_END()
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) add(#name, alias);
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) add(#name, alias);
#include "codegen/command_line_options.def"
  text.back() = '.';
  return text + "\n";
}

// What comes before the option table's help. The options are read into every run's record, but
// only the replay of a recorded session acts on some of them; the lists below say which.
void printUsage() {
  std::cout
      << "usage: quorlis_demo [--config FILE.yaml] [-name=value ...]\n\n"
         "quorlis_demo runs nothing: it applies FILE.yaml, then the arguments, and prints every\n"
         "parameter and option that ends up differing from its default. It takes every parameter\n"
         "of codegen/parameter_definitions.def by its name without the group (-useSlam=true) and\n"
         "every option below by its name or its alias.\n"
      << aliasesText()
      << "\n"
         "Of the options, the replay of a recorded session (replay_run, quorlis.Replay: they\n"
         "read options from ../data/cmd.json, relative to the working folder) acts on\n"
         "-calibrationPath, -openCvFrontend, -keyframeBitmapFilter, -logLevel,\n"
         "-targetFrameWidthUpsample, -maxFrames, -runUntilSeconds, -displayOpticalFlow,\n"
         "-displayStereoEpipolarCurves,\n"
         "-displayFeatureDetectionMask, -recordingInitSeconds, -recordingInitUseVelocity,\n"
         "-recordingInitUseOrientation, -poseOffset, -headingOffset and -velocityOffset, and\n"
         "refuses -openvx=true (no OpenVX here). Every other option is accepted and ignored:\n"
         "-inputPath, -outputPath, -outputType, -recordingOnly, -recordingPath, -parametersPath,\n"
         "-replaySpeed, -stepMode, -depthScaleCorrection, -cpuAffinityMain, -comment, and all the\n"
         "viewer settings, visualisation switches and post-processing settings (-demo to\n"
         "-randomSeed): nothing here shows a window or post-processes a run. (euroc_run and\n"
         "euroc_demo take a -recordingPath of their own, replay_run a -replaySpeed; -randomSeed\n"
         "also sets the parameter randomSeed.)\n\n"
         "The texts are the option table's own: -windowWidth is the window's width, the\n"
         "-outputJsonExtras of -outputPath's text is a parameter, and the last line's\n"
         "codegen/parameter_definitions is codegen/parameter_definitions.def.\n\n";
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
  if (asksForHelp(arguments)) printUsage();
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
