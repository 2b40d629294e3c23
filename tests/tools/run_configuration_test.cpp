// How the runners make one configuration of a parameter file, the command line and a variant.

#include "tools/runner/run_configuration.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "parameters/command_line_parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"

namespace {

using test_support::errorOf;
using test_support::TemporaryDirectory;

// Reads a YAML text into parameters through CommandLineParameters, so that the tests can judge a
// configuration by the values it yields as well as by its wording. The tests build such texts with
// mergeConfiguration or variantConfiguration, from a file's text and lists of overrides, and pass
// some of them through here. The rest compare texts and error messages directly, for repeated
// names, variants and files that do not parse.
odometry::Parameters engineReading(const std::string& yaml) {
  CommandLineParameters record(0, nullptr, true);
  std::istringstream stream(yaml);
  record.applyYaml(stream);
  return record.parameters;
}

TEST(RunConfiguration, ArgumentsReplaceTheFilesEntriesAndReadAsArgumentsDo) {
  // Two entries are overridden below; the comment and maxSuccessfulVisualUpdates are not, and so
  // must come through unchanged.
  const std::string file =
      "useSlam: false\n# a comment\nparameterSets: [fast-vio]\nmaxSuccessfulVisualUpdates: 3\n";
  const std::string merged = euroc::mergeConfiguration(
      file, {{"parameterSets", "slam-light,fast-vio"}, {"useSlam", "true"}});
  // The replaced entries come after the untouched lines, so useSlam moves from the first line to
  // the last, and the comma-separated value becomes a bracketed YAML list.
  EXPECT_EQ(merged,
            "# a comment\nmaxSuccessfulVisualUpdates: 3\nparameterSets: [slam-light, fast-vio]\n"
            "useSlam: true\n");
  // Reading the text back shows that the list gives two names rather than the single string
  // "slam-light,fast-vio".
  const odometry::Parameters read = engineReading(merged);
  EXPECT_EQ(read.odometry.parameterSets, (std::vector<std::string>{"slam-light", "fast-vio"}));
  EXPECT_TRUE(read.slam.useSlam);
  EXPECT_EQ(read.odometry.maxSuccessfulVisualUpdates, 3);
  // One set, as on the command line of every program.
  EXPECT_EQ(engineReading(euroc::mergeConfiguration("", {{"parameterSets", "slam-light"}}))
                .odometry.parameterSets,
            std::vector<std::string>{"slam-light"});
}

// The command line is one argument list: a name given twice is refused as the engine refuses it,
// unless allowDuplicateParameters came before the repeat; the switch is not written.
TEST(RunConfiguration, ANameGivenTwiceInOneListIsRefused) {
  const std::string refused = "Got parameter `-useSlam` multiple times.";
  // `result` holds either the merged text or the refusal's message. In the third case the switch
  // comes after the repeat, too late to allow it; in the fifth an empty value turns it on. Set to
  // false it allows nothing and is written like any other entry.
  const struct {
    euroc::Overrides overrides;
    std::string result;
  } cases[] = {
      {{{"useSlam", "true"}, {"useSlam", "false"}}, refused},
      {{{"useSlam", "true"}, {"vioThread", "false"}, {"useSlam", "true"}}, refused},
      {{{"useSlam", "true"}, {"useSlam", "false"}, {"allowDuplicateParameters", "true"}}, refused},
      {{{"allowDuplicateParameters", "true"}, {"useSlam", "true"}, {"useSlam", "false"}},
       "useSlam: false\n"},
      {{{"useSlam", "true"}, {"allowDuplicateParameters", ""}, {"useSlam", "false"}},
       "useSlam: false\n"},
      {{{"allowDuplicateParameters", "false"}, {"useSlam", "true"}},
       "allowDuplicateParameters: false\nuseSlam: true\n"},
  };
  for (const auto& c : cases) {
    std::string result;
    try {
      // The file's text already sets useSlam, yet the last case, which names it once, passes: only
      // repeats within the list count.
      result = euroc::mergeConfiguration("useSlam: true\n", c.overrides);
    } catch (const std::invalid_argument& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.result) << c.overrides.size() << " entries, first " << c.overrides[0].first;
  }
}

TEST(RunConfiguration, AVariantsEntriesAreOneListOfTheirOwn) {
  // A comma separates entries and also the items of a list value: "fast-vio" and "1" have no '='
  // and continue the value before them, giving "slam-light,fast-vio" and "0,1".
  const euroc::Variant variant = euroc::parseVariant(
      "light:parameterSets=slam-light,fast-vio,useSlam=true,fixedCameraIds=0,1");
  EXPECT_EQ(variant.name, "light");
  const euroc::Overrides expected = {
      {"parameterSets", "slam-light,fast-vio"}, {"useSlam", "true"}, {"fixedCameraIds", "0,1"}};
  EXPECT_EQ(variant.overrides, expected);

  // After useSlam a piece without '=' is refused, even the "fast-vio" that continues parameterSets
  // above.
  const struct {
    const char* text;
    const char* message;
  } refusals[] = {
      {"a:useSlam=true,useSlam=false",
       "-variant=a:useSlam=true,useSlam=false: Got parameter `-useSlam` multiple times."},
      {"a:useSlam", "-variant=a:useSlam: expected name=value, got 'useSlam'"},
      {"a:useSlam=true,fast-vio",
       "-variant=a:useSlam=true,fast-vio: expected name=value, got "
       "'fast-vio'"},
  };
  for (const auto& refusal : refusals) {
    EXPECT_EQ(errorOf<euroc::InputError>([&] { euroc::parseVariant(refusal.text); }),
              refusal.message);
  }

  // On top of the command line's configuration, a variant's entry replaces the command line's.
  const odometry::Parameters read = engineReading(euroc::variantConfiguration(
      "useSlam: false\ncameraTrailLength: 3\n", {{"useSlam", "true"}, {"cameraTrailLength", "4"}},
      euroc::parseVariant("off:useSlam=false").overrides, false));
  // useSlam goes from false to true to false through the three layers. cameraTrailLength, which
  // the variant leaves alone, shows that the command line's 4 did replace the file's 3.
  EXPECT_FALSE(read.slam.useSlam);
  EXPECT_EQ(read.odometry.cameraTrailLength, 4);
  EXPECT_FALSE(read.odometry.vioThread);  // what a run of a recording needs
}

// The refusal of a file that does not parse names the file and where the reader stopped.
TEST(RunConfiguration, MalformedFilesAreNamedWithThePlace) {
  TemporaryDirectory folder;
  const std::string yaml = folder.write("bad.yaml",
                                        "useSlam: true\nparameterSets: [slam-light\n"
                                        "vioThread: false\n");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { euroc::readParameterFile(yaml); }),
            "Malformed " + yaml + " at line 3, column 10: end of sequence flow not found");
  const std::string good = folder.write("good.yaml", "useSlam: true\n");
  EXPECT_EQ(euroc::readParameterFile(good), "useSlam: true\n");

  const std::string calibration =
      folder.write("calibration.json", "{\"cameras\": [\n  {\"model\": \"pinhole\",}\n]}\n");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { euroc::readCalibrationFile(calibration); }),
            "Quorlis error: Malformed calibration.json file. " + calibration +
                " at line 2, column 23: syntax error while parsing object key - unexpected '}'; "
                "expected string literal");
  // A file that cannot be opened gives an InputError that starts with the path and has no
  // position.
  EXPECT_EQ(errorOf<euroc::InputError>([&] { euroc::readCalibrationFile(folder / "absent"); }),
            folder / "absent" + ": cannot open file");
}

}  // namespace
