/*
 * Exercises checkArgs and setupPattern, the two steps that turn raw Args into a usable calibration
 * request. checkArgs tests the dataset path, then fills in base_calibration_path, work_folder and
 * visual_only; setupPattern settles tag_size and leaves the target description in pattern_json.
 * Both change the Args they are given, so many tests check the fields left behind as well as the
 * result. Failures come in two forms: a missing dataset makes checkArgs return false with a line
 * on standard error, while the other refusals are exceptions. The last test runs both in order,
 * twice, on one Args.
 */
#include "wrappers/calibration/runner/argument_checks.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using quorlis::calibration::Args;
using quorlis::calibration::checkArgs;
using quorlis::calibration::setupPattern;
using test_support::errorOf;
using test_support::TemporaryDirectory;

const char kForcedMessage[] = "Enabling visual-only calibration mode.\n";

// What setupPattern printed on standard output, or the error it threw.
std::string setUp(Args& args, bool singleCamera, bool hasImu) {
  // Capture has to surround the call and end on both paths. errorOf turns an exception into text,
  // so GetCapturedStdout is reached even when setupPattern throws.
  testing::internal::CaptureStdout();
  const std::string error = errorOf([&] { setupPattern(args, singleCamera, hasImu); });
  const std::string printed = testing::internal::GetCapturedStdout();
  // When there is an error, whatever was printed before it is dropped, so a test that expects an
  // error says nothing about the forced message.
  return error == "(no error)" ? printed : error;
}

TEST(CheckArgs, AMissingDatasetIsReportedAndNothingChanges) {
  // A path named like a video file is missing as a video file, any other as a folder.
  struct Case {
    std::string path, reported;
  };
  // The ending is compared with its case: clip.mp4 is reported as a video file, clip.MP4 as a
  // folder. The empty path also counts as a folder.
  for (const Case& c :
       {Case{"", "No such folder: "}, Case{"/no/such/quorlis/folder", "No such folder: "},
        Case{"/no/such/quorlis/clip.mp4", "No such video file: "},
        Case{"/no/such/quorlis/clip.MP4", "No such folder: "}}) {
    const std::string& path = c.path;
    Args args;
    args.dataset_path = path;
    args.use_base_calibration = true;
    // Has no trailing slash on purpose: finding it unchanged below shows that a missing dataset
    // ends the check before the work folder is completed or created.
    args.work_folder = "unused";
    testing::internal::CaptureStderr();
    EXPECT_FALSE(checkArgs(args));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.reported + path + "\n");
    EXPECT_EQ(args.base_calibration_path, "");
    EXPECT_EQ(args.work_folder, "unused");
    EXPECT_FALSE(args.visual_only);
  }
}

TEST(CheckArgs, BaseCalibrationOfAFolderOrAVideo) {
  TemporaryDirectory dir;
  std::filesystem::create_directory(dir / "rec");
  Args folder;
  // The slash is already there, and the expected path has just one: "rec/" gives
  // "rec/calibration.json".
  folder.dataset_path = dir / "rec/";
  folder.use_base_calibration = true;
  ASSERT_TRUE(checkArgs(folder));
  EXPECT_EQ(folder.base_calibration_path, dir / "rec/calibration.json");
  EXPECT_FALSE(folder.visual_only);

  const std::string clip = dir.write("clip.mp4", "");
  Args video;
  video.dataset_path = clip;
  video.use_base_calibration = true;
  // A video has no folder to look for calibration.json in, so the flag alone is refused, by an
  // exception and not by a false return.
  EXPECT_EQ(errorOf([&] { checkArgs(video); }),
            "Quorlis ERROR: --use_base_calibration is not supported for video file input.");
  // With an explicit path the same flag is accepted: use_base_calibration is still true here, and
  // the given path is kept as it is. A video also switches visual_only on.
  video.base_calibration_path = dir / "given.json";
  ASSERT_TRUE(checkArgs(video));
  EXPECT_TRUE(video.visual_only);
  EXPECT_EQ(video.base_calibration_path, dir / "given.json");

  // An upper-case ending is no video file: the path counts as a folder.
  Args upper;
  upper.dataset_path = dir.write("clip.MP4", "");
  ASSERT_TRUE(checkArgs(upper));
  EXPECT_FALSE(upper.visual_only);
}

TEST(CheckArgs, WorkFolderGetsASlashAndIsCreatedOneLevelDeep) {
  TemporaryDirectory dir;
  Args args;
  args.dataset_path = dir.path();
  args.work_folder = dir / "calib";
  ASSERT_TRUE(checkArgs(args));
  EXPECT_EQ(args.work_folder, dir / "calib/");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "calib"));
  // The second call meets a folder that exists and a path that already ends in a slash; neither
  // may fail or grow to "calib//".
  ASSERT_TRUE(checkArgs(args));
  EXPECT_EQ(args.work_folder, dir / "calib/");

  // Only the last path component is created. Here the parent "missing" does not exist, so the
  // filesystem error reaches the caller.
  args.work_folder = dir / "missing/calib";
  EXPECT_THROW(checkArgs(args), std::filesystem::filesystem_error);
}

TEST(SetupPattern, ForcedVisualOnlyWritesTheTemplateByteForByte) {
  Args args;
  EXPECT_EQ(setUp(args, true, false), kForcedMessage);
  // The size started at -1.0f, the value for "not given", and was replaced by 0.05f. The JSON
  // below must show it as 0.05, not as the longer decimal expansion of the float.
  EXPECT_EQ(args.tag_size, 0.05f);
  EXPECT_TRUE(args.visual_only);
  EXPECT_EQ(args.pattern_json,
            "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n  \"tagSize\": "
            "0.05,\n  \"tagSpacing\": 0.3\n}");
}

TEST(SetupPattern, WhenVisualOnlyCanBeForced) {
  struct Case {
    bool singleCamera, hasImu, visualOnly;
    bool forced;
  };
  // Without a size, forcing needs a single camera and either no IMU or visual_only already set. So
  // {true, true, false} fails because the IMU would be used, and both two-camera rows fail
  // whatever visual_only says.
  const Case cases[] = {
      {true, false, false, true},
      {true, true, true, true},
      {true, true, false, false},
      {false, false, false, false},
      {false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.singleCamera << c.hasImu << c.visualOnly);
    Args args;
    args.visual_only = c.visualOnly;
    const std::string result = setUp(args, c.singleCamera, c.hasImu);
    if (c.forced) {
      EXPECT_EQ(result, kForcedMessage);
      EXPECT_EQ(args.tag_size, 0.05f);
    } else {
      EXPECT_EQ(result, "Quorlis ERROR: No calibration pattern provided. Please provide --tag_size.");
      EXPECT_EQ(args.tag_size, -1.0f);
    }
  }
}

TEST(SetupPattern, AGivenSizeIsNeverForced) {
  Args args;
  args.tag_size = 0.03f;
  // A size is present, so one camera without an IMU no longer triggers forcing: nothing is printed
  // and visual_only stays false.
  EXPECT_EQ(setUp(args, true, false), "");
  EXPECT_FALSE(args.visual_only);
  EXPECT_EQ(args.tag_size, 0.03f);
  args.visual_only = true;
  // Once visual_only is set, a given size is enough: the message appears even with two cameras and
  // an IMU.
  EXPECT_EQ(setUp(args, false, true), kForcedMessage);
}

TEST(SetupPattern, TemplatesOfTheThreeKinds) {
  struct Case {
    const char* type;
    float size;
    const char* json;
  };
  // A checkerboard writes its one size as both row and column spacing, and an AprilGrid adds a
  // fixed tagSpacing of 0.3. In "aprilgrid-6x6x7" the text after the second number is ignored,
  // giving 6 by 6. 2147483647 is the largest 32-bit int and must still pass, and 0.00001f comes
  // out in exponent form.
  const Case cases[] = {
      {"checkerboard-9x6", 0.03f,
       "{\n  \"kind\": \"checkerboard\",\n  \"targetCols\": 9,\n  \"targetRows\": 6,\n  "
       "\"rowSpacingMeters\": 0.03,\n  \"colSpacingMeters\": 0.03\n}"},
      {"circlegrid-4x11", 0.02f,
       "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 4,\n  \"rows\": 11,\n  "
       "\"pointDistanceMeters\": 0.02\n}"},
      {"aprilgrid-6x6x7", 0.1f,
       "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 6,\n  \"tagRows\": 6,\n  \"tagSize\": 0.1,\n"
       "  \"tagSpacing\": 0.3\n}"},
      // Blanks before the dimensions are skipped, words after them ignored.
      {"aprilgrid-  12x7 more", 0.025f,
       "{\n  \"kind\": \"aprilgrid\",\n  \"tagCols\": 12,\n  \"tagRows\": 7,\n  \"tagSize\": "
       "0.025,\n  \"tagSpacing\": 0.3\n}"},
      {"circlegrid-2147483647x1", 0.00001f,
       "{\n  \"kind\": \"circlegrid\",\n  \"cols\": 2147483647,\n  \"rows\": 1,\n  "
       "\"pointDistanceMeters\": 1e-05\n}"},
  };
  for (const Case& c : cases) {
    Args args;
    args.pattern_type = c.type;
    args.tag_size = c.size;
    EXPECT_EQ(setUp(args, false, true), "") << c.type;
    EXPECT_EQ(args.pattern_json, c.json) << c.type;
  }
}

TEST(SetupPattern, InvalidDefinitionsFailAtOnce) {
  // Kind names and the "x" are case-sensitive, and both dimensions must be positive whole numbers
  // without a sign, leading zero or fraction. 2147483648 is one more than a 32-bit int can hold.
  const char* const types[] = {
      "aprilgrid-6X6", "foo-6x6", "aprilgrid-axb", "aprilgrid-6x", "aprilgrid", "",
      "Aprilgrid-6x6", "aprilgrid-0x6", "aprilgrid-6x-6", "aprilgrid-06x6", "aprilgrid-6.5x6",
      "aprilgrid-2147483648x6",
      // Dimensions that would carry JSON members into the template.
      "aprilgrid-6,\"tagSpacing\":9x6", "aprilgrid-6}x6", "aprilgrid-1e3x6",
  };
  for (const char* type : types) {
    Args args;
    args.pattern_type = type;
    // The size in the message has six decimals, 0.050000, unlike the 0.05 of the templates. It is
    // there at all because one camera without an IMU had the size forced before the type was
    // parsed.
    EXPECT_EQ(setUp(args, true, false),
              std::string("Quorlis ERROR: Invalid pattern definition: ") + type + ", 0.050000")
        << type;
    // What was set before the failure stays.
    EXPECT_EQ(args.tag_size, 0.05f);
    EXPECT_TRUE(args.visual_only);
  }
}

TEST(SetupPattern, PatternFile) {
  TemporaryDirectory dir;
  // Deliberately broken JSON: setupPattern passes the file's text on byte for byte, so a syntax
  // error only shows when the pattern is parsed later.
  const std::string text = "{\"kind\": \"custom\", anything unchecked\n";
  Args args;
  args.calib_pattern_path = dir.write("pattern.json", text);
  EXPECT_EQ(setUp(args, false, true), "");
  EXPECT_EQ(args.pattern_json, text);
  EXPECT_EQ(args.tag_size, -1.0f);

  args.calib_pattern_path = dir.write("empty.json", "");
  // An empty file is a valid read and must overwrite the old text; it is not treated like a
  // missing file.
  args.pattern_json = "old";
  EXPECT_EQ(setUp(args, false, true), "");
  EXPECT_EQ(args.pattern_json, "");

  args.calib_pattern_path = dir / "missing.json";
  EXPECT_EQ(setUp(args, false, true),
            "Quorlis ERROR: Could not read calibration pattern file: " + (dir / "missing.json"));

  // The path still names the missing file, yet the expected error is the conflict between the two
  // options: that check comes before any attempt to read.
  args.tag_size = 0.1f;
  for (const bool singleCamera : {true, false}) {
    EXPECT_EQ(setUp(args, singleCamera, false),
              "Quorlis ERROR: Both --tag_size and --calib_pattern_path provided. Please provide "
              "only one.");
  }
}

TEST(ArgumentChecks, ASecondRunKeepsWhatTheFirstSet) {
  TemporaryDirectory dir;
  Args args;
  args.dataset_path = dir.path();
  args.use_base_calibration = true;
  args.work_folder = dir / "work";
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(checkArgs(args));
    EXPECT_EQ(args.base_calibration_path, dir / "calibration.json");
    EXPECT_EQ(args.work_folder, dir / "work/");
    args.pattern_json = "stale";
    // The forced size of the first run counts as given in the second: same template.
    EXPECT_EQ(setUp(args, true, false), kForcedMessage);
    EXPECT_EQ(args.tag_size, 0.05f);
    EXPECT_TRUE(args.visual_only);
    EXPECT_NE(args.pattern_json.find("\"tagSize\": 0.05,"), std::string::npos);
  }
  // Now given, the size no longer needs a single camera.
  EXPECT_EQ(setUp(args, false, true), kForcedMessage);
}

}  // namespace
