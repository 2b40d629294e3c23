// A real session recorded through the public API on the EuRoC excerpt: the camera streams decode
// to the recording's PNG images bit for bit, raw streams hold exactly the images, the frames lines
// number every pair, the folder files hold the builder's texts and every output is one line.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include "tests/recorder/recording_folder.h"
#include "tests/recorder/video_files.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"
#include "util/process.h"

namespace {

using nlohmann::json;
using recorder_test::readBytes;

constexpr int kWidth = 752;
constexpr int kHeight = 480;
// A grey pixel takes one byte, so the stream of one camera is 752 * 480 * 95 = 34,291,200 bytes,
// the product that the size checks below use.
constexpr std::size_t kPairs = 95;
const std::string kExcerpt = "euroc-v101-excerpt";

// The grey pixels of one camera's images of the stereo pairs in time order, back to back. The
// pairs are the time stamps of cam0 (cam1 lists a few more, without images).
std::string cameraPixels(const std::string& camera) {
  const std::string mav = test_support::sharedDataPath(kExcerpt + "/mav0/");
  std::string pixels;
  for (std::int64_t stamp : test_support::readEurocFrameStamps(mav + "cam0/data.csv")) {
    // Image files are named by their time stamp, so the list of cam0 finds the matching image of
    // either camera.
    const cv::Mat image = cv::imread(mav + camera + "/data/" + std::to_string(stamp) + ".png",
                                     cv::IMREAD_GRAYSCALE);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. Only a continuous image can be appended in one piece, and `total()` counts pixels,
    // which equals bytes for a single 8-bit channel.
    EXPECT_TRUE(!image.empty() && image.isContinuous()) << camera << " " << stamp;
    pixels.append(reinterpret_cast<const char*>(image.data), image.total());
  }
  return pixels;
}

// What the run reported, next to the event lines it wrote, so that the two can be compared.
struct Recorded {
  euroc::RunResult result;
  std::vector<json> lines;
};

Recorded recordExcerpt(const std::string& folder, const std::string& configuration) {
  euroc::RunOptions options;
  options.dataset = test_support::sharedDataPath(kExcerpt);
  options.calibrationJson = readBytes(test_support::sharedDataPath(kExcerpt + "/calibration.json"));
  options.configurationYaml = configuration;
  options.recordingFolder = folder;
  Recorded recorded;
  recorded.result = euroc::run(options);
  // Read only after the run has returned, since the run is what writes the folder.
  recorded.lines = recorder_test::readEventLines(folder);
  return recorded;
}

void expectFramesLinesAndFolderFiles(const Recorded& recorded, const std::string& folder,
                                     const std::string& configuration) {
  std::size_t frames = 0, outputs = 0;
  for (const json& line : recorded.lines) {
    if (line.contains("frames")) {
      // `frames` counts the pairs seen so far, so the numbers must run from 0 to 94 without a gap
      // or a repeat. The size is asserted before the loop indexes both entries. A failed ASSERT
      // leaves this function, not the calling test.
      ASSERT_EQ(line["number"], frames);
      ASSERT_EQ(line["frames"].size(), 2u);
      for (int camera = 0; camera < 2; ++camera) {
        const json& entry = line["frames"][camera];
        EXPECT_EQ(entry["cameraInd"], camera);
        EXPECT_EQ(entry["width"], kWidth);
        EXPECT_EQ(entry["height"], kHeight);
        EXPECT_EQ(entry["colorFormat"], "gray");
        EXPECT_EQ(entry["number"], frames);
        EXPECT_FALSE(entry.contains("missingBitmap"));
      }
      ++frames;
    } else if (!line.contains("sensor")) {
      // Lines with neither `frames` nor `sensor` count as outputs, so an unexpected kind of line
      // would show up as a wrong total.
      ++outputs;
    }
  }
  EXPECT_EQ(frames, kPairs);
  EXPECT_EQ(outputs, recorded.result.outputs.size());
  // Each text is expected with one newline added. The configurations used here already end with
  // one, so the recorded YAML file ends with two.
  EXPECT_EQ(readBytes(folder + "/calibration.json"),
            readBytes(test_support::sharedDataPath(kExcerpt + "/calibration.json")) + "\n");
  EXPECT_EQ(readBytes(folder + "/vio_config.yaml"), configuration + "\n");
  EXPECT_FALSE(std::filesystem::exists(folder + "/configuration.json"));
}

TEST(EurocRecording, LosslessVideosDecodeToTheImages) {
  QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
  if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TemporaryDirectory folder;
  // FFV1 is a lossless codec and the gray pixel format needs no colour conversion, so the decoded
  // bytes can be compared with the source images directly.
  const std::string configuration =
      "vioThread: false\nrecorderColorCodec: ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 "
      "-slicecrc 1 -threads 2\nrecorderPixelFormat: gray\n";
  const Recorded recorded = recordExcerpt(folder.path(), configuration);
  ASSERT_EQ(recorded.result.frameTimes.size(), kPairs);
  expectFramesLinesAndFolderFiles(recorded, folder.path(), configuration);
  const std::string left = cameraPixels("cam0");
  const std::string right = cameraPixels("cam1");
  // Settles that the reference pixels are complete before a video is judged by them.
  ASSERT_EQ(left.size(), kPairs * kWidth * kHeight);
  EXPECT_EQ(recorder_test::probeVideo(folder / "data.mkv"), "752,480,95");
  EXPECT_EQ(recorder_test::probeVideo(folder / "data2.mkv"), "752,480,95");
  // EXPECT_TRUE, not EXPECT_EQ: 34 MB of bytes are not worth printing.
  EXPECT_TRUE(recorder_test::decodeVideo(folder / "data.mkv", "gray") == left);
  EXPECT_TRUE(recorder_test::decodeVideo(folder / "data2.mkv", "gray") == right);
}

TEST(EurocRecording, RawFilesHoldTheImagesWithTheirMetadata) {
  QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
  test_support::TemporaryDirectory folder;
  const std::string configuration = "vioThread: false\nrecordRawFiles: true\n";
  const Recorded recorded = recordExcerpt(folder.path(), configuration);
  expectFramesLinesAndFolderFiles(recorded, folder.path(), configuration);
  // The raw files are expected to hold pixels with no header or separator, so their size is
  // exactly the product of pairs, width and height.
  const std::string left = readBytes(folder / "data.bin");
  const std::string right = readBytes(folder / "data2.bin");
  EXPECT_EQ(left.size(), kPairs * kWidth * kHeight);
  EXPECT_EQ(right.size(), kPairs * kWidth * kHeight);
  EXPECT_TRUE(left == cameraPixels("cam0"));
  EXPECT_TRUE(right == cameraPixels("cam1"));
  for (const char* metadata : {"data.bin.json", "data2.bin.json"}) {
    // Compared as text, so the key order, the spacing and the final newline are part of the
    // expectation, not just the values.
    EXPECT_EQ(readBytes(folder / metadata),
              "{\"fps\":30,\"height\":480,\"pixelFormat\":\"gray\",\"width\":752}\n");
  }
}

}  // namespace
