/*
 * Builds the configuration of a run from the options file, the argument list and YAML or JSON
 * streams. Each input takes the same path: a fresh ParameterSource parses it, the values are read
 * into the record, the options or both, and rejectUnused then refuses the names that were not
 * read. As no source is shared, a later input overwrites an earlier one instead of counting as a
 * duplicate. The option table is expanded once for reading and once for the help rows, which keeps
 * the two in step.
 */
#include "parameters/command_line_parameters.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "parameters/apply_parameters.h"
#include "parameters/read_by_digest.h"

namespace {

const char kOptionsFile[] = "../data/cmd.json";

}  // namespace

using parameter_reading::digestsOf;
using parameter_reading::readEnumIfSupplied;
using parameter_reading::readIfSupplied;
using parameter_reading::valueDigestsOf;

void CommandLineOptions::read(ParameterSource& source) {
  // kNames holds the compile-time digests of the name and the alias.
#define QUORLIS_OPTION_GROUP(group, Type) \
  {                                       \
    auto& optionGroup = group;
#define QUORLIS_OPTION_GROUP_END() }
// An empty alias means that the option has none, and the second read is then skipped.
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) \
  {                                                                        \
    static constexpr auto kNames = digestsOf(#name, alias);                \
    readIfSupplied(source, kNames[0], optionGroup.name);                   \
    if (*alias) readIfSupplied(source, kNames[1], optionGroup.name);       \
  }
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help)               \
  {                                                                                     \
    static constexpr auto kNames = digestsOf(#name, alias);                             \
    static constexpr auto kValueDigests = valueDigestsOf<Type>();                       \
    readEnumIfSupplied(source, kNames[0], kValueDigests, optionGroup.name);             \
    if (*alias) readEnumIfSupplied(source, kNames[1], kValueDigests, optionGroup.name); \
  }
#include "codegen/command_line_options.def"
}

const std::vector<CommandLineOption>& commandLineOptionTable() {
  static const std::vector<CommandLineOption> table = {
#define QUORLIS_OPTION_GROUP(group, Type)
#define QUORLIS_OPTION_GROUP_END()
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) \
  {#name, alias, defaultText, help},
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) \
  {#name, alias, defaultText, help},
#include "codegen/command_line_options.def"
  };
  return table;
}

void printCommandLineHelp(std::ostream& out) {
  out << "Supported arguments\n";
  for (const CommandLineOption& option : commandLineOptionTable()) {
    const std::string flag = "-" + (option.alias.empty() ? option.name : option.alias);
    char column[32];
    // Right-aligns the flag in 25 characters, so "-h" gets 23 leading spaces. A longer flag pushes
    // the help text to the right, and the buffer holds at most 31 characters of it.
    std::snprintf(column, sizeof(column), "%25s", flag.c_str());
    out << column << "   " << option.helpText << " [" << option.defaultText << "]\n";
  }
  out << "\n ... or any of the values in codegen/parameter_definitions\n"
      << " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n"
      << "\n";
  out.flush();
}

CommandLineParameters::CommandLineParameters(int count, const char* const* arguments, bool apply) {
  std::ifstream optionsFile(kOptionsFile);
  // A file that cannot be opened is passed over silently, but a malformed one throws out of the
  // constructor.
  if (optionsFile.is_open()) applyOptionsJson(optionsFile, kOptionsFile);
  parseCommandLine(count, arguments, apply);
}

void CommandLineParameters::parseCommandLine(int count, const char* const* arguments, bool apply) {
  ParameterSource source;
  source.parseArguments(count, arguments);
  if (apply) {
    applyParameters(parameters, source);
  } else {
    // Reading into a throwaway record still checks the values and marks the names as used; without
    // it rejectUnused below would refuse them.
    odometry::Parameters discarded;
    applyParameters(discarded, source);
  }
  options.read(source);
  // Placed after the reads, so a bad value throws before any help appears, and before
  // rejectUnused, so an unknown name does not hide the help.
  if (source.has("h") || source.has("help")) {
    printCommandLineHelp(std::cout);
    std::exit(EXIT_SUCCESS);
  }
  source.rejectUnused();
}

void CommandLineParameters::applyYaml(std::istream& stream, const std::string& sourceName) {
  ParameterSource source;
  source.parseYaml(stream, sourceName);
  // Options are not read here, so a name that is only an option stays unused and is refused below.
  applyParameters(parameters, source);
  source.rejectUnused();
}

void CommandLineParameters::applyJson(std::istream& stream, const std::string& sourceName) {
  ParameterSource source;
  source.parseJson(stream, sourceName);
  applyParameters(parameters, source);
  source.rejectUnused();
}

void CommandLineParameters::applyOptionsJson(std::istream& stream, const std::string& sourceName) {
  ParameterSource source;
  source.parseJson(stream, sourceName);
  // The reverse of applyYaml and applyJson: a name that is only a parameter is refused below.
  options.read(source);
  source.rejectUnused();
}
