#include "tracker/tracking/depth_pair_tracking.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/tracker/tracking_scene.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace {

using tracker::Feature;
using tracker::FrameSet;
using Status = Feature::Status;
using tracking_scene::Rig;
using tracking_scene::RigSequence;

constexpr int kMinDistance = 20;

// The left EuRoC camera as the image camera; the depth image is either on its pixel grid (the
// same camera twice) or taken by the right EuRoC camera, 11 cm away.
Rig depthRig(bool aligned) {
  Rig rig = tracking_scene::eurocRig();
  if (aligned) {
    rig.cameras[1] = rig.cameras[0];
    rig.imuToCamera[1] = rig.imuToCamera[0];
  }
  return rig;
}

class DepthPairTrackingTest : public ::testing::Test {
 protected:
  void start(bool alignedPair, Rig rig) {
    aligned = alignedPair;
    sequence.emplace(std::move(rig), tracking_scene::wallScene());
    strategy = tracker::DepthPairTracking::create(parameters, aligned);
    input.predictor = &predictor;
  }
  void start(bool alignedPair) { start(alignedPair, depthRig(alignedPair)); }

  // The image of camera 0 and the rendered depth of camera 1 at a step. Columns left of
  // `depthFrom` have no depth; `withDepthFrame` false leaves the depth image frame without its
  // depth frame.
  std::shared_ptr<FrameSet> frameSetAt(int step, int depthFrom = 0, bool withDepthFrame = true) {
    const Rig& rig = sequence->rig();
    cv::Mat depth = test_support::renderDepth(sequence->scene(), sequence->view(1, step));
    depth.colRange(0, depthFrom).setTo(0);
    auto layout = tracker::FrameSetConfig::create();
    if (aligned) {
      layout->setAlignedDepthPair(0, 1);
    } else {
      layout->setDepthPair(0, 1);
    }
    return tracking_scene::makeFrameSet(
        rig, {sequence->image(0, step), depth}, step, parameters, std::move(layout),
        [&](FrameSet& frameSet) {
          tracker::CameraFrame& depthImage = *frameSet.frames[1];
          depthImage.setDepth(true);
          depthImage.setDepthScale(1.0);
          if (!withDepthFrame) return;
          std::shared_ptr<tracker::DepthFrame> depthFrame = tracker::DepthFrame::create(parameters);
          depthFrame->setup(752, 480, aligned, 1.0, rig.cameras[0], rig.cameras[1],
                            &rig.imuToCamera[0], &rig.imuToCamera[1]);
          depthFrame->setImage(depthImage.bitmap, nullptr);
          depthImage.depthFrame = depthFrame;
        });
  }

  // Detection at `step`; the candidates with a valid first observation become the tracks.
  void begin(int step = 0, int depthFrom = 0) {
    previous = frameSetAt(step, depthFrom);
    input.frameSet = previous;
    strategy->detect(input, tracks, candidates, kMinDistance, nullptr);
    tracks.clear();
    for (Feature candidate : candidates) {
      if (candidate.status[0] != Status::TRACKED) continue;
      candidate.id = static_cast<int>(tracks.size()) + 1;
      tracks.push_back(candidate);
    }
  }

  // Continues `tracks` into `frameSet` as the feature tracker does; returns the continuations.
  std::vector<Feature> advance(const std::shared_ptr<FrameSet>& frameSet) {
    input.frameSet = frameSet;
    std::vector<Feature> current = tracks;
    strategy->track(input, previous.get(), tracks, current, nullptr);
    previous = frameSet;
    return current;
  }

  std::optional<double> secondError(const Feature& track, int step) const {
    const std::optional<Eigen::Vector2d> truth = sequence->truth(0, step, track.pixel[0], 1, step);
    if (!truth) return std::nullopt;
    return tracking_scene::distance(*truth, track.pixel[1]);
  }

  odometry::Parameters parameters;
  bool aligned = true;
  std::optional<RigSequence> sequence;
  tracker::TrackPredictor predictor =
      [](const std::vector<cv::Point2f>& points, const std::vector<int>&,
         const tracker::CameraFrame*, const tracker::CameraFrame*, int, int,
         std::vector<cv::Point2f>& predicted) { predicted = points; };
  tracker::FeatureTrackerInput input;
  std::unique_ptr<tracker::DepthPairTracking> strategy;
  std::shared_ptr<FrameSet> previous;
  std::vector<Feature> tracks;
  std::vector<Feature> candidates;
};

TEST_F(DepthPairTrackingTest, AlignedDepthGivesTheSamePixelInTheDepthCamera) {
  start(true);
  std::shared_ptr<FrameSet> frameSet = frameSetAt(0);
  input.frameSet = frameSet;
  tracker::FrameSetDebugRecord debug;
  strategy->detect(input, {}, candidates, kMinDistance, &debug);
  EXPECT_EQ(debug.detectionMasks.size(), 2u);
  ASSERT_GT(candidates.size(), 100u);
  for (const Feature& candidate : candidates) {
    EXPECT_EQ(candidate.id, -1);
    EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
    EXPECT_EQ(candidate.trackLength, 0u);
    EXPECT_EQ(candidate.lastFrameNumber, -1);
    // The depth is read at the pixel the feature lies in, and that pixel's point projects back
    // onto the pixel's corner.
    EXPECT_NEAR(candidate.pixel[1].x, std::floor(candidate.pixel[0].x), 1e-3);
    EXPECT_NEAR(candidate.pixel[1].y, std::floor(candidate.pixel[0].y), 1e-3);
  }
}

TEST_F(DepthPairTrackingTest, TracksFollowTheTruePointsAndProjectIntoTheDepthCamera) {
  start(false);
  begin();
  ASSERT_GT(tracks.size(), 100u);
  std::vector<Feature::Pixel> births;
  for (const Feature& track : tracks) births.push_back(track.pixel[0]);

  std::vector<double> firstErrors;
  std::vector<double> secondErrors;
  for (int step = 1; step <= 3; ++step) {
    const std::vector<Feature> current = advance(frameSetAt(step));
    ASSERT_EQ(current.size(), births.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      const Feature& track = current[i];
      EXPECT_EQ(track.id, static_cast<int>(i) + 1);
      EXPECT_EQ(track.cameraIndex[0], 0);
      if (track.status[0] != Status::TRACKED) continue;
      EXPECT_EQ(track.cameraIndex[1], 1);
      if (const std::optional<Eigen::Vector2d> truth = sequence->truth(0, 0, births[i], 0, step)) {
        firstErrors.push_back(tracking_scene::distance(*truth, track.pixel[0]));
      }
      if (track.status[1] != Status::TRACKED) continue;
      if (const std::optional<double> error = secondError(track, step)) {
        secondErrors.push_back(*error);
      }
    }
    tracks = current;
  }
  ASSERT_GT(secondErrors.size(), 200u);
  EXPECT_LT(test_support::quantile(firstErrors, 0.97), 0.5);
  // The depth image is searched pixel by pixel along the feature's ray.
  EXPECT_LT(test_support::quantile(secondErrors, 0.95), 1.0);
}

// The statuses of an observation without depth; a record whose first observation is invalid
// carries no second one.
struct DepthHoleCase {
  bool allowMonoTracks;
  Status firstWithoutDepth;
  Status secondWithoutDepth;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const DepthHoleCase& c, std::ostream* os) {
  *os << "mono tracks " << (c.allowMonoTracks ? "on" : "off") << ", statuses " << static_cast<int>(c.firstWithoutDepth) << " " << static_cast<int>(c.secondWithoutDepth);
}

class DepthPairHoleTest : public DepthPairTrackingTest,
                          public ::testing::WithParamInterface<DepthHoleCase> {};

TEST_P(DepthPairHoleTest, FeaturesWithoutDepthKeepOrLoseTheirFirstObservation) {
  parameters.tracker.allowMonoTracks = GetParam().allowMonoTracks;
  start(true);
  constexpr int kDepthFrom = 250;
  // New features: the left third of the image has no depth.
  std::shared_ptr<FrameSet> holed = frameSetAt(0, kDepthFrom);
  input.frameSet = holed;
  strategy->detect(input, {}, candidates, kMinDistance, nullptr);
  std::size_t withoutDepth = 0;
  for (const Feature& candidate : candidates) {
    const bool hasDepth = candidate.pixel[0].x >= kDepthFrom;
    withoutDepth += hasDepth ? 0 : 1;
    EXPECT_EQ(candidate.status,
              (std::array<Status, 2>{hasDepth ? Status::TRACKED : GetParam().firstWithoutDepth,
                                     hasDepth ? Status::TRACKED : GetParam().secondWithoutDepth}));
  }
  EXPECT_GT(withoutDepth, 20u);

  // Continued tracks: depth everywhere before, nowhere left of the border now.
  begin(0);
  std::size_t lostDepth = 0;
  for (const Feature& track : advance(frameSetAt(1, kDepthFrom))) {
    if (track.status[1] == Status::TRACKED) {
      EXPECT_EQ(track.status[0], Status::TRACKED);
      EXPECT_GE(track.pixel[0].x, kDepthFrom - 1);
    } else if (track.pixel[0].x < kDepthFrom - 1) {
      EXPECT_EQ(track.status, (std::array<Status, 2>{GetParam().firstWithoutDepth,
                                                     GetParam().secondWithoutDepth}));
      ++lostDepth;
    }
  }
  EXPECT_GT(lostDepth, 20u);
}

INSTANTIATE_TEST_SUITE_P(MonoTracks, DepthPairHoleTest,
                         ::testing::Values(DepthHoleCase{true, Status::TRACKED, Status::LOST},
                                           DepthHoleCase{false, Status::LOST, Status::NONE}));

TEST_F(DepthPairTrackingTest, PointsTheDepthCameraCannotSeeGetNoSecondObservation) {
  // The layout places the depth camera turned half round, so every point lies behind it.
  Rig rig = depthRig(true);
  Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
  turn.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).matrix();
  rig.imuToCamera[1] = turn * rig.imuToCamera[1];
  start(true, rig);
  for (const bool withDepthFrame : {true, false}) {
    std::shared_ptr<FrameSet> frameSet = frameSetAt(0, 0, withDepthFrame);
    input.frameSet = frameSet;
    strategy->detect(input, {}, candidates, kMinDistance, nullptr);
    ASSERT_GT(candidates.size(), 100u);
    for (const Feature& candidate : candidates) {
      EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::LOST}));
      EXPECT_EQ(candidate.pixel[1].x, candidate.pixel[0].x);
    }
  }
}

struct LateMatchCase {
  bool lateStereoMatches;
  bool lateStereoMatchesAccepted;
  Status first;
  Status second;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const LateMatchCase& c, std::ostream* os) {
  *os << "late matches " << (c.lateStereoMatches ? "on" : "off") << ", accepted " << (c.lateStereoMatchesAccepted ? "on" : "off") << ", statuses " << static_cast<int>(c.first) << " " << static_cast<int>(c.second);
}

class DepthPairLateMatchTest : public DepthPairTrackingTest,
                               public ::testing::WithParamInterface<LateMatchCase> {};

TEST_P(DepthPairLateMatchTest, DepthForASingleCameraTrackCountsOnlyWhenAccepted) {
  parameters.tracker.lateStereoMatches = GetParam().lateStereoMatches;
  parameters.tracker.lateStereoMatchesAccepted = GetParam().lateStereoMatchesAccepted;
  start(true);
  begin();
  ASSERT_GT(tracks.size(), 2u);
  tracks.resize(2);
  // The first track had no depth in the previous frame set.
  tracks[0].status[1] = Status::LOST;
  const std::vector<Feature> current = advance(frameSetAt(1));
  EXPECT_EQ(current[0].status, (std::array<Status, 2>{GetParam().first, GetParam().second}));
  EXPECT_EQ(current[1].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
}

INSTANTIATE_TEST_SUITE_P(
    Switches, DepthPairLateMatchTest,
    ::testing::Values(LateMatchCase{false, false, Status::TRACKED, Status::LOST},
                      LateMatchCase{true, false, Status::TRACKED, Status::LOST},
                      LateMatchCase{false, true, Status::TRACKED, Status::LOST},
                      LateMatchCase{true, true, Status::TRACKED_UPGRADED,
                                    Status::TRACKED_UPGRADED}));

TEST_F(DepthPairTrackingTest, FrameSetWithoutThePairIsRefused) {
  start(true);
  begin();
  // The same frames, but the layout pairs them the other way (not aligned).
  start(false);
  EXPECT_THROW(strategy->detect(input, {}, candidates, kMinDistance, nullptr), std::out_of_range);
  EXPECT_THROW(advance(frameSetAt(1)), std::out_of_range);
}

}  // namespace
