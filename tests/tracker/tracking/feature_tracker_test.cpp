#include "tracker/tracking/feature_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker.h"
#include "util/bitmap.h"

namespace {

using tracker::Feature;
using tracker::isValid;
using Status = Feature::Status;
using test_support::TrackerSession;

constexpr double kFramePeriod = 0.05;

// The EuRoC stereo rig in front of a textured wall 3 m ahead of its first pose. Every step the
// left camera moves by `step` and turns about its y axis by `turnDegrees`. Optionally the scene
// also has a floor 0.8 m below the first pose (so that the two-view geometry is not that of a
// plane) and a textured board 2 m ahead that moves on its own, 6 cm up and 3 cm left per step,
// which no camera motion explains. Images are rendered once and kept.
class SyntheticRig {
 public:
  SyntheticRig(const Eigen::Vector3d& step, double turnDegrees, bool movingBoard)
      : step_(step), turnDegrees_(turnDegrees), movingBoard_(movingBoard) {}

  const test_support::StereoRig& rig() const { return rig_; }

  Eigen::Isometry3d cameraToWorld(int camera, int step) const {
    Eigen::Isometry3d leftToWorld = Eigen::Isometry3d::Identity();
    leftToWorld.translation() = step * step_;
    leftToWorld.linear() =
        Eigen::AngleAxisd(step * turnDegrees_ * M_PI / 180, Eigen::Vector3d::UnitY()).matrix();
    // Camera c to the rig body, then the body placed so that the left camera is where it is.
    const Eigen::Isometry3d bodyToWorld =
        leftToWorld * Eigen::Isometry3d(rig_.imuToCamera[0].matrix());
    return bodyToWorld * Eigen::Isometry3d(rig_.imuToCamera[camera].inverse().matrix());
  }

  test_support::Scene scene(int step) const {
    test_support::Scene scene(7);
    scene.addPlane(Eigen::Vector3d(0, 0, 3), Eigen::Vector3d(0, 0, -1));
    if (movingBoard_) {
      scene.addPlane(Eigen::Vector3d(0, 0.8, 0), Eigen::Vector3d(0, -1, 0));
      scene.addRectangle(Eigen::Vector3d(0.3 - 0.03 * step, 0.1 - 0.06 * step, 2.0),
                         Eigen::Vector3d::UnitX(), Eigen::Vector3d::UnitY(), 0.6, 0.45);
    }
    return scene;
  }
  static constexpr int kBoard = 2;

  const cv::Mat& image(int camera, int step) {
    cv::Mat& image = images_[{camera, step}];
    if (image.empty()) {
      test_support::RenderOptions options;
      options.samplesPerAxis = 2;
      image = test_support::renderImage(scene(step), view(camera, step), options);
    }
    return image;
  }

  std::vector<cv::Mat> images(int cameras, int step) {
    std::vector<cv::Mat> images;
    for (int camera = 0; camera < cameras; ++camera) images.push_back(image(camera, step));
    return images;
  }

  std::optional<test_support::PixelGeometry> trace(int camera, int step,
                                                   const Feature::Pixel& pixel) const {
    return test_support::tracePixel(scene(step), view(camera, step),
                                    Eigen::Vector2d(pixel.x, pixel.y));
  }

  // Where the camera sees a world point at a step; none when it cannot project it.
  std::optional<Eigen::Vector2d> project(const Eigen::Vector3d& world, int camera, int step) const {
    Eigen::Vector2d pixel;
    const Eigen::Vector3d point = cameraToWorld(camera, step).inverse() * world;
    if (!rig_.cameras[camera]->rayToPixel(point, pixel)) return std::nullopt;
    return pixel;
  }

  test_support::View view(int camera, int step) const {
    return {*rig_.cameras[camera], cameraToWorld(camera, step)};
  }

 private:
  test_support::StereoRig rig_ = test_support::eurocStereoRig();
  Eigen::Vector3d step_;
  double turnDegrees_;
  bool movingBoard_;
  std::map<std::pair<int, int>, cv::Mat> images_;
};

// Sideways with a turn: a few pixels of flow.
SyntheticRig& wallRig() {
  static SyntheticRig rig(Eigen::Vector3d(0.03, 0.01, 0.02), 0.3, false);
  return rig;
}

// Mostly forwards, so that the motion between two frame sets is well defined by the static
// points and an independent motion stands out against it.
SyntheticRig& boardRig() {
  static SyntheticRig rig(Eigen::Vector3d(0.01, 0.0, 0.08), 0.2, true);
  return rig;
}

// Collects what the tracker publishes: per frame set its current tracks before pruning and then
// its candidates.
class PublishedLists : public odometry::FrameObserver {
 public:
  void onFeatureList(const std::vector<Feature>* features) override { lists.push_back(*features); }
  std::vector<std::vector<Feature>> lists;
};

// The scene point of each admitted track, traced at its detection pixel.
struct Truth {
  Eigen::Vector3d world;
  int surface = -1;
  int admittedAt = -1;
};

// One run of the tracker over a synthetic sequence, with what was admitted and output per step.
struct SequenceRun {
  std::vector<std::vector<Feature>> outputs;
  std::vector<std::vector<Feature>> candidates;
  std::map<int, Truth> truth;
  std::size_t untraced = 0;
};

using MakeFrameSet = std::function<std::shared_ptr<tracker::FrameSet>(TrackerSession&, int step)>;

// Tracks `steps` frame sets made by `make`; the session's parameters must publish the tracker's
// lists, from which the truth of every admitted track is taken.
SequenceRun runSequence(SyntheticRig& scene, TrackerSession& session, int steps,
                        const MakeFrameSet& make) {
  PublishedLists published;
  session.tracker().setObserver(&published);
  SequenceRun run;
  for (int step = 0; step < steps; ++step) {
    published.lists.clear();
    run.outputs.push_back(session.track(make(session, step)).tracks);
    run.candidates.push_back(published.lists.empty() ? std::vector<Feature>{}
                                                     : published.lists.back());
    for (const Feature& candidate : run.candidates.back()) {
      if (candidate.id < 0) continue;
      const auto geometry = scene.trace(candidate.cameraIndex[0], step, candidate.pixel[0]);
      if (!geometry) {
        ++run.untraced;
        continue;
      }
      run.truth[candidate.id] = {geometry->worldPoint, geometry->surface, step};
    }
  }
  session.tracker().setObserver(nullptr);
  return run;
}

// The rendered images of the first `cameras` cameras of the rig, tracked as camera frames.
SequenceRun runSequence(SyntheticRig& scene, odometry::Parameters parameters, int cameras,
                        int steps) {
  parameters.tracker.publishTrackerFeatures = true;
  const test_support::StereoRig& rig = scene.rig();
  TrackerSession session(
      parameters, {rig.cameras.begin(), rig.cameras.begin() + cameras},
      tracker::Matrix4dList(rig.imuToCamera.begin(), rig.imuToCamera.begin() + cameras));
  return runSequence(scene, session, steps, [&](TrackerSession& session, int step) {
    return session.frameSet(scene.images(cameras, step), step * kFramePeriod);
  });
}

// Distance of an observation from where its true point appears.
double pixelError(const SyntheticRig& scene, const Truth& truth, int camera, int step,
                  const Feature::Pixel& pixel) {
  const auto expected = scene.project(truth.world, camera, step);
  if (!expected) return INFINITY;
  const double e = std::hypot(expected->x() - pixel.x, expected->y() - pixel.y);
  return e;
}

// Within 0.5 px of the true point, or 1.5 px where the optical-flow window is cut by the image
// border.
void expectOnTruePoint(const SyntheticRig& scene, const Truth& truth, int camera, int step,
                       const Feature::Pixel& pixel) {
  constexpr float kBorder = 16;
  const bool inside = pixel.x >= kBorder && pixel.y >= kBorder && pixel.x < 752 - kBorder &&
                      pixel.y < 480 - kBorder;
  EXPECT_LT(pixelError(scene, truth, camera, step, pixel), inside ? 0.5 : 1.5)
      << "camera " << camera << " at " << pixel.x << ", " << pixel.y;
}

std::vector<int> idsOf(const std::vector<Feature>& tracks) {
  std::vector<int> ids;
  for (const Feature& track : tracks) ids.push_back(track.id);
  return ids;
}

// Admitted candidates carry ids counting on from `firstId` in candidate order; returns the next.
int expectConsecutiveAdmission(const std::vector<Feature>& candidates, int firstId) {
  int next = firstId;
  for (const Feature& candidate : candidates) {
    if (candidate.id < 0) continue;
    EXPECT_EQ(candidate.id, next);
    ++next;
  }
  return next;
}

// ---------------------------------------------------------------------------------------------
// Synthetic sequences with known motion.

TEST(FeatureTrackerTest, MonoTracksStayOnTheirPointsAndFollowTheOutputRules) {
  odometry::Parameters parameters;
  parameters.odometry.cameraTrailLength = 4;
  const int steps = 8;
  const SequenceRun run = runSequence(wallRig(), parameters, 1, steps);

  // Nothing is output before the third frame set; detection starts on the second.
  EXPECT_TRUE(run.outputs[0].empty());
  EXPECT_TRUE(run.candidates[0].empty());
  EXPECT_TRUE(run.outputs[1].empty());
  ASSERT_EQ(run.candidates[1].size(), 200u);
  EXPECT_EQ(expectConsecutiveAdmission(run.candidates[1], 1), 201);
  EXPECT_EQ(run.untraced, 0u);

  int nextId = 201;
  for (int step = 2; step < steps; ++step) {
    SCOPED_TRACE(step);
    const std::vector<Feature>& output = run.outputs[step];
    EXPECT_GT(output.size(), 150u);
    EXPECT_LE(output.size(), 200u);
    // New tracks fill the quota back up to 200.
    int admitted = 0;
    for (const Feature& candidate : run.candidates[step]) admitted += candidate.id > 0 ? 1 : 0;
    EXPECT_EQ(admitted, std::min<int>(200 - static_cast<int>(output.size()),
                                      static_cast<int>(run.candidates[step].size())));
    nextId = expectConsecutiveAdmission(run.candidates[step], nextId);

    std::set<int> ids;
    for (const Feature& track : output) {
      ASSERT_EQ(run.truth.count(track.id), 1u) << track.id;
      const Truth& truth = run.truth.at(track.id);
      EXPECT_TRUE(ids.insert(track.id).second);
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
      EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
      EXPECT_EQ(track.lastFrameNumber, step);
      EXPECT_EQ(track.trackLength,
                static_cast<std::uint64_t>(std::min(step - truth.admittedAt, 4)));
      expectOnTruePoint(wallRig(), truth, 0, step, track.pixel[0]);
    }
  }
}

TEST(FeatureTrackerTest, StereoTracksStayOnTheirPointsInBothCameras) {
  odometry::Parameters parameters;
  parameters.tracker.maxFeaturesPerImage = 120;
  const int steps = 6;
  const SequenceRun run = runSequence(wallRig(), parameters, 2, steps);

  // Candidates matched into the second camera are admitted before single-camera ones.
  for (int step = 1; step < steps; ++step) {
    bool monoAdmitted = false;
    bool stereoLeftOut = false;
    for (const Feature& candidate : run.candidates[step]) {
      const bool stereo = isValid(candidate.status[0]) && isValid(candidate.status[1]);
      if (candidate.id > 0 && !stereo) monoAdmitted = true;
      if (candidate.id < 0 && stereo) stereoLeftOut = true;
    }
    EXPECT_FALSE(monoAdmitted && stereoLeftOut) << step;
  }

  std::size_t stereoObservations = 0;
  std::size_t observations = 0;
  for (int step = 2; step < steps; ++step) {
    SCOPED_TRACE(step);
    EXPECT_GT(run.outputs[step].size(), 80u);
    for (const Feature& track : run.outputs[step]) {
      const Truth& truth = run.truth.at(track.id);
      ++observations;
      const int camera = track.cameraIndex[0];
      expectOnTruePoint(wallRig(), truth, camera, step, track.pixel[0]);
      if (!isValid(track.status[1])) continue;
      // Points both cameras see are detected in the first and matched into the second.
      ++stereoObservations;
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
      expectOnTruePoint(wallRig(), truth, 1, step, track.pixel[1]);
    }
  }
  EXPECT_GT(stereoObservations, observations * 3 / 4);
}

TEST(FeatureTrackerTest, SameSeedGivesTheSameTracks) {
  odometry::Parameters parameters;
  const SequenceRun first = runSequence(wallRig(), parameters, 2, 4);
  const SequenceRun again = runSequence(wallRig(), parameters, 2, 4);
  parameters.odometry.randomSeed = 17;
  const SequenceRun reseeded = runSequence(wallRig(), parameters, 2, 4);

  bool reseededDiffers = false;
  for (int step = 0; step < 4; ++step) {
    const std::vector<Feature>& a = first.outputs[step];
    const std::vector<Feature>& b = again.outputs[step];
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].id, b[i].id);
      EXPECT_EQ(a[i].status, b[i].status);
      EXPECT_EQ(a[i].pixel[0].x, b[i].pixel[0].x);
      EXPECT_EQ(a[i].pixel[1].y, b[i].pixel[1].y);
    }
    reseededDiffers = reseededDiffers || idsOf(a) != idsOf(reseeded.outputs[step]);
  }
  EXPECT_TRUE(reseededDiffers);
}

// Observations more than 2 px from their true point (on the board, or on the wall where the board
// slides over it), and all observations, of the output from the third frame set on.
std::pair<std::size_t, std::size_t> countStrayObservations(const SequenceRun& run,
                                                           SyntheticRig& scene) {
  std::size_t stray = 0;
  std::size_t observations = 0;
  for (std::size_t step = 2; step < run.outputs.size(); ++step) {
    for (const Feature& track : run.outputs[step]) {
      ++observations;
      const double error =
          pixelError(scene, run.truth.at(track.id), 0, static_cast<int>(step), track.pixel[0]);
      stray += error > 2.0 ? 1 : 0;
    }
  }
  return {stray, observations};
}

TEST(FeatureTrackerTest, TracksOnAnIndependentlyMovingBoardAreRejected) {
  const int steps = 6;
  const SequenceRun run = runSequence(boardRig(), odometry::Parameters(), 1, steps);
  std::size_t boardCandidates = 0;
  for (const auto& [id, truth] : run.truth) {
    boardCandidates += truth.surface == SyntheticRig::kBoard ? 1 : 0;
  }
  EXPECT_GT(boardCandidates, 30u);
  const auto [stray, observations] = countStrayObservations(run, boardRig());

  odometry::Parameters unchecked;
  unchecked.tracker.twoViewOutlierRejection = false;
  const SequenceRun uncheckedRun = runSequence(boardRig(), unchecked, 1, steps);
  const auto [uncheckedStray, uncheckedObservations] =
      countStrayObservations(uncheckedRun, boardRig());
  // Without the two-view check about a fifth of the output strays; with it few remain (tracks
  // whose wrong motion happens to run along the camera motion's epipolar lines).
  EXPECT_GT(uncheckedStray * 100, uncheckedObservations * 15);
  EXPECT_LT(stray * 100, observations * 6);
  EXPECT_LT(stray * 4, uncheckedStray);
}

// Features delivered with the frames: 100 points at depths from 2 to 6 m seen by the left camera
// moving forwards, ten of which are given 15 px off their true position in one frame set.
TEST(FeatureTrackerTest, CorruptedFeatureMatchesAreRejected) {
  SyntheticRig& scene = boardRig();
  const test_support::StereoRig& rig = scene.rig();
  odometry::Parameters parameters;
  TrackerSession session(parameters, {rig.cameras[0]}, {rig.imuToCamera[0]});

  std::vector<Eigen::Vector3d> points;
  for (int id = 0; id < 100; ++id) {
    Eigen::Vector3d ray;
    ASSERT_TRUE(rig.cameras[0]->pixelToRay(
        Eigen::Vector2d(100 + 60 * (id % 10), 70 + 36 * (id / 10)), ray));
    points.push_back(scene.cameraToWorld(0, 0) * (ray / ray.z() * (2.0 + 0.4 * (id % 11))));
  }
  const int corruptedStep = 4;
  for (int step = 0; step < 6; ++step) {
    SCOPED_TRACE(step);
    std::vector<api::MonoFeature> features;
    for (int id = 0; id < 100; ++id) {
      const auto pixel = scene.project(points[id], 0, step);
      ASSERT_TRUE(pixel);
      Eigen::Vector2d given = *pixel;
      if (step == corruptedStep && id < 10) {
        // Across the point's true motion, alternately to either side.
        const Eigen::Vector2d motion = *pixel - *scene.project(points[id], 0, step - 1);
        given +=
            (id % 2 == 0 ? 15.0 : -15.0) * Eigen::Vector2d(-motion.y(), motion.x()).normalized();
      }
      features.push_back({id, static_cast<float>(given.x()), static_cast<float>(given.y())});
    }
    const auto frameSet = session.frameSet(step * kFramePeriod, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig.cameras[0];
      frame.monoFeatures = features;
    });
    const std::vector<Feature> output = session.track(frameSet).tracks;
    if (step < 2) {
      EXPECT_TRUE(output.empty());
      continue;
    }
    std::set<int> externalIds;
    for (const Feature& track : output) {
      externalIds.insert(track.externalId);
      EXPECT_EQ(track.status[0], Status::TRACKED);
      EXPECT_FLOAT_EQ(track.pixel[0].x, features[track.externalId].x);
    }
    if (step == corruptedStep) {
      EXPECT_EQ(externalIds.size(), 90u);
      EXPECT_EQ(*externalIds.begin(), 10);
    } else {
      EXPECT_EQ(externalIds.size(), step == corruptedStep + 1 ? 90u : 100u);
    }
  }
}

TEST(FeatureTrackerTest, DepthPairTracksGetTheirSecondObservationFromDepth) {
  SyntheticRig& scene = wallRig();
  const test_support::StereoRig& rig = scene.rig();
  odometry::Parameters parameters;
  parameters.tracker.maxFeaturesPerImage = 80;
  parameters.tracker.publishTrackerFeatures = true;
  // The depth image is aligned with the image: one camera model and transform for both.
  TrackerSession session(parameters, {rig.cameras[0], rig.cameras[0]},
                         {rig.imuToCamera[0], rig.imuToCamera[0]});
  const int steps = 5;
  const SequenceRun run =
      runSequence(scene, session, steps, [&](TrackerSession& session, int step) {
        const cv::Mat depth = test_support::renderDepth(scene.scene(step), scene.view(0, step));
        auto frameSet = session.frameSet(step * kFramePeriod, 2, [&](tracker::FrameSet& set) {
          tracker::CameraFrame& image = *set.frames[0];
          image.setReady(true);
          image.bitmap = util::Bitmap::createFromMat(scene.image(0, step));
          image.camera = rig.cameras[0];
          tracker::CameraFrame& depthImage = *set.frames[1];
          depthImage.setReady(true);
          depthImage.bitmap = util::Bitmap::createFromMat(depth);
          depthImage.camera = rig.cameras[0];
          depthImage.setDepth(true);
          depthImage.setDepthScale(1.0);
          depthImage.depthFrame = tracker::DepthFrame::create(parameters);
          depthImage.depthFrame->setup(752, 480, true, 1.0, rig.cameras[0], rig.cameras[0], nullptr,
                                       nullptr);
          depthImage.depthFrame->setImage(depthImage.bitmap, nullptr);
        });
        EXPECT_TRUE(frameSet->hasAlignedDepthPair());
        return frameSet;
      });

  EXPECT_TRUE(run.outputs[1].empty());
  for (int step = 2; step < steps; ++step) {
    SCOPED_TRACE(step);
    EXPECT_GT(run.outputs[step].size(), 60u);
    for (const Feature& track : run.outputs[step]) {
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
      EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
      expectOnTruePoint(scene, run.truth.at(track.id), 0, step, track.pixel[0]);
      // The same camera sees the depth, looked up at the whole pixel the first observation
      // falls in: the second observation is that pixel.
      EXPECT_NEAR(track.pixel[1].x, std::floor(track.pixel[0].x), 0.05);
      EXPECT_NEAR(track.pixel[1].y, std::floor(track.pixel[0].y), 0.05);
    }
  }
}

TEST(FeatureTrackerTest, PrebuiltImagesAreTrackedThroughTheirOwnOperations) {
  SyntheticRig& scene = wallRig();
  const test_support::StereoRig& rig = scene.rig();
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  const auto frontEnd = tracker::LegacyTracker::create(parameters);
  TrackerSession session(parameters, {rig.cameras[0], rig.cameras[1]}, rig.imuToCamera);
  const int steps = 5;
  const SequenceRun run =
      runSequence(scene, session, steps, [&](TrackerSession& session, int step) {
        const auto first = util::Bitmap::createFromMat(scene.image(0, step));
        const auto second = util::Bitmap::createFromMat(scene.image(1, step));
        auto images = frontEnd->createImagePair(*first, *second, rig.cameras[0], rig.cameras[1],
                                                rig.imuToCamera);
        return session.frameSet(step * kFramePeriod, 2, [&](tracker::FrameSet& set) {
          set.images = {std::move(images.first), std::move(images.second)};
          for (int i = 0; i < 2; ++i) {
            tracker::CameraFrame& frame = *set.frames[i];
            frame.setReady(true);
            frame.camera = set.images[i]->getCamera();
            frame.setWidth(set.images[i]->width());
            frame.setHeight(set.images[i]->height());
          }
        });
      });

  std::size_t stereo = 0;
  std::size_t observations = 0;
  for (int step = 2; step < steps; ++step) {
    SCOPED_TRACE(step);
    EXPECT_GT(run.outputs[step].size(), 100u);
    for (const Feature& track : run.outputs[step]) {
      const Truth& truth = run.truth.at(track.id);
      EXPECT_EQ(track.cameraIndex[0], 0);
      expectOnTruePoint(scene, truth, 0, step, track.pixel[0]);
      ++observations;
      if (!isValid(track.status[1])) continue;
      ++stereo;
      EXPECT_EQ(track.cameraIndex[1], 1);
      expectOnTruePoint(scene, truth, 1, step, track.pixel[1]);
    }
  }
  EXPECT_GT(stereo, observations / 2);
}

}  // namespace
