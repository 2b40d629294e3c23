/*
 * Runs tracker::MultiCameraTracking over rendered and noise images and compares its tracks with
 * the true geometry of the scene. createStrategy() builds the strategy and the overlapping camera
 * pairs from a first frame set; begin() adds detection, and advance() continues the tracks into a
 * step and detects again. After each round handOver() files the surviving tracks and the new
 * candidates by camera and records where each track was born. Those births let the tests measure
 * drift from the first detection. Tracks, previous frame sets and pairs live in the fixture and
 * are passed to the strategy on each call.
 */
#include "tracker/tracking/multi_camera_tracking.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/tracker/tracking_scene.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace {

using tracker::CameraPair;
using tracker::Feature;
using tracker::FrameSet;
using tracker::isValid;
using Status = Feature::Status;
using tracking_scene::Rig;
using tracking_scene::RigSequence;

// The spacing asked of detection; the distance test allows one pixel less.
constexpr int kMinDistance = 20;

// Runs the strategy over a rendered sequence the way the feature tracker does: the tracks of each
// camera are kept from step to step, and valid candidates are admitted with increasing ids.
class MultiCameraTrackingTest : public ::testing::Test {
 protected:
  // Makes no strategy yet, as that needs a frame set. Tests that loop over settings call this
  // again and get a fresh layout, while ids and births carry on, so ids are not reused.
  void start(Rig rig) {
    sequence.emplace(std::move(rig), tracking_scene::wallScene());
    cameraCount = sequence->rig().cameras.size();
    layout = tracker::FrameSetConfig::create();
  }

  // The frame set of a step; `present[i]` false leaves camera i without a frame.
  std::shared_ptr<FrameSet> frameSetAt(int step, std::vector<bool> present = {}) {
    std::vector<cv::Mat> images;
    for (std::size_t i = 0; i < cameraCount; ++i) {
      // An empty matrix stands for a camera without a frame; an empty `present` means that all
      // cameras have one.
      images.push_back(present.empty() || present[i] ? sequence->image(i, step) : cv::Mat());
    }
    return tracking_scene::makeFrameSet(sequence->rig(), images, step, parameters, layout);
  }

  // Creates the strategy from the first frame set, with the overlapping pairs of its frames as
  // the odometry collects them.
  void createStrategy(const FrameSet& frameSet) {
    // Indexed by camera. A camera without a frame leaves a null entry, which handOver() relies on.
    std::vector<tracker::CameraFrame*> frames;
    frameSet.selectInputFrames(frames);
    std::vector<tracker::OverlappingFramePair> overlaps;
    tracker::collectOverlappingFramePairs(frames, overlaps);
    // `input` points at this vector, so it is refilled in place.
    pairs.clear();
    for (const tracker::OverlappingFramePair& o : overlaps) {
      // The rectangle lies in the image of the second camera and is the part of it that the first
      // camera covers.
      pairs.push_back({o.firstIndex, o.secondIndex, o.x0, o.y0, o.x1, o.y1});
    }
    strategy = tracker::MultiCameraTracking::create(frameSet, pairs, parameters);
    // All state kept per camera starts empty and sized to the frames. Tracks a test wants to
    // supply must therefore be put in after this call.
    previousFrameSets.assign(frames.size(), nullptr);
    cameraTracks.assign(frames.size(), {});
    trackIndices.assign(frames.size(), {});
    input.cameraPairs = &pairs;
    // A pointer to the member, so a test may assign another function to `predictor` and have it
    // used.
    input.predictor = &predictor;
  }

  // Detection on the first frame set; candidates with a valid first observation become tracks.
  void begin(int step = 0) {
    std::shared_ptr<FrameSet> frameSet = frameSetAt(step);
    createStrategy(*frameSet);
    input.frameSet = frameSet;
    strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);
    // Nothing has been continued yet, so only the candidates are filed.
    handOver(frameSet, {}, step);
  }

  // Continuation into a step, then detection; returns the continued tracks.
  const std::vector<Feature>& advance(const std::shared_ptr<FrameSet>& frameSet, int step,
                                      tracker::FrameSetDebugRecord* debug = nullptr) {
    input.frameSet = frameSet;
    // Holds the indices of this step alone. A camera without a frame is expected to leave its list
    // empty, which could not be seen if old entries stayed.
    for (std::vector<std::size_t>& indices : trackIndices) indices.clear();
    strategy->track(input, previousFrameSets, cameraTracks, current, trackIndices, debug);
    // A copy for the caller, returned by reference: it is overwritten by the next advance().
    continued = current;
    strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);
    handOver(frameSet, current, step);
    return continued;
  }

  // Prepares the next step: keeps valid tracks, admits valid candidates and notes for each camera
  // the frame set its tracks belong to.
  void handOver(const std::shared_ptr<FrameSet>& frameSet, const std::vector<Feature>& tracks,
                int step) {
    std::vector<tracker::CameraFrame*> frames;
    frameSet->selectInputFrames(frames);
    for (std::size_t c = 0; c < frames.size(); ++c) {
      // A camera without a frame keeps both its tracks and its older frame set, so the two still
      // match when it returns.
      if (frames[c] == nullptr) continue;
      cameraTracks[c].clear();
      previousFrameSets[c] = frameSet;
    }
    for (const Feature& track : tracks) {
      // A track belongs to the camera of its first observation; one whose first observation is
      // invalid ends here.
      if (isValid(track.status[0])) cameraTracks.at(track.cameraIndex[0]).push_back(track);
    }
    for (Feature candidate : candidates) {
      if (!isValid(candidate.status[0])) continue;
      // Ids are given in order of admission, on a copy, so `candidates` keeps the id of -1.
      candidate.id = nextId++;
      // Recorded once, at birth, as the fixed starting point for firstError().
      births[candidate.id] = {step, candidate.pixel[0]};
      cameraTracks.at(candidate.cameraIndex[0]).push_back(candidate);
    }
  }

  // Distance of a track's first observation at `step` from where its first detection truly lies.
  std::optional<double> firstError(const Feature& track, int step) const {
    // Throws for an id that handOver() did not admit.
    const auto& [birthStep, birthPixel] = births.at(track.id);
    const std::size_t camera = track.cameraIndex[0];
    // Projects from the step of birth, so the result includes all drift since then and not just
    // that of the last step. Empty when there is no true position.
    const std::optional<Eigen::Vector2d> truth =
        sequence->truth(camera, birthStep, birthPixel, camera, step);
    if (!truth) return std::nullopt;
    return tracking_scene::distance(*truth, track.pixel[0]);
  }

  // Distance of a second observation from the true match of the first.
  std::optional<double> secondError(const Feature& track, int step) const {
    // Needs a track with a second camera: an index of -1 would become a huge unsigned camera
    // number. Starting from the current first pixel keeps drift over time out of the result.
    const std::optional<Eigen::Vector2d> truth =
        sequence->truth(track.cameraIndex[0], step, track.pixel[0], track.cameraIndex[1], step);
    if (!truth) return std::nullopt;
    return tracking_scene::distance(*truth, track.pixel[1]);
  }

  odometry::Parameters parameters;
  std::optional<RigSequence> sequence;
  // The camera layout of the session, learned from its first frame set.
  std::shared_ptr<tracker::FrameSetConfig> layout;
  std::size_t cameraCount = 0;
  // Predicts no motion and counts its calls by (source age, target age).
  std::map<std::pair<int, int>, int> predictorCalls;
  // Age 1 is the previous step and age 0 the current one, so {1, 0} counts predictions over time
  // and {0, 0} those between cameras.
  tracker::TrackPredictor predictor = [this](const std::vector<cv::Point2f>& points,
                                             const std::vector<int>&, const tracker::CameraFrame*,
                                             const tracker::CameraFrame*, int sourceAge,
                                             int targetAge, std::vector<cv::Point2f>& predicted) {
    ++predictorCalls[{sourceAge, targetAge}];
    predicted = points;
  };
  std::vector<CameraPair> pairs;
  tracker::FeatureTrackerInput input;
  std::unique_ptr<tracker::MultiCameraTracking> strategy;
  // One entry per camera, because cameras that miss frames fall behind: after a gap in camera 1
  // its entry can be step 0 while that of camera 0 is step 1.
  std::vector<std::shared_ptr<const FrameSet>> previousFrameSets;
  std::vector<std::vector<Feature>> cameraTracks;
  // For camera c, entry i is the position in `current` of the track that continues
  // cameraTracks[c][i].
  std::vector<std::vector<std::size_t>> trackIndices;
  std::vector<Feature> current;
  std::vector<Feature> continued;
  std::vector<Feature> candidates;
  int nextId = 1;
  // Step and first pixel of each admitted track, by id.
  std::map<int, std::pair<int, Feature::Pixel>> births;
};

// The share of `errors` below `limit`.
double shareBelow(const std::vector<double>& errors, double limit) {
  // Without errors there is no share; 0 makes a demanded minimum fail.
  if (errors.empty()) return 0;
  return static_cast<double>(
             std::count_if(errors.begin(), errors.end(), [&](double e) { return e < limit; })) /
         static_cast<double>(errors.size());
}

// Checks the initial state of single-camera tracks, then their order, identity and drift over four
// steps.
TEST_F(MultiCameraTrackingTest, MonoTracksFollowTheTruePoints) {
  start(tracking_scene::monoRig());
  begin();
  ASSERT_GT(cameraTracks[0].size(), 100u);
  for (const Feature& track : cameraTracks[0]) {
    EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
    EXPECT_EQ(track.pixel[1].x, -1.0f);
    // Fields that detection does not fill in keep these starting values.
    EXPECT_EQ(track.trackLength, 0u);
    EXPECT_EQ(track.lastFrameNumber, -1);
    EXPECT_EQ(track.depth, -1.0f);
  }

  std::vector<double> errors;
  for (int step = 1; step <= 4; ++step) {
    // Copied, since advance() refills cameraTracks[0].
    const std::vector<Feature> before = cameraTracks[0];
    const std::vector<Feature>& tracks = advance(frameSetAt(step), step);
    // Lost tracks are reported too, with their status, so no track goes missing between the two
    // lists.
    ASSERT_EQ(tracks.size(), before.size());
    ASSERT_EQ(trackIndices[0].size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
      // The result need not be in the order of the input; the index list leads from the old track
      // to its continuation.
      const Feature& track = tracks[trackIndices[0][i]];
      EXPECT_EQ(track.id, before[i].id);
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
      EXPECT_EQ(track.status[1], Status::NONE);
      if (track.status[0] != Status::TRACKED) continue;
      if (const std::optional<double> error = firstError(track, step)) errors.push_back(*error);
    }
  }
  // One call per step for the only camera.
  EXPECT_EQ(predictorCalls[std::make_pair(1, 0)], 4);
  EXPECT_EQ(predictorCalls.size(), 1u);  // no cross-camera matching without pairs
  ASSERT_GT(errors.size(), 400u);
  EXPECT_GT(shareBelow(errors, 0.5), 0.97);
  // Half of the errors must be below a tenth of a pixel, which a small constant offset would break
  // long before the share above does.
  EXPECT_LT(test_support::quantile(errors, 0.5), 0.1);
}

// Compares detection without tracks to detection with one track that is lost, filed under the
// wrong camera, or valid.
TEST_F(MultiCameraTrackingTest, DetectionKeepsAwayFromValidTracksOnly) {
  start(tracking_scene::monoRig());
  std::shared_ptr<FrameSet> frameSet = frameSetAt(0);
  input.frameSet = frameSet;
  Feature valid;
  valid.id = 1;
  valid.cameraIndex[0] = 0;
  valid.status[0] = Status::TRACKED;
  // The centre of the 752 by 480 image.
  valid.pixel[0] = {376, 240};
  Feature lost = valid;
  lost.status[0] = Status::LOST;
  // A track filed under camera 0 that lives in another camera does not count either.
  Feature elsewhere = valid;
  elsewhere.cameraIndex[0] = 1;

  // Each call starts from a fresh strategy on the same frame set, so results can be compared
  // exactly. The tracks go in after createStrategy(), which empties the lists.
  const auto detectWith = [&](std::vector<Feature> existing) {
    createStrategy(*frameSet);
    cameraTracks[0] = std::move(existing);
    strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);
    return candidates;
  };
  const std::vector<Feature> free = detectWith({});
  ASSERT_GT(free.size(), 100u);
  for (const Feature& candidate : free) {
    EXPECT_EQ(candidate.id, -1);
    EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
  }
  // Neither track may influence detection: the same corners must come back in the same order, to
  // the last bit.
  for (const std::vector<Feature>& ignored : {std::vector<Feature>{lost}, {elsewhere}}) {
    const std::vector<Feature> same = detectWith(ignored);
    ASSERT_EQ(same.size(), free.size());
    for (std::size_t i = 0; i < same.size(); ++i) {
      EXPECT_EQ(same[i].pixel[0].x, free[i].pixel[0].x);
      EXPECT_EQ(same[i].pixel[0].y, free[i].pixel[0].y);
    }
  }
  std::size_t nearValid = 0;
  for (const Feature& candidate : free) {
    // Distance here is the larger of the two axis differences, a square around the track. A corner
    // at (390, 250) is 14 and 10 pixels away, so 14 counts, which is below 19.
    if (std::max(std::abs(candidate.pixel[0].x - 376), std::abs(candidate.pixel[0].y - 240)) <
        kMinDistance - 1) {
      ++nearValid;
    }
  }
  // Without a corner near the track in the free run, the check below would pass without showing
  // anything.
  ASSERT_GT(nearValid, 0u);
  // With the valid track in place that square must be empty; a corner exactly 19 pixels away still
  // passes.
  for (const Feature& candidate : detectWith({valid})) {
    EXPECT_GE(std::max(std::abs(candidate.pixel[0].x - 376), std::abs(candidate.pixel[0].y - 240)),
              kMinDistance - 1);
  }
}

// Tracks first seen by camera 0 are matched into camera 1; camera 1 contributes only corners that
// camera 0 cannot see.
TEST_F(MultiCameraTrackingTest, StereoTracksGetTheirSecondObservationFromTheLowerCamera) {
  start(tracking_scene::eurocRig());
  begin();
  // The overlap is listed once in each direction.
  ASSERT_EQ(pairs.size(), 2u);
  // The rectangle of camera 1 that camera 0 covers, and the one of camera 0 that camera 1 covers.
  const CameraPair& inCamera1 = pairs[0].secondCamera == 1 ? pairs[0] : pairs[1];
  const CameraPair& inCamera0 = pairs[0].secondCamera == 0 ? pairs[0] : pairs[1];
  ASSERT_GT(inCamera1.x1 - inCamera1.x0, 400);

  std::size_t matched = 0;
  std::size_t outside = 0;
  std::vector<double> errors;
  for (const Feature& track : cameraTracks[0]) {
    EXPECT_EQ(track.cameraIndex[1], 1);
    EXPECT_EQ(track.status[0], Status::TRACKED);
    // The upper bounds are exclusive, so x1 and y1 already lie outside.
    const bool inside = inCamera0.x0 <= track.pixel[0].x && track.pixel[0].x < inCamera0.x1 &&
                        inCamera0.y0 <= track.pixel[0].y && track.pixel[0].y < inCamera0.y1;
    // No match is tried outside the overlap, and the track lives on with its first observation.
    if (!inside) {
      EXPECT_EQ(track.status[1], Status::OUTSIDE_REGION);
      ++outside;
    } else if (track.status[1] == Status::TRACKED) {
      ++matched;
      if (const std::optional<double> error = secondError(track, 0)) errors.push_back(*error);
    }
  }
  EXPECT_GT(matched, 100u);
  EXPECT_GT(outside, 0u);
  EXPECT_GT(shareBelow(errors, 0.5), 0.95);
  // Camera 1 detects only outside the part that camera 0 sees, and matches nothing back.
  ASSERT_FALSE(cameraTracks[1].empty());
  for (const Feature& track : cameraTracks[1]) {
    EXPECT_EQ(track.cameraIndex[1], -1);
    EXPECT_EQ(track.status[1], Status::NONE);
    EXPECT_FALSE(inCamera1.x0 <= track.pixel[0].x && track.pixel[0].x < inCamera1.x1 &&
                 inCamera1.y0 <= track.pixel[0].y && track.pixel[0].y < inCamera1.y1);
  }

  std::vector<double> firstErrors;
  std::vector<double> secondErrors;
  for (int step = 1; step <= 3; ++step) {
    for (const Feature& track : advance(frameSetAt(step), step)) {
      // Errors are collected for TRACKED observations only. The first is measured before the
      // second is looked at, so unmatched tracks still count in firstErrors.
      if (track.status[0] != Status::TRACKED) continue;
      if (const std::optional<double> error = firstError(track, step)) {
        firstErrors.push_back(*error);
      }
      if (track.status[1] != Status::TRACKED) continue;
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
      if (const std::optional<double> error = secondError(track, step)) {
        secondErrors.push_back(*error);
      }
    }
  }
  EXPECT_GT(secondErrors.size(), 300u);
  EXPECT_GT(shareBelow(firstErrors, 0.5), 0.97);
  EXPECT_GT(shareBelow(secondErrors, 0.5), 0.95);
  // Matching between the cameras asks for predictions within the same step.
  EXPECT_GT(predictorCalls[std::make_pair(0, 0)], 0);
}

// Occurrences of `text` in `in`.
int count(const std::string& in, const std::string& text) {
  // The search resumes one character after each hit, so overlapping hits count: "aa" occurs twice
  // in "aaa".
  int n = 0;
  for (std::size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// Camera 1 shows random noise (a failing sensor; a test image) while camera 0 sees the scene, or
// both show noise: optical flow still lands near the epipolar curve now and then.
TEST_F(MultiCameraTrackingTest, UnrelatedViewsKeepNoCrossCameraMatchUntilTheyAgree) {
  // One mix of noise and scene, the similarity limit, and whether matches are expected to survive
  // it.
  struct Case {
    const char* name;
    bool bothNoise;
    float minCorrelation;  // 0: the test off
    bool matchesKept;
  };
  // The third case repeats the first with the test off, which shows that unrelated views do give
  // matches when nothing judges them.
  for (const Case& c :
       {Case{"camera 1 noise", false, 0.5f, false}, Case{"both noise", true, 0.5f, false},
        Case{"camera 1 noise, test off", false, 0.0f, true}}) {
    SCOPED_TRACE(c.name);
    parameters.tracker.relatedViewMinCorrelation = c.minCorrelation;
    start(tracking_scene::eurocRig());
    // Seeded anew in each case for repeatable runs, and then drawn from continuously, so no two
    // steps show the same noise.
    cv::RNG noise(75);
    const auto noiseImage = [&noise] {
      cv::Mat image(480, 752, CV_8UC1);
      // The upper bound is exclusive: grey values run from 0 to 255.
      noise.fill(image, cv::RNG::UNIFORM, 0, 256);
      return image;
    };
    const auto frameSetWithNoise = [&](int step) {
      // The braces are evaluated from left to right, so when both cameras show noise, camera 0
      // gets the first picture drawn.
      return tracking_scene::makeFrameSet(
          sequence->rig(), {c.bothNoise ? noiseImage() : sequence->image(0, step), noiseImage()},
          step, parameters, layout);
    };
    // Capturing spans the first detection and three steps, and must end within this round before
    // the next one starts it again.
    testing::internal::CaptureStderr();
    {
      std::shared_ptr<FrameSet> frameSet = frameSetWithNoise(0);
      // The steps of begin(), written out because the frame set has to come from
      // frameSetWithNoise().
      createStrategy(*frameSet);
      input.frameSet = frameSet;
      strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);
      handOver(frameSet, {}, 0);
    }
    std::size_t matched = 0;
    std::size_t dissimilar = 0;
    // Adds to both counters; they are reset by hand wherever a new count begins.
    const auto countSecond = [&](const std::vector<Feature>& tracks) {
      for (const Feature& track : tracks) {
        matched += isValid(track.status[1]);
        dissimilar += track.status[1] == Status::DISSIMILAR;
      }
    };
    // Of the first detection's matches only a handful pass the epipolar check: too few to judge,
    // they are kept; from then on the views are judged.
    countSecond(cameraTracks[0]);
    if (!c.matchesKept) {
      EXPECT_LT(matched, 8u);
    }
    // The few matches kept from the first detection must not count against the judged steps.
    matched = dissimilar = 0;
    for (int step = 1; step <= 3; ++step) {
      countSecond(advance(frameSetWithNoise(step), step));
      // Also covers features detected in this step. Continued tracks may be counted twice, which
      // does no harm as the totals are only compared with zero.
      countSecond(cameraTracks[0]);
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    EXPECT_EQ(matched > 0, c.matchesKept) << matched;
    EXPECT_EQ(dissimilar > 0, !c.matchesKept) << dissimilar;
    // One warning names the cameras when their views part; noise drawn anew for every step ends
    // the tracks of the camera that shows it (camera 1's own outside the overlap), with a warning
    // for each camera.
    const bool judged = !c.matchesKept;
    // Three unlike steps still give a single warning for the pair.
    EXPECT_EQ(count(warnings, "Quorlis WARN: Cameras 0 and 1 show images that do not look alike"),
              judged ? 1 : 0)
        << warnings;
    for (int camera : {0, 1}) {
      const bool noisy = camera == 1 || c.bothNoise;
      EXPECT_EQ(count(warnings, "Quorlis WARN: Camera " + std::to_string(camera) +
                                    " shows an image that does not look like the one before"),
                judged && noisy ? 1 : 0)
          << warnings;
    }
    // No other warnings are allowed. Noise in camera 1 gives one for the pair and one for that
    // camera, 2 in all; noise in both adds one for camera 0, making 3; with the test off there are
    // none.
    EXPECT_EQ(count(warnings, "Quorlis WARN:"), judged ? (c.bothNoise ? 3 : 2) : 0) << warnings;

    // The scene in both cameras again: the new tracks are matched at once (the old ones, single-
    // camera before, stay so: late matches are vetoed).
    if (c.matchesKept) continue;
    matched = dissimilar = 0;
    // The first step in which both cameras show the scene again, matched by the same strategy that
    // had parted them.
    advance(frameSetAt(4), 4);
    countSecond(cameraTracks[0]);
    EXPECT_GT(matched, 0u);
    EXPECT_EQ(dissimilar, 0u);
  }
}

// A camera whose image is unrelated to the one before (noise drawn anew, a camera that switched
// views) continues none of its tracks: optical flow would move each to some local likeness.
TEST_F(MultiCameraTrackingTest, TracksEndWhereTheNextImageIsUnrelated) {
  for (const float minCorrelation : {0.5f, 0.0f}) {
    SCOPED_TRACE(minCorrelation);
    parameters.tracker.relatedViewMinCorrelation = minCorrelation;
    start(tracking_scene::monoRig());
    begin();
    ASSERT_GT(cameraTracks[0].size(), 50u);
    cv::Mat noise(480, 752, CV_8UC1);
    // The same seed in both rounds gives both the same noise picture.
    cv::RNG(75).fill(noise, cv::RNG::UNIFORM, 0, 256);
    testing::internal::CaptureStderr();
    // Hides the fixture's member of the same name within this loop.
    std::size_t continued = 0;
    std::size_t dissimilar = 0;
    for (const Feature& track : advance(
             tracking_scene::makeFrameSet(sequence->rig(), {noise}, 1, parameters, layout), 1)) {
      continued += isValid(track.status[0]);
      dissimilar += track.status[0] == Status::DISSIMILAR;
    }
    const std::string warnings = testing::internal::GetCapturedStderr();
    if (minCorrelation > 0.0f) {
      EXPECT_EQ(continued, 0u);
      // More than 50 tracks were started, and they must end as DISSIMILAR rather than for another
      // reason.
      EXPECT_GT(dissimilar, 50u);
      EXPECT_EQ(count(warnings,
                      "Quorlis WARN: Camera 0 shows an image that does not look like "
                      "the one before"),
                1)
          << warnings;
    } else {
      EXPECT_GT(continued, 0u);  // the fault the test guards against
    }
    // The scene again: new tracks continue as before.
    advance(frameSetAt(2), 2);
    std::size_t followed = 0;
    for (const Feature& track : advance(frameSetAt(3), 3)) followed += isValid(track.status[0]);
    EXPECT_GT(followed, 50u);
  }
}

// The images follow the real rig while the frame set claims a tilted camera, so correct matches
// look wrong to the epipolar check.
TEST_F(MultiCameraTrackingTest, MatchesOffTheEpipolarCurveAreRejectedInTheSecondCameraOnly) {
  for (const float threshold : {5.0f, 0.0f}) {
    SCOPED_TRACE(threshold);
    parameters.tracker.epipolarThresholdPixels = threshold;
    Rig rig = tracking_scene::eurocRig();
    // Passed as a copy, since `rig` is needed below for the believed layout.
    start(rig);
    // The layout believes camera 1 is tilted by 3 degrees about its x axis: true matches lie
    // about 24 pixels off their epipolar curves.
    Eigen::Matrix4d tilt = Eigen::Matrix4d::Identity();
    tilt.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(3 * M_PI / 180, Eigen::Vector3d::UnitX()).matrix();
    Rig believed = rig;
    // Multiplied from the left, so the tilt acts in the coordinates of camera 1, after the
    // transform from the IMU.
    believed.imuToCamera[1] = tilt * rig.imuToCamera[1];
    std::shared_ptr<FrameSet> frameSet = tracking_scene::makeFrameSet(
        believed, {sequence->image(0, 0), sequence->image(1, 0)}, 0, parameters);
    createStrategy(*frameSet);
    input.frameSet = frameSet;
    strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);

    std::map<Status, int> secondStatuses;
    for (const Feature& candidate : candidates) {
      // Camera 1's own corners are not matched, so they say nothing about the check.
      if (candidate.cameraIndex[0] != 0) continue;
      // A rejected match costs only the second observation.
      EXPECT_EQ(candidate.status[0], Status::TRACKED);
      ++secondStatuses[candidate.status[1]];
    }
    // About 24 pixels is far beyond the limit of 5, so no match survives. A limit of 0 turns the
    // check off, and the same images then give over 100 matches, so the rejections come from the
    // check alone.
    if (threshold > 0) {
      EXPECT_GT(secondStatuses[Status::EPIPOLAR_OUTLIER], 100);
      EXPECT_EQ(secondStatuses[Status::TRACKED], 0);
    } else {
      EXPECT_EQ(secondStatuses[Status::EPIPOLAR_OUTLIER], 0);
      EXPECT_GT(secondStatuses[Status::TRACKED], 100);
    }
  }
}

// The two switches for late matches and the status expected of the second observation.
struct LateMatchCase {
  bool lateStereoMatches;
  bool lateStereoMatchesAccepted;
  Status expected;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const LateMatchCase& c, std::ostream* os) {
  *os << "late matches " << (c.lateStereoMatches ? "on" : "off") << ", accepted " << (c.lateStereoMatchesAccepted ? "on" : "off") << ", status " << static_cast<int>(c.expected);
}

class MultiCameraLateMatchTest : public MultiCameraTrackingTest,
                                 public ::testing::WithParamInterface<LateMatchCase> {};

// Of two tracks matched at step 0, one is made to forget its match; the other serves as the
// control.
TEST_P(MultiCameraLateMatchTest, SingleCameraTrackMatchedLaterIsVetoedUnlessAccepted) {
  parameters.tracker.lateStereoMatches = GetParam().lateStereoMatches;
  parameters.tracker.lateStereoMatchesAccepted = GetParam().lateStereoMatchesAccepted;
  start(tracking_scene::eurocRig());
  begin();
  // Two stereo tracks of camera 0; the first forgets its second observation.
  std::vector<Feature> stereo;
  for (const Feature& track : cameraTracks[0]) {
    if (track.status[1] == Status::TRACKED && stereo.size() < 2) stereo.push_back(track);
  }
  ASSERT_EQ(stereo.size(), 2u);
  // Status and camera index are cleared together, which gives the form of a track that has no
  // second observation.
  stereo[0].status[1] = Status::NONE;
  stereo[0].cameraIndex[1] = -1;
  // With only these two tracks left, and camera 1's removed, the result has exactly two entries.
  cameraTracks[0] = stereo;
  cameraTracks[1].clear();

  const std::vector<Feature>& tracks = advance(frameSetAt(1), 1);
  ASSERT_EQ(tracks.size(), 2u);
  // The first observation stays TRACKED even when the match is accepted; only the second shows the
  // upgrade.
  EXPECT_EQ(tracks[0].status, (std::array<Status, 2>{Status::TRACKED, GetParam().expected}));
  // The camera is named even when the match is vetoed, so the status and not the index tells
  // whether the observation counts.
  EXPECT_EQ(tracks[0].cameraIndex[1], 1);
  EXPECT_EQ(tracks[1].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
}

// Either switch alone changes nothing; the match is taken only when both are on.
INSTANTIATE_TEST_SUITE_P(Switches, MultiCameraLateMatchTest,
                         ::testing::Values(LateMatchCase{false, false, Status::LOST},
                                           LateMatchCase{true, false, Status::LOST},
                                           LateMatchCase{false, true, Status::LOST},
                                           LateMatchCase{true, true, Status::TRACKED_UPGRADED}));

// When single-camera tracks are not allowed, a candidate whose match fails becomes invalid as a
// whole, with the reason in both statuses.
TEST_F(MultiCameraTrackingTest, WithoutMonoTracksUnmatchedTracksTakeTheirSecondStatus) {
  parameters.tracker.allowMonoTracks = false;
  start(tracking_scene::eurocRig());
  std::shared_ptr<FrameSet> frameSet = frameSetAt(0);
  createStrategy(*frameSet);
  input.frameSet = frameSet;
  strategy->detect(input, cameraTracks, candidates, kMinDistance, nullptr);
  std::map<std::pair<Status, Status>, int> counts;
  for (const Feature& candidate : candidates) {
    // A corner outside the overlap, for example, ends as OUTSIDE_REGION in both places.
    if (!isValid(candidate.status[1])) {
      EXPECT_EQ(candidate.status[0], candidate.status[1]);
    } else {
      EXPECT_EQ(candidate.status[0], Status::TRACKED);
    }
    ++counts[{candidate.status[0], candidate.status[1]}];
  }
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_GT((counts[{Status::TRACKED, Status::TRACKED}]), 100);
  EXPECT_GT((counts[{Status::OUTSIDE_REGION, Status::OUTSIDE_REGION}]), 0);
  // Camera 1's own corners are never matched, so none of them is valid.
  EXPECT_GT((counts[{Status::NONE, Status::NONE}]), 0);
}

// Runs one step twice, once in each debug mode, and looks up the predictions that the record
// filed.
TEST_F(MultiCameraTrackingTest, PredictionsAreStartingGuessesAndFiledForDebugging) {
  start(tracking_scene::eurocRig());
  // True positions as predictions: the flow then starts on the answer.
  std::set<std::pair<int, int>> unknown;  // (source age, id) without a true position
  // Reads age 1 as step 0 and age 0 as step 1, with the target at step 1. That fits only the
  // tracking from step 0 to step 1 below.
  predictor = [&](const std::vector<cv::Point2f>& points, const std::vector<int>& ids,
                  const tracker::CameraFrame* source, const tracker::CameraFrame* target,
                  int sourceAge, int, std::vector<cv::Point2f>& predicted) {
    predicted.clear();
    for (std::size_t i = 0; i < points.size(); ++i) {
      const cv::Point2f& point = points[i];
      const std::optional<Eigen::Vector2d> truth = sequence->truth(
          source->position(), sourceAge == 1 ? 0 : 1, {point.x, point.y}, target->position(), 1);
      // Without a true position the point itself is the guess. Such tracks are noted by source age
      // and id, so the accuracy check can leave them out.
      if (!truth) unknown.insert({sourceAge, ids[i]});
      predicted.emplace_back(truth ? cv::Point2f(truth->x(), truth->y()) : point);
    }
  };
  begin();
  std::shared_ptr<FrameSet> frameSet = frameSetAt(1);
  // handOver() is not called in between, so both rounds continue the same tracks from the same
  // previous frame sets.
  for (const int debugMode : {1, 2}) {
    SCOPED_TRACE(debugMode);
    parameters.tracker.trackerDebugMode = static_cast<odometry::TrackerDebugMode>(debugMode);
    tracker::FrameSetDebugRecord debug;
    input.frameSet = frameSet;
    // This loop calls track() directly, so it has to do the clearing that advance() does.
    for (std::vector<std::size_t>& indices : trackIndices) indices.clear();
    strategy->track(input, previousFrameSets, cameraTracks, current, trackIndices, &debug);
    // One map and one mask for each camera.
    ASSERT_EQ(debug.predictedPixels.size(), 2u);
    ASSERT_EQ(debug.detectionMasks.size(), 2u);
    // Mode 1 files temporal predictions by the source camera, mode 2 cross-camera ones by the
    // target camera.
    const bool temporal = debugMode == 1;
    std::size_t expected = 0;
    for (const Feature& track : current) {
      // Cross-camera matching asks for the valid tracks of camera 0 only.
      if (!temporal && (track.cameraIndex[0] != 0 || !isValid(track.status[0]))) continue;
      // A track of camera 0 with id 7 is thus looked for in map 0 under mode 1 and in map 1 under
      // mode 2.
      const std::size_t map = temporal ? track.cameraIndex[0] : 1;
      const int observation = temporal ? 0 : 1;
      ++expected;
      // Each such track must have its prediction on file, even when the flow then lost it.
      ASSERT_EQ(debug.predictedPixels[map].count(track.id), 1u) << track.id;
      const Feature::Pixel& guess = debug.predictedPixels[map].at(track.id);
      const Feature::Pixel& found = track.pixel[observation];
      if (track.status[observation] == Status::TRACKED &&
          unknown.count({temporal ? 1 : 0, track.id}) == 0) {
        // The guess was the true position, so the flow has to end close to where it started.
        EXPECT_LT(std::hypot(guess.x - found.x, guess.y - found.y), 0.5);
      }
    }
    if (!temporal) {
      EXPECT_TRUE(debug.predictedPixels[0].empty());
    }
    // Shows that the loop did check a fair number of tracks.
    EXPECT_GT(expected, 50u);
  }
}

// Tracking has to stay accurate without starting guesses, and must not touch the predictor.
TEST_F(MultiCameraTrackingTest, WithoutPredictionsThePredictorIsNeverAsked) {
  parameters.tracker.usePredictedPositions = false;
  start(tracking_scene::eurocRig());
  predictor = nullptr;  // would throw std::bad_function_call if called
  begin();
  std::vector<double> errors;
  for (const Feature& track : advance(frameSetAt(1), 1)) {
    if (track.status[0] != Status::TRACKED) continue;
    if (const std::optional<double> error = firstError(track, 1)) errors.push_back(*error);
  }
  EXPECT_GT(shareBelow(errors, 0.5), 0.97);

  // The counterpart: with the switch back on, the empty function is called and throws, so the
  // quiet run above was due to the switch. The strategy made in begin() follows the changed
  // parameter.
  parameters.tracker.usePredictedPositions = true;
  EXPECT_THROW(advance(frameSetAt(2), 2), std::bad_function_call);
}

// Takes a camera away in two ways, first without a frame for one step and then gone from the rig,
// with the strategy and its pairs left as they were.
TEST_F(MultiCameraTrackingTest, MissingAndRemovedCamerasAreSkipped) {
  start(tracking_scene::eurocRig());
  begin();
  const std::size_t camera0Tracks = cameraTracks[0].size();
  const std::size_t camera1Tracks = cameraTracks[1].size();

  // Camera 1 without a frame: its tracks wait, camera 0's stay single-camera.
  const std::vector<Feature>& tracks = advance(frameSetAt(1, {true, false}), 1);
  // Only the tracks of camera 0 are continued, none of them dropped from the list.
  EXPECT_EQ(tracks.size(), camera0Tracks);
  EXPECT_TRUE(trackIndices[1].empty());
  for (const Feature& track : tracks) {
    EXPECT_EQ(track.cameraIndex[0], 0);
    EXPECT_EQ(track.status[1], Status::NONE);
  }
  // Camera 1 still points to step 0, the last set in which it had a frame and the one its waiting
  // tracks belong to.
  EXPECT_EQ(previousFrameSets[1]->number, 0);

  // A frame set of camera 0 alone: the pairs name a camera that is no longer there.
  std::shared_ptr<FrameSet> single = tracking_scene::makeFrameSet(
      tracking_scene::monoRig(), {sequence->image(0, 2)}, 2, parameters);
  for (const Feature& track : advance(single, 2)) {
    EXPECT_EQ(track.cameraIndex[0], 0);
    EXPECT_EQ(track.status[1], Status::NONE);
  }
  // Neither step may have touched the tracks of camera 1, not even by removing them.
  EXPECT_EQ(cameraTracks[1].size(), camera1Tracks);
}

// Calls the single tracking step directly, without a strategy, to reach its checks on missing
// pyramids and on the predictor's answer.
TEST_F(MultiCameraTrackingTest, OpticalFlowStepNeedsBothPyramids) {
  start(tracking_scene::monoRig());
  std::shared_ptr<FrameSet> first = frameSetAt(0);
  std::shared_ptr<FrameSet> second = frameSetAt(1);
  // References into the frame sets; `first` and `second` keep the frames alive for the whole test.
  tracker::CameraFrame& source = *first->frames[0];
  tracker::CameraFrame& target = *second->frames[0];
  std::unique_ptr<tracker::OpticalFlow> flow = tracker::OpticalFlow::create(parameters.tracker);
  std::unique_ptr<tracker::ImagePyramidBuilder> builder =
      tracker::ImagePyramidBuilder::create(parameters.tracker);

  const std::vector<cv::Point2f> sourcePoints = {{300, 200}, {400, 300}};
  const std::vector<int> ids = {1, 2};
  std::vector<cv::Point2f> targetPoints;
  std::vector<Status> statuses;
  tracker::TrackStep step;
  // The step holds only pointers, so the lists, the frames, the flow and the predictor must
  // outlive its use.
  step.sourcePoints = &sourcePoints;
  step.targetPoints = &targetPoints;
  step.trackIds = &ids;
  step.statuses = &statuses;
  step.sourceFrame = &source;
  step.targetFrame = &target;
  // Marks the source as the previous frame, as in tracking over time.
  step.sourceAge = 1;
  step.opticalFlow = flow.get();
  step.predictor = &predictor;
  step.parameters = &parameters;

  // Neither frame has a pyramid yet. Once the source has one the message changes, so the source is
  // checked before the target.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { tracker::trackFeaturePoints(step); }),
            "Quorlis error: x:95");
  tracker::ensurePyramid(source, *builder);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { tracker::trackFeaturePoints(step); }),
            "Quorlis error: x:96");
  tracker::ensurePyramid(target, *builder);
  // Holding the pointer keeps the first pyramid alive, so a rebuilt one could not turn up at the
  // same address and pass as equal.
  const std::shared_ptr<tracker::ImagePyramid> built = target.pyramid;
  tracker::ensurePyramid(target, *builder);
  EXPECT_EQ(target.pyramid, built);  // kept, not rebuilt

  tracker::trackFeaturePoints(step);
  // The call sizes the lists itself; they were empty before.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[0], Status::TRACKED);

  // A predictor that answers for fewer points than asked is refused.
  tracker::TrackPredictor short_ = [](const std::vector<cv::Point2f>&, const std::vector<int>&,
                                      const tracker::CameraFrame*, const tracker::CameraFrame*, int,
                                      int, std::vector<cv::Point2f>& predicted) {
    predicted.assign(1, cv::Point2f(0, 0));
  };
  // One position for two points must give an error, since points and guesses are matched by index.
  step.predictor = &short_;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { tracker::trackFeaturePoints(step); }),
            "Quorlis error: Track predictor gave 1 positions for 2 points");
}

}  // namespace
