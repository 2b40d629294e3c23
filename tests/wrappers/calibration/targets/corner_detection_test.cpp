#include "wrappers/calibration/targets/corner_detection.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/wrappers/calibration/memory_dataset.h"

namespace {

using rigcal::CalibCornerMap;
using rigcal::CalibrationPattern;
using rigcal::ImageData;
using rigcal::ImageKey;

// A dataset of blank 4 x 4 images; which (frame, camera) has an image is given per frame. The
// recorded times are the frame times plus half a second.
class FakeDataset : public test_support::MemoryDataset {
 public:
  FakeDataset(std::size_t cameras, std::vector<std::int64_t> frames,
              const std::vector<std::vector<bool>>& present)
      : MemoryDataset(cameras, std::move(frames), blankImages(present), 4, 4, 500000000) {}

 private:
  static std::vector<std::vector<ImageData>> blankImages(
      const std::vector<std::vector<bool>>& present) {
    std::vector<std::vector<ImageData>> frames;
    for (const std::vector<bool>& cameras : present) {
      frames.emplace_back();
      for (bool has : cameras) {
        ImageData image;
        if (has) image.image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(4, 4);
        frames.back().push_back(image);
      }
    }
    return frames;
  }
};

// A custom target whose file lists corners for some images (by recorded time and camera).
std::string customTarget(const std::string& images) {
  return R"({"kind": "custom", "features3d": [[0, 0, 0], [1, 0, 0]], "images": [)" + images +
         "]}";
}

struct Results {
  CalibCornerMap detected;
  CalibCornerMap rejected;
  std::string printed;
};

void detect(FakeDataset& dataset, const std::string& pattern, Results& run) {
  CalibrationPattern holder(pattern);
  testing::internal::CaptureStdout();
  rigcal::detectAllCorners(dataset, holder, run.detected, run.rejected);
  run.printed = testing::internal::GetCapturedStdout();
}

TEST(DetectAllCorners, EveryImageGetsOneEntryAndFailuresAreCounted) {
  // Frame 1 was recorded at 1.5 s: camera 1 has two points there.
  FakeDataset dataset(2, {0, 1000000000, 2000000000},
                      {{true, true}, {true, true}, {false, true}});
  Results run;
  run.detected[ImageKey{77, 0}];  // stale entries are dropped
  run.rejected[ImageKey{77, 0}];
  detect(dataset,
         customTarget(R"({"id": 0, "time": 1.5, "cameraId": 1,
                          "points2d": [{"pixel": [1, 2], "id": 1}, {"pixel": [3, 4], "id": 0}]})"),
         run);
  EXPECT_EQ(run.detected.size(), 5u);
  EXPECT_EQ(run.rejected.size(), 5u);
  EXPECT_EQ(run.detected.count(ImageKey{77, 0}), 0u);
  EXPECT_EQ(run.detected.count(ImageKey{2000000000, 0}), 0u);  // no image, no entry
  EXPECT_THAT(run.detected.at(ImageKey{1000000000, 1}).corner_ids, testing::ElementsAre(1, 0));
  EXPECT_TRUE(run.detected.at(ImageKey{1000000000, 0}).corners.empty());
  // Progress only for frame 1 (1/3 of the frames queued), then the summary over cameras x
  // frames.
  EXPECT_EQ(run.printed, "\rCorner detection progress 33%\nFailed detections 4/6.\n");
}

TEST(DetectAllCorners, EmptyDatasetAndAllFailed) {
  FakeDataset empty(2, {}, {});
  Results run;
  detect(empty, customTarget(""), run);
  EXPECT_TRUE(run.detected.empty() && run.rejected.empty());
  EXPECT_EQ(run.printed, "\n");

  FakeDataset blank(2, {10, 20, 30}, {{true, true}, {true, true}, {true, true}});
  detect(blank, customTarget(""), run);
  EXPECT_EQ(run.detected.size(), 6u);
  EXPECT_EQ(run.printed, "\rCorner detection progress 33%\nFailed detections 6/6.\n");
}

TEST(DetectAllCorners, ProgressEveryHundredFramesWhenCameraZeroHasAnImage) {
  std::vector<std::int64_t> frames;
  std::vector<std::vector<bool>> present;
  for (int i = 0; i < 1000; ++i) {
    frames.push_back(i);
    present.push_back({i != 201, true});
  }
  FakeDataset dataset(2, frames, present);
  Results run;
  detect(dataset, customTarget(""), run);
  // Workers finish in any order; each line is printed once.
  for (const char* line : {"progress 0%", "progress 10%", "progress 30%", "progress 90%"}) {
    EXPECT_THAT(run.printed, testing::HasSubstr(line));
  }
  EXPECT_THAT(run.printed, testing::Not(testing::HasSubstr("progress 20%")));
  EXPECT_THAT(run.printed, testing::EndsWith("\nFailed detections 1999/2000.\n"));
  EXPECT_EQ(run.detected.size(), 1999u);
}

TEST(DetectAllCorners, AnErrorOfATargetStopsTheWorkersAndReachesTheCaller) {
  std::vector<std::int64_t> frames;
  std::vector<std::vector<bool>> present;
  for (int i = 0; i < 200; ++i) {
    frames.push_back(i);
    present.push_back({true});
  }
  FakeDataset dataset(1, frames, present);
  // The checkerboard finder refuses a board of fewer than three corners a side.
  CalibrationPattern pattern(R"({"kind": "checkerboard", "targetCols": 2, "targetRows": 2,
      "rowSpacingMeters": 0.1, "colSpacingMeters": 0.1})");
  CalibCornerMap detected, rejected;
  testing::internal::CaptureStdout();
  EXPECT_THROW(rigcal::detectAllCorners(dataset, pattern, detected, rejected), std::exception);
  testing::internal::GetCapturedStdout();
}

}  // namespace
