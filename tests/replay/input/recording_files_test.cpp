/*
 * Checks how a recording folder is examined: which video file or image folder belongs to a camera,
 * and which frame rate the data file implies. Both are table tests that build a small temporary
 * folder per case and compare the returned value together with the output argument. The output
 * arguments start at values that differ from the expected ones where that matters, so a function
 * that forgets to write them is noticed. A separate test covers the lines on which the rate
 * estimate raises an error instead of reporting that it has none.
 */
#include "replay/input/recording_files.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/temporary_directory.h"

namespace {

using test_support::TemporaryDirectory;

// The files have no content, so the lookup can go by names alone.
struct LookupCase {
  const char* name;
  std::vector<std::string> files;  // created empty below the recording folder
  int cameraIndex;
  std::string expected;  // relative to the folder; empty for none
  bool isImageFolder;
};

// Camera 0 has the bare stem data but the numbered folder frames1; from camera 1 on both carry the
// index plus one, as in data2 and frames2. The case with data9 beside data10 catches an index that
// is off by one. An image folder counts only with its image 00000000.png, and any accepted video
// goes before it.
TEST(FindRecordingVideoFile, FollowsTheStemsExtensionsAndImageFolders) {
  const LookupCase cases[] = {
      {"mp4 before mkv", {"data.mp4", "data.mkv"}, 0, "data.mp4", false},
      {"ts first", {"data.bin", "data.avi", "data.ts"}, 0, "data.ts", false},
      {"mov before avi", {"data.avi", "data.mov"}, 0, "data.mov", false},
      {"camera 1 alone", {"data2.bin"}, 0, "", false},
      {"camera 1 is data2", {"data2.bin"}, 1, "data2.bin", false},
      {"camera 9 is data10", {"data10.mkv", "data9.mkv"}, 9, "data10.mkv", false},
      {"h264 is not tried", {"data.h264"}, 0, "", false},
      {"image folder", {"frames1/00000000.png", "frames1/00000001.png"}, 0, "frames1", true},
      {"second image folder", {"frames2/00000000.png"}, 1, "frames2", true},
      {"image folder without its first image", {"frames1/00000001.png"}, 0, "", false},
      {"video before image folder", {"frames1/00000000.png", "data.bin"}, 0, "data.bin", false},
      {"empty folder", {}, 0, "", false},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    for (const std::string& file : c.files) folder.write(file, "");
    // Starts as the opposite of the expected flag, so the lookup has to set it in each case, also
    // when it finds nothing.
    bool isImageFolder = !c.isImageFolder;
    const std::string found = odometry::findRecordingVideoFile(folder.path(), c.cameraIndex,
                                                               isImageFolder);
    EXPECT_EQ(found, c.expected.empty() ? "" : folder / c.expected);
    EXPECT_EQ(isImageFolder, c.isImageFolder);
  }
}

// Paths are compared as strings, so a doubled separator would fail although it names the same
// file.
TEST(FindRecordingVideoFile, FolderWithTrailingSlashGivesOneSeparatorForVideos) {
  TemporaryDirectory folder;
  folder.write("data.mkv", "");
  bool isImageFolder = true;
  EXPECT_EQ(odometry::findRecordingVideoFile(folder.path() + "/", 0, isImageFolder),
            folder / "data.mkv");
  EXPECT_FALSE(isImageFolder);
}

// std::to_string writes a double with six decimals, so framesLine(10, 0.5) holds 10.000000 and
// 0.500000. Frame numbers therefore reach the estimate as JSON floats, and times finer than a
// microsecond would be rounded.
std::string framesLine(double number, double time) {
  return "{\"frames\":[{\"cameraInd\":0,\"width\":4,\"height\":3}],\"number\":" +
         std::to_string(number) + ",\"time\":" + std::to_string(time) + "}\n";
}

// A case without an estimate expects fps to be -1; warns tells whether the missing frame data is
// reported on stderr.
struct RateCase {
  const char* name;
  std::string data;
  bool estimated;
  double fps;
  bool warns;
};

// The rate is the growth in frame number divided by the growth in time, from the second parsable
// frames line to the last, rounded to a whole number. In the first case that is (30 - 10) / (1.5 -
// 0.5) = 20.
TEST(EstimateRecordingFrameRate, UsesTheSecondToTheLastFramesLine) {
  const std::string gyro = "{\"sensor\":{\"type\":\"gyroscope\",\"values\":[0,0,0]},\"time\":0.1}\n";
  // The rounding case gives (10 - 1) / (3 - 1) = 4.5, hence 5. With a boolean and a float, true
  // counts as 1 and 11.9 is cut to 11, so (11 - 1) / 1 = 10; without the cut it would round to 11.
  // With only two frames lines the second is also the last, and no span is left to divide by.
  const RateCase cases[] = {
      {"0, 10, 20, 30 gives 20",
       framesLine(0, 0.0) + gyro + framesLine(10, 0.5) + framesLine(20, 1.0) + framesLine(30, 1.5),
       true, 20.0, false},
      {"the first line's rate does not count",
       framesLine(0, 0.0) + framesLine(100, 0.1) + framesLine(101, 0.2) + framesLine(102, 0.3),
       true, 10.0, false},
      {"rounded half away from zero",
       framesLine(0, 0.0) + framesLine(1, 1.0) + framesLine(4, 2.0) + framesLine(10, 3.0), true,
       5.0, false},
      {"an unparsable second line is replaced by the next",
       framesLine(0, 0.0) + "{\"frames\": broken\n" + framesLine(10, 1.0) + framesLine(12, 2.0) +
           framesLine(40, 3.0),
       true, 15.0, false},
      {"two frames lines", framesLine(0, 0.0) + framesLine(1, 0.1), false, -1.0, false},
      {"no frames line", gyro + gyro, false, -1.0, true},
      {"empty file", "", false, -1.0, true},
      {"number does not grow",
       framesLine(0, 0.0) + framesLine(10, 0.5) + framesLine(20, 1.0) + framesLine(10, 1.5), false,
       -1.0, false},
      {"time does not grow",
       framesLine(0, 0.0) + framesLine(10, 0.5) + framesLine(20, 1.0) + framesLine(30, 0.5), false,
       -1.0, false},
      {"last line does not parse",
       framesLine(0, 0.0) + framesLine(10, 0.5) + framesLine(20, 1.0) + "{\"frames\":[", false,
       -1.0, false},
      {"boolean and float numbers",
       framesLine(0, 0.0) + "{\"frames\":[],\"number\":true,\"time\":1.0}\n" +
           framesLine(5, 1.5) + "{\"frames\":[],\"number\":11.9,\"time\":2.0}\n",
       true, 10.0, false},
      {"CR-terminated lines",
       "{\"frames\":[],\"number\":0,\"time\":0}\r\n{\"frames\":[],\"number\":10,\"time\":1}\r\n"
       "{\"frames\":[],\"number\":40,\"time\":2}\r\n",
       true, 30.0, false},
  };
  for (const RateCase& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    const std::string path = folder.write("data.jsonl", c.data);
    // Neither an estimate nor a failure leaves this at 0, so the output is written both ways.
    double fps = 0.0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(odometry::estimateRecordingFrameRate(path, fps), c.estimated);
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(fps, c.fps);
    // The whole captured text is compared, so an unexpected extra warning fails too. Having too
    // few frames lines is silent; only having none at all is reported.
    EXPECT_EQ(warnings, c.warns ? "Quorlis WARN: No frame data found in data.jsonl.\n" : "");
  }
}

TEST(EstimateRecordingFrameRate, RaisesOnSecondLineWithoutNumberOrTimeAndOnBadKinds) {
  const std::string first = framesLine(0, 0.0);
  const std::string last = framesLine(30, 3.0);
  // An empty message marks the cases in which the JSON library raises the error itself, on a value
  // of the wrong kind.
  const struct {
    const char* name;
    std::string second;
    std::string message;  // empty: any JSON library error
  } cases[] = {
      {"no number", "{\"frames\":[],\"time\":1}\n",
       "Quorlis error: `frames` line does not contain field `number`."},
      {"not an object", "[\"frames\",1]\n",
       "Quorlis error: `frames` line does not contain field `number`."},
      {"no time", "{\"frames\":[],\"number\":1}\n",
       "Quorlis error: `frames` line does not contain field `time`."},
      {"number out of range", "{\"frames\":[],\"number\":1e300,\"time\":1}\n",
       "Quorlis error: Value 1e+300 of `number` is outside the integer range."},
      {"number is a string", "{\"frames\":[],\"number\":\"1\",\"time\":1}\n", ""},
      {"number is null", "{\"frames\":[],\"number\":null,\"time\":1}\n", ""},
      {"time is an array", "{\"frames\":[],\"number\":1,\"time\":[1]}\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TemporaryDirectory folder;
    // The faulty line stands between two good ones, so the error can only come from reading the
    // second line.
    const std::string path = folder.write("data.jsonl", first + c.second + last);
    double fps = 0.0;
    try {
      odometry::estimateRecordingFrameRate(path, fps);
      ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::exception&) {
      // The library's exceptions do not derive from std::runtime_error, so the two handlers keep
      // its errors apart from the estimate's own.
      EXPECT_TRUE(c.message.empty());
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(error.what(), c.message);
    }
  }
  // The last line's members are read without a presence test: the JSON library's error.
  TemporaryDirectory folder;
  // The last line parses but has neither number nor time; the lines before it are complete, so the
  // error comes from the last one.
  const std::string path = folder.write(
      "data.jsonl", first + framesLine(1, 1.0) + framesLine(2, 2.0) + "{\"frames\":[]}\n");
  double fps = 0.0;
  EXPECT_THROW(odometry::estimateRecordingFrameRate(path, fps), nlohmann::json::exception);
}

}  // namespace
