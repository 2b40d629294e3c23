/*
 * Checks the detection of wrong feature tracks between two frame sets against synthetic scenes
 * whose outliers and motion are known. A scene projects random points into both frame sets,
 * displaces the first tracks, hands its records to the estimator and compares the statuses that
 * come back with its own ground truth. Data must be in place in a fixed order: add tracks, edit
 * them if the case needs it, run, then inspect, because the run keeps the copy that later
 * comparisons use. Further tests call the partial-rotation check, the relative-pose consensus and
 * the stereo triangulation directly. Fixed seeds make each scene repeatable.
 */
#include "tracker/geometry/two_view_estimator.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/random_draws.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/camera_overlap.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/geometry/sample_consensus.h"
#include "tracker/geometry/two_point_pose.h"

namespace {

using Method = tracker::TwoViewEstimator::Method;
using Status = tracker::Feature::Status;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
// In pixels. Near the image centre one pixel is 1/400 rad, about 0.14 degrees, which links the
// pixel noise of the scenes to angular thresholds.
constexpr double kFocal = 400;
// In metres. With the focal length it sets the stereo disparity, 400 * 0.1 / z: 20 px at 2 m but 5
// px at 8 m, so far points are triangulated much less accurately.
constexpr double kBaseline = 0.1;
// Compared with the whole captured stdout, so the trailing newline counts and any extra print
// makes the comparison fail.
const std::string kInitializationMessage =
    "Could not initialize ransac estimator for estimating two view reconstructions\n";

// The principal point is the exact image centre, (320, 240). The scenes, the point generator and
// the triangulation cases all repeat this in their own formulas, so a change here must be made
// there too.
std::shared_ptr<const tracker::Camera> pinhole() {
  return tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, kFocal, kFocal, kWidth / 2.0,
                                   kHeight / 2.0),
      kWidth, kHeight);
}

Eigen::Matrix4d transform(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation) {
  // Starting from the identity supplies the bottom row 0 0 0 1; the two block assignments leave it
  // alone.
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topLeftCorner<3, 3>() = rotation;
  matrix.block<3, 1>(0, 3) = translation;
  return matrix;
}

Eigen::Matrix3d rotationAbout(const Eigen::Vector3d& axis, double degrees) {
  // Eigen's angle-axis form needs a unit axis, hence the normalisation: callers pass axes such as
  // (0.2, 1, 0.1), whose length is not 1.
  return Eigen::AngleAxisd(degrees / 180 * M_PI, axis.normalized()).toRotationMatrix();
}

double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  // The result lies between 0 and pi. Both arguments of atan2 scale with the two lengths, so
  // neither vector has to be normalised, and small angles stay accurate where an arc cosine would
  // lose digits.
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// Earlier and current frame sets of a rig of one or two pinhole cameras (camera 1 sits `baseline`
// to the right of camera 0, whose frame is the rig's), and feature tracks of random points 2 to
// 8 m in front of it. The rig is at the world origin for the earlier frame set and at `motion`
// (rig to world) for the current one. Every pixel gets Gaussian noise; an outlier's current first
// observation is moved 30 to 100 px away.
class TwoViewScene {
 public:
  TwoViewScene(int cameras, const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation,
               double noisePixels = 0.5, unsigned seed = 1, double baseline = kBaseline)
      : rotation_(rotation),
        translation_(translation),
        baseline_(baseline),
        noise_(0.0, noisePixels),
        engine_(seed) {
    // The frames are placed with `baseline_`, so linking has to wait until the member initialisers
    // are done.
    link(earlier_, cameras, previousFrames);
    link(current_, cameras, currentFrames);
  }

  // Adds `count` tracks, the first `outliers` of them outliers, after a record that no track
  // refers to (it must never change). Single-camera tracks live in `camera`, stereo tracks in 0
  // and 1.
  void addTracks(int count, bool stereo, int outliers = 0, int camera = 0) {
    // The decoy shifts feature indices against track indices, so code that confuses the two is
    // caught. Each call adds another one: after 60 tracks and a second call, track 0 refers to
    // record 1 but track 60 refers to record 62.
    tracker::Feature decoy;
    decoy.cameraIndex = {camera, stereo ? 1 : -1};
    decoy.status = {Status::TRACKED, stereo ? Status::TRACKED : Status::NONE};
    features.push_back(decoy);
    for (int i = 0; i < count; ++i) {
      tracker::Feature before;
      tracker::Feature now;
      drawTrack(stereo, camera, before, now);
      const bool outlier = i < outliers;
      // Only the current first observation is moved. The earlier pixels and a stereo track's
      // second current pixel still fit the true motion.
      if (outlier) displace(now.pixel[0]);
      previous.push_back(before);
      // Has to come before the record is appended, while the size still equals the index the
      // record will get.
      trackToFeature.push_back(features.size());
      features.push_back(now);
      isOutlier.push_back(outlier);
    }
  }

  void run(tracker::TwoViewEstimator& estimator, const std::vector<tracker::CameraPair>& pairs = {},
           const Eigen::Matrix4d* orientations = nullptr) {
    // Taken immediately before the estimator runs, so edits a test made to the records earlier
    // count as the original state. expectOnlyOutlierMarks is therefore meaningful only after a
    // run.
    original_ = features;
    estimator.markOutliers(previous, features, trackToFeature, previousFrames, currentFrames, pairs,
                           orientations);
  }

  const tracker::Feature& currentOf(std::size_t track) const {
    return features[trackToFeature[track]];
  }
  // Looks at the first observation alone; tests of stereo tracks compare the second one
  // separately.
  bool marked(std::size_t track) const { return currentOf(track).status[0] == Status::OUTLIER; }

  std::size_t countMarked() const {
    std::size_t count = 0;
    for (std::size_t n = 0; n < trackToFeature.size(); ++n) count += marked(n) ? 1 : 0;
    return count;
  }

  // The share of true inliers that were kept, and the share of kept tracks that are true inliers.
  void expectSeparation(double minRecall, double minPrecision) const {
    double inliers = 0;
    double kept = 0;
    double keptInliers = 0;
    for (std::size_t n = 0; n < trackToFeature.size(); ++n) {
      inliers += isOutlier[n] ? 0 : 1;
      kept += marked(n) ? 0 : 1;
      keptInliers += !marked(n) && !isOutlier[n] ? 1 : 0;
    }
    // Products instead of quotients keep the checks defined when nothing was kept. With 70 true
    // inliers and both shares at 0.95, at least 67 of them must be kept (66.5 rounded up), and
    // with exactly 67 no more than 3 outliers may be kept beside them.
    EXPECT_GE(keptInliers, minRecall * inliers);
    EXPECT_GE(keptInliers, minPrecision * kept);
  }

  // Whether each observation is either unchanged or newly marked as an outlier, and the records
  // no track refers to are unchanged.
  void expectOnlyOutlierMarks() const {
    // Whatever no track refers to stays false here, which covers the decoys, and is then held to
    // strict equality.
    std::vector<bool> referenced(features.size(), false);
    for (std::size_t index : trackToFeature) referenced[index] = true;
    for (std::size_t i = 0; i < features.size(); ++i) {
      for (int side = 0; side < 2; ++side) {
        const Status before = original_[i].status[side];
        const Status after = features[i].status[side];
        if (!referenced[i]) {
          // A decoy has to keep even its TRACKED status; for a referenced record the one permitted
          // change is to OUTLIER.
          EXPECT_EQ(after, before) << "record " << i;
        } else if (after != before) {
          EXPECT_EQ(after, Status::OUTLIER) << "record " << i;
        }
      }
    }
  }

  // Camera 0's orientations (camera to world) of the earlier and current frame sets.
  std::array<Eigen::Matrix4d, 2> orientations() const {
    // The translation is left out, so a check given these matrices has to find it by itself. Index
    // 0 is the earlier set and 1 the current one. Callers pass data() of the array, so they hold
    // it in a named variable during the run.
    return {Eigen::Matrix4d::Identity(), transform(rotation_, Eigen::Vector3d::Zero())};
  }

  // `previous`, `trackToFeature` and `isOutlier` run in parallel, one entry per track. `features`
  // has its own numbering and is reached through `trackToFeature`.
  std::vector<tracker::Feature> previous;
  std::vector<tracker::Feature> features;
  std::vector<std::size_t> trackToFeature;
  std::vector<bool> isOutlier;
  // Pointers to frames held by the scene's two frame sets, with the position in the list equal to
  // the camera index. Tests may replace an entry to imitate a missing frame.
  std::vector<tracker::CameraFrame*> previousFrames;
  std::vector<tracker::CameraFrame*> currentFrames;

 private:
  // Fills one frame set and lists its frames. The layout is handed over at the reset but rebuilt
  // last, when size, poses and camera models of the frames are in place.
  void link(tracker::FrameSet& frameSet, int cameras, std::vector<tracker::CameraFrame*>& frames) {
    std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    frameSet.reset(0, layout, 0.0);
    frameSet.resize(cameras);
    for (int i = 0; i < cameras; ++i) {
      tracker::CameraFrame& frame = *frameSet.frames[i];
      frame.setReady(true);
      frame.setWidth(kWidth);
      frame.setHeight(kHeight);
      // This maps rig to camera, the inverse of the camera's position, hence the minus sign:
      // camera 1 sits at x = +0.1, so a rig point at x = 0.1 gets x = 0 in its frame.
      frame.setImuToCamera(
          transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(-baseline_ * i, 0, 0)));
      frame.camera = pinhole();
      frames.push_back(&frame);
    }
    odometry::Parameters parameters;
    parameters.tracker.overlapMode = odometry::OverlapMode::NONE;
    std::vector<std::size_t> cameraOfFrame(cameras);
    // Frame i belongs to camera i.
    std::iota(cameraOfFrame.begin(), cameraOfFrame.end(), 0);
    layout->rebuild(frameSet, cameraOfFrame, {}, {}, parameters);
  }

  // Fails for a point behind the camera, one the model can't project, or one that lands outside
  // the image. `pixel` may already be overwritten when the result is false, so callers must use it
  // only on success.
  bool project(const Eigen::Vector3d& point, tracker::Feature::Pixel& pixel) {
    Eigen::Vector2d projected;
    if (point.z() <= 0 || !pinhole()->rayToPixel(point, projected)) return false;
    // Noise goes in before the bounds test, so an accepted pixel lies inside the image even if the
    // noise moved it towards the border.
    projected += test_support::drawVector<2>(noise_, engine_);
    pixel = {static_cast<float>(projected.x()), static_cast<float>(projected.y())};
    return pixel.x >= 0 && pixel.y >= 0 && pixel.x < kWidth && pixel.y < kHeight;
  }

  // Draws points until one is visible in every view the track needs. Rejected attempts still
  // advance the random engine, so a change to the conditions or their order alters all tracks
  // drawn afterwards, though the same seed continues to give the same scene.
  void drawTrack(bool stereo, int camera, tracker::Feature& before, tracker::Feature& now) {
    // Drawing image positions rather than space coordinates spreads the tracks evenly over the
    // earlier image of camera 0. The 20 px margin saves many draws that noise or motion would push
    // out.
    std::uniform_real_distribution<double> x(20, kWidth - 20);
    std::uniform_real_distribution<double> y(20, kHeight - 20);
    std::uniform_real_distribution<double> depth(2, 8);
    const Eigen::Vector3d right(baseline_, 0, 0);
    for (;;) {
      const double z = depth(engine_);
      // One draw per statement: the order of a call's arguments differs between compilers.
      const double column = x(engine_);
      const double row = y(engine_);
      // Back-projects the drawn pixel to the drawn depth: column 420, row 240 and z = 4 give (100
      // / 400 * 4, 0, 4) = (1, 0, 4).
      const Eigen::Vector3d point((column - kWidth / 2.0) / kFocal * z,
                                  (row - kHeight / 2.0) / kFocal * z, z);
      // The motion maps rig to world, so a world point enters the current rig frame through the
      // inverse, R^T (p - t).
      const Eigen::Vector3d later = rotation_.transpose() * (point - translation_);
      // Zero for camera 0 and one baseline for camera 1, which moves the rig point into the frame
      // of the camera that sees the track.
      const Eigen::Vector3d offset = camera * right;
      if (!project(point - offset, before.pixel[0]) || !project(later - offset, now.pixel[0])) {
        continue;
      }
      // Stereo tracks take their first pixel from `camera`, which has to be 0 for them, and their
      // second from camera 1.
      if (stereo &&
          (!project(point - right, before.pixel[1]) || !project(later - right, now.pixel[1]))) {
        continue;
      }
      for (tracker::Feature* feature : {&before, &now}) {
        // Camera index -1 together with status NONE stands for an absent second observation, in
        // the earlier and the current record alike.
        feature->cameraIndex = {camera, stereo ? 1 : -1};
        feature->status = {Status::TRACKED, stereo ? Status::TRACKED : Status::NONE};
      }
      return;
    }
  }

  // Moves the pixel at least 30 px, far beyond the usual noise of 0.5 px, and retries until it is
  // inside the image. A move that happens to run along the epipolar line still satisfies a
  // relative pose, so that model can't be expected to find every outlier.
  void displace(tracker::Feature::Pixel& pixel) {
    std::uniform_real_distribution<double> angle(0, 2 * M_PI);
    std::uniform_real_distribution<double> distance(30, 100);
    for (;;) {
      const double a = angle(engine_);
      const double d = distance(engine_);
      const tracker::Feature::Pixel moved{static_cast<float>(pixel.x + d * std::cos(a)),
                                          static_cast<float>(pixel.y + d * std::sin(a))};
      if (moved.x >= 0 && moved.y >= 0 && moved.x < kWidth && moved.y < kHeight) {
        pixel = moved;
        return;
      }
    }
  }

  const Eigen::Matrix3d rotation_;
  const Eigen::Vector3d translation_;
  const double baseline_;
  // Standard deviation in pixels, applied to each image axis separately.
  std::normal_distribution<double> noise_;
  // One engine serves points, noise and displacements, so the number and order of addTracks calls
  // decide every value drawn later.
  std::mt19937 engine_;
  // The two frame sets hold the frames behind the public pointer lists, so those lists are usable
  // only while the scene exists.
  tracker::FrameSet earlier_;
  tracker::FrameSet current_;
  std::vector<tracker::Feature> original_;
};

// At this focal length a turn of 4 degrees shifts the image centre by about 28 px (400 * tan 4),
// far more than the noise.
const Eigen::Matrix3d kTurn = rotationAbout(Eigen::Vector3d(0.2, 1, 0.1), 4);
// About the baseline: a step much longer than the baseline magnifies the triangulation noise.
const Eigen::Vector3d kStep(0.1, 0.02, 0.05);

// The default order matches the stereo tracks of the scene, which store camera 0 first. Passing
// (1, 0) names the same cameras in the order no track uses.
std::vector<tracker::CameraPair> stereoPair(std::size_t first = 0, std::size_t second = 1) {
  tracker::CameraPair pair;
  pair.firstCamera = first;
  pair.secondCamera = second;
  return {pair};
}

// ---------------------------------------------------------------------------------------------
// Single-camera groups: rotation only and relative pose.

TEST(TwoViewEstimatorTest, RelativePoseSeparatesOutliersOfASingleCamera) {
  for (const bool ownConsensus : {true, false}) {
    for (const int outliers : {0, 15, 30}) {
      SCOPED_TRACE(::testing::Message()
                   << (ownConsensus ? "consensus" : "OpenCV") << ", outliers " << outliers);
      odometry::Parameters parameters;
      // Selects which of the two consensus implementations estimates the relative pose; the same
      // scenes go through both.
      parameters.tracker.useTheiaRelativePose = ownConsensus;
      const auto estimator = tracker::TwoViewEstimator::create(parameters);
      TwoViewScene scene(1, kTurn, kStep);
      scene.addTracks(100, false, outliers);
      scene.run(*estimator);

      // Describes the last group checked. With one camera there is a single group, so its statuses
      // line up with the track numbers.
      const tracker::TwoViewEstimator::Result& result = estimator->lastResult();
      EXPECT_EQ(result.method, Method::RELATIVE_POSE);
      ASSERT_EQ(result.statuses.size(), 100u);
      EXPECT_EQ(result.inlierCount, 100 - scene.countMarked());
      for (std::size_t n = 0; n < 100; ++n) {
        EXPECT_EQ(result.statuses[n] == Status::OUTLIER, scene.marked(n)) << n;
      }
      // OpenCV's RANSAC keeps the model of one sample, scored by inlier count, with a threshold
      // of 2 px: a rougher separation than the consensus with MLE scoring.
      const double share = ownConsensus ? 0.95 : 0.9;
      scene.expectSeparation(share, share);
      scene.expectOnlyOutlierMarks();
    }
  }
}

TEST(TwoViewEstimatorTest, EveryCameraIsCheckedOnItsOwn) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep);
  // Two groups come out of this, 60 tracks for camera 0 and 40 for camera 1. The separation below
  // is measured over both together: at least 76 of the 80 true inliers must survive.
  scene.addTracks(60, false, 10, 0);
  scene.addTracks(40, false, 10, 1);
  scene.run(*estimator);
  // The last group is camera 1's.
  EXPECT_EQ(estimator->lastResult().method, Method::RELATIVE_POSE);
  EXPECT_EQ(estimator->lastResult().statuses.size(), 40u);
  scene.expectSeparation(0.95, 0.95);
  scene.expectOnlyOutlierMarks();
}

TEST(TwoViewEstimatorTest, SameSeedGivesSameStatusesInEveryMode) {
  struct Mode {
    const char* name;
    int cameras;
    bool stereo;
    bool partialRotation;
  };
  const Mode modes[] = {{"relative pose", 1, false, false},
                        {"stereo absolute pose", 2, true, false},
                        {"partial rotation", 2, true, true}};
  for (const Mode& mode : modes) {
    SCOPED_TRACE(mode.name);
    odometry::Parameters parameters;
    // The two stereo models are switched against each other, so that in the last mode the stereo
    // group is left to the partial-rotation check.
    parameters.tracker.stereoAbsolutePoseCheck = !mode.partialRotation;
    parameters.tracker.partialRotationPoseCheck = mode.partialRotation;
    std::vector<std::vector<tracker::Feature>> outcomes;
    for (int run = 0; run < 2; ++run) {
      TwoViewScene scene(mode.cameras, kTurn, kStep);
      scene.addTracks(80, mode.stereo, 25);
      // A new estimator for each run restarts its random draws. Reusing one would test something
      // else, since the second run could continue the sequence of the first.
      const auto estimator = tracker::TwoViewEstimator::create(parameters);
      const auto orientations = scene.orientations();
      scene.run(*estimator, mode.stereo ? stereoPair() : std::vector<tracker::CameraPair>{},
                orientations.data());
      outcomes.push_back(scene.features);
    }
    ASSERT_EQ(outcomes[0].size(), outcomes[1].size());
    for (std::size_t i = 0; i < outcomes[0].size(); ++i) {
      // Covers both observations of every record, decoys included.
      EXPECT_EQ(outcomes[0][i].status, outcomes[1][i].status) << i;
    }
  }
}

TEST(TwoViewEstimatorTest, RotationExplainingNearlyAllPointsSkipsTheRelativePose) {
  odometry::Parameters parameters;
  // Unusable relative-pose settings reveal every attempt to estimate the relative pose.
  parameters.tracker.relativePoseRansacThreshold = -1;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);

  // Without translation or noise the rotation fits all 95 undisturbed tracks exactly, while the
  // other 5 are at least 30 px off.
  TwoViewScene rotating(1, kTurn, Eigen::Vector3d::Zero(), 0.0);
  rotating.addTracks(100, false, 5);
  testing::internal::CaptureStdout();
  rotating.run(*estimator);
  std::fflush(stdout);
  // Silence is the evidence here: an attempt at the relative pose would have printed the
  // initialization message.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(estimator->lastResult().method, Method::ROTATION_ONLY);
  EXPECT_EQ(estimator->lastResult().inlierCount, 95u);
  for (std::size_t n = 0; n < 100; ++n) EXPECT_EQ(rotating.marked(n), rotating.isOutlier[n]) << n;

  // With parallax the rotation explains too little and the relative pose is tried; its consensus
  // refuses the settings, so only what the rotation explains can be kept.
  TwoViewScene moving(1, kTurn, kStep);
  moving.addTracks(100, false);
  testing::internal::CaptureStdout();
  moving.run(*estimator);
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInitializationMessage);
  const tracker::TwoViewEstimator::Result& result = estimator->lastResult();
  // Both outcomes are legitimate, since it depends on the scene whether the rotation finds any
  // support. Without a model all tracks are marked; otherwise exactly those outside the rotation's
  // inliers are.
  if (result.method == Method::NONE) {
    EXPECT_EQ(moving.countMarked(), 100u);
  } else {
    EXPECT_EQ(result.method, Method::ROTATION_ONLY);
    EXPECT_EQ(moving.countMarked(), 100 - result.inlierCount);
  }
}

TEST(TwoViewEstimatorTest, RotationWinsWhenItExplainsMoreThanTheRatioOfRelativeInliers) {
  // The ratio scales the relative pose's inliers before they are compared with the 80 of the
  // rotation. At 0.9 the rotation still wins against 88 of them (79.2), while at 10 it already
  // loses against 9 (90).
  for (const double ratio : {0.9, 10.0}) {
    SCOPED_TRACE(::testing::Message() << "ratio " << ratio);
    odometry::Parameters parameters;
    parameters.tracker.rotationOverRelativeRatio = ratio;
    const auto estimator = tracker::TwoViewEstimator::create(parameters);
    // 80% explained by the rotation: not enough to skip the relative pose.
    TwoViewScene scene(1, kTurn, Eigen::Vector3d::Zero(), 0.0);
    scene.addTracks(100, false, 20);
    scene.run(*estimator);
    const tracker::TwoViewEstimator::Result& result = estimator->lastResult();
    EXPECT_EQ(result.method, ratio < 1 ? Method::ROTATION_ONLY : Method::RELATIVE_POSE);
    // The exact count is asserted for the rotation alone. A relative pose can also accept a
    // displaced point that stays near its epipolar line, so its count isn't fixed at 80.
    if (ratio < 1) {
      EXPECT_EQ(result.inlierCount, 80u);
    }
    EXPECT_EQ(scene.countMarked(), 100 - result.inlierCount);
  }
}

TEST(TwoViewEstimatorTest, GroupsTooSmallForTheRelativePoseSurviveOnlyByRotation) {
  // The groups are below the five points a relative pose needs. The 0.8 m step shifts points by
  // about 160 px at 2 m but 40 px at 8 m, a spread that no single rotation can reproduce.
  struct Case {
    const char* name;
    int tracks;
    Eigen::Vector3d translation;
  };
  const Case cases[] = {
      {"one track", 1, Eigen::Vector3d::Zero()},
      {"four tracks, pure rotation", 4, Eigen::Vector3d::Zero()},
      {"four tracks, parallax", 4, Eigen::Vector3d(0.8, 0, 0)},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    odometry::Parameters parameters;
    const auto estimator = tracker::TwoViewEstimator::create(parameters);
    TwoViewScene scene(1, kTurn, test.translation, 0.0);
    scene.addTracks(test.tracks, false);
    scene.run(*estimator);
    const tracker::TwoViewEstimator::Result& result = estimator->lastResult();
    if (test.tracks == 1) {
      // One track can't support even a rotation, so the group ends without a model and the track
      // is rejected although its pixels are perfect.
      EXPECT_EQ(result.method, Method::NONE);
      EXPECT_EQ(scene.countMarked(), 1u);
    } else if (test.translation.isZero()) {
      EXPECT_EQ(result.method, Method::ROTATION_ONLY);
      EXPECT_EQ(scene.countMarked(), 0u);
    } else {
      // Whatever the rotation explains is kept; the relative pose never runs on four points.
      EXPECT_NE(result.method, Method::RELATIVE_POSE);
      // Without a model nothing is kept, so the inlier count is not consulted in that case.
      const std::size_t kept = result.method == Method::NONE ? 0 : result.inlierCount;
      EXPECT_EQ(scene.countMarked(), test.tracks - kept);
      EXPECT_LT(kept, 4u);
    }
    scene.expectOnlyOutlierMarks();
  }
}

TEST(TwoViewEstimatorTest, UnusableObservationsAreNeverChanged) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep);
  // Tracks 0 to 59 are stereo with outliers 0 to 9; the next call adds the single-camera tracks 60
  // to 119 with outliers 60 to 69. The loops below touch stereo tracks only.
  scene.addTracks(60, true, 10);
  scene.addTracks(60, false, 10);
  // Lost, culled and missing observations, including outliers whose earlier record was lost.
  const Status unusable[] = {Status::NONE, Status::LOST, Status::CULLED, Status::OUTSIDE_REGION};
  for (std::size_t n = 0; n < 40; n += 2) {
    tracker::Feature& feature = scene.features[scene.trackToFeature[n]];
    // The side alternates while the status cycles: track 0 gets NONE on side 0, track 2 LOST on
    // side 1, track 4 CULLED on side 0, track 6 OUTSIDE_REGION on side 1, and track 8 starts over.
    feature.status[n % 4 == 0 ? 0 : 1] = unusable[(n / 2) % 4];
  }
  // Odd numbers keep these apart from the even tracks edited above. Tracks 1, 3, 5, 7 and 9 are
  // the displaced ones among them.
  for (std::size_t n = 1; n < 20; n += 2) scene.previous[n].status[1] = Status::LOST;
  scene.run(*estimator, stereoPair());
  scene.expectOnlyOutlierMarks();
  for (std::size_t n = 0; n < 40; n += 2) {
    const int side = n % 4 == 0 ? 0 : 1;
    // Repeats the formula of the edit; both have to change together.
    EXPECT_EQ(scene.currentOf(n).status[side], unusable[(n / 2) % 4]) << n;
  }
  // Tracks whose earlier second observation was lost are checked with camera 0's single tracks:
  // only their first observation can be marked.
  int markedOutliers = 0;
  for (std::size_t n = 1; n < 20; n += 2) {
    // The current second observation was usable, yet it had no earlier partner to be checked
    // against, so no verdict may be written to it.
    EXPECT_EQ(scene.currentOf(n).status[1], Status::TRACKED) << n;
    markedOutliers += scene.marked(n) && scene.isOutlier[n] ? 1 : 0;
  }
  EXPECT_GE(markedOutliers, 4);  // of 5
}

// ---------------------------------------------------------------------------------------------
// Stereo groups.

TEST(TwoViewEstimatorTest, StereoAbsolutePoseMarksBothObservationsOfOutliers) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep);
  scene.addTracks(100, true, 20);
  scene.run(*estimator, stereoPair());

  const tracker::TwoViewEstimator::Result& result = estimator->lastResult();
  EXPECT_EQ(result.method, Method::STEREO_ABSOLUTE_POSE);
  // The stereo check reports through the inlier count and the marks on the records; unlike the
  // single-camera check it leaves no per-track statuses.
  EXPECT_TRUE(result.statuses.empty());
  EXPECT_EQ(result.inlierCount, 100 - scene.countMarked());
  for (std::size_t n = 0; n < 100; ++n) {
    // The displacement touched the first observation alone, but a stereo track is accepted or
    // rejected as a whole.
    EXPECT_EQ(scene.currentOf(n).status[0], scene.currentOf(n).status[1]) << n;
  }
  scene.expectSeparation(0.95, 0.97);
  scene.expectOnlyOutlierMarks();
}

TEST(TwoViewEstimatorTest, StereoPairListedBackwardsIsCheckedPerCamera) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep);
  scene.addTracks(100, true, 20);
  // Tracks store camera 0 first, so the pair (1, 0) matches none of them and they fall back to the
  // check of their first camera. That is why the second observations have to stay TRACKED below.
  scene.run(*estimator, stereoPair(1, 0));

  EXPECT_EQ(estimator->lastResult().method, Method::RELATIVE_POSE);
  for (std::size_t n = 0; n < 100; ++n)
    EXPECT_EQ(scene.currentOf(n).status[1], Status::TRACKED) << n;
  scene.expectSeparation(0.95, 0.95);
}

// An image with a depth image registered to it: the pair has no baseline to triangulate over,
// so its tracks are checked like single-camera tracks instead of all being rejected.
TEST(TwoViewEstimatorTest, CamerasSharingOneCentreAreCheckedPerCamera) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  // The last argument puts both cameras at one point. The two pixels of a track then differ by
  // noise alone, and the disparity carries no depth.
  TwoViewScene scene(2, kTurn, kStep, 0.5, 1, 0.0);
  scene.addTracks(100, true, 20);
  scene.run(*estimator, stereoPair());

  EXPECT_EQ(estimator->lastResult().method, Method::RELATIVE_POSE);
  for (std::size_t n = 0; n < 100; ++n)
    EXPECT_EQ(scene.currentOf(n).status[1], Status::TRACKED) << n;
  scene.expectSeparation(0.95, 0.95);
}

TEST(TwoViewEstimatorTest, StereoGroupWithoutThreeTriangulablePointsFails) {
  struct Case {
    const char* name;
    int tracks;
    bool diverging;
  };
  const Case cases[] = {{"two tracks", 2, false}, {"diverging rays", 30, true}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    odometry::Parameters parameters;
    const auto estimator = tracker::TwoViewEstimator::create(parameters);
    TwoViewScene scene(2, kTurn, kStep);
    scene.addTracks(test.tracks, true);
    // A point in front needs a positive disparity x0 - x1. Setting it to -10 px gives the depth
    // 400 * 0.1 / -10 = -4 m, so the rays would meet behind the cameras. Only the earlier records
    // are changed, as the points are triangulated from those.
    if (test.diverging) {
      // The second camera sees every point further left than the first: no point in front.
      for (tracker::Feature& feature : scene.previous) feature.pixel[1].x = feature.pixel[0].x + 10;
    }
    scene.run(*estimator, stereoPair());
    EXPECT_EQ(estimator->lastResult().method, Method::NONE);
    // When the model can't be fitted the whole group is rejected, both observations of each track,
    // even though none of these tracks was displaced.
    for (std::size_t n = 0; n < scene.trackToFeature.size(); ++n) {
      EXPECT_EQ(scene.currentOf(n).status[0], Status::OUTLIER);
      EXPECT_EQ(scene.currentOf(n).status[1], Status::OUTLIER);
    }
  }
}

TEST(TwoViewEstimatorTest, PartialRotationPoseChecksStereoGroupsWithOrientations) {
  odometry::Parameters parameters;
  parameters.tracker.stereoAbsolutePoseCheck = false;
  // Switched on after creation: the estimator builds the model on first use.
  const auto estimator = tracker::TwoViewEstimator::create(parameters);
  // The switch is flipped on the same parameter object the estimator was created from, and the run
  // below has to notice it.
  parameters.tracker.partialRotationPoseCheck = true;

  TwoViewScene scene(2, kTurn, kStep);
  scene.addTracks(100, true, 20);
  // Left mutable so that the current orientation can be falsified before the run.
  auto orientations = scene.orientations();
  // The current orientation is known up to a turn about the z axis.
  orientations[1].topLeftCorner<3, 3>() = rotationAbout(Eigen::Vector3d::UnitZ(), 3) * kTurn;
  // The matrix multiplies the true turn from the left, on the world side, so the error is 3
  // degrees about the world z axis. The model has to recover that angle together with the
  // translation.
  scene.run(*estimator, stereoPair(), orientations.data());
  EXPECT_EQ(estimator->lastResult().method, Method::PARTIAL_ROTATION_POSE);
  EXPECT_TRUE(estimator->lastResult().statuses.empty());
  // The angular threshold (0.2 degrees) is 1.4 px at this focal length, and the triangulated
  // points carry the stereo noise: some far inliers miss it.
  scene.expectSeparation(0.9, 0.97);
  for (std::size_t n = 0; n < 100; ++n) {
    EXPECT_EQ(scene.currentOf(n).status[0], scene.currentOf(n).status[1]) << n;
  }

  // Without orientations the group is checked on its first camera alone.
  TwoViewScene unoriented(2, kTurn, kStep);
  unoriented.addTracks(100, true, 20);
  // Passing no orientations leaves the pointer null, which the partial-rotation model can't work
  // with.
  unoriented.run(*estimator, stereoPair());
  EXPECT_EQ(estimator->lastResult().method, Method::RELATIVE_POSE);
  unoriented.expectSeparation(0.95, 0.95);
  for (std::size_t n = 0; n < 100; ++n) {
    // The verdict comes from the first camera but is written to both observations, because the
    // tracks still form a stereo group. With a reversed pair the second observation is left alone
    // instead.
    EXPECT_EQ(unoriented.currentOf(n).status[0], unoriented.currentOf(n).status[1]) << n;
  }
}

// ---------------------------------------------------------------------------------------------
// Switches, bad input.

TEST(TwoViewEstimatorTest, SwitchesDecideWhichGroupsAreChecked) {
  struct Case {
    const char* name;
    bool twoView;
    bool stereoModel;
    bool partialRotationModel;
    int cameras;
    bool stereoTracks;
    // Expected number of tracks whose first observation is marked, out of 30 with 10 displaced.
    // Zero means that the group was not checked at all.
    std::size_t marked;
  };
  const Case cases[] = {
      {"all checks off", false, false, false, 2, false, 0},
      {"stereo check with one camera", false, true, false, 1, false, 0},
      // No model applies to single-camera groups: they are left alone, not rejected.
      {"stereo check only, single-camera tracks", false, true, false, 2, false, 0},
      {"partial rotation without orientations", false, false, true, 2, true, 0},
      // The stereo check itself still runs and finds the 10 displaced tracks.
      {"stereo check only, stereo tracks", false, true, false, 2, true, 10},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    odometry::Parameters parameters;
    parameters.tracker.twoViewOutlierRejection = test.twoView;
    parameters.tracker.stereoAbsolutePoseCheck = test.stereoModel;
    parameters.tracker.partialRotationPoseCheck = test.partialRotationModel;
    const auto estimator = tracker::TwoViewEstimator::create(parameters);
    TwoViewScene scene(test.cameras, kTurn, kStep);
    scene.addTracks(30, test.stereoTracks, 10);
    // Copied before the run, because the estimator edits the records in place.
    const std::vector<tracker::Feature> before = scene.features;
    scene.run(*estimator, test.cameras == 2 ? stereoPair() : std::vector<tracker::CameraPair>{});
    EXPECT_EQ(scene.countMarked(), test.marked);
    for (std::size_t n = 0; n < 30; ++n) {
      // Displaced tracks are exempt only where marks are expected. Where nothing should be
      // checked, every track has to keep both statuses.
      if (!scene.isOutlier[n] || test.marked == 0) {
        EXPECT_EQ(scene.currentOf(n).status, before[scene.trackToFeature[n]].status) << n;
      }
    }
  }
}

TEST(TwoViewEstimatorTest, BadInputFailsWithoutChangingOtherCameras) {
  odometry::Parameters parameters;
  const auto estimator = tracker::TwoViewEstimator::create(parameters);

  TwoViewScene missingFrame(2, kTurn, kStep);
  // All tracks belong to camera 1, whose frame is removed next, so the missing frame is really
  // needed.
  missingFrame.addTracks(10, false, 0, 1);
  missingFrame.currentFrames[1] = nullptr;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { missingFrame.run(*estimator); }),
            "Quorlis error: Two-view estimator: camera 1 has no frame or camera model");

  TwoViewScene badIndex(1, kTurn, kStep);
  badIndex.addTracks(10, false);
  // Ten tracks and the decoy make 11 records, so index 11 is the first invalid one. The scene's
  // own accessors don't check the range and must not be used on this track.
  badIndex.trackToFeature.back() = badIndex.features.size();
  EXPECT_THROW(badIndex.run(*estimator), std::out_of_range);

  TwoViewScene shortHistory(1, kTurn, kStep);
  shortHistory.addTracks(10, false);
  // Leaves nine earlier records for ten tracks, so the last track has no counterpart.
  shortHistory.previous.pop_back();
  EXPECT_THROW(shortHistory.run(*estimator), std::out_of_range);

  // Tracks of a camera beyond the frame lists belong to no group.
  TwoViewScene foreign(1, kTurn, kStep);
  foreign.addTracks(10, false);
  for (std::size_t index : foreign.trackToFeature) foreign.features[index].cameraIndex[0] = 3;
  // Unlike the cases above this one is no error: the run returns normally and the tracks keep
  // their status.
  foreign.run(*estimator);
  EXPECT_EQ(foreign.countMarked(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The partial-rotation check on its own.

class PartialRotationPoseEstimatorTest : public ::testing::Test {
 protected:
  // The switch is set before any test body creates its estimator; tests may still adjust the
  // remaining parameters first.
  PartialRotationPoseEstimatorTest() { parameters.tracker.partialRotationPoseCheck = true; }

  // Runs the check on the stereo tracks of `scene`; the flags start as false.
  bool estimate(tracker::PartialRotationPoseEstimator& estimator, const TwoViewScene& scene,
                const Eigen::Matrix4d* orientations) {
    // One list pair per stereo side, filled in track order so that flag n belongs to track n.
    // Every track of the scene has to be stereo, since both pixels are read without looking at the
    // status.
    std::vector<tracker::TwoViewEstimator::PointLists> lists(2);
    for (std::size_t n = 0; n < scene.trackToFeature.size(); ++n) {
      for (int side = 0; side < 2; ++side) {
        lists[side].previous.push_back(scene.previous[n].pixel[side]);
        lists[side].current.push_back(scene.currentOf(n).pixel[side]);
      }
    }
    flags.assign(scene.trackToFeature.size(), false);
    // Both earlier cameras are passed but only the first current one: points come from the earlier
    // stereo pair and are tested against the current image of camera 0.
    return estimator.estimate(scene.previousFrames, {scene.currentFrames[0]}, lists, orientations,
                              result, flags);
  }

  odometry::Parameters parameters;
  // Kept between calls, so tests can plant stale values and see whether a run clears them.
  tracker::TwoViewEstimator::Result result;
  // True marks an inlier, the reverse of the scene's `isOutlier`.
  std::vector<bool> flags;
};

TEST_F(PartialRotationPoseEstimatorTest, TranslationOnlyKeepsEveryConsistentPoint) {
  const auto estimator = tracker::PartialRotationPoseEstimator::create(parameters);
  // Without rotation or noise the 40 undisturbed points fit exactly, which allows an exact count
  // instead of shares.
  TwoViewScene scene(2, Eigen::Matrix3d::Identity(), kStep, 0.0);
  scene.addTracks(50, true, 10);
  const auto orientations = scene.orientations();
  result.statuses.assign(3, Status::TRACKED);  // emptied on success
  ASSERT_TRUE(estimate(*estimator, scene, orientations.data()));
  EXPECT_EQ(result.method, Method::PARTIAL_ROTATION_POSE);
  EXPECT_EQ(result.inlierCount, 40u);
  EXPECT_TRUE(result.statuses.empty());
  for (std::size_t n = 0; n < 50; ++n) EXPECT_EQ(flags[n], !scene.isOutlier[n]) << n;
}

TEST_F(PartialRotationPoseEstimatorTest, UntriangulableTracksNeverBecomeInliers) {
  const auto estimator = tracker::PartialRotationPoseEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep, 0.0);
  scene.addTracks(40, true);
  // Diverging stereo rays for the first half of the tracks.
  for (std::size_t n = 0; n < 20; ++n)
    scene.previous[n].pixel[1].x = scene.previous[n].pixel[0].x + 10;
  const auto orientations = scene.orientations();
  ASSERT_TRUE(estimate(*estimator, scene, orientations.data()));
  for (std::size_t n = 0; n < 20; ++n) EXPECT_FALSE(flags[n]) << n;
  // Twenty tracks can be triangulated, and the bounds allow one of them to miss the threshold.
  // More than 20 would mean that a track without a point was counted.
  EXPECT_GE(result.inlierCount, 19u);
  EXPECT_LE(result.inlierCount, 20u);

  // With a single triangulable track nothing can be fitted, and the result is emptied.
  TwoViewScene lonely(2, kTurn, kStep, 0.0);
  lonely.addTracks(5, true);
  for (std::size_t n = 1; n < 5; ++n)
    lonely.previous[n].pixel[1].x = lonely.previous[n].pixel[0].x + 10;
  // Planted leftovers of an earlier success; a failed run has to replace all three fields.
  result.method = Method::ROTATION_ONLY;
  result.inlierCount = 7;
  result.statuses.assign(2, Status::TRACKED);
  // The orientations of the first scene still fit, because both scenes turn by `kTurn`.
  EXPECT_FALSE(estimate(*estimator, lonely, orientations.data()));
  EXPECT_EQ(result.method, Method::NONE);
  EXPECT_EQ(result.inlierCount, 0u);
  EXPECT_TRUE(result.statuses.empty());
  EXPECT_EQ(std::count(flags.begin(), flags.end(), true), 0);
}

TEST_F(PartialRotationPoseEstimatorTest, UnusableSettingsAndMissingInputAreReported) {
  parameters.tracker.partialRotationRansacMinIterations = 600;  // above the maximum
  const auto estimator = tracker::PartialRotationPoseEstimator::create(parameters);
  TwoViewScene scene(2, kTurn, kStep);
  scene.addTracks(20, true);
  const auto orientations = scene.orientations();
  testing::internal::CaptureStdout();
  EXPECT_FALSE(estimate(*estimator, scene, orientations.data()));
  std::fflush(stdout);
  // Settings the consensus refuses make the check print and return false, whereas missing
  // orientations, tested next, raise an exception.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInitializationMessage);
  EXPECT_EQ(result.method, Method::NONE);

  EXPECT_EQ(
      test_support::errorOf<std::runtime_error>([&] { estimate(*estimator, scene, nullptr); }),
      "Quorlis error: Partial-rotation pose: no camera orientations");
}

// ---------------------------------------------------------------------------------------------
// The relative-pose consensus on normalised correspondences.

struct RelativeScene {
  Eigen::Matrix3d rotation;  // x2 = rotation * x1 + translation
  Eigen::Vector3d translation;
  // Image points with the intrinsics removed, (x / z, y / z), so thresholds and noise are in these
  // units and not in pixels.
  std::vector<consensus::FeatureCorrespondence> correspondences;
  std::vector<bool> isOutlier;
};

RelativeScene makeRelativeScene(double outlierShare, unsigned seed) {
  std::mt19937 engine(seed);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  // Half a pixel expressed in normalised coordinates: 0.5 / 400 = 0.00125.
  std::normal_distribution<double> noise(0.0, 0.5 / kFocal);
  RelativeScene scene;
  scene.rotation = kTurn;
  // Built as -R c, so the second camera's centre c is (0.9, 0.15, 0.3) in the first camera's
  // frame. The pose test recovers this vector to compare directions.
  scene.translation = -kTurn * Eigen::Vector3d(0.9, 0.15, 0.3);
  const int count = 200;
  while (static_cast<int>(scene.correspondences.size()) < count) {
    const Eigen::Vector3d u = test_support::drawVector<3>(uniform, engine);
    // Stretches the unit cube to 3 m either side, 2 m up and down and depths from 2 to 8 m, which
    // keeps the points in front of the first camera.
    const Eigen::Vector3d point(3 * u.x(), 2 * u.y(), 5 + 3 * u.z());
    const Eigen::Vector3d later = scene.rotation * point + scene.translation;
    consensus::FeatureCorrespondence correspondence;
    correspondence.feature1 = point.hnormalized() + test_support::drawVector<2>(noise, engine);
    correspondence.feature2 = later.hnormalized() + test_support::drawVector<2>(noise, engine);
    // The size before appending is the index of the new entry, so a share of 0.25 makes the first
    // 50 of 200 outliers.
    const bool outlier = scene.correspondences.size() < outlierShare * count;
    if (outlier) {
      const Eigen::Vector2d v = test_support::drawVector<2>(uniform, engine);
      // The replacement is spread over the image of the scenes' camera, whose half sizes are 320 /
      // 400 = 0.8 and 240 / 400 = 0.6. Some replacements can land near the epipolar line by
      // chance.
      correspondence.feature2 = Eigen::Vector2d(0.8 * v.x(), 0.6 * v.y());
    }
    scene.correspondences.push_back(correspondence);
    scene.isOutlier.push_back(outlier);
  }
  return scene;
}

consensus::RansacParameters relativeSettings() {
  consensus::RansacParameters settings;
  // A new generator with a fixed seed for every call, so two estimations with fresh settings draw
  // the same samples. Copies of one settings object share the generator and would continue its
  // sequence.
  settings.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
  settings.errorThreshold = 5e-5;
  settings.failureProbability = 0.0001;
  settings.minInlierRatio = 0.1;
  settings.minIterations = 500;
  settings.maxIterations = 1000;
  settings.useMle = true;
  return settings;
}

TEST(RelativePoseEstimationTest, FindsInliersAndPoseUpToHalfOutliers) {
  for (const double outlierShare : {0.0, 0.25, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "outliers " << outlierShare);
    const RelativeScene scene = makeRelativeScene(outlierShare, 5);
    std::vector<int> inliers[2];
    consensus::RelativePose poses[2];
    for (int run = 0; run < 2; ++run) {
      consensus::RansacSummary summary;
      ASSERT_TRUE(consensus::EstimateRelativePose(relativeSettings(), consensus::RansacType::RANSAC,
                                                  scene.correspondences, &poses[run], &summary));
      inliers[run] = summary.inliers;
    }
    // The same seed repeats the result exactly.
    EXPECT_EQ(inliers[0], inliers[1]);
    // Exact equality is intended: the same draws have to lead through the same arithmetic, so no
    // tolerance is given.
    EXPECT_EQ(poses[0].rotation, poses[1].rotation);
    EXPECT_EQ(poses[0].position, poses[1].position);

    double trueInliers = 0;
    for (int index : inliers[0]) trueInliers += scene.isOutlier[index] ? 0 : 1;
    const double inlierTotal = std::count(scene.isOutlier.begin(), scene.isOutlier.end(), false);
    EXPECT_GE(trueInliers, 0.95 * inlierTotal);
    // Recall and precision together: with 100 true inliers at least 95 must be found, and false
    // ones may make up no more than 3% of the reported set.
    EXPECT_GE(trueInliers, 0.97 * inliers[0].size());

    // The model of the best minimal sample is not refined on its inliers, so its error is a few
    // times what the noise does to a single point (about 0.07 degrees of ray direction here).
    const consensus::RelativePose& pose = poses[0];
    // The product is the identity when both rotations agree, so the angle of what remains is the
    // rotation error.
    EXPECT_LT(Eigen::AngleAxisd(pose.rotation.transpose() * scene.rotation).angle(),
              1.0 / 180 * M_PI);
    // x2 = R (x1 - position): the second camera's centre in the first camera's frame.
    const Eigen::Vector3d position = -scene.rotation.transpose() * scene.translation;
    // Two views don't reveal the length of the step, so only the direction is compared. An
    // opposite direction would give nearly 180 degrees, so the sign is tested as well.
    EXPECT_LT(angleBetween(pose.position, position), 2.0 / 180 * M_PI);
    EXPECT_NEAR(pose.position.norm(), 1.0, 1e-9);
    // The essential matrix is [t]x R of the pose, t = -R position.
    const Eigen::Vector3d t = -pose.rotation * pose.position;
    // Matrix form of the cross product: skew * v equals t x v.
    Eigen::Matrix3d skew;
    skew << 0, -t.z(), t.y(), t.z(), 0, -t.x(), -t.y(), t.x(), 0;
    EXPECT_LT((pose.essentialMatrix - skew * pose.rotation).norm(), 1e-9);
  }
}

TEST(RelativePoseEstimationTest, FailsWithoutEnoughDataOrUsableSettings) {
  const RelativeScene scene = makeRelativeScene(0.0, 6);
  // One correspondence short of the five that the minimal sample needs.
  const std::vector<consensus::FeatureCorrespondence> four(scene.correspondences.begin(),
                                                           scene.correspondences.begin() + 4);
  consensus::RelativePose pose;
  // Arbitrary values that let the test see that a failed estimation leaves the pose untouched.
  pose.position = Eigen::Vector3d(7, 7, 7);
  consensus::RansacSummary summary;
  EXPECT_FALSE(consensus::EstimateRelativePose(relativeSettings(), consensus::RansacType::RANSAC,
                                               four, &pose, &summary));
  EXPECT_TRUE(summary.inliers.empty());
  EXPECT_EQ(pose.position, Eigen::Vector3d(7, 7, 7));

  consensus::RansacParameters settings = relativeSettings();
  // No probability can exceed 1, so the consensus has to refuse the settings although the data are
  // good.
  settings.failureProbability = 1.5;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(consensus::EstimateRelativePose(settings, consensus::RansacType::RANSAC,
                                               scene.correspondences, &pose, &summary));
  std::fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), kInitializationMessage);
  EXPECT_TRUE(summary.inliers.empty());
}

// Points behind a camera are never inliers, whatever their epipolar distance.
TEST(RelativePoseEstimationTest, PointsBehindTheCamerasAreOutliers) {
  RelativeScene scene = makeRelativeScene(0.0, 8);
  // Mirror a few points through the first camera: same epipolar plane, negative depth.
  std::vector<consensus::FeatureCorrespondence>& data = scene.correspondences;
  for (std::size_t i = 0; i < 20; ++i) {
    // The factor -5 puts the point at depth -5 on the same line through the centre, so it projects
    // to the unchanged feature1.
    const Eigen::Vector3d point = -5.0 * data[i].feature1.homogeneous();
    const Eigen::Vector3d later = scene.rotation * point + scene.translation;
    ASSERT_LT(later.z(), 0.0);  // behind both cameras
    // The division by the negative depth yields ordinary image coordinates that satisfy the
    // epipolar constraint of the true pose. The sign of the depth is all that tells these 20 pairs
    // from the other 180.
    data[i].feature2 = later.hnormalized();
    scene.isOutlier[i] = true;
  }
  consensus::RelativePose pose;
  consensus::RansacSummary summary;
  ASSERT_TRUE(consensus::EstimateRelativePose(relativeSettings(), consensus::RansacType::RANSAC,
                                              data, &pose, &summary));
  for (int index : summary.inliers) EXPECT_FALSE(scene.isOutlier[index]) << index;
}

// ---------------------------------------------------------------------------------------------
// Stereo triangulation.

TEST(TwoViewTriangulationTest, MidpointOfTheRaysWithCheirality) {
  const auto camera = pinhole();
  // Pixels of the normalised coordinates (x, y).
  const auto pixel = [](double x, double y) {
    // For example x = -0.1 becomes column 400 * -0.1 + 320 = 280.
    return tracker::Feature::Pixel{static_cast<float>(kFocal * x + kWidth / 2.0),
                                   static_cast<float>(kFocal * y + kHeight / 2.0)};
  };
  // With no rotation, the translation is simply the position of camera b in the frame of a, the
  // frame in which the expected points are given.
  const auto bToA = [](double x, double y, double z) {
    return transform(Eigen::Matrix3d::Identity(), Eigen::Vector3d(x, y, z));
  };
  struct Case {
    const char* name;
    tracker::Feature::Pixel a;
    tracker::Feature::Pixel b;
    Eigen::Matrix4d bToA;
    bool ok;
    Eigen::Vector3d point;
  };
  // In the off-axis case ray a reaches 2 * (0.05, 0.02, 1) = (0.1, 0.04, 2), and ray b from (0.2,
  // 0, 0) reaches the same point after 2 * (-0.05, 0.02, 1). The diverging rays meet at z = -1,
  // behind both cameras. The parallel pair has an ample baseline of 0.1 m, so it fails for its ray
  // directions alone.
  const Case cases[] = {
      {"straight ahead", pixel(0, 0), pixel(-0.1, 0), bToA(0.1, 0, 0), true, {0, 0, 1}},
      {"off axis", pixel(0.05, 0.02), pixel(-0.05, 0.02), bToA(0.2, 0, 0), true, {0.1, 0.04, 2}},
      {"diverging rays", pixel(0, 0), pixel(0.1, 0), bToA(0.1, 0, 0), false, {}},
      {"baseline under 1 mm", pixel(0, 0), pixel(-0.1, 0), bToA(0, 0, 0.0009), false, {}},
      {"parallel rays", pixel(0, 0), pixel(0, 0), bToA(0, 0, 0.1), false, {}},
      {"no ray", {std::nanf(""), 0}, pixel(0, 0), bToA(0.1, 0, 0), false, {}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Eigen::Vector3d point(9, 9, 9);
    EXPECT_EQ(tracker::triangulateStereoPoint(*camera, test.a, *camera, test.b, test.bToA, point),
              test.ok);
    if (test.ok) {
      // The tolerance leaves room for the rounding of the pixels to float. After a failure the
      // point is not examined, so its content is left open.
      EXPECT_LT((point - test.point).norm(), 1e-5) << point.transpose();
    }
  }
}

}  // namespace
