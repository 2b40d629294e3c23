/*
 * Drives CommandLineParameters through its constructor and its later apply calls, then checks the
 * help output. The constructor reads an options file at a path relative to the working directory,
 * then the argument list, so arguments win over the file. An argument list may hold both options
 * and parameters, whereas configuration texts hold only parameters and the options file only
 * options; a name on the wrong side is rejected. The fixture gives each of its tests a private
 * directory, so no stray options file can change a result.
 */
#include "parameters/command_line_parameters.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/parameters/source_helpers.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using test_support::Arguments;
using test_support::errorOf;
using test_support::TemporaryDirectory;
using test_support::WorkingDirectory;

// Runs inside an empty working directory whose "../data/cmd.json" the test may write.
class CommandLineParametersTest : public testing::Test {
 protected:
  CommandLineParametersTest() : inside_(workingDirectory()) {}

  // Writing run/.keep makes the run directory exist. The data directory beside it appears only
  // when writeOptionsFile is called, so other tests run without an options file.
  std::string workingDirectory() {
    directory_.write("run/.keep", "");
    return directory_ / "run";
  }
  // Call this before parse, because the file is read during construction. A second call replaces
  // the earlier content.
  void writeOptionsFile(const std::string& json) { directory_.write("data/cmd.json", json); }

  // Being static, it can be called from lambdas that capture nothing. The argument storage lives
  // until the constructor has finished, and the result is returned by value.
  static CommandLineParameters parse(std::initializer_list<std::string> entries,
                                     bool apply = true) {
    Arguments arguments(entries);
    return CommandLineParameters(arguments.count(), arguments.vector(), apply);
  }

 private:
  // The declaration order matters: directory_ must exist before workingDirectory() writes into it
  // to initialise inside_, and inside_ is destroyed before the directory is.
  TemporaryDirectory directory_;
  WorkingDirectory inside_;
};

// The defaults are spelled out as literals, so changing one means changing it here too. The trail
// length of 20 is also what a later test expects when parameters are not applied.
TEST_F(CommandLineParametersTest, ProgramNameAloneGivesDefaults) {
  const CommandLineParameters run = parse({});
  const CommandLineOptions defaults;
  EXPECT_EQ(run.options.general.logLevel, 1);
  EXPECT_EQ(run.options.general.targetFrameWidthUpsample, std::vector<std::int32_t>{-1});
  EXPECT_EQ(run.options.general.replaySpeed, -1.0f);
  EXPECT_TRUE(run.options.general.recordingInitUseVelocity);
  EXPECT_EQ(run.options.viewer.plexaAerialMapZoom, 17);
  EXPECT_EQ(static_cast<int>(run.options.postProcessing.mode), 0);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 20);
  EXPECT_TRUE(run.cameras.empty());
}

TEST_F(CommandLineParametersTest, OptionsAreReadUnderNameAndAlias) {
  EXPECT_EQ(parse({"-v=3"}).options.general.logLevel, 3);
  EXPECT_EQ(parse({"-logLevel=3"}).options.general.logLevel, 3);
  EXPECT_EQ(parse({"-width=640,1280"}).options.general.targetFrameWidthUpsample,
            (std::vector<std::int32_t>{640, 1280}));
  // One dash or two introduce a name equally.
  EXPECT_EQ(parse({"--i=video.mp4", "-r=rec"}).options.general.inputPath, "video.mp4");
  // Both forms in one source: the alias is read second and wins.
  EXPECT_EQ(parse({"-logLevel=2", "-v=5"}).options.general.logLevel, 5);

  // A flag without a value, such as -demo, reads as true.
  const CommandLineParameters run = parse({"-comment=a b", "-runUntilSeconds=2.5", "-frameSize=0.5",
                                           "-demo", "-visualizeOrbs=true", "-randomSeed=7"});
  EXPECT_EQ(run.options.general.comment, "a b");
  EXPECT_EQ(run.options.general.runUntilSeconds, 2.5);
  EXPECT_EQ(run.options.viewer.frameSize, 0.5f);
  EXPECT_TRUE(run.options.viewer.demo);
  EXPECT_TRUE(run.options.visualizations.visualizeOrbs);
  EXPECT_EQ(run.options.postProcessing.randomSeed, 7);
}

// The values 3 and 2 differ from the defaults and so prove that the option was read; none and
// bundle_adjustment give 0, which is also the default. The perturbed mode ends in the name of the
// plain one, so a match on part of the text would confuse them.
TEST_F(CommandLineParametersTest, EnumerationOptionsMatchUpperCasedValues) {
  EXPECT_EQ(static_cast<int>(parse({"-flow=none"}).options.general.displayOpticalFlow), 0);
  EXPECT_EQ(static_cast<int>(parse({"-flow=Failures"}).options.general.displayOpticalFlow), 3);
  EXPECT_EQ(
      static_cast<int>(parse({"-epipolar=failures"}).options.general.displayStereoEpipolarCurves),
      3);
  EXPECT_EQ(static_cast<int>(parse({"-mode=bundle_adjustment"}).options.postProcessing.mode), 0);
  EXPECT_EQ(
      static_cast<int>(parse({"-mode=perturbed_bundle_adjustment"}).options.postProcessing.mode),
      2);
  EXPECT_EQ(errorOf<std::invalid_argument>([] { parse({"-flow=bogus"}); }),
            "Unknown parameter for flow: BOGUS");
  // The error names the option in the form the user wrote, alias or full name.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { parse({"-displayOpticalFlow=x"}); }),
            "Unknown parameter for displayOpticalFlow: X");
}

// Parameters and options are read from the same source, so the unused check must wait for both.
// Otherwise -v would be reported along with unknownThing.
TEST_F(CommandLineParametersTest, ArgumentListFeedsParametersAndOptions) {
  const CommandLineParameters run = parse({"-cameraTrailLength=12", "-v=2"});
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 12);
  EXPECT_EQ(run.options.general.logLevel, 2);
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              parse({"-unknownThing=1", "-v=2"});
            }),
            "invalid parameter(s): unknownThing");
}

// With apply set to false the parameter values are still parsed, so x throws, but the record keeps
// its 20. Options take effect either way.
TEST_F(CommandLineParametersTest, WithoutApplyParametersAreValidatedButKept) {
  CommandLineParameters run = parse({"-cameraTrailLength=12"}, false);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 20);
  EXPECT_EQ(errorOf<std::invalid_argument>([] { parse({"-cameraTrailLength=x"}, false); }),
            "invalid integer value for cameraTrailLength: x");

  // The same arguments are parsed twice: first only logLevel changes, to 4, then the trail length
  // follows, to 9.
  Arguments again({"-cameraTrailLength=9", "-v=4"});
  run.parseCommandLine(again.count(), again.vector(), false);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 20);
  EXPECT_EQ(run.options.general.logLevel, 4);
  run.parseCommandLine(again.count(), again.vector(), true);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 9);
}

TEST_F(CommandLineParametersTest, OptionsFileHoldsOptionsOnly) {
  writeOptionsFile(R"({"v": "4", "outputPath": "out.jsonl"})");
  const CommandLineParameters run = parse({"-logLevel=6"});
  // The alias beats the full name only within one source. Here the file's v of 4 loses to the
  // argument's logLevel of 6, while outputPath, absent from the arguments, keeps the file's value.
  EXPECT_EQ(run.options.general.logLevel, 6);  // the argument list comes after the file
  EXPECT_EQ(run.options.general.outputPath, "out.jsonl");

  writeOptionsFile(R"({"cameraTrailLength": "4"})");
  EXPECT_EQ(errorOf<std::runtime_error>([] { parse({}); }),
            "invalid parameter(s): cameraTrailLength");
}

// Each text is applied on top of the current record, so the JSON value 15 replaces the 14 from
// YAML. Option names are refused here, by alias and by full name, just as applyOptionsJson refuses
// parameter names.
TEST_F(CommandLineParametersTest, ConfigurationTextsHoldParametersOnly) {
  CommandLineParameters run = parse({});
  std::istringstream yaml("cameraTrailLength: 14\nuseStereo: false\n");
  run.applyYaml(yaml);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 14);
  EXPECT_FALSE(run.parameters.tracker.useStereo);

  std::istringstream json(R"({"cameraTrailLength": "15"})");
  run.applyJson(json);
  EXPECT_EQ(run.parameters.odometry.cameraTrailLength, 15);

  std::istringstream yamlWithOption("logLevel: 3\n");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyYaml(yamlWithOption); }),
            "invalid parameter(s): logLevel");
  std::istringstream jsonWithOption(R"({"v": "3"})");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyJson(jsonWithOption); }),
            "invalid parameter(s): v");
  std::istringstream optionsWithParameter(R"({"useStereo": "false"})");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyOptionsJson(optionsWithParameter); }),
            "invalid parameter(s): useStereo");
}

TEST_F(CommandLineParametersTest, ConfigurationErrorsNameTheirSource) {
  CommandLineParameters run = parse({});
  // The brackets balance, so the depth of 100 against a limit of 64 is what gets reported.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  std::istringstream yaml(deep);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyYaml(yaml, "configs/run.yaml"); }),
            "Quorlis error: configs/run.yaml is nested deeper than 64 levels.");
  std::istringstream json(deep);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyJson(json, "configs/run.json"); }),
            "Quorlis error: configs/run.json is nested deeper than 64 levels.");
  // Without a name argument the message falls back to a general description of the source.
  std::istringstream unnamed(deep);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { run.applyOptionsJson(unnamed); }),
            "Quorlis error: configuration JSON is nested deeper than 64 levels.");

  writeOptionsFile(deep);
  EXPECT_EQ(errorOf<std::runtime_error>([] { parse({}); }),
            "Quorlis error: ../data/cmd.json is nested deeper than 64 levels.");
}

TEST(CommandLineHelp, PrintsTheOptionTableAndAPointerToTheParameters) {
  std::ostringstream out;
  printCommandLineHelp(out);
  const std::string help = out.str();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind("Supported arguments\n                       -i   input video path []\n", 0),
            0u);
  EXPECT_NE(help.find("\n                       -o   VIO output JSONL path. See also "
                      "`-outputJsonExtras`. []\n"),
            std::string::npos);
  EXPECT_NE(
      help.find(
          "\n                    -flow   Enable extra computations for visualizations. [NONE]\n"),
      std::string::npos);
  EXPECT_NE(help.find("\n                   -width   algorithm image widths (longer side), "
                      "allowing upsampling. "
                      "overrides -targetFrameWidth [{-1}]\n"),
            std::string::npos);
  // A flag longer than the column is printed in full.
  EXPECT_NE(help.find("\n-plexaAerialMapAltitudeOffset   Added to altitude"), std::string::npos);
  // An option without a description keeps the separators around the empty text, hence four spaces
  // before the default.
  EXPECT_NE(help.find("\n            -demoCircling    [false]\n"), std::string::npos);
  // Flags are right-aligned to 25 columns; this text starts partway through the padding of the
  // last option's line.
  const std::string ending =
      "      -randomSeed   Random seed used to set the state of the pseudo random number generator "
      "used to "
      "generate the perturbations [0]\n"
      "\n ... or any of the values in codegen/parameter_definitions\n"
      " without the leading namespace, e.g., -maxSuccessfulVisualUpdates=10\n\n";
  EXPECT_EQ(help.substr(help.size() - ending.size()), ending);
  EXPECT_EQ(commandLineOptionTable().size(), 56u);
  std::size_t lines = 0;
  for (char c : help) lines += c == '\n';
  // One heading line, one line per option and four line ends in the closing note. A line break
  // inside a description would upset the sum, and a new option changes both counts of 56.
  EXPECT_EQ(lines, 1 + 56 + 4u);
}

// EXPECT_EXIT runs its block in a child process, so the exit does not end the test program. Status
// 0 despite -nobodyReadsThis shows that help is served before unknown names are rejected.
TEST(CommandLineHelpDeathTest, HelpEndsTheProgramWithStatusZero) {
  for (std::string flag : {"-h", "-help", "--h=anything"}) {
    EXPECT_EXIT(
        {
          Arguments arguments({flag, "-nobodyReadsThis"});
          CommandLineParameters run(arguments.count(), arguments.vector(), true);
        },
        testing::ExitedWithCode(0), "")
        << flag;
  }
  // A value that fails to parse is reported before the help is reached.
  EXPECT_EXIT(
      {
        Arguments arguments({"-h", "-v=x"});
        try {
          CommandLineParameters run(arguments.count(), arguments.vector(), true);
        } catch (const std::invalid_argument&) {
          // Status 3 tells the parse error apart from the help's 0. If the constructor returned
          // normally, the block would end without exiting and the check would fail.
          std::exit(3);
        }
      },
      testing::ExitedWithCode(3), "");
}

}  // namespace
