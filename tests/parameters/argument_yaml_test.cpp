/*
 * Checks that argumentAsYaml writes a command-line name and value as a YAML entry that yields the
 * same parameter record as the argument itself. The helper read sends one value down both paths,
 * and the tests compare the two records. Further checks fix the exact text of simple entries, so
 * that quoting is added only where it is needed.
 */
#include "parameters/argument_yaml.h"

#include <string>

#include <gtest/gtest.h>

#include "parameters/apply_parameters.h"
#include "tests/parameters/record_comparison.h"
#include "tests/parameters/source_helpers.h"

namespace {

using test_support::argumentSource;
using test_support::differingParameters;
using test_support::yamlSource;

// The record an argument list "-name=value" gives, and the one its YAML entry gives.
struct Readings {
  odometry::Parameters fromArgument;
  odometry::Parameters fromYaml;
};

// Both records start from defaults. The entry comes without a line end, so one is added here. The
// unused check on the YAML side fails if the entry's key no longer names a parameter.
Readings read(const std::string& name, const std::string& value) {
  Readings readings;
  applyParameters(readings.fromArgument, *argumentSource({"-" + name + "=" + value}));
  auto yaml = yamlSource(argumentAsYaml(name, value) + "\n");
  applyParameters(readings.fromYaml, *yaml);
  yaml->rejectUnused();
  return readings;
}

TEST(ArgumentAsYaml, TheEntryReadsAsTheArgumentDoes) {
  // The rows expect agreement, not a particular result: "1," and " 7" may be read in whatever way
  // the argument source reads them, as long as the YAML entry gives the same.
  const struct {
    const char* name;
    const char* value;
  } arguments[] = {
      {"parameterSets", "slam-light"},
      {"parameterSets", "slam-light,fast-vio"},
      {"extendParameterSets", "none"},
      {"cameraRotations", "90,180"},
      {"targetFrameWidth", ""},  // an empty list
      {"initialPosition", "1, 2,3.5"},
      {"fixedCameraIds", "1,"},
      // A text stays one text, whatever YAML would make of it written plain.
      {"externalPoseName", "a: b #c"},
      {"externalPoseName", "x,y"},
      {"externalPoseName", "[x, y]"},
      {"externalPoseName", "{x: 1}"},
      {"externalPoseName", "~"},
      {"externalPoseName", "null"},
      {"externalPoseName", ""},
      {"externalPoseName", " padded "},
      {"externalPoseName", "'single' and \"double\""},
      {"externalPoseName", "- item"},
      {"externalPoseName", "&anchor"},
      {"externalPoseName", "*alias"},
      {"externalPoseName", "!tag"},
      {"externalPoseName", "100"},
      {"externalPoseName", "ünïcode"},
      {"visualUpdateEnabled", "false"},
      {"maxSuccessfulVisualUpdates", "-12"},
      {"maxSuccessfulVisualUpdates", " 7"},
      {"stackingRowFactor", "1e-3"},
      {"trackScoringMethod", "baseline"},
  };
  for (const auto& argument : arguments) {
    SCOPED_TRACE(std::string(argument.name) + "=" + argument.value + " as " +
                 argumentAsYaml(argument.name, argument.value));
    const Readings readings = read(argument.name, argument.value);
    EXPECT_EQ(differingParameters(readings.fromArgument, readings.fromYaml),
              std::vector<std::string>());
  }
  // Both really read the value.
  const Readings sets = read("parameterSets", "slam-light,fast-vio");
  // Two records that both ignored the value would also agree, so a few results are checked against
  // literals.
  EXPECT_EQ(sets.fromYaml.odometry.parameterSets,
            (std::vector<std::string>{"slam-light", "fast-vio"}));
  // A plain ~ means null in YAML, so the text survives only if the entry protects it.
  EXPECT_EQ(read("externalPoseName", "~").fromYaml.odometry.externalPoseName, "~");
  EXPECT_EQ(read("targetFrameWidth", "").fromYaml.tracker.targetFrameWidth,
            std::vector<std::int32_t>());
}

// The configuration a program records stays readable.
TEST(ArgumentAsYaml, PlainValuesStayPlain) {
  EXPECT_EQ(argumentAsYaml("useSlam", "true"), "useSlam: true");
  EXPECT_EQ(argumentAsYaml("mapSavePath", "out/map.bin"), "mapSavePath: out/map.bin");
  // The parameter's name decides the form: a list parameter gets brackets, without which the YAML
  // reader would refuse it. A comma in a text parameter does not make it a list.
  EXPECT_EQ(argumentAsYaml("parameterSets", "slam-light,fast-vio"),
            "parameterSets: [slam-light, fast-vio]");
  EXPECT_EQ(argumentAsYaml("noSuchName", "1,2"), "noSuchName: 1,2");  // not a list parameter
}

}  // namespace
