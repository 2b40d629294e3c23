#include "wrappers/calibration/targets/corner_detection.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using rigcal::CalibCornerMap;
using rigcal::CalibrationPattern;
using rigcal::ImageData;
using rigcal::ImageKey;

// A dataset of blank images; which (frame, camera) has an image is given per frame.
class FakeDataset : public rigcal::VioDataset {
 public:
  FakeDataset(std::size_t cameras, std::vector<std::int64_t> frames,
              std::vector<std::vector<bool>> present)
      : cameras_(cameras), frames_(std::move(frames)), present_(std::move(present)) {
    for (std::int64_t t : frames_) recorded_.push_back(t + 500000000);
  }
  std::size_t get_camera_count() const override { return cameras_; }
  bool has_imu() const override { return false; }
  const std::vector<std::int64_t>& get_frame_timestamps() const override { return frames_; }
  const std::vector<std::int64_t>& get_camera_timestamps(int) const override { return frames_; }
  const std::vector<std::int64_t>& get_recorded_frame_timestamps() const override {
    return recorded_;
  }
  const rigcal::AlignedVector<rigcal::AccelData>& get_accel_samples() const override {
    return accel_;
  }
  const rigcal::AlignedVector<rigcal::GyroData>& get_gyro_samples() const override {
    return gyro_;
  }
  const std::vector<std::int64_t>& get_ground_truth_timestamps() const override {
    return empty_;
  }
  const rigcal::AlignedVector<util::SE3>& get_ground_truth_poses() const override {
    return poses_;
  }
  std::int64_t get_time_offset_ns() const override { return 0; }
  std::vector<ImageData> get_image_data(std::int64_t t_ns) override {
    std::size_t i = 0;
    while (frames_[i] != t_ns) ++i;
    std::vector<ImageData> images;
    for (bool present : present_[i]) {
      ImageData image;
      if (present) image.image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(4, 4);
      images.push_back(image);
    }
    return images;
  }
  void get_image_dimensions(int& width, int& height) const override { width = height = 4; }
  const rigcal::Calibration<double>* get_base_calibration() const override { return nullptr; }

 private:
  std::size_t cameras_;
  std::vector<std::int64_t> frames_;
  std::vector<std::int64_t> recorded_;
  std::vector<std::vector<bool>> present_;
  std::vector<std::int64_t> empty_;
  rigcal::AlignedVector<rigcal::AccelData> accel_;
  rigcal::AlignedVector<rigcal::GyroData> gyro_;
  rigcal::AlignedVector<util::SE3> poses_;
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
