// The calibration_run program as a user meets it: its help, its refusals before any work, the
// reasons on standard error, and what it says about views that cannot determine the model.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sys/wait.h>

#include "tests/support/calibration_recording.h"
#include "tests/support/program_output.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "wrappers/calibration/core/args.h"

namespace {

using test_support::TemporaryDirectory;

struct ProgramRun {
  // Stays distinct from the exit statuses the tests expect: 0, 1 and 2.
  int status = -1;
  std::string out, err;
};

std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  // Nothing is special inside single quotes except the quote itself, so each one closes the
  // string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Runs calibration_run with `arguments`: its exit status, standard output and standard error
// (caught in a file of `dir`).
ProgramRun runTool(const TemporaryDirectory& dir, const std::vector<std::string>& arguments) {
  std::string command = shellQuoted(QUORLIS_CALIBRATION_RUN);
  for (const std::string& argument : arguments) command += " " + shellQuoted(argument);
  const std::string err = dir / "tool.err";
  // The redirections are added after the quoted arguments and so remain shell syntax. Empty
  // standard input keeps the program from waiting for a terminal, and "2>" truncates tool.err, so
  // each run sees only its own errors even when tests share a folder.
  const test_support::ProgramOutput output =
      test_support::runCommand(command + " < /dev/null 2> " + shellQuoted(err));
  ProgramRun run;
  // The exit code is only meaningful after a normal exit, so it is taken out only then; otherwise
  // the status is -1.
  run.status = WIFEXITED(output.status) ? WEXITSTATUS(output.status) : -1;
  run.out = output.output;
  run.err = test_support::fileBytes(err);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  // A final newline adds no empty entry: "a\nb\n" gives two lines and empty text gives none. Tests
  // that count error lines rely on this.
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

// Every line of standard error that speaks in the tool's voice does so with one of its two
// prefixes.
void expectOnePrefix(const std::string& err) {
  for (const std::string& line : lines(err)) {
    // Other lines, such as those printed by libraries, are not judged. Comparing rfind(text, 0)
    // with 0 is a test for "starts with".
    if (line.rfind("Quorlis", 0) != 0) continue;
    EXPECT_TRUE(line.rfind("Quorlis ERROR: ", 0) == 0 || line.rfind("Quorlis WARN: ", 0) == 0)
        << line;
    // Catches a message that already had its prefix and was given it a second time.
    EXPECT_EQ(line.find("Quorlis ERROR: Quorlis"), std::string::npos) << line;
  }
}

TEST(CalibrationRunProgram, HelpListsEveryOptionAndField) {
  TemporaryDirectory dir;
  for (const char* flag : {"--help", "-h"}) {
    SCOPED_TRACE(flag);
    const ProgramRun run = runTool(dir, {flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out.rfind("usage: calibration_run DATASET", 0), 0u) << run.out;
    for (const quorlis::calibration::ArgsOption& option : quorlis::calibration::argsOptions()) {
      // A positional argument has no "--" form to look for; the dataset is covered by the usage
      // line above.
      if (option.kind == quorlis::calibration::ArgsOptionKind::kPositional) continue;
      // The leading newline and indent tie the match to the start of an entry, so a mention inside
      // another option's description does not count.
      EXPECT_NE(run.out.find(std::string("\n  --") + option.name), std::string::npos)
          << option.name;
    }
    for (const char* entry : {"\n  --result FILE", "\n  -work_folder=", "\n  -cam_iterations=",
                              "\n  -calib_pattern_path=", "Exit status: 0"}) {
      EXPECT_NE(run.out.find(entry), std::string::npos) << entry;
    }
  }
}

class CalibrationRunRefusalTest : public ::testing::Test {
 protected:
  CalibrationRunRefusalTest() {
    // Frames without a target: a run that got to the work would detect nothing and give up.
    const std::vector<cv::Mat> blank(3, cv::Mat(48, 64, CV_8UC1, cv::Scalar(0)));
    test_support::writeVideo(video, blank);
    std::filesystem::create_directories(dir / "images");
    // This picture serves two refusals: its folder is a folder without a recording, and the file
    // itself is neither a folder nor a video. The plain file "file" below stands where other cases
    // need a folder.
    cv::imwrite(dir / "images/left01.png", blank[0]);
    dir.write("file", "");
  }

  // Must be declared before video: members are initialised in order of declaration, and video is
  // built from dir. The constructor body, which writes the files, runs after both.
  TemporaryDirectory dir;
  const std::string video = dir / "blank.mkv";
};

// Every path the run would write is checked before it starts, as are the dataset and the
// arguments: each refusal exits 2 with one line on standard error, prints nothing on standard
// output (so no corner detection began) and leaves nothing behind.
TEST_F(CalibrationRunRefusalTest, RefusalsComeBeforeAnyWork) {
  // Used by the case where two outputs name one file, and checked after each run to show that the
  // refusal did not create it.
  const std::string calibration = dir / "calibration.json";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string reason;
  };
  // In these expressions "/" binds tighter than "+", so dir / "absent" is joined to a full path
  // first and the text is added around it.
  const std::vector<Case> cases = {
      {"--output in a missing folder",
       {video, "--output", dir / "absent/calibration.json"},
       "cannot write --output " + dir / "absent/calibration.json" + ": there is no folder " +
           dir / "absent"},
      {"--report_path naming a folder",
       {video, "--report_path", dir.path()},
       "--report_path " + dir.path() + " is a folder, not a file"},
      {"--result in a folder that is a file",
       {video, "--result", dir / "file/result.json"},
       "cannot write --result " + dir / "file/result.json" + ": " + dir / "file" +
           " is not a folder"},
      {"a work folder whose parent is missing",
       {video, "-work_folder=" + dir / "absent/work"},
       "cannot make -work_folder " + dir / "absent/work"},
      {"a work folder that is a file",
       {video, "-work_folder=" + dir / "file"},
       "-work_folder " + dir / "file" + " is a file, not a folder"},
      {"two outputs naming one file",
       {video, "--output", calibration, "--result", calibration},
       "--output and --result name the same file " + calibration},
      {"a missing video file", {dir / "absent.mp4"}, "No such video file: " + dir / "absent.mp4"},
      {"a missing folder", {dir / "absent"}, "No such folder: " + dir / "absent"},
      {"a folder of images",
       {dir / "images"},
       dir / "images" + " is no recording folder: it has neither data.jsonl nor a video data.EXT"},
      {"an image file",
       {dir / "images/left01.png"},
       dir / "images/left01.png" + " is neither a recording folder nor a video file"},
      {"an unknown option", {video, "--tagsize", "0.1"}, "unknown option --tagsize"},
      {"a field without a value", {video, "-verbose"}, "-verbose is not -field=value"},
      {"an unknown field", {video, "-cam_iteration=3"}, "unknown field cam_iteration"},
      {"no dataset", {"--visual_only"}, "no dataset given"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = runTool(dir, c.arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> err = lines(run.err);
    // Must be an ASSERT: the checks below read err[0], which does not exist when nothing was
    // printed.
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err[0].rfind("Quorlis ERROR: ", 0), 0u) << err[0];
    // Searches for the reason instead of comparing the whole line, so the message may carry more
    // text around it.
    EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
    EXPECT_FALSE(std::filesystem::exists(calibration));
    // "absent" is the missing parent in the --output and -work_folder cases, so a run that created
    // parents to get past the check would be caught here.
    EXPECT_FALSE(std::filesystem::exists(dir / "absent"));
  }
}

// A run that reads its dataset and finds no target gives up with 1 and says why on standard
// error; an error inside the run gives 2 with the tool's own message, prefixed once.
TEST_F(CalibrationRunRefusalTest, ReasonsOfARunGoToStandardError) {
  // Neither a pattern nor a size is given. The error below therefore names aprilgrid-6x6, the
  // default, and the run gets past the pattern setup because one camera without an IMU has its
  // size forced.
  const ProgramRun none = runTool(dir, {video, "--result", dir / "result.json"});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.out.find("Failed to detect any corners.\nAborting.\n"), std::string::npos)
      << none.out;
  EXPECT_NE(none.err.find("Quorlis ERROR: Failed to detect any corners of aprilgrid-6x6 in " +
                          video + ": an image must show the whole target"),
            std::string::npos)
      << none.err;
  // Giving up must not leave a result file that could be taken for a finished run.
  EXPECT_FALSE(std::filesystem::exists(dir / "result.json"));
  expectOnePrefix(none.err);

  const ProgramRun invalid = runTool(dir, {video, "--pattern_type", "hexgrid-3x3"});
  EXPECT_EQ(invalid.status, 2);
  // Compares all of standard error, so nothing else may be printed. The size 0.050000 was not on
  // the command line: it is the forced one, set before the type is parsed.
  EXPECT_EQ(lines(invalid.err),
            std::vector<std::string>{"Quorlis ERROR: Invalid pattern definition: hexgrid-3x3, "
                                     "0.050000"});

  // The JSON library's own error carries no prefix of the tool's: the program gives it one.
  const std::string pattern = dir.write("pattern.json", "{\"kind\": \"aprilgrid\", \"tagCols\": ");
  const ProgramRun broken = runTool(dir, {video, "-calib_pattern_path=" + pattern});
  EXPECT_EQ(broken.status, 2);
  const std::vector<std::string> err = lines(broken.err);
  ASSERT_FALSE(err.empty());
  // Looks at the last line only, since other lines may come before the error that ends the run.
  // The emptiness check above is what makes back() valid.
  EXPECT_EQ(err.back().rfind("Quorlis ERROR: ", 0), 0u) << broken.err;
  expectOnePrefix(broken.err);
}

// The real views of the shared data, as a user would calibrate them: the chessboard video and
// stereo folder calibrate without a warning; a pattern smaller than the board, and one view of
// an AprilGrid repeated, are told apart from them.
class CalibrationRunRealViewsTest : public ::testing::Test {
 protected:
  // Runs once for all tests of the class, so the images are decoded and encoded only once. If
  // either data set is absent it returns early and folder stays null; the test bodies use folder
  // without checking it and rely on the requirements in SetUp.
  static void SetUpTestSuite() {
    const std::string chessboard = test_support::sharedDataPath("chessboard-stereo-640x480/");
    const std::string aprilgrid = test_support::sharedDataPath("aprilgrid-frames/EuRoC.png");
    if (!std::filesystem::exists(chessboard) || !std::filesystem::exists(aprilgrid)) return;
    folder = new TemporaryDirectory;
    std::vector<cv::Mat> sides[2];
    // Number 10 is left out, which makes 13 views per side. Both sides are filled in the same
    // order, so entry k on the left and entry k on the right belong to one pair.
    for (int number : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}) {
      for (int side = 0; side < 2; ++side) {
        char name[32];
        std::snprintf(name, sizeof name, "%s%02d.jpg", side == 0 ? "left" : "right", number);
        sides[side].push_back(cv::imread(chessboard + name, cv::IMREAD_GRAYSCALE));
      }
    }
    test_support::writeVideo(*folder / "left.mkv", sides[0], 2);
    std::filesystem::create_directories(*folder / "pairs");
    test_support::RecordingWriter writer(*folder / "pairs");
    for (std::size_t k = 0; k < sides[0].size(); ++k) {
      // One entry per pair with both cameras present, at 0, 0.5, up to 6.0 seconds. The number of
      // entries has to match the frames written to the two videos below.
      writer.addFrames(0.5 * static_cast<double>(k), {true, true});
    }
    writer.writeJsonl();
    test_support::writeVideo(writer.videoPath(0), sides[0], 2);
    test_support::writeVideo(writer.videoPath(1), sides[1], 2);
    const cv::Mat view = cv::imread(aprilgrid, cv::IMREAD_GRAYSCALE);
    // Four entries of the same picture: plenty of images, but only one pose of the target.
    test_support::writeVideo(*folder / "aprilgrid-repeated.mkv", std::vector<cv::Mat>(4, view), 2);
  }
  static void TearDownTestSuite() {
    // Deleting a null pointer does nothing, so this also holds when the set-up returned early.
    delete folder;
    folder = nullptr;
  }
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA("chessboard-stereo-640x480");
    QUORLIS_REQUIRE_SHARED_DATA("aprilgrid-frames");
  }

  // Static because the suite-wide functions have no test object, and GoogleTest builds a new one
  // for each test.
  static TemporaryDirectory* folder;
};

TemporaryDirectory* CalibrationRunRealViewsTest::folder = nullptr;

TEST_F(CalibrationRunRealViewsTest, GoodViewsCalibrateWithoutAWarning) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    int cameras;
  };
  // The pairs need --visual_only spelled out because a folder does not imply it; a video file
  // switches it on by itself.
  const std::vector<Case> cases = {
      {"chessboard video", {*folder / "left.mkv"}, 1},
      {"chessboard pairs", {*folder / "pairs", "--visual_only"}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = c.arguments;
    for (const char* argument : {"--pattern_type", "checkerboard-9x6", "--tag_size", "0.025",
                                 "--cam_model", "pinhole-radtan4", "--result"}) {
      arguments.push_back(argument);
    }
    // Both cases write the same file. If the second run failed to write, the file left by the
    // first would hold one camera and fail the count of two below.
    arguments.push_back(*folder / "result.json");
    const ProgramRun run = runTool(*folder, arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    // Any warning or error of the tool starts with this name, so its absence means neither was
    // given; lines from libraries are still allowed.
    EXPECT_EQ(run.err.find("Quorlis"), std::string::npos) << run.err;
    std::ifstream file(*folder / "result.json");
    const nlohmann::json cameras = nlohmann::json::parse(file)["calibration"]["cameras"];
    ASSERT_EQ(cameras.size(), static_cast<std::size_t>(c.cameras));
    // OpenCV's stereo calibration of these pairs gives about 533 and 537 pixels.
    EXPECT_NEAR(cameras[0]["focalLengthX"].get<double>(), 533, 5);
  }
}

TEST_F(CalibrationRunRealViewsTest, APatternSmallerThanTheBoardIsRefusedNamingWhy) {
  const ProgramRun run =
      runTool(*folder, {*folder / "left.mkv", "--pattern_type", "checkerboard-8x6", "--tag_size",
                        "0.025", "--result", *folder / "smaller.json"});
  // Status 1 and not 2: the arguments were fine and the images were read, but no usable corners
  // were left.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Quorlis WARN: 11 of 13 images show a larger checkerboard than "
                         "checkerboard-8x6: its grid of inner corners goes on past the "
                         "pattern's"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Quorlis ERROR: Failed to detect any corners of checkerboard-8x6"),
            std::string::npos)
      << run.err;
  EXPECT_FALSE(std::filesystem::exists(*folder / "smaller.json"));
  expectOnePrefix(run.err);
}

TEST_F(CalibrationRunRealViewsTest, OneViewRepeatedWarnsThatTheModelIsNotDetermined) {
  const ProgramRun run = runTool(*folder, {*folder / "aprilgrid-repeated.mkv", "--tag_size",
                                           "0.088", "--result", *folder / "repeated.json"});
  // The run still succeeds: a model that the views cannot determine is worth a warning but does
  // not stop the calibration.
  EXPECT_EQ(run.status, 0) << run.err;
  // The text stops before the figures that follow "focal length", so the test does not depend on
  // their exact values.
  EXPECT_NE(run.err.find("Quorlis WARN: camera 0: the views do not determine its model: "
                         "focal length "),
            std::string::npos)
      << run.err;
  // Images and poses are counted separately: the four repeated frames give 4 images but only 1
  // pose.
  EXPECT_NE(run.err.find("from 4 images showing the target from 1 pose"), std::string::npos)
      << run.err;
  expectOnePrefix(run.err);
}

}  // namespace
