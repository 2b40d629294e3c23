#ifndef QUORLIS_PARAMETERS_COMMAND_LINE_PARAMETERS_H
#define QUORLIS_PARAMETERS_COMMAND_LINE_PARAMETERS_H

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "parameters/camera_calibration.h"
#include "parameters/parameter_enums.h"
#include "parameters/parameter_source.h"
#include "parameters/parameters.h"

// The settings of a run itself (paths, replay control, visualisation and viewer switches,
// post-processing), one field per option of codegen/command_line_options.def, in four groups.
// An enumeration option is a member of its generated enum class, declared here, and starts at
// its first value.
struct CommandLineOptions {
#define QUORLIS_OPTION_GROUP(group, Type)
#define QUORLIS_OPTION_GROUP_END()
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help)
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) \
  enum class Type : std::int32_t { QUORLIS_ENUM_VALUES values };
#include "codegen/command_line_options.def"

#define QUORLIS_OPTION_GROUP(group, Type) struct Type {
#define QUORLIS_OPTION_GROUP_END() \
  }                                \
  ;
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help) \
  ParameterType<ParameterKind::kind> name = defaultValue;
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) Type name = Type();
#include "codegen/command_line_options.def"

  General general;
  Viewer viewer;
  Visualizations visualizations;
  PostProcessing postProcessing;

  // Sets every option the source supplies, under its name or its alias (the alias is read second
  // and wins when both are given). An enumeration value is upper-cased and must name one of the
  // option's values, else std::invalid_argument "Unknown parameter for <name>: <VALUE>".
  void read(ParameterSource& source);
};

#define QUORLIS_OPTION_GROUP(group, Type)
#define QUORLIS_OPTION_GROUP_END()
#define QUORLIS_OPTION(name, alias, kind, defaultValue, defaultText, help)
#define QUORLIS_ENUM_OPTION(name, alias, Type, values, defaultText, help) \
  QUORLIS_ENUM_VALUE_NAMES(CommandLineOptions::Type, values)
#include "codegen/command_line_options.def"

// One row of the help output.
struct CommandLineOption {
  std::string name;
  std::string alias;
  std::string defaultText;
  std::string helpText;
};

// The option rows in help order; built on first use and never changed.
const std::vector<CommandLineOption>& commandLineOptionTable();

// Writes the help text: the option table and a pointer to the parameter definitions.
void printCommandLineHelp(std::ostream& out);

// The configuration of one VIO or replay run: the parameter record, the run options and the
// calibrations of the cameras (filled by the calibration.json reader).
class CommandLineParameters {
 public:
  // Defaults, then the options of "../data/cmd.json" (relative to the working directory) when that
  // file exists, then parseCommandLine(count, arguments, apply).
  CommandLineParameters(int count, const char* const* arguments, bool apply);

  // Parameters and options from an argument list ("-name=value"). With apply false the parameter
  // values are validated but the record is left unchanged. "-h" / "-help" prints the help and ends
  // the program with status 0.
  void parseCommandLine(int count, const char* const* arguments, bool apply);
  // Parameters (not options) from a configuration YAML mapping. `sourceName` (the file, say)
  // names the input in errors.
  void applyYaml(std::istream& stream, const std::string& sourceName = "configuration YAML");
  // Parameters (not options) from a configuration JSON object of strings.
  void applyJson(std::istream& stream, const std::string& sourceName = "configuration JSON");
  // Options (not parameters) from a JSON object of strings.
  void applyOptionsJson(std::istream& stream, const std::string& sourceName = "configuration JSON");

  odometry::Parameters parameters;
  CommandLineOptions options;
  api::CameraCalibrations cameras;
};

#endif
