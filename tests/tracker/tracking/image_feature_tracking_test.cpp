/*
 * Checks tracker::ImageFeatureTracking, the strategy that leaves detection and matching to Image
 * objects, on one rendered camera, on a rendered stereo pair and on scripted images. Rendered
 * tests measure pixel errors against the true geometry of a RigSequence; scripted ones compare
 * what the strategy asked of each image and how it turned the answers into statuses. A test calls
 * start(), then begin() to detect tracks in one frame set, then advance() to continue them into
 * the next. The fixture keeps the tracks and the previous frame set between these calls, and its
 * predictor counts the predictions asked for.
 */
#include "tracker/tracking/image_feature_tracking.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/tracker/tracking_scene.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/frontends/legacy_tracker.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/bitmap.h"

namespace {

using tracker::Feature;
using tracker::FrameSet;
using tracker::Image;
using Status = Feature::Status;
using tracking_scene::Rig;
using tracking_scene::RigSequence;

// Handed to detect() as the spacing of corners; the scripted tests check that it reaches the first
// image unchanged.
constexpr int kMinDistance = 20;

// An image whose detection and tracking follow a script, recording how it was asked.
class ScriptedImage : public Image {
 public:
  using Script =
      std::function<void(const std::vector<cv::Point2f>& previousPoints,
                         std::vector<cv::Point2f>& points, std::vector<Status>& statuses)>;

  // The index doubles as the camera number of the base image, and the size is that of the rendered
  // EuRoC pictures.
  ScriptedImage(int cameraIndex, std::shared_ptr<const tracker::Camera> camera)
      : Image(752, 480, cameraIndex), camera_(std::move(camera)) {}

  // Answers with `corners` whatever `existing` holds, so nothing is filtered here: a test that
  // cares about existing points must look at existingSeen.
  void detectFeatures(const std::vector<cv::Point2f>& existing, int radius,
                      std::vector<cv::Point2f>& out, std::vector<cv::Mat>*) override {
    existingSeen = existing;
    radiusSeen = radius;
    out = corners;
  }
  // Records the request first, then fills in a default answer and lets the script change it.
  float trackFeatures(const Image& previous, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points, std::vector<Status>& statuses,
                      bool useInitialFlow, int maxIterations) override {
    previousSeen = &previous;
    pointsSeen = previousPoints;
    initialFlowSeen = useInitialFlow;
    // Copied before `points` is overwritten below. Without initial flow the incoming points are no
    // guesses, so an empty list is recorded instead of leftovers.
    guessesSeen = useInitialFlow ? points : std::vector<cv::Point2f>();
    maxIterationsSeen = maxIterations;
    // By default each point is found where it was. A script therefore writes only what differs,
    // and may index both lists up to previousPoints.size().
    points = previousPoints;
    statuses.assign(previousPoints.size(), Status::TRACKED);
    if (script) script(previousPoints, points, statuses);
    return 0;
  }
  float pixelToPoint(const cv::Point2f&, Eigen::Vector3f&) const override { return -1; }
  bool hasBitmap() const override { return true; }
  bool hasGivenFeatures() const override { return givenFeatures; }
  bool needsEpipolarCheck() const override { return epipolarCheck; }
  bool differsFrom(const Image&) override { return true; }
  util::Bitmap& getBitmap() const override { return *bitmap_; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return camera_; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}

  // The script.
  std::vector<cv::Point2f> corners;
  // When empty, trackFeatures() keeps its default answer of no motion and all points tracked.
  Script script;
  // Set to true, this makes the image claim its own features; the strategy is then expected to ask
  // for no predictions for it.
  bool givenFeatures = false;
  // The epipolar cases set this on the first images only, and the outcome follows it there
  // although the second images keep true.
  bool epipolarCheck = true;

  // What the last calls were given.
  std::vector<cv::Point2f> existingSeen;
  int radiusSeen = 0;
  // Not owned, and compared by address only.
  const Image* previousSeen = nullptr;
  std::vector<cv::Point2f> pointsSeen;
  std::vector<cv::Point2f> guessesSeen;
  bool initialFlowSeen = false;
  int maxIterationsSeen = 0;

 private:
  std::shared_ptr<const tracker::Camera> camera_;
  // The const getBitmap() can return a mutable reference because unique_ptr does not pass its own
  // constness on to the object.
  std::unique_ptr<util::Bitmap> bitmap_ = util::Bitmap::createEmpty();
};

// Shared state of the tests. start() has to come first, since the other helpers use the sequence,
// the camera count and the strategy it fills in.
class ImageFeatureTrackingTest : public ::testing::Test {
 protected:
  // Tests go on changing `parameters` after this call and expect the strategy to follow. The
  // member is declared before `strategy`, so it is also destroyed after it.
  void start(Rig rig) {
    sequence.emplace(std::move(rig), tracking_scene::wallScene());
    // `rig` has been moved from by now, so the count is read from the sequence.
    cameraCount = sequence->rig().cameras.size();
    strategy = tracker::ImageFeatureTracking::create(cameraCount, parameters);
    input.predictor = &predictor;
  }

  // A frame set of pre-built images, with one ready frame per image as the API makes them.
  std::shared_ptr<FrameSet> frameSetOf(std::vector<std::shared_ptr<Image>> images, int number) {
    // The empty matrices only give the number of cameras. The callback then marks frame i ready
    // and puts images[i] beside it, so the list must be in camera order.
    return tracking_scene::makeFrameSet(sequence->rig(), std::vector<cv::Mat>(images.size()),
                                        number, parameters, nullptr, [&](FrameSet& frameSet) {
                                          for (std::size_t i = 0; i < images.size(); ++i) {
                                            frameSet.frames[i]->setReady(true);
                                            frameSet.images[i] = images[i];
                                          }
                                        });
  }

  // The legacy tracker's images of a rendered step.
  std::shared_ptr<FrameSet> legacyFrameSetAt(int step) {
    const Rig& rig = sequence->rig();
    // Created on first use and then kept, so the images of successive steps come from one tracker.
    if (!legacy) legacy = tracker::LegacyTracker::create(parameters);
    std::vector<std::shared_ptr<Image>> images;
    const std::unique_ptr<util::Bitmap> first =
        util::Bitmap::createFromMat(sequence->image(0, step));
    // One camera gives a single image, two give a pair made in one call; the pair is stored as
    // camera 0, then camera 1.
    if (cameraCount == 1) {
      images.push_back(legacy->createImage(*first, rig.cameras[0], 0, rig.imuToCamera));
    } else {
      const std::unique_ptr<util::Bitmap> second =
          util::Bitmap::createFromMat(sequence->image(1, step));
      auto pair =
          legacy->createImagePair(*first, *second, rig.cameras[0], rig.cameras[1], rig.imuToCamera);
      images.push_back(std::move(pair.first));
      images.push_back(std::move(pair.second));
    }
    return frameSetOf(std::move(images), step);
  }

  // Detection in a frame set; the candidates with a valid first observation become the tracks.
  void begin(const std::shared_ptr<FrameSet>& frameSet) {
    // Remembered as the source for the next advance().
    previous = frameSet;
    input.frameSet = frameSet;
    strategy->detect(input, {}, candidates, kMinDistance, nullptr);
    tracks.clear();
    // Taken by value: the id is set on the copy, and `candidates` keeps what detect() returned,
    // including its id of -1.
    for (Feature candidate : candidates) {
      if (candidate.status[0] != Status::TRACKED) continue;
      // Ids count up from 1 without gaps. If the second of three candidates is invalid, the first
      // and third become ids 1 and 2.
      candidate.id = static_cast<int>(tracks.size()) + 1;
      tracks.push_back(candidate);
    }
  }

  // Continues the tracks into `frameSet` as the feature tracker does.
  std::vector<Feature> advance(const std::shared_ptr<FrameSet>& frameSet,
                               tracker::FrameSetDebugRecord* debug = nullptr) {
    input.frameSet = frameSet;
    // The strategy receives the old tracks and a copy of them to update, so entry i of the result
    // continues tracks[i].
    std::vector<Feature> current = tracks;
    strategy->track(input, previous, tracks, current, debug);
    // Only the frame set moves on. A test that takes a further step must assign the result to
    // `tracks` itself, or reset `previous`, so that the two describe the same step.
    previous = frameSet;
    return current;
  }

  odometry::Parameters parameters;
  std::optional<RigSequence> sequence;
  std::size_t cameraCount = 0;
  std::unique_ptr<tracker::LegacyTracker> legacy;
  // Predicts no motion and counts its calls by (source age, target age).
  std::map<std::pair<int, int>, int> predictorCalls;
  // Age 1 stands for the previous frame set and age 0 for the current one, so {1, 0} counts
  // temporal predictions and {0, 0} predictions between the cameras.
  tracker::TrackPredictor predictor = [this](const std::vector<cv::Point2f>& points,
                                             const std::vector<int>&, const tracker::CameraFrame*,
                                             const tracker::CameraFrame*, int sourceAge,
                                             int targetAge, std::vector<cv::Point2f>& predicted) {
    ++predictorCalls[{sourceAge, targetAge}];
    predicted = points;
  };
  tracker::FeatureTrackerInput input;
  std::unique_ptr<tracker::ImageFeatureTracking> strategy;
  std::shared_ptr<FrameSet> previous;
  std::vector<Feature> tracks;
  std::vector<Feature> candidates;
};

// For errors 0.1, 0.2 and 0.9 and a limit of 0.5 this gives 2/3. An empty list gives 0, so a test
// that demands a minimum share fails instead of dividing by zero.
double shareBelow(const std::vector<double>& errors, double limit) {
  if (errors.empty()) return 0;
  return static_cast<double>(
             std::count_if(errors.begin(), errors.end(), [&](double e) { return e < limit; })) /
         static_cast<double>(errors.size());
}

// Follows the corners of step 0 through three rendered steps and measures how far they drift from
// the points they started on.
TEST_F(ImageFeatureTrackingTest, MonoImagesKeepSingleCameraTracksOnTheTruePoints) {
  start(tracking_scene::monoRig());
  begin(legacyFrameSetAt(0));
  ASSERT_GT(tracks.size(), 100u);
  for (const Feature& candidate : candidates) {
    // An index of -1 and the status NONE mark the absent second observation.
    EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
    EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::NONE}));
    EXPECT_EQ(candidate.pixel[1].x, -1.0f);
    EXPECT_EQ(candidate.id, -1);
  }
  // The pixels of step 0, in track order; the true positions of all later steps are computed from
  // these.
  std::vector<Feature::Pixel> births;
  for (const Feature& track : tracks) births.push_back(track.pixel[0]);

  std::vector<double> errors;
  for (int step = 1; step <= 3; ++step) {
    const std::vector<Feature> current = advance(legacyFrameSetAt(step));
    // A track that is lost stays in the list with its status. Index i thus means the same track in
    // every step, which the lookup in `births` needs.
    ASSERT_EQ(current.size(), births.size());
    for (std::size_t i = 0; i < current.size(); ++i) {
      EXPECT_EQ(current[i].cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
      EXPECT_EQ(current[i].status[1], Status::NONE);
      if (current[i].status[0] != Status::TRACKED) continue;
      // Measured from step 0 and not from the step before, so errors that add up over the steps
      // count in full.
      if (const std::optional<Eigen::Vector2d> truth = sequence->truth(0, 0, births[i], 0, step)) {
        errors.push_back(tracking_scene::distance(*truth, current[i].pixel[0]));
      }
    }
    tracks = current;
  }
  // One temporal prediction for each of the three steps, and no other kind: the map holds this
  // single key.
  EXPECT_EQ(predictorCalls[std::make_pair(1, 0)], 3);
  EXPECT_EQ(predictorCalls.size(), 1u);
  // Guards the share below against resting on a few surviving tracks.
  ASSERT_GT(errors.size(), 300u);
  EXPECT_GT(shareBelow(errors, 0.5), 0.97);
}

// Checks the second observations twice, once as detection makes them and once as tracking renews
// them.
TEST_F(ImageFeatureTrackingTest, StereoImagesGiveSecondObservationsOnTheTrueMatch) {
  start(tracking_scene::eurocRig());
  begin(legacyFrameSetAt(0));
  const auto secondError = [&](const Feature& track, int step) -> std::optional<double> {
    // Starts from the track's own first pixel at the same step, so drift over time does not count
    // against the stereo match.
    const std::optional<Eigen::Vector2d> truth = sequence->truth(0, step, track.pixel[0], 1, step);
    if (!truth) return std::nullopt;
    return tracking_scene::distance(*truth, track.pixel[1]);
  };
  std::vector<double> errors;
  for (const Feature& candidate : candidates) {
    EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    // A candidate without a match is allowed here; only the accuracy of the matches made is
    // judged.
    if (candidate.status[1] != Status::TRACKED) continue;
    if (const std::optional<double> error = secondError(candidate, 0)) errors.push_back(*error);
  }
  ASSERT_GT(errors.size(), 100u);
  EXPECT_GT(shareBelow(errors, 0.5), 0.95);

  // Detection and tracking are judged apart, so a good share in one cannot hide a bad one in the
  // other.
  errors.clear();
  for (int step = 1; step <= 2; ++step) {
    const std::vector<Feature> current = advance(legacyFrameSetAt(step));
    for (const Feature& track : current) {
      if (track.status[0] != Status::TRACKED || track.status[1] != Status::TRACKED) continue;
      EXPECT_EQ(track.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
      if (const std::optional<double> error = secondError(track, step)) errors.push_back(*error);
    }
    tracks = current;
  }
  // Matching between the cameras during tracking asks for predictions within the same moment.
  EXPECT_GT(predictorCalls[std::make_pair(0, 0)], 0);
  ASSERT_GT(errors.size(), 200u);
  EXPECT_GT(shareBelow(errors, 0.5), 0.95);
}

// Two steps of scripted images on the EuRoC rig: the second image matches each point at its true
// stereo match, moved by `offset`.
class ImageFeatureTrackingScriptedTest : public ImageFeatureTrackingTest {
 protected:
  // Builds the images after start(), since they take their cameras from the rig.
  void SetUp() override {
    start(tracking_scene::eurocRig());
    for (int step = 0; step < 2; ++step) {
      for (int camera = 0; camera < 2; ++camera) {
        images[step][camera] =
            std::make_shared<ScriptedImage>(camera, sequence->rig().cameras[camera]);
      }
      // Only second images follow the true stereo geometry. First images keep the default of no
      // motion unless a test gives them a script.
      images[step][1]->script = matchScript(step);
    }
    // Step 1 has no corners, so detection there adds no features and only its arguments are of
    // interest.
    images[0][0]->corners = {{300, 200}, {400, 250}, {500, 300}};
  }

  // Matches points of the first image at `step` at their true places in the second, moved by
  // `offset`; points without one are lost.
  ScriptedImage::Script matchScript(int step) {
    // `offset` is read when the script runs, not when it is made, so a test can match cleanly
    // first and shift the matches later.
    return [this, step](const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to,
                        std::vector<Status>& statuses) {
      for (std::size_t i = 0; i < from.size(); ++i) {
        // Takes `from` to be pixels of camera 0 at `step`. The script therefore fits stereo
        // matching only; a test that tracks the second image over time must replace it.
        const std::optional<Eigen::Vector2d> truth =
            sequence->truth(0, step, {from[i].x, from[i].y}, 1, step);
        if (!truth) {
          statuses[i] = Status::LOST;
          continue;
        }
        to[i] = cv::Point2f(truth->x() + offset.x, truth->y() + offset.y);
      }
    };
  }

  // Wraps the same image objects in a new frame set on each call. Later calls overwrite what the
  // images recorded, and their addresses stay comparable.
  std::shared_ptr<FrameSet> frameSetAt(int step, bool withSecond = true) {
    std::vector<std::shared_ptr<Image>> list = {images[step][0]};
    if (withSecond) list.push_back(images[step][1]);
    return frameSetOf(list, step);
  }

  // Indexed by step, then by camera.
  std::shared_ptr<ScriptedImage> images[2][2];
  cv::Point2f offset{0, 0};
};

// Detection passes the new corners from the first image to the second without predictions or
// initial flow, and then, for a second frame set, reports the existing points.
TEST_F(ImageFeatureTrackingScriptedTest, DetectionFindsNewCornersInTheSecondImageWithoutGuesses) {
  begin(frameSetAt(0));
  EXPECT_EQ(images[0][0]->radiusSeen, kMinDistance);
  EXPECT_TRUE(images[0][0]->existingSeen.empty());
  EXPECT_EQ(images[0][1]->previousSeen, images[0][0].get());
  EXPECT_FALSE(images[0][1]->initialFlowSeen);
  EXPECT_EQ(images[0][1]->maxIterationsSeen, -1);
  EXPECT_TRUE(predictorCalls.empty());
  ASSERT_EQ(candidates.size(), 3u);
  for (const Feature& candidate : candidates) {
    EXPECT_EQ(candidate.cameraIndex, (std::array<std::int32_t, 2>{0, 1}));
    EXPECT_EQ(candidate.status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
  }

  // Existing points are the valid first observations of the tracks.
  tracks[1].status[0] = Status::LOST;
  // The second track has just been marked lost, so of the three corners only (300, 200) and (500,
  // 300) may be passed on as existing.
  input.frameSet = frameSetAt(1);
  // A radius other than kMinDistance shows that the argument is used and not a fixed value.
  strategy->detect(input, tracks, candidates, 7, nullptr);
  EXPECT_EQ(images[1][0]->radiusSeen, 7);
  EXPECT_EQ(images[1][0]->existingSeen, (std::vector<cv::Point2f>{{300, 200}, {500, 300}}));
}

// Runs the same step three times: with predictions, with images that bring their own features, and
// with predictions switched off.
TEST_F(ImageFeatureTrackingScriptedTest,
       TrackingAsksTheImagesWithPredictionsUnlessTheyBringTheirOwnFeatures) {
  begin(frameSetAt(0));
  // Three pixels to the right set the current positions apart from the previous ones, so the
  // points seen by the second image tell which of them it was given.
  images[1][0]->script = [](const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to,
                            std::vector<Status>&) {
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] + cv::Point2f(3, 0);
  };
  std::vector<Feature> current = advance(frameSetAt(1));
  // Temporal: from the previous first image; stereo: from the current first image's results.
  EXPECT_EQ(images[1][0]->previousSeen, images[0][0].get());
  EXPECT_TRUE(images[1][0]->initialFlowSeen);
  // The fixture's predictor returns its input, so the guesses equal the source points.
  EXPECT_EQ(images[1][0]->guessesSeen, images[1][0]->pointsSeen);
  EXPECT_EQ(images[1][1]->previousSeen, images[1][0].get());
  EXPECT_EQ(images[1][1]->pointsSeen,
            (std::vector<cv::Point2f>{{303, 200}, {403, 250}, {503, 300}}));
  // One prediction over time for the first image, one across the cameras for the second.
  EXPECT_EQ(predictorCalls[std::make_pair(1, 0)], 1);
  EXPECT_EQ(predictorCalls[std::make_pair(0, 0)], 1);
  ASSERT_EQ(current.size(), 3u);
  EXPECT_EQ(current[0].pixel[0].x, 303.0f);
  EXPECT_EQ(current[0].id, 1);

  // The calls counted so far belong to the first run.
  predictorCalls.clear();
  images[1][0]->givenFeatures = true;
  images[1][1]->givenFeatures = true;
  // advance() has moved `previous` on to step 1 while `tracks` still holds step 0, so the frame
  // set is put back to match.
  previous = frameSetAt(0);
  advance(frameSetAt(1));
  EXPECT_TRUE(predictorCalls.empty());
  EXPECT_FALSE(images[1][0]->initialFlowSeen);
  EXPECT_FALSE(images[1][1]->initialFlowSeen);

  // The second image keeps its given features. The first has none again, so only the switched-off
  // parameter can stop its temporal prediction.
  images[1][0]->givenFeatures = false;
  parameters.tracker.usePredictedPositions = false;
  previous = frameSetAt(0);
  advance(frameSetAt(1));
  EXPECT_TRUE(predictorCalls.empty());
  EXPECT_FALSE(images[1][0]->initialFlowSeen);
}

// With the switch on, the second image is tracked from the second image before it instead of from
// the current first image.
TEST_F(ImageFeatureTrackingScriptedTest, SecondImageCanBeTrackedFromItsOwnPreviousImage) {
  parameters.tracker.trackSecondImageTemporally = true;
  begin(frameSetAt(0));
  // Far off the epipolar curves, yet no check is made.
  images[1][1]->script = [](const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to,
                            std::vector<Status>&) {
    // Thirty pixels down is the same shift that the epipolar cases reject in a stereo match.
    for (std::size_t i = 0; i < from.size(); ++i) to[i] = from[i] + cv::Point2f(0, 30);
  };
  const std::vector<Feature> current = advance(frameSetAt(1));
  EXPECT_EQ(images[1][1]->previousSeen, images[0][1].get());
  std::vector<cv::Point2f> previousSeconds;
  // advance() leaves `tracks` untouched, so these are still the second pixels of step 0, the
  // points the search must have started from.
  for (const Feature& track : tracks) {
    previousSeconds.emplace_back(track.pixel[1].x, track.pixel[1].y);
  }
  EXPECT_EQ(images[1][1]->pointsSeen, previousSeconds);
  // One temporal prediction for each of the two images.
  EXPECT_EQ(predictorCalls[std::make_pair(1, 0)], 2);
  for (const Feature& track : current) {
    EXPECT_EQ(track.status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
  }
}

// One setting of the two switches and a vertical shift of the stereo match, with the statuses
// expected from it.
struct EpipolarCase {
  bool allowMonoTracks;
  bool needsCheck;
  float offsetY;
  Status first;
  // Expected after tracking and after detection alike.
  Status second;
  // Detection drops a candidate without a valid match as lost.
  Status detectedFirst;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const EpipolarCase& c, std::ostream* os) {
  *os << "mono tracks " << (c.allowMonoTracks ? "on" : "off") << ", check " << (c.needsCheck ? "on" : "off") << ", offset " << c.offsetY << ", statuses "
      << static_cast<int>(c.first) << " " << static_cast<int>(c.second) << " " << static_cast<int>(c.detectedFirst);
}

class ImageFeatureTrackingEpipolarTest : public ImageFeatureTrackingScriptedTest,
                                         public ::testing::WithParamInterface<EpipolarCase> {};

// Tracks are first made from exact matches, then continued and detected anew with the second pixel
// moved by offsetY.
TEST_P(ImageFeatureTrackingEpipolarTest, StereoMatchesOffTheCurveAreRejected) {
  const EpipolarCase& c = GetParam();
  parameters.tracker.allowMonoTracks = c.allowMonoTracks;
  // Set for both steps, as detection asks the image of step 0 and tracking that of step 1.
  for (auto& step : images) step[0]->epipolarCheck = c.needsCheck;
  begin(frameSetAt(0));
  ASSERT_EQ(tracks.size(), 3u);  // matched on their curves
  // Only after begin(): a shift during the first detection could leave no tracks to continue.
  offset = {0, c.offsetY};
  for (const Feature& track : advance(frameSetAt(1))) {
    EXPECT_EQ(track.status, (std::array<Status, 2>{c.first, c.second}));
  }
  // New features are checked in the same way.
  input.frameSet = frameSetAt(0);
  // Back to step 0, whose first image is the one with corners; the offset still applies.
  strategy->detect(input, {}, candidates, kMinDistance, nullptr);
  for (const Feature& candidate : candidates) {
    EXPECT_EQ(candidate.status, (std::array<Status, 2>{c.detectedFirst, c.second}));
  }
}

// The first case is the control without a shift. The last repeats the 30 pixels with the check
// off, which shows that the check and not the matching causes the rejections.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImageFeatureTrackingEpipolarTest,
    ::testing::Values(
        EpipolarCase{true, true, 0, Status::TRACKED, Status::TRACKED, Status::TRACKED},
        EpipolarCase{true, true, 30, Status::TRACKED, Status::EPIPOLAR_OUTLIER, Status::TRACKED},
        // Without single-camera tracks the whole track goes; its second status is then unused.
        EpipolarCase{false, true, 30, Status::EPIPOLAR_OUTLIER, Status::NONE, Status::LOST},
        EpipolarCase{true, false, 30, Status::TRACKED, Status::TRACKED, Status::TRACKED}));

// The two switches for late matches and the statuses expected of a track that had lost its second
// observation.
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

class ImageFeatureTrackingLateMatchTest : public ImageFeatureTrackingScriptedTest,
                                          public ::testing::WithParamInterface<LateMatchCase> {};

// Only the first track is altered; the second must stay TRACKED in both images under all switch
// settings.
TEST_P(ImageFeatureTrackingLateMatchTest,
       SecondObservationOfASingleCameraTrackCountsOnlyWhenAccepted) {
  parameters.tracker.lateStereoMatches = GetParam().lateStereoMatches;
  parameters.tracker.lateStereoMatchesAccepted = GetParam().lateStereoMatchesAccepted;
  begin(frameSetAt(0));
  // Leaves a track seen by the first camera alone, for which the scripted second image will again
  // offer a true match.
  tracks[0].status[1] = Status::LOST;
  const std::vector<Feature> current = advance(frameSetAt(1));
  EXPECT_EQ(current[0].status, (std::array<Status, 2>{GetParam().first, GetParam().second}));
  EXPECT_EQ(current[1].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
}

// The match counts only with both switches on, and then both observations become TRACKED_UPGRADED.
// In the other three cases the second stays LOST and the first goes on alone.
INSTANTIATE_TEST_SUITE_P(
    Switches, ImageFeatureTrackingLateMatchTest,
    ::testing::Values(LateMatchCase{false, false, Status::TRACKED, Status::LOST},
                      LateMatchCase{true, false, Status::TRACKED, Status::LOST},
                      LateMatchCase{false, true, Status::TRACKED, Status::LOST},
                      LateMatchCase{true, true, Status::TRACKED_UPGRADED,
                                    Status::TRACKED_UPGRADED}));

// When single-camera tracks are not allowed, failing to match in the second image ends the
// feature, both at detection and during tracking.
TEST_F(ImageFeatureTrackingScriptedTest, WithoutMonoTracksUnmatchedFeaturesAreDropped) {
  parameters.tracker.allowMonoTracks = false;
  images[0][1]->script = [this](const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to,
                                std::vector<Status>& statuses) {
    // Places the points as usual; only the middle corner is then declared lost.
    matchScript(0)(from, to, statuses);
    statuses[1] = Status::LOST;
  };
  begin(frameSetAt(0));
  // The dropped candidate stays in the list as LOST, so candidates keep the order of the corners.
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_EQ(candidates[1].status[0], Status::LOST);
  EXPECT_EQ(candidates[0].status[0], Status::TRACKED);

  images[1][1]->script = [this](const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to,
                                std::vector<Status>& statuses) {
    matchScript(1)(from, to, statuses);
    // Index 0 is the first track, from corner (300, 200). The lost corner never became a track, so
    // index 1 is the one from (500, 300).
    statuses[0] = Status::OUT_OF_IMAGE;
  };
  const std::vector<Feature> current = advance(frameSetAt(1));
  // The first observation takes over the reason for the failure, and the second is reset to NONE
  // with camera index -1.
  EXPECT_EQ(current[0].status, (std::array<Status, 2>{Status::OUT_OF_IMAGE, Status::NONE}));
  EXPECT_EQ(current[0].cameraIndex, (std::array<std::int32_t, 2>{0, -1}));
  EXPECT_EQ(current[1].status, (std::array<Status, 2>{Status::TRACKED, Status::TRACKED}));
}

// Detection and tracking each fill a debug record under their own mode.
TEST_F(ImageFeatureTrackingScriptedTest, EpipolarCurvesAreRecordedForInspection) {
  parameters.tracker.epipolarDebugMode = odometry::EpipolarDebugMode::DETECTION;
  tracker::FrameSetDebugRecord debug;
  input.frameSet = frameSetAt(0);
  // Called directly because begin() passes no record.
  strategy->detect(input, {}, candidates, kMinDistance, &debug);
  EXPECT_EQ(debug.detectionMasks.size(), 2u);
  // One first pixel and one curve for each of the three scripted corners.
  EXPECT_EQ(debug.firstPixels.size(), 3u);
  EXPECT_EQ(debug.curves.size(), 3u);
  EXPECT_FALSE(debug.curves[0].empty());

  begin(frameSetAt(0));
  parameters.tracker.epipolarDebugMode = odometry::EpipolarDebugMode::TRACKING;
  // A fresh record, so the counts below come from tracking alone.
  tracker::FrameSetDebugRecord trackDebug;
  advance(frameSetAt(1), &trackDebug);
  EXPECT_EQ(trackDebug.firstPixels.size(), 3u);
  EXPECT_EQ(trackDebug.secondPixels.size(), 3u);
}

TEST_F(ImageFeatureTrackingScriptedTest, MoreThanTwoCamerasAreRefused) {
  // Replaces the strategy made in SetUp() by one told of three cameras, although the frame sets
  // still carry two images.
  strategy = tracker::ImageFeatureTracking::create(3, parameters);
  begin(frameSetAt(0));
  // The exception is expected from track(); detection in begin() has to pass without one.
  EXPECT_THROW(advance(frameSetAt(1)), std::out_of_range);
}

}  // namespace
