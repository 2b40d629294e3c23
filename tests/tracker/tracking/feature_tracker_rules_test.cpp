// The feature tracker's rules of admission, layout changes, region checks, errors, observer and
// debug output, on frames whose features are given (exactly controllable) and on the rendered
// stereo rig.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "quorlis/frame_inputs.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/tracker_session.h"
#include "tests/tracker/tracking_scene.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker.h"
#include "tracker/tracking/feature_tracker.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/bitmap.h"

namespace {

using tracker::Feature;
using Status = Feature::Status;
using test_support::TrackerSession;
using tracker::isValid;

constexpr double kFramePeriod = 0.05;

// Every list the tracker hands its observer, in call order.
class PublishedLists : public odometry::FrameObserver {
 public:
  void onFeatureList(const std::vector<Feature>* features) override { lists.push_back(*features); }
  std::vector<std::vector<Feature>> lists;
};

std::vector<int> idsOf(const std::vector<Feature>& tracks) {
  std::vector<int> ids;
  for (const Feature& track : tracks) ids.push_back(track.id);
  return ids;
}

std::set<int> idSet(const std::vector<Feature>& tracks) {
  std::set<int> ids;
  for (const Feature& track : tracks) ids.insert(track.id);
  return ids;
}

// Ids of the admitted candidates (those that got one), in candidate order.
std::vector<int> admittedIds(const std::vector<Feature>& candidates) {
  std::vector<int> ids;
  for (const Feature& candidate : candidates) {
    if (candidate.id > 0) ids.push_back(candidate.id);
  }
  return ids;
}

std::vector<int> range(int first, int count) {
  std::vector<int> values;
  for (int i = 0; i < count; ++i) values.push_back(first + i);
  return values;
}

// ---------------------------------------------------------------------------------------------
// The rendered EuRoC stereo rig moving along a textured wall.

tracking_scene::RigSequence& wallSequence() {
  static tracking_scene::RigSequence sequence(tracking_scene::eurocRig(),
                                              tracking_scene::wallScene());
  return sequence;
}

// The images of the first `cameras` cameras at a step; camera `missing` gets no frame.
std::vector<cv::Mat> wallImages(int cameras, int step, int missing = -1) {
  std::vector<cv::Mat> images;
  for (int camera = 0; camera < cameras; ++camera) {
    images.push_back(camera == missing ? cv::Mat() : wallSequence().image(camera, step));
  }
  return images;
}

std::unique_ptr<TrackerSession> wallSession(const odometry::Parameters& parameters,
                                            int cameras = 2) {
  const tracking_scene::Rig& rig = wallSequence().rig();
  return std::make_unique<TrackerSession>(
      parameters,
      std::vector<std::shared_ptr<const tracker::Camera>>(rig.cameras.begin(),
                                                          rig.cameras.begin() + cameras),
      tracker::Matrix4dList(rig.imuToCamera.begin(), rig.imuToCamera.begin() + cameras));
}

std::shared_ptr<tracker::FrameSet> wallFrameSet(TrackerSession& session, int cameras, int step,
                                                int missing = -1) {
  return session.frameSet(wallImages(cameras, step, missing), step * kFramePeriod);
}

std::vector<Feature> trackWall(TrackerSession& session, int cameras, int step, int missing = -1) {
  return session.track(wallFrameSet(session, cameras, step, missing)).tracks;
}

// ---------------------------------------------------------------------------------------------
// One camera of 640 x 480 whose frames bring their features: tracks follow the features' ids, so
// every admission, move and loss is set by the test.

std::shared_ptr<const tracker::Camera> pinholeCamera() {
  return tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 500, 500, 320, 240), 640,
      480);
}

// A pinhole camera that has no ray for pixels at x >= 320.
class HalfBlindCamera : public tracker::Camera {
 public:
  bool pixelToRay(const Eigen::Vector2d& pixel, Eigen::Vector3d& ray) const override {
    return pixel.x() < 320 && inner_->pixelToRay(pixel, ray);
  }
  bool isValidPixel(const Eigen::Vector2d& pixel) const override {
    return inner_->isValidPixel(pixel);
  }
  bool rayToPixel(const Eigen::Vector3d& point, Eigen::Vector2d& pixel,
                  Eigen::Matrix<double, 2, 3>* jacobian) const override {
    return inner_->rayToPixel(point, pixel, jacobian);
  }
  double getFocalLength() const override { return inner_->getFocalLength(); }
  void getImageSize(int& width, int& height) const override { inner_->getImageSize(width, height); }
  tracker::CameraDescription getDescription() const override { return inner_->getDescription(); }
  Eigen::Matrix3d getRotation() const override { return inner_->getRotation(); }

 private:
  std::shared_ptr<const tracker::Camera> inner_ = pinholeCamera();
};

// Parameters for given features: a handful of still features gives the relative-pose check
// nothing to fit, and it is not what these tests are about.
odometry::Parameters featureParameters() {
  odometry::Parameters parameters;
  parameters.tracker.twoViewOutlierRejection = false;
  parameters.tracker.publishTrackerFeatures = true;
  return parameters;
}

class FeatureSession {
 public:
  explicit FeatureSession(const odometry::Parameters& parameters,
                          std::shared_ptr<const tracker::Camera> camera = pinholeCamera())
      : camera_(std::move(camera)), session_(parameters, {camera_}, {Eigen::Matrix4d::Identity()}) {
    session_.tracker().setObserver(&published_);
  }
  // The session keeps the parameters by reference: a temporary would be gone at the first track.
  FeatureSession(odometry::Parameters&&, std::shared_ptr<const tracker::Camera> = nullptr) = delete;

  std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<api::MonoFeature>& features) {
    return session_.frameSet(step_++ * kFramePeriod, 1, [&](tracker::FrameSet& set) {
      tracker::CameraFrame& frame = *set.frames[0];
      frame.setReady(true);
      frame.setWidth(640);
      frame.setHeight(480);
      frame.camera = camera_;
      frame.monoFeatures = features;
    });
  }

  // Tracks one frame set; `published()` then holds what the observer got for it.
  std::vector<Feature> track(std::shared_ptr<tracker::FrameSet> frameSet) {
    published_.lists.clear();
    const tracker::FeatureTracker::Output& output = session_.track(std::move(frameSet));
    noTrackContinued_ = output.noTrackContinued;
    return output.tracks;
  }
  std::vector<Feature> track(const std::vector<api::MonoFeature>& features) {
    return track(frameSet(features));
  }

  const std::vector<std::vector<Feature>>& published() const { return published_.lists; }
  // The last frame set's Output::noTrackContinued.
  bool noTrackContinued() const { return noTrackContinued_; }
  // The candidates of the last frame set (the observer's second list).
  const std::vector<Feature>& candidates() const { return published_.lists.at(1); }
  tracker::FeatureTracker& tracker() { return session_.tracker(); }

 private:
  std::shared_ptr<const tracker::Camera> camera_;
  TrackerSession session_;
  PublishedLists published_;
  int step_ = 0;
  bool noTrackContinued_ = false;
};

// `count` features with ids from 100 on a grid 60 px apart, well inside the image.
std::vector<api::MonoFeature> gridFeatures(int count) {
  std::vector<api::MonoFeature> features;
  for (int i = 0; i < count; ++i) {
    features.push_back({100 + i, 80.0f + 60.0f * (i % 8), 80.0f + 60.0f * (i / 8)});
  }
  return features;
}

// The track that follows the feature with this id.
const Feature* trackOf(const std::vector<Feature>& tracks, int externalId) {
  for (const Feature& track : tracks) {
    if (track.externalId == externalId) return &track;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Errors.

TEST(FeatureTrackerRulesTest, MissingFrameFailsAndTheNextFrameSetCarriesOn) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  trackWall(*session, 2, 0);
  trackWall(*session, 2, 1);
  published.lists.clear();
  const std::vector<Feature> before = trackWall(*session, 2, 2);
  ASSERT_EQ(published.lists.size(), 2u);
  std::set<int> live = idSet(before);
  for (int id : admittedIds(published.lists[1])) live.insert(id);
  ASSERT_GT(live.size(), 150u);

  const auto incomplete = wallFrameSet(*session, 2, 3, 1);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { session->track(incomplete); }),
            "Quorlis error: Missing VIO frame for camera #1 (out of 2).");

  // Nothing of the failed call stays: the next frame set continues the tracks of the last one.
  published.lists.clear();
  const std::vector<Feature> after = trackWall(*session, 2, 4);
  ASSERT_EQ(published.lists.size(), 2u);
  std::size_t continued = 0;
  for (const Feature& track : after) {
    EXPECT_EQ(live.count(track.id), 1u) << track.id;
    continued += live.count(track.id);
  }
  EXPECT_GT(continued, live.size() * 3 / 4);
  EXPECT_EQ(admittedIds(published.lists[1]).front(), *live.rbegin() + 1);
}

struct LayoutErrorCase {
  const char* name;
  bool allowMissingFrames;
  // The frame set of a step.
  std::function<std::shared_ptr<tracker::FrameSet>(TrackerSession&, const odometry::Parameters&,
                                                   int step)>
      make;
  // The session's cameras: the rig's two, or for a depth pair camera 0 twice.
  bool depthRig;
  const char* message;
};

std::shared_ptr<tracker::FrameSet> gray16FrameSet(TrackerSession& session,
                                                  const odometry::Parameters&, int step) {
  std::vector<cv::Mat> images;
  for (const cv::Mat& image : wallImages(2, step)) {
    cv::Mat wide;
    image.convertTo(wide, CV_16U, 256);
    images.push_back(wide);
  }
  return session.frameSet(images, step * kFramePeriod);
}

std::shared_ptr<tracker::FrameSet> depthPairFrameSet(TrackerSession& session,
                                                     const odometry::Parameters& parameters,
                                                     int step) {
  tracking_scene::RigSequence& sequence = wallSequence();
  const auto& camera = sequence.rig().cameras[0];
  const cv::Mat depth = test_support::renderDepth(sequence.scene(), sequence.view(0, step));
  auto frameSet = session.frameSet(step * kFramePeriod, 2, [&](tracker::FrameSet& set) {
    tracker::CameraFrame& image = *set.frames[0];
    image.setReady(true);
    image.bitmap = util::Bitmap::createFromMat(sequence.image(0, step));
    image.camera = camera;
    tracker::CameraFrame& depthImage = *set.frames[1];
    depthImage.setReady(true);
    depthImage.bitmap = util::Bitmap::createFromMat(depth);
    depthImage.camera = camera;
    depthImage.setDepth(true);
    depthImage.setDepthScale(1.0);
    depthImage.depthFrame = tracker::DepthFrame::create(parameters);
    depthImage.depthFrame->setup(752, 480, true, 1.0, camera, camera, nullptr, nullptr);
    depthImage.depthFrame->setImage(depthImage.bitmap, nullptr);
  });
  EXPECT_TRUE(frameSet->hasAlignedDepthPair());
  return frameSet;
}

std::shared_ptr<tracker::FrameSet> prebuiltFrameSet(TrackerSession& session,
                                                    const odometry::Parameters& parameters,
                                                    int step) {
  const tracking_scene::Rig& rig = wallSequence().rig();
  const auto frontEnd = tracker::LegacyTracker::create(parameters);
  const auto first = util::Bitmap::createFromMat(wallSequence().image(0, step));
  const auto second = util::Bitmap::createFromMat(wallSequence().image(1, step));
  auto images =
      frontEnd->createImagePair(*first, *second, rig.cameras[0], rig.cameras[1], rig.imuToCamera);
  auto frameSet = session.frameSet(step * kFramePeriod, 2, [&](tracker::FrameSet& set) {
    set.images = {std::move(images.first), std::move(images.second)};
    for (int i = 0; i < 2; ++i) {
      tracker::CameraFrame& frame = *set.frames[i];
      frame.setReady(true);
      frame.camera = set.images[i]->getCamera();
      frame.setWidth(set.images[i]->width());
      frame.setHeight(set.images[i]->height());
    }
  });
  EXPECT_TRUE(frameSet->hasPrebuiltImages());
  return frameSet;
}

// The error comes right after the strategy was made, once: the next frame set finds the strategy
// in place and starts the session as a first frame set.
TEST(FeatureTrackerRulesTest, LayoutErrorsAreRaisedOnceAfterTheStrategyIsMade) {
  const std::vector<LayoutErrorCase> cases = {
      {"16-bit images", false, gray16FrameSet, false,
       "Quorlis error: Tracker does not support 16 bit images."},
      {"16-bit images, missing frames allowed", true, gray16FrameSet, false,
       "Quorlis error: Tracker does not support 16 bit images."},
      {"depth pair, missing frames allowed", true, depthPairFrameSet, true, "Quorlis error: x:294"},
      {"pre-built images, missing frames allowed", true, prebuiltFrameSet, false,
       "Quorlis error: x:307"},
  };
  for (const LayoutErrorCase& errorCase : cases) {
    SCOPED_TRACE(errorCase.name);
    odometry::Parameters parameters;
    parameters.tracker.allowMissingFrames = errorCase.allowMissingFrames;
    parameters.tracker.publishTrackerFeatures = true;
    const tracking_scene::Rig& rig = wallSequence().rig();
    std::unique_ptr<TrackerSession> session =
        errorCase.depthRig ? std::make_unique<TrackerSession>(
                                 parameters,
                                 std::vector<std::shared_ptr<const tracker::Camera>>{
                                     rig.cameras[0], rig.cameras[0]},
                                 tracker::Matrix4dList{rig.imuToCamera[0], rig.imuToCamera[0]})
                           : wallSession(parameters);
    PublishedLists published;
    session->tracker().setObserver(&published);

    const auto first = errorCase.make(*session, parameters, 0);
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { session->track(first); }),
              errorCase.message);
    const auto second = errorCase.make(*session, parameters, 1);
    EXPECT_TRUE(session->track(second).tracks.empty());
    EXPECT_TRUE(published.lists.empty());
  }
}

TEST(FeatureTrackerRulesTest, AFrameSetThatFitsNoStrategyIsIgnored) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  const auto session = wallSession(parameters, 1);
  PublishedLists published;
  session->tracker().setObserver(&published);
  // A camera whose frame never became ready: nothing to track and nothing to choose from.
  const auto empty = session->frameSet(0.0, 1, [&](tracker::FrameSet& set) {
    tracker::CameraFrame& frame = *set.frames[0];
    frame.setWidth(752);
    frame.setHeight(480);
    frame.camera = session->camera(0);
  });
  ASSERT_FALSE(empty->hasUsableInput());
  tracker::FeatureTracker::Input input;
  input.frameSet = empty;
  tracker::FeatureTracker::Output output;
  output.tracks.resize(3);
  for (int i = 0; i < 2; ++i) session->tracker().processFrameSet(input, output);
  EXPECT_EQ(output.tracks.size(), 3u);
  EXPECT_TRUE(published.lists.empty());

  // The next usable frame set is the session's first: it neither outputs nor detects.
  EXPECT_TRUE(trackWall(*session, 1, 1).empty());
  EXPECT_TRUE(published.lists.empty());
  EXPECT_TRUE(trackWall(*session, 1, 2).empty());
  ASSERT_EQ(published.lists.size(), 2u);
  EXPECT_EQ(admittedIds(published.lists[1]), range(1, 200));
}

// ---------------------------------------------------------------------------------------------
// Admission.

TEST(FeatureTrackerRulesTest, NoCandidateIsAdmittedOnceTheQuotaIsFull) {
  odometry::Parameters parameters = featureParameters();
  parameters.tracker.maxFeaturesPerImage = 10;
  FeatureSession session(parameters);
  const std::vector<api::MonoFeature> features = gridFeatures(30);
  EXPECT_TRUE(session.track(features).empty());
  EXPECT_TRUE(session.track(features).empty());
  ASSERT_EQ(session.candidates().size(), 30u);
  EXPECT_EQ(admittedIds(session.candidates()), range(1, 10));

  for (int step = 2; step < 4; ++step) {
    SCOPED_TRACE(step);
    const std::vector<Feature> output = session.track(features);
    EXPECT_EQ(idSet(output), std::set<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_EQ(session.candidates().size(), 20u);
    EXPECT_TRUE(admittedIds(session.candidates()).empty());
  }
}

// The ids admission gives the candidates, in candidate order (0 for none): with two passes the
// candidates valid in two cameras first, then those valid in the first only.
std::vector<int> expectedAdmission(const std::vector<Feature>& candidates, int quota,
                                   bool twoPasses, int firstId) {
  std::vector<int> ids(candidates.size(), 0);
  int next = firstId;
  for (int pass = 0; pass < (twoPasses ? 2 : 1); ++pass) {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      const Feature& candidate = candidates[i];
      if (next - firstId >= quota || !isValid(candidate.status[0])) continue;
      if (twoPasses && isValid(candidate.status[1]) != (pass == 0)) continue;
      ids[i] = next++;
    }
  }
  return ids;
}

struct AdmissionCase {
  bool allowMonoTracks;
  int cameras;
};

// Over the first frame sets of the rendered rig, every candidate gets exactly the id that the
// admission rule gives it: two-camera candidates first while single-camera tracks are allowed,
// else one pass in candidate order, until the quota of the frame set is used up.
TEST(FeatureTrackerRulesTest, TwoCameraCandidatesAreAdmittedBeforeSingleCameraOnes) {
  for (const AdmissionCase& admissionCase :
       {AdmissionCase{true, 2}, AdmissionCase{false, 2}, AdmissionCase{false, 1}}) {
    SCOPED_TRACE(testing::Message() << "allowMonoTracks " << admissionCase.allowMonoTracks
                                    << ", cameras " << admissionCase.cameras);
    odometry::Parameters parameters;
    parameters.tracker.publishTrackerFeatures = true;
    parameters.tracker.allowMonoTracks = admissionCase.allowMonoTracks;
    const auto session = wallSession(parameters, admissionCase.cameras);
    PublishedLists published;
    session->tracker().setObserver(&published);
    trackWall(*session, admissionCase.cameras, 0);
    int nextId = 1;
    for (int step = 1; step < 5; ++step) {
      SCOPED_TRACE(step);
      published.lists.clear();
      const int quota =
          200 - static_cast<int>(trackWall(*session, admissionCase.cameras, step).size());
      ASSERT_EQ(published.lists.size(), 2u);
      const std::vector<Feature>& candidates = published.lists[1];
      std::size_t stereo = 0;
      std::size_t valid = 0;
      bool monoBeforeStereo = false;
      for (const Feature& candidate : candidates) {
        const bool first = isValid(candidate.status[0]);
        const bool both = first && isValid(candidate.status[1]);
        monoBeforeStereo = monoBeforeStereo || (both && valid > stereo);
        stereo += both ? 1 : 0;
        valid += first ? 1 : 0;
      }
      if (step == 1 && admissionCase.allowMonoTracks) {
        // Both passes take part, and they change the order.
        ASSERT_LT(stereo, 200u);
        ASSERT_GT(valid, 200u);
        ASSERT_TRUE(monoBeforeStereo);
      }
      std::vector<int> ids;
      for (const Feature& candidate : candidates) ids.push_back(std::max(candidate.id, 0));
      const std::vector<int> expected =
          expectedAdmission(candidates, quota, admissionCase.allowMonoTracks, nextId);
      EXPECT_EQ(ids, expected);
      nextId += static_cast<int>(admittedIds(candidates).size());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Track ids: forgetting and resets.

TEST(FeatureTrackerRulesTest, ForgottenTracksGoAndIdsCountOnUntilAReset) {
  odometry::Parameters parameters = featureParameters();
  parameters.tracker.maxFeaturesPerImage = 10;
  FeatureSession session(parameters);
  const std::vector<api::MonoFeature> features = gridFeatures(10);
  session.track(features);
  session.track(features);
  std::vector<Feature> output = session.track(features);
  ASSERT_EQ(idSet(output), std::set<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  const int forgotten = trackOf(output, 104)->id;
  session.tracker().forgetTrack(forgotten);
  session.tracker().forgetTrack(999);
  session.tracker().forgetTrack(-1);
  output = session.track(features);
  // Dropped before continuation although its feature is still there, which is offered again and
  // admitted as a new track with the next id.
  EXPECT_EQ(output.size(), 9u);
  EXPECT_EQ(idSet(output).count(forgotten), 0u);
  EXPECT_EQ(session.published().at(0).size(), 9u);
  ASSERT_EQ(session.candidates().size(), 1u);
  EXPECT_EQ(session.candidates()[0].externalId, 104);
  EXPECT_EQ(session.candidates()[0].id, 11);
  output = session.track(features);
  EXPECT_EQ(output.size(), 10u);
  EXPECT_EQ(trackOf(output, 104)->id, 11);

  session.tracker().reset();
  EXPECT_TRUE(session.track(features).empty());
  EXPECT_TRUE(session.published().empty());
  EXPECT_TRUE(session.track(features).empty());
  EXPECT_EQ(admittedIds(session.candidates()), range(1, 10));
  EXPECT_EQ(idSet(session.track(features)), std::set<int>({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

// ---------------------------------------------------------------------------------------------
// Layout changes of the optical-flow strategy.

TEST(FeatureTrackerRulesTest, MoreCamerasThanBeforeStartTheSessionAgain) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  for (int step = 0; step < 3; ++step) trackWall(*session, 1, step);
  EXPECT_FALSE(trackWall(*session, 1, 3).empty());

  published.lists.clear();
  EXPECT_TRUE(trackWall(*session, 2, 4).empty());
  EXPECT_TRUE(published.lists.empty());
  EXPECT_TRUE(trackWall(*session, 2, 5).empty());
  ASSERT_EQ(published.lists.size(), 2u);
  EXPECT_EQ(admittedIds(published.lists[1]), range(1, 200));
  // (The camera pairs came from the one-camera first frame set, so every track is a
  // single-camera one, and pruning keeps a quarter of the quota of those.)
  const std::vector<Feature> output = trackWall(*session, 2, 6);
  EXPECT_EQ(output.size(), 50u);
  for (const Feature& track : output) EXPECT_LE(track.id, 200);
}

TEST(FeatureTrackerRulesTest, FewerCamerasThanBeforeKeepTheSession) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  for (int step = 0; step < 2; ++step) trackWall(*session, 2, step);
  published.lists.clear();
  std::set<int> firstCamera;
  for (const Feature& track : trackWall(*session, 2, 2)) {
    if (track.cameraIndex[0] == 0) firstCamera.insert(track.id);
  }
  for (const Feature& track : published.lists.at(1)) {
    if (track.id > 0 && track.cameraIndex[0] == 0) firstCamera.insert(track.id);
  }
  ASSERT_GT(firstCamera.size(), 150u);

  // A frame set of camera 0 alone, under a layout of its own (the session's layout only grows):
  // camera 0 carries on with its tracks.
  tracking_scene::Rig rig = wallSequence().rig();
  rig.cameras.resize(1);
  rig.imuToCamera.resize(1);
  const auto alone = tracking_scene::makeFrameSet(rig, wallImages(1, 3), 3, parameters);
  std::vector<Feature> fewer;
  ASSERT_NO_THROW(fewer = session->track(alone).tracks);
  std::size_t continued = 0;
  for (const Feature& track : fewer) {
    EXPECT_EQ(track.cameraIndex[0], 0);
    continued += firstCamera.count(track.id);
  }
  EXPECT_GT(continued, firstCamera.size() * 3 / 4);

  // Camera 1 comes back: the count has grown, a new session starts.
  published.lists.clear();
  EXPECT_TRUE(trackWall(*session, 2, 4).empty());
  EXPECT_TRUE(published.lists.empty());
  EXPECT_TRUE(trackWall(*session, 2, 5).empty());
  EXPECT_EQ(admittedIds(published.lists.at(1)).front(), 1);
}

TEST(FeatureTrackerRulesTest, AnAllowedMissingFrameKeepsItsCamerasTracksForLater) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  parameters.tracker.allowMissingFrames = true;
  // Without camera 1 every track is a single-camera one for a while: no cap on those here.
  parameters.tracker.maxMonoTrackFraction = 1.0f;
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  for (int step = 0; step < 2; ++step) trackWall(*session, 2, step);
  published.lists.clear();
  std::set<int> secondCamera;
  for (const Feature& track : trackWall(*session, 2, 2)) {
    if (track.cameraIndex[0] == 1) secondCamera.insert(track.id);
  }
  for (const Feature& track : published.lists.at(1)) {
    if (track.id > 0 && track.cameraIndex[0] == 1) secondCamera.insert(track.id);
  }
  ASSERT_GE(secondCamera.size(), 5u);

  const std::vector<Feature> withoutSecond = trackWall(*session, 2, 3, 1);
  EXPECT_FALSE(withoutSecond.empty());
  for (const Feature& track : withoutSecond) EXPECT_EQ(track.cameraIndex[0], 0);

  // Camera 1's tracks continue from its last frame, two steps back.
  std::vector<Feature> afterwards;
  ASSERT_NO_THROW(afterwards = trackWall(*session, 2, 4));
  std::size_t back = 0;
  for (const Feature& track : afterwards) {
    if (track.cameraIndex[0] == 1) back += secondCamera.count(track.id);
  }
  EXPECT_GT(back, secondCamera.size() * 3 / 4);
}

// ---------------------------------------------------------------------------------------------
// The usable region.

struct RegionCase {
  float x;
  float y;
  double fraction;
  bool requireUnprojectablePixels;
  bool admitted;
};

TEST(FeatureTrackerRulesTest, CandidatesOutsideTheUsableRegionAreNotAdmitted) {
  const std::vector<RegionCase> cases = {
      // 0.8 of 640 x 480 keeps 64 <= x < 576 and 48 <= y < 432.
      {63.99f, 240, 0.8, false, false},
      {64, 240, 0.8, false, true},
      {575.99f, 240, 0.8, false, true},
      {576, 240, 0.8, false, false},
      {320, 47.99f, 0.8, false, false},
      {320, 48, 0.8, false, true},
      {320, 431.99f, 0.8, false, true},
      {320, 432, 0.8, false, false},
      {0, 0, 1.0, false, true},
      {639.9f, 479.9f, 1.0, false, true},
      // The camera has no ray right of x = 320.
      {100, 240, 1.0, true, true},
      {400, 240, 1.0, true, false},
      {400, 240, 1.0, false, true},
      {400, 240, 0.8, true, false},
  };
  for (const RegionCase& regionCase : cases) {
    SCOPED_TRACE(testing::Message()
                 << regionCase.x << ", " << regionCase.y << " fraction " << regionCase.fraction
                 << " require " << regionCase.requireUnprojectablePixels);
    odometry::Parameters parameters = featureParameters();
    parameters.tracker.usableImageFraction = regionCase.fraction;
    parameters.tracker.requireUnprojectablePixels = regionCase.requireUnprojectablePixels;
    FeatureSession session(parameters, std::make_shared<HalfBlindCamera>());
    const std::vector<api::MonoFeature> features = {{7, regionCase.x, regionCase.y}};
    session.track(features);
    session.track(features);
    ASSERT_EQ(session.candidates().size(), 1u);
    const Feature& candidate = session.candidates()[0];
    if (regionCase.admitted) {
      EXPECT_EQ(candidate.id, 1);
      EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
    } else {
      EXPECT_EQ(candidate.id, -1);
      EXPECT_EQ(candidate.status,
                (std::array<Status, 2>{Status::OUTSIDE_REGION, Status::OUTSIDE_REGION}));
    }
    EXPECT_EQ(session.track(features).size(), regionCase.admitted ? 1u : 0u);
  }
}

TEST(FeatureTrackerRulesTest, ATrackLeavingTheUsableRegionEnds) {
  odometry::Parameters parameters = featureParameters();
  parameters.tracker.usableImageFraction = 0.8;
  FeatureSession session(parameters);
  session.track({{1, 100, 100}, {2, 300, 300}});
  session.track({{1, 100, 100}, {2, 300, 300}});
  ASSERT_EQ(session.track({{1, 100, 100}, {2, 300, 300}}).size(), 2u);
  const std::vector<Feature> output = session.track({{1, 60, 100}, {2, 300, 300}});
  ASSERT_EQ(output.size(), 1u);
  EXPECT_EQ(output[0].externalId, 2);
  const Feature* left = trackOf(session.published().at(0), 1);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->status, (std::array<Status, 2>{Status::OUTSIDE_REGION, Status::OUTSIDE_REGION}));
}

// In a stereo rig either observation outside the region ends the whole track.
TEST(FeatureTrackerRulesTest, EitherObservationOutsideTheRegionInvalidatesBoth) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  parameters.tracker.usableImageFraction = 0.8;
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  for (int step = 0; step < 4; ++step) trackWall(*session, 2, step);

  const auto inside = [](const Feature::Pixel& pixel) {
    return 75.2 <= pixel.x && pixel.x < 752 - 75.2 && 48 <= pixel.y && pixel.y < 432;
  };
  std::size_t secondOutside = 0;
  std::size_t records = 0;
  for (const std::vector<Feature>& list : published.lists) {
    for (const Feature& track : list) {
      ++records;
      for (int side = 0; side < 2; ++side) {
        EXPECT_TRUE(!isValid(track.status[side]) || inside(track.pixel[side]));
      }
      if (track.status[0] == Status::OUTSIDE_REGION) {
        EXPECT_EQ(track.status[1], Status::OUTSIDE_REGION);
        if (track.cameraIndex[1] >= 0 && inside(track.pixel[0]) && !inside(track.pixel[1])) {
          ++secondOutside;
        }
      }
    }
  }
  EXPECT_GT(records, 500u);
  EXPECT_GT(secondOutside, 3u);
}

TEST(FeatureTrackerRulesTest, PixelToNormalizedRefusesARayWithoutDepth) {
  // A camera whose every ray lies in the image plane.
  class SidewaysCamera : public HalfBlindCamera {
   public:
    bool pixelToRay(const Eigen::Vector2d&, Eigen::Vector3d& ray) const override {
      ray = Eigen::Vector3d(1, 0, 0);
      return true;
    }
  };
  Eigen::Vector2d out(-7, -7);
  EXPECT_FALSE(tracker::pixelToNormalized(SidewaysCamera(), Eigen::Vector2d(100, 100), out));
  EXPECT_EQ(out, Eigen::Vector2d(-7, -7));
}

// ---------------------------------------------------------------------------------------------
// Observer and debug record.

TEST(FeatureTrackerRulesTest, ObserverGetsTheTracksBeforePruningAndThenAllCandidates) {
  odometry::Parameters parameters = featureParameters();
  parameters.tracker.maxFeaturesPerImage = 12;
  FeatureSession session(parameters);
  std::vector<api::MonoFeature> features = gridFeatures(14);
  session.track(features);
  EXPECT_TRUE(session.published().empty());
  session.track(features);
  ASSERT_EQ(session.published().size(), 2u);
  EXPECT_TRUE(session.published()[0].empty());
  EXPECT_EQ(session.published()[1].size(), 14u);
  for (const Feature& candidate : session.published()[1]) EXPECT_EQ(candidate.lastFrameNumber, 1);
  int lostFeature = -1;
  for (const Feature& candidate : session.published()[1]) {
    if (candidate.id > 0) lostFeature = candidate.externalId;
  }

  // One tracked feature is lost and one comes in: the lost track is seen by the observer, not
  // output.
  features.erase(std::find_if(features.begin(), features.end(),
                              [&](const api::MonoFeature& f) { return f.id == lostFeature; }));
  features.push_back({500, 600, 440});
  const std::vector<Feature> output = session.track(features);
  ASSERT_EQ(session.published().size(), 2u);
  const std::vector<Feature>& current = session.published()[0];
  ASSERT_EQ(current.size(), 12u);
  const Feature* lost = trackOf(current, lostFeature);
  ASSERT_NE(lost, nullptr);
  EXPECT_EQ(lost->status[0], Status::LOST);
  EXPECT_EQ(output.size(), 11u);
  EXPECT_EQ(trackOf(output, lostFeature), nullptr);
  // All candidates, the admitted one with its id, the others without.
  const std::vector<Feature>& candidates = session.published()[1];
  EXPECT_EQ(candidates.size(), 3u);
  EXPECT_EQ(admittedIds(candidates), std::vector<int>{13});
  for (const Feature& candidate : candidates) EXPECT_EQ(candidate.lastFrameNumber, 2);
}

TEST(FeatureTrackerRulesTest, ObserverIsNotCalledWhenPublishingIsOff) {
  odometry::Parameters parameters = featureParameters();
  parameters.tracker.publishTrackerFeatures = false;
  FeatureSession session(parameters);
  for (int step = 0; step < 4; ++step) session.track(gridFeatures(5));
  EXPECT_TRUE(session.published().empty());
}

struct DebugCase {
  int trackerDebugMode;
  bool trackFeatureCoverage;
};

TEST(FeatureTrackerRulesTest, DebugRecordGetsPredictionsTracksMasksAndCoverage) {
  for (const DebugCase& debugCase : {DebugCase{0, false}, DebugCase{1, true}}) {
    SCOPED_TRACE(debugCase.trackerDebugMode);
    odometry::Parameters parameters;
    parameters.tracker.publishTrackerFeatures = true;
    parameters.tracker.trackerDebugMode =
        static_cast<odometry::TrackerDebugMode>(debugCase.trackerDebugMode);
    parameters.tracker.trackFeatureCoverage = debugCase.trackFeatureCoverage;
    parameters.tracker.trackerMasks = "0,0,0.05,0.05";
    const auto session = wallSession(parameters);
    PublishedLists published;
    session->tracker().setObserver(&published);

    const auto withRecord = [&](int step) {
      auto frameSet = wallFrameSet(*session, 2, step);
      frameSet->debugRecord = std::make_shared<tracker::FrameSetDebugRecord>();
      frameSet->debugRecord->predictedPixels.resize(3);
      for (auto& predictions : frameSet->debugRecord->predictedPixels) predictions[-5] = {1, 2};
      return frameSet;
    };
    // The first frame set returns before anything is written.
    const auto first = withRecord(0);
    session->track(first);
    EXPECT_EQ(first->debugRecord->predictedPixels.size(), 3u);
    EXPECT_TRUE(first->debugRecord->trackerMasks.empty());
    EXPECT_EQ(first->debugRecord->coverage, nullptr);

    session->track(wallFrameSet(*session, 2, 1));
    std::set<int> previous;
    for (const Feature& track : session->track(wallFrameSet(*session, 2, 2)).tracks) {
      if (track.cameraIndex[0] == 0) previous.insert(track.id);
    }
    for (const Feature& track : published.lists.back()) {
      if (track.id > 0 && track.cameraIndex[0] == 0) previous.insert(track.id);
    }

    published.lists.clear();
    const auto frameSet = withRecord(3);
    session->track(frameSet);
    const tracker::FrameSetDebugRecord& record = *frameSet->debugRecord;
    ASSERT_EQ(record.predictedPixels.size(), 2u);
    for (const auto& predictions : record.predictedPixels) EXPECT_EQ(predictions.count(-5), 0u);
    if (debugCase.trackerDebugMode == 0) {
      for (const auto& predictions : record.predictedPixels) EXPECT_TRUE(predictions.empty());
      EXPECT_TRUE(record.previousTracks.empty());
      EXPECT_TRUE(record.currentTracks.empty());
    } else {
      EXPECT_EQ(idSet(record.previousTracks), previous);
      EXPECT_EQ(idsOf(record.currentTracks), idsOf(published.lists.at(0)));
    }
    ASSERT_EQ(record.trackerMasks.size(), 2u);
    EXPECT_EQ(record.trackerMasks[0].camera, 0);
    EXPECT_EQ(record.trackerMasks[1].camera, 1);
    EXPECT_EQ(record.coverage != nullptr, debugCase.trackFeatureCoverage);

    // A mask list already in the record is left as it is.
    const auto filled = withRecord(4);
    filled->debugRecord->trackerMasks.push_back({1, 2, 3, 4, 0});
    session->track(filled);
    ASSERT_EQ(filled->debugRecord->trackerMasks.size(), 1u);
    EXPECT_EQ(filled->debugRecord->trackerMasks[0].x1, 3);
  }
}

// ---------------------------------------------------------------------------------------------
// Two-view check and coverage.

// Without the relative-pose check only stereo tracks have a model (the stereo absolute pose):
// single-camera tracks stay unchecked rather than all being rejected.
TEST(FeatureTrackerRulesTest, WithoutRelativePoseCheckSingleCameraTracksAreNotOutliers) {
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  parameters.tracker.twoViewOutlierRejection = false;
  ASSERT_TRUE(parameters.tracker.stereoAbsolutePoseCheck);
  const auto session = wallSession(parameters);
  PublishedLists published;
  session->tracker().setObserver(&published);
  std::size_t single = 0;
  std::size_t stereo = 0;
  for (int step = 0; step < 5; ++step) {
    published.lists.clear();
    const std::vector<Feature> output = trackWall(*session, 2, step);
    if (published.lists.empty()) continue;
    for (const Feature& track : published.lists[0]) {
      EXPECT_NE(track.status[0], Status::OUTLIER);
      EXPECT_NE(track.status[1], Status::OUTLIER);
    }
    for (const Feature& track : output) {
      (isValid(track.status[1]) ? stereo : single) += 1;
    }
  }
  EXPECT_GT(single, 20u);
  EXPECT_GT(stereo, 200u);
}

struct CoverageCase {
  const char* name;
  // Feature lists of the frame sets after the first two (which admit features 1 and 2).
  std::vector<std::vector<api::MonoFeature>> steps;
  // Feature whose track is forgotten before the last frame set, or 0.
  int forgetFeature;
};

// Every track that leaves the tracker closes its coverage entry: the coverage adds the square
// root of the distance it travelled (here 100 px) when it is removed.
TEST(FeatureTrackerRulesTest, EveryEndedTrackIsCountedInTheCoverage) {
  const api::MonoFeature a{1, 100, 100};
  const api::MonoFeature b{2, 300, 100};
  const api::MonoFeature movedA{1, 200, 100};
  const std::vector<CoverageCase> cases = {
      {"pruned", {{movedA, {2, 200, 100}}}, 0},
      {"lost", {{movedA, b}, {b}}, 0},
      {"forgotten", {{movedA, b}, {movedA, b}}, 1},
  };
  for (const CoverageCase& coverageCase : cases) {
    SCOPED_TRACE(coverageCase.name);
    odometry::Parameters parameters = featureParameters();
    parameters.tracker.trackFeatureCoverage = true;
    FeatureSession session(parameters);
    session.track({a, b});
    session.track({a, b});
    std::vector<Feature> output;
    for (std::size_t i = 0; i < coverageCase.steps.size(); ++i) {
      const bool last = i + 1 == coverageCase.steps.size();
      if (last && coverageCase.forgetFeature) {
        session.tracker().forgetTrack(trackOf(output, coverageCase.forgetFeature)->id);
      }
      const auto frameSet = session.frameSet(coverageCase.steps[i]);
      frameSet->debugRecord = std::make_shared<tracker::FrameSetDebugRecord>();
      output = session.track(frameSet);
      ASSERT_NE(frameSet->debugRecord->coverage, nullptr);
      const tracker::FeatureCoverage::Snapshot& snapshot = *frameSet->debugRecord->coverage;
      EXPECT_EQ(output.size(), last ? 1u : 2u);
      EXPECT_NEAR(snapshot.startLength.sum(), last ? 10.0 : 0.0, 1e-9);
      EXPECT_NEAR(snapshot.endLength.sum(), last ? 10.0 : 0.0, 1e-9);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Whether anything is followed from one frame set to the next.

// A view the tracker no longer follows (unrelated images, random noise, a feature source whose
// ids all changed) differs from one that merely shows little: only where there were tracks to
// continue and every one of them ended does the output say that none was continued.
TEST(FeatureTrackerRulesTest, NoTrackContinuedOnlyWhereEveryTrackToContinueEnded) {
  const std::vector<api::MonoFeature> first = gridFeatures(10);
  std::vector<api::MonoFeature> renamed = first;
  for (api::MonoFeature& feature : renamed) feature.id += 1000;
  const std::vector<api::MonoFeature> half(renamed.begin(), renamed.begin() + 5);
  struct Step {
    const char* name;
    std::vector<api::MonoFeature> features;
    bool noTrackContinued;
  };
  const std::vector<Step> steps = {
      {"the first frame set", first, false},
      {"candidates admitted, nothing to continue yet", first, false},
      {"the same features", first, false},
      {"every id changed", renamed, true},
      {"the new ids again", renamed, false},
      {"half of them", half, false},
      {"the first ids again", first, true},
  };
  const odometry::Parameters parameters = featureParameters();
  FeatureSession session(parameters);
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    session.track(step.features);
    EXPECT_EQ(session.noTrackContinued(), step.noTrackContinued);
  }
}

// Optical flow: random noise in place of the wall ends every track of the cameras that show it.
TEST(FeatureTrackerRulesTest, NoiseInEveryCameraContinuesNoTrack) {
  struct Case {
    const char* name;
    std::vector<bool> noisy;  // per camera, at step 3
    bool noTrackContinued;
  };
  const Case cases[] = {
      {"camera 1 noise", {false, true}, false},
      {"both noise", {true, true}, true},
      {"mono noise", {true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const odometry::Parameters parameters;
    const int cameras = static_cast<int>(c.noisy.size());
    const auto session = wallSession(parameters, cameras);
    for (int step = 0; step < 3; ++step) {
      EXPECT_FALSE(session->track(wallFrameSet(*session, cameras, step)).noTrackContinued);
    }
    std::vector<cv::Mat> images = wallImages(cameras, 3);
    cv::RNG noise(75);
    for (int camera = 0; camera < cameras; ++camera) {
      if (c.noisy[camera]) noise.fill(images[camera], cv::RNG::UNIFORM, 0, 256);
    }
    const tracker::FeatureTracker::Output& output =
        session->track(session->frameSet(images, 3 * kFramePeriod));
    EXPECT_EQ(output.noTrackContinued, c.noTrackContinued) << output.tracks.size();
  }
}

}  // namespace
