// The EuRoC excerpt recorded losslessly through the public API and read back the way the replay
// reads it (recording reader, video inputs decoding on their threads, image-reading filter): every
// frames record carries the recording's two PNG images, bit for bit.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "replay/filters/image_filters.h"
#include "replay/input/input_jsonl.h"
#include "tests/recorder/recording_folder.h"
#include "tests/replay/video/recorded_frames.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tools/runner/euroc_runner.h"
#include "util/bitmap.h"
#include "util/process.h"

namespace {

// The excerpt's image size. It fills both size pairs of each camera's scale entry with factor 1.0,
// so no frame is resized before the pixel comparison.
constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr std::size_t kPairs = 95;
const std::string kExcerpt = "euroc-v101-excerpt";

TEST(EurocReplayRead, LosslessRecordingReadsBackToThePngPairs) {
  QUORLIS_REQUIRE_SHARED_DATA(kExcerpt);
  if (!util::isCommandAvailable("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  test_support::TemporaryDirectory folder;
  euroc::RunOptions run;
  run.dataset = test_support::sharedDataPath(kExcerpt);
  run.calibrationJson =
      recorder_test::readBytes(test_support::sharedDataPath(kExcerpt + "/calibration.json"));
  // FFV1 is a lossless codec and the gray pixel format avoids a colour conversion. Both are needed
  // for the comparison with the PNG files to hold bit for bit; a lossy codec here would break it.
  // With `-g 1` each frame is coded on its own.
  run.configurationYaml =
      "vioThread: false\nrecorderColorCodec: ffv1 -level 3 -context 0 -coder 1 -g 1 -slices 24 "
      "-slicecrc 1 -threads 2\nrecorderPixelFormat: gray\n";
  run.recordingFolder = folder.path();
  euroc::run(run);

  std::shared_ptr<odometry::InputI> source = odometry::InputJSONL::create(folder.path(), {});
  ASSERT_EQ(source->cameraCount(), 2);
  odometry::VideoSetup setup;
  for (int camera = 0; camera < 2; ++camera) {
    odometry::VideoInputOptions options;
    bool isImageFolder = false;
    options.path = source->findVideoFile(camera, isImageFolder);
    options.threadedDecoding = true;
    setup.videoInputs[camera] = odometry::createVideoInput(options);
    setup.scales[camera] = {kWidth, kHeight, kWidth, kHeight, 1.0};
  }
  // The filter takes this list by address, so the list is declared first and outlives the filter.
  std::vector<int> cameras = {0, 1};
  odometry::FilterReadImages filter(source, &cameras, std::move(setup), {});

  const std::string mav = test_support::sharedDataPath(kExcerpt + "/mav0/");
  const std::vector<std::int64_t> stamps = test_support::readEurocFrameStamps(mav + "cam0/data.csv");
  // Counts the records with frames and serves as the expected frame number and the index into the
  // timestamps. Record 0 must carry frame number 0 and the PNG named after `stamps[0]`.
  std::size_t pairs = 0;
  odometry::InputData data;
  while (filter.read(data)) {
    // Records without frames are passed over without advancing the count.
    if (!data.frames.present) continue;
    ASSERT_EQ(data.frameNumber, static_cast<int>(pairs));
    // Has to come before `stamps[pairs]` below: a surplus frame record then ends the test instead
    // of indexing past the list.
    ASSERT_LT(pairs, stamps.size());
    for (int camera = 0; camera < 2; ++camera) {
      const std::string png = mav + (camera == 0 ? "cam0" : "cam1") + "/data/" +
                              std::to_string(stamps[pairs]) + ".png";
      const cv::Mat expected = cv::imread(png, cv::IMREAD_GRAYSCALE);
      EXPECT_TRUE(replay_test::samePixels(*data.bitmaps.value.at(camera), expected)) << png;
      EXPECT_EQ(data.frames.value[camera].colorFormat, static_cast<int>(quorlis::ColorFormat::GRAY));
    }
    ++pairs;
  }
  // The loop checks only what it receives, so a recording that ends early, or yields no frames, is
  // caught here.
  EXPECT_EQ(pairs, kPairs);
}

}  // namespace
