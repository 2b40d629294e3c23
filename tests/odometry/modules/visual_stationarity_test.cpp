// Visual stationarity: frame skipping and frozen cameras, through the pyramid comparison of camera
// frames and the image comparison of pre-built tracker images, on synthetic images and on the
// EuRoC excerpt.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "odometry/modules/visual_stationarity_detector.h"
#include "parameters/camera_calibration.h"
#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/shared_data.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker.h"
#include "util/bitmap.h"

namespace {

using odometry_fakes::CountingTrackingStage;
using odometry_fakes::ScriptedFrameTrail;

const cv::Size kImageSize(320, 240);

// The same blob image with `changed` of its pixels (a fixed pseudo-random selection, growing with
// `changed`) one grey level brighter.
cv::Mat brightened(const cv::Mat& base, double share) {
  cv::Mat image = base.clone();
  std::uint32_t state = 12345;
  const int total = image.rows * image.cols;
  const int count = static_cast<int>(share * total);
  std::vector<int> order(total);
  for (int i = 0; i < total; ++i) order[i] = i;
  for (int i = total - 1; i > 0; --i) {
    state = state * 1664525u + 1013904223u;
    std::swap(order[i], order[state % (i + 1)]);
  }
  for (int i = 0; i < count; ++i) {
    uchar& pixel = image.at<uchar>(order[i] / image.cols, order[i] % image.cols);
    pixel = static_cast<uchar>(std::min(255, pixel + 1));
  }
  return image;
}

class VisualStationarityTest : public testing::Test {
 protected:
  VisualStationarityTest() {
    const test_support::StereoRig rig = test_support::eurocStereoRig();
    cameras_ = {rig.cameras[0], rig.cameras[1]};
    imuToCamera_ = rig.imuToCamera;
    for (int seed = 0; seed < 8; ++seed)
      images_.push_back(test_support::blobImage(kImageSize, seed));
  }

  // A stereo frame set (or of the first `count` cameras) of the given images.
  std::shared_ptr<const tracker::FrameSet> frames(const std::vector<cv::Mat>& images, double time) {
    const std::vector<std::shared_ptr<const tracker::Camera>> cameras(
        cameras_.begin(), cameras_.begin() + images.size());
    const tracker::Matrix4dList imuToCamera(imuToCamera_.begin(),
                                            imuToCamera_.begin() + images.size());
    kept_.insert(kept_.end(), images.begin(), images.end());
    return odometry_fakes::linkedFrameSet(parameters_, cameras, imuToCamera, images, time,
                                          number_++);
  }

  bool process(const std::shared_ptr<const tracker::FrameSet>& frameSet) {
    if (!detector_) detector_ = odometry::VisualStationarityDetector::create(parameters_);
    return detector_->processFrame(frameSet, trail_, stage_);
  }

  odometry::Parameters parameters_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  tracker::Matrix4dList imuToCamera_;
  std::vector<cv::Mat> images_;
  std::vector<cv::Mat> kept_;  // the pixels the frame sets' bitmaps refer to
  std::unique_ptr<odometry::VisualStationarityDetector> detector_;
  ScriptedFrameTrail trail_;
  CountingTrackingStage stage_;
  int number_ = 0;
};

TEST_F(VisualStationarityTest, StaticSceneSkipsAllButOneFramePerRefreshInterval) {
  std::vector<double> processed;
  for (int k = 0; k < 90; ++k) {  // 3 s at 30 Hz
    const double t = k / 30.0;
    if (process(frames({images_[0], images_[1]}, t))) processed.push_back(t);
  }
  // The first frame set only becomes the previous one, the second sizes the reference list, the
  // third sets the references: all three are processed.
  ASSERT_GE(processed.size(), 4u);
  EXPECT_EQ(processed[2], 2.0 / 30.0);
  for (std::size_t i = 3; i < processed.size(); ++i) {
    const double gap = processed[i] - processed[i - 1];
    EXPECT_GT(gap, 0.3);
    EXPECT_LT(gap, 0.3 + 2.0 / 30.0);
  }
  EXPECT_GE(processed.size(), 10u);
  EXPECT_LE(processed.size(), 13u);
  // A refresh counts as a change of every camera: nothing frozen.
  EXPECT_TRUE(trail_.removedCameras.empty());
  EXPECT_EQ(stage_.clearCount, 0);
}

// Whether a frame set showed the images of the one before, skipped or refreshing the view: the
// odometry measures nothing on such a view. One changing camera makes the view change.
TEST_F(VisualStationarityTest, TellsWhetherTheLastViewWasUnchanged) {
  struct Step {
    int left;
    int right;
    bool processed;
    bool unchanged;
  };
  // At 30 Hz: the first three frame sets are processed before anything is compared (see above).
  const Step steps[] = {{0, 1, true, false}, {0, 1, true, false}, {0, 1, true, false},
                        {0, 1, false, true}, {0, 2, true, false}, {0, 2, false, true},
                        {3, 2, true, false}};
  for (std::size_t k = 0; k < std::size(steps); ++k) {
    const Step& step = steps[k];
    EXPECT_EQ(process(frames({images_[step.left], images_[step.right]}, k / 30.0)), step.processed)
        << k;
    EXPECT_EQ(detector_->lastViewUnchanged(), step.unchanged) << k;
  }
  // The refresh of an unchanged view is processed and still unchanged.
  bool refreshed = false;
  for (int k = 7; k < 30 && !refreshed; ++k) {
    refreshed = process(frames({images_[3], images_[2]}, k / 30.0));
    EXPECT_TRUE(detector_->lastViewUnchanged()) << k;
  }
  EXPECT_TRUE(refreshed);
}

TEST_F(VisualStationarityTest, StaticLeftCameraNextToAChangingRightOneIsFrozen) {
  for (int k = 0; k < 6; ++k) {
    EXPECT_TRUE(process(frames({images_[0], images_[1 + k]}, 0.05 * k)));
    // The third frame set is the first evaluated one; from the next one on the left camera is
    // frozen.
    EXPECT_EQ(trail_.removedCameras[0], std::max(0, k - 2)) << k;
    EXPECT_EQ(stage_.clearCount, std::max(0, k - 2));
  }
  EXPECT_EQ(trail_.removedCameras.count(1), 0u);
}

TEST_F(VisualStationarityTest, ResettingFramesInsteadOfRemovingObservations) {
  parameters_.tracker.visualStationarityResetFrames = true;
  std::vector<tracker::CameraFrame*> tracked;
  for (int k = 0; k < 5; ++k) {
    const auto frameSet = frames({images_[0], images_[1 + k]}, 0.05 * k);
    EXPECT_TRUE(process(frameSet));
    frameSet->getTrackedFrames(tracked);
    ASSERT_EQ(tracked.size(), 2u);
    EXPECT_EQ(tracked[0] == nullptr, k >= 3) << k;  // reset: no longer usable
    EXPECT_NE(tracked[1], nullptr);
  }
  EXPECT_TRUE(trail_.removedCameras.empty());
  EXPECT_EQ(stage_.clearCount, 0);
}

TEST_F(VisualStationarityTest, NegativeFrozenTimeFreezesNothingButStillSkips) {
  parameters_.tracker.visualStationarityFrozenTime = -1.0;
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(process(frames({images_[0], images_[1 + k]}, 0.05 * k)));
  EXPECT_TRUE(trail_.removedCameras.empty());
  EXPECT_FALSE(process(frames({images_[0], images_[5]}, 0.25)));
  EXPECT_EQ(stage_.clearCount, 0);
}

TEST_F(VisualStationarityTest, ChangingCameraCountIsNotEvaluatedAndNewCamerasJoinIn) {
  EXPECT_TRUE(process(frames({images_[0]}, 0.0)));
  EXPECT_TRUE(process(frames({images_[0]}, 0.05)));   // sizes the reference list
  EXPECT_TRUE(process(frames({images_[0]}, 0.1)));    // sets the reference
  EXPECT_FALSE(process(frames({images_[0]}, 0.15)));  // static, one camera
  // Two cameras now: not evaluated even though nothing changed in camera 0.
  EXPECT_TRUE(process(frames({images_[0], images_[1]}, 0.2)));
  // Camera 1 gets its reference (counts as changed) and a change time of its own; camera 0 is
  // unchanged and frozen.
  EXPECT_TRUE(process(frames({images_[0], images_[1]}, 0.25)));
  EXPECT_EQ(trail_.removedCameras[0], 1);
  EXPECT_EQ(trail_.removedCameras.count(1), 0u);
  // Camera 0 changes, the new camera 1 stands still: it is frozen.
  EXPECT_TRUE(process(frames({images_[2], images_[1]}, 0.3)));
  EXPECT_EQ(trail_.removedCameras[1], 1);
  // Back to one camera: again not evaluated.
  EXPECT_TRUE(process(frames({images_[2]}, 0.35)));
}

TEST_F(VisualStationarityTest, KeypointFrameSetsAreAlwaysProcessed) {
  parameters_.tracker.useOrbDetector = true;
  for (int k = 0; k < 6; ++k) {
    const auto frameSet = frames({images_[0], images_[1]}, 0.05 * k);
    ASSERT_TRUE(frameSet->hasDescriptorFrames());
    EXPECT_TRUE(process(frameSet)) << k;
  }
  EXPECT_TRUE(trail_.removedCameras.empty());
}

TEST_F(VisualStationarityTest, SlowDriftAddsUpAgainstTheReferencePyramid) {
  parameters_.tracker.visualStationarityRefreshInterval = 0.0;  // no refresh
  std::vector<int> processed;
  for (int k = 0; k <= 12; ++k) {
    // 4 % more of the pixels one grey level brighter in every frame.
    if (process(frames({brightened(images_[0], 0.04 * k)}, 0.05 * k))) processed.push_back(k);
  }
  // After the set-up frames, the reference stays until the accumulated difference (0.12 per
  // pixel) exceeds the limit.
  EXPECT_EQ(processed, (std::vector<int>{0, 1, 2, 5, 8, 11}));
}

// Pre-built tracker images from the legacy front end, compared frame by frame.
class ImageComparisonTest : public VisualStationarityTest {
 protected:
  std::shared_ptr<const tracker::FrameSet> imageFrames(const std::vector<cv::Mat>& images,
                                                       double time) {
    if (!frontEnd_) frontEnd_ = tracker::LegacyTracker::create(parameters_);
    std::shared_ptr<tracker::FrameSet> frameSet = odometry_fakes::linkedFrameSet(
        parameters_,
        std::vector<std::shared_ptr<const tracker::Camera>>(cameras_.begin(),
                                                            cameras_.begin() + images.size()),
        tracker::Matrix4dList(imuToCamera_.begin(), imuToCamera_.begin() + images.size()), images,
        time, number_++);
    kept_.insert(kept_.end(), images.begin(), images.end());
    for (std::size_t c = 0; c < images.size(); ++c) {
      frameSet->images[c] = frontEnd_->createImage(*util::Bitmap::createFromMat(images[c]),
                                                   cameras_[c], static_cast<int>(c), imuToCamera_);
    }
    return frameSet;
  }

  std::unique_ptr<tracker::LegacyTracker> frontEnd_;
};

TEST_F(ImageComparisonTest, ConsecutiveImagesOnlyAndNoLayoutRules) {
  parameters_.tracker.visualStationarityRefreshInterval = 0.0;
  std::vector<int> processed;
  for (int k = 0; k <= 12; ++k) {
    if (process(imageFrames({brightened(images_[0], 0.04 * k)}, 0.05 * k))) processed.push_back(k);
  }
  // Each frame differs from the one before by less than the limit: the drift is never seen.
  EXPECT_EQ(processed, std::vector<int>{0});
  // Stereo, the left image static: frozen from the second stereo frame set on (the first compares
  // only camera 0, with the previous mono frame set).
  for (int k = 0; k < 3; ++k) {
    EXPECT_TRUE(process(imageFrames({images_[0], images_[1 + k]}, 1.0 + 0.05 * k)));
    EXPECT_EQ(trail_.removedCameras[0], k) << k;
  }
}

// The EuRoC excerpt: 95 stereo frames of a standing vehicle, 20 Hz.
class VisualStationarityEurocTest : public ImageComparisonTest {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
    const std::string folder =
        test_support::sharedDataPath(std::string(test_support::kEurocFolder) + "/mav0/cam0/data");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".png") names_.push_back(entry.path().filename().string());
    }
    std::sort(names_.begin(), names_.end());
    const api::CameraCalibrations calibrations = test_support::readEurocCalibration();
    cameras_.clear();
    imuToCamera_.clear();
    for (const api::CameraCalibration& calibration : calibrations) {
      cameras_.push_back(
          tracker::createCamera(calibration, calibration.imageWidth, calibration.imageHeight));
      imuToCamera_.push_back(calibration.imuToCamera);
    }
    for (const std::string& name : names_) {
      std::vector<cv::Mat> pair;
      for (int c = 0; c < 2; ++c) {
        pair.push_back(test_support::readGreyPng(test_support::eurocFramePath(c, name)));
      }
      stereo_.push_back(pair);
      times_.push_back(std::stoll(name.substr(0, name.size() - 4)) * 1e-9);
    }
  }

  std::vector<std::string> names_;
  std::vector<std::vector<cv::Mat>> stereo_;
  std::vector<double> times_;
};

TEST_F(VisualStationarityEurocTest, RealFramesChangeByMoreThanTheDefaultLimit) {
  ASSERT_EQ(stereo_.size(), 95u);
  double smallest = 1e9;
  double largest = 0.0;
  for (std::size_t k = 1; k < stereo_.size(); ++k) {
    for (int c = 0; c < 2; ++c) {
      const double mean = cv::norm(stereo_[k][c], stereo_[k - 1][c], cv::NORM_L1) /
                          static_cast<double>(stereo_[k][c].total());
      smallest = std::min(smallest, mean);
      largest = std::max(largest, mean);
    }
  }
  std::printf("consecutive EuRoC frames differ by %.2f to %.2f grey levels per pixel\n", smallest,
              largest);
  for (double limit : {0.1, 4.0}) {
    for (bool pyramids : {true, false}) {
      parameters_ = odometry::Parameters();
      parameters_.tracker.visualStationarityMaxMeanDifference = limit;
      detector_.reset();
      frontEnd_.reset();
      std::vector<double> processed;
      for (std::size_t k = 0; k < stereo_.size(); ++k) {
        const auto frameSet =
            pyramids ? frames(stereo_[k], times_[k]) : imageFrames(stereo_[k], times_[k]);
        if (process(frameSet)) processed.push_back(times_[k] - times_[0]);
      }
      double longestGap = 0.0;
      for (std::size_t i = 1; i < processed.size(); ++i) {
        longestGap = std::max(longestGap, processed[i] - processed[i - 1]);
      }
      std::printf("limit %.1f, %s: %zu of %zu frames processed, longest gap %.2f s\n", limit,
                  pyramids ? "pyramids" : "raw images", processed.size(), stereo_.size(),
                  longestGap);
      if (limit < 1.0) {
        EXPECT_EQ(processed.size(), stereo_.size());
      } else {
        EXPECT_LT(processed.size(), stereo_.size() / 2);
        EXPECT_GE(processed.size(), 4.7 / 0.35 - 1);
        EXPECT_LT(longestGap, 0.36);
      }
    }
  }
}

}  // namespace
