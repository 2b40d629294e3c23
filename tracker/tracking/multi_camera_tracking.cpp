/*
 * Follows each camera's tracks from its previous frame into the current one by optical flow on
 * image pyramids, finds new corners camera by camera, and gives tracks seen by one camera a second
 * observation in an overlapping one. Tracking and detection both end in the same matching between
 * cameras, which goes through the camera pairs in a random order. All optical-flow steps share one
 * set of point, id and status buffers, so a step's results are copied into the track records
 * before the next step starts. The rules for late matches and single-camera tracks come last,
 * because they need the outcome of every pair.
 */
#include "tracker/tracking/multi_camera_tracking.h"

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <utility>

#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/blocks/patch_correlation.h"
#include "tracker/blocks/subpixel_refiner.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/shuffle.h"
#include "tracker/tracking/epipolar_check.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "tracker/tracking/view_relation.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {

// A frame keeps its pyramid once built, so one made while the frame was current serves again when
// it is the previous frame. A frame without a bitmap is left as it is, and trackFeaturePoints then
// fails its check.
void ensurePyramid(CameraFrame& frame, ImagePyramidBuilder& builder) {
  if (frame.pyramid || !frame.bitmap) return;
  frame.pyramid = builder.build(*frame.bitmap);
}

void predictPositions(const TrackPredictor* predictor, const std::vector<cv::Point2f>& points,
                      const std::vector<int>& trackIds, const CameraFrame& sourceFrame,
                      const CameraFrame& targetFrame, int sourceAge, int targetAge,
                      std::vector<cv::Point2f>& predicted, const odometry::Parameters& parameters,
                      odometry::TrackerDebugMode debugMapMode, FrameSetDebugRecord* debug) {
  // A null pointer ends in the same exception that calling an empty std::function throws.
  if (predictor == nullptr) throw std::bad_function_call();
  (*predictor)(points, trackIds, &sourceFrame, &targetFrame, sourceAge, targetAge, predicted);
  // The positions are read by index next to the points and ids, so a list of another length would
  // pair guesses with the wrong tracks or run past the end.
  if (predicted.size() != points.size()) {
    util::fail("Track predictor gave %zu positions for %zu points", predicted.size(),
               points.size());
  }
  if (debug == nullptr) return;
  using odometry::TrackerDebugMode;
  const TrackerDebugMode debugMode = parameters.tracker.trackerDebugMode;
  std::uint64_t mapPosition;
  // Predictions in time are filed under the source camera and predictions between cameras under
  // the target: matching camera 0 into camera 1 fills map 1. Nothing is filed unless the caller's
  // mode equals the configured one.
  if (debugMode == TrackerDebugMode::TEMPORAL && debugMapMode == TrackerDebugMode::TEMPORAL) {
    mapPosition = sourceFrame.position();
  } else if (debugMode == TrackerDebugMode::STEREO && debugMapMode == TrackerDebugMode::STEREO) {
    mapPosition = targetFrame.position();
  } else {
    return;
  }
  // The maps must have been sized for all cameras beforehand, as `track` does; otherwise this
  // throws. A later prediction for the same id replaces the earlier one.
  std::map<std::int32_t, Feature::Pixel>& map = debug->predictedPixels.at(mapPosition);
  for (std::size_t i = 0; i < trackIds.size(); ++i) {
    map[trackIds[i]] = {predicted[i].x, predicted[i].y};
  }
}

// Copies both lists into the point type the epipolar check takes, replacing the previous content.
// Resizing keeps the storage for the next pair.
void EpipolarScratch::load(const std::vector<cv::Point2f>& source,
                           const std::vector<cv::Point2f>& target) {
  sourcePoints.resize(source.size());
  for (std::size_t i = 0; i < source.size(); ++i) sourcePoints[i] = {source[i].x, source[i].y};
  targetPoints.resize(target.size());
  for (std::size_t i = 0; i < target.size(); ++i) targetPoints[i] = {target[i].x, target[i].y};
}

// Runs one optical-flow step, from the previous frame or from another camera alike. With
// predictions on, the target list goes in holding the guesses and comes out holding the results.
void trackFeaturePoints(const TrackStep& step) {
  const odometry::Parameters& parameters = *step.parameters;
  const bool usePredictions = parameters.tracker.usePredictedPositions;
  // With predictions on, a predictor has to be set even when there are no points, since
  // predictPositions rejects a null one first.
  if (usePredictions) {
    predictPositions(step.predictor, *step.sourcePoints, *step.trackIds, *step.sourceFrame,
                     *step.targetFrame, step.sourceAge, step.targetAge, *step.targetPoints,
                     parameters, step.debugMapMode, step.debug);
  }
  // Callers run ensurePyramid on both frames before this step; nothing is built here.
  util::checkConsistency(step.sourceFrame->pyramid != nullptr, 95);
  util::checkConsistency(step.targetFrame->pyramid != nullptr, 96);
  step.opticalFlow->track(*step.sourceFrame->pyramid, *step.targetFrame->pyramid,
                          *step.sourcePoints, *step.targetPoints, *step.statuses, usePredictions,
                          -1);
}

namespace {

// The order and view lists are sized from the camera pairs at construction and indexed alongside
// them, so the pair list must keep its size and outlive this object.
class MultiCameraTrackingImpl : public MultiCameraTracking {
 public:
  MultiCameraTrackingImpl(const FrameSet& frameSet, const std::vector<CameraPair>& cameraPairs,
                          const odometry::Parameters& parameters)
      : parameters_(parameters),
        rng_(parameters.odometry.randomSeed),
        cameraPairs_(cameraPairs),
        pairOrder_(cameraPairs.size()),
        pairViews_(cameraPairs.size(), ViewJudge(parameters.tracker.relatedViewMinCorrelation)),
        cameraViews_(frameSet.frames.size(),
                     ViewJudge(parameters.tracker.relatedViewMinCorrelation)),
        detectors_(frameSet.frames.size()),
        opticalFlow_(OpticalFlow::create(parameters.tracker)),
        pyramidBuilder_(ImagePyramidBuilder::create(parameters.tracker)) {
    // Without iterations the refiner stays null, and corners keep the positions the detector gave.
    if (parameters.tracker.subPixelIterations > 0) {
      refiner_ = SubPixelRefiner::create(parameters.tracker);
    }
    // Starts in list order; each matching run shuffles this list further.
    for (std::size_t i = 0; i < pairOrder_.size(); ++i) pairOrder_[i] = i;
  }

  void track(const FeatureTrackerInput& input,
             const std::vector<std::shared_ptr<const FrameSet>>& previousFrameSets,
             const std::vector<std::vector<Feature>>& cameraTracks,
             std::vector<Feature>& currentTracks,
             std::vector<std::vector<std::size_t>>& trackIndices,
             FrameSetDebugRecord* debug) override {
    currentTracks.clear();
    input.frameSet->selectInputFrames(currentFrames_);
    const std::size_t cameraCount = currentFrames_.size();
    // A later frame set may hold more cameras than the first. The list only grows, so the judges
    // already there keep their history.
    if (cameraViews_.size() < cameraCount) {
      cameraViews_.resize(cameraCount, ViewJudge(parameters_.tracker.relatedViewMinCorrelation));
    }
    if (debug != nullptr) {
      debug->predictedPixels.resize(cameraCount);
      debug->detectionMasks.resize(cameraCount);
    }
    for (std::size_t n = 0; n < cameraCount; ++n) {
      // Each camera has its own previous frame set, so cameras may be continued from different
      // moments. When it is null, or either frame is missing, the camera's tracks are left out of
      // `currentTracks` and its index list gets no entries.
      const std::shared_ptr<const FrameSet>& previousFrameSet = previousFrameSets.at(n);
      if (!previousFrameSet) continue;
      previousFrameSet->selectInputFrames(previousFrames_);
      CameraFrame* previousFrame = previousFrames_.at(n);
      CameraFrame* currentFrame = currentFrames_[n];
      if (previousFrame == nullptr || currentFrame == nullptr) continue;
      ensurePyramid(*previousFrame, *pyramidBuilder_);
      ensurePyramid(*currentFrame, *pyramidBuilder_);

      const std::vector<Feature>& tracks = cameraTracks.at(n);
      std::vector<std::size_t>& indices = trackIndices.at(n);
      // The output is one flat list over all cameras, and this is where camera n begins. With 3
      // tracks in camera 0 and 2 in camera 1, `first` is 3 for camera 1 and its indices are 3 and
      // 4.
      const std::size_t first = currentTracks.size();
      trackIds_.clear();
      sourcePoints_.clear();
      for (const Feature& track : tracks) {
        // Entry i of this list must belong to previous track i, because the late-match step pairs
        // them by position. The lists therefore have to arrive empty.
        indices.push_back(currentTracks.size());
        trackIds_.push_back(track.id);
        sourcePoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
        currentTracks.push_back(track);
      }
      trackFeaturePoints(step(*previousFrame, *currentFrame, 1, input.predictor,
                              odometry::TrackerDebugMode::TEMPORAL, debug));
      // Has to run before the statuses are copied below, since it may end every match of this
      // step.
      if (rejectUnrelatedViews(cameraViews_.at(n), *previousFrame, *currentFrame)) {
        std::fprintf(stderr,
                     "Quorlis WARN: Camera %zu shows an image that does not look like the one "
                     "before (median correlation %.2f of its tracks): its tracks end until they "
                     "do.\n",
                     n, static_cast<double>(cameraViews_[n].relation.median()));
      }
      for (std::size_t j = 0; j < tracks.size(); ++j) {
        Feature& track = currentTracks[first + j];
        // The second observation is cleared, to be found again by the matching between cameras.
        // The second camera index stays as copied from the previous track, which ties the new
        // search to that same camera.
        track.status = {flowStatuses_[j], Feature::Status::NONE};
        track.pixel[0] = {targetPoints_[j].x, targetPoints_[j].y};
        track.pixel[1] = {-1.0f, -1.0f};
      }
    }
    // Waits until all cameras are done, because it works on the flat list and on the first-camera
    // statuses written above.
    matchAcrossCameras(currentFrames_, cameraTracks, currentTracks, trackIndices, input.predictor,
                       debug);
  }

  void detect(const FeatureTrackerInput& input,
              const std::vector<std::vector<Feature>>& cameraTracks,
              std::vector<Feature>& newTracks, int minDistance,
              FrameSetDebugRecord* debug) override {
    newTracks.clear();
    input.frameSet->selectInputFrames(currentFrames_);
    std::vector<cv::Mat>* maskList = debug != nullptr ? &debug->detectionMasks : nullptr;
    for (std::size_t c = 0; c < currentFrames_.size(); ++c) {
      CameraFrame* frame = currentFrames_[c];
      if (frame == nullptr) continue;
      existingPoints_.clear();
      for (const Feature& track : cameraTracks.at(c)) {
        // Only observations that have this camera as their first one keep new corners away.
        if (track.cameraIndex[0] == static_cast<std::int32_t>(c) && isValid(track.status[0])) {
          existingPoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
        }
      }
      std::unique_ptr<FeatureDetector>& detector = detectors_.at(c);
      // Made when the camera first delivers a frame, because the mask needs the image size, and
      // then kept for the frames that follow.
      if (!detector) detector = createDetector(*frame, c);
      detector->detectInBitmap(*frame->bitmap, corners_, existingPoints_, minDistance, maskList);
      if (refiner_) refiner_->refine(frame->bitmap->getMatConst(), corners_);
      for (const cv::Point2f& corner : corners_) {
        Feature track;
        track.cameraIndex[0] = static_cast<std::int32_t>(c);
        track.status[0] = Feature::Status::TRACKED;
        track.pixel[0] = {corner.x, corner.y};
        newTracks.push_back(track);
      }
    }
    // The empty previous lists mark this as a detection run: no match counts as late and no
    // predictions are filed.
    matchAcrossCameras(currentFrames_, noTracks_, newTracks, noIndices_, input.predictor, nullptr);
  }

 private:
  // The step points at this object's buffers and does not own them, so it is used up before they
  // are refilled.
  TrackStep step(const CameraFrame& source, const CameraFrame& target, int sourceAge,
                 const TrackPredictor* predictor, odometry::TrackerDebugMode debugMapMode,
                 FrameSetDebugRecord* debug) {
    TrackStep step;
    step.sourcePoints = &sourcePoints_;
    step.targetPoints = &targetPoints_;
    step.trackIds = &trackIds_;
    step.statuses = &flowStatuses_;
    step.sourceFrame = &source;
    step.targetFrame = &target;
    step.sourceAge = sourceAge;
    // Targets lie in the current frame set in both uses; `sourceAge` alone tells tracking in time
    // (1) from matching between cameras (0).
    step.targetAge = 0;
    step.opticalFlow = opticalFlow_.get();
    step.predictor = predictor;
    step.parameters = &parameters_;
    step.debugMapMode = debugMapMode;
    step.debug = debug;
    return step;
  }

  // Detection in camera c leaves out the rectangles that a lower-numbered camera also sees: there
  // the features come from the lower-numbered camera, matched into this one.
  std::unique_ptr<FeatureDetector> createDetector(const CameraFrame& frame, std::size_t c) const {
    const int width = frame.width();
    const int height = frame.height();
    // Non-zero marks pixels where corners may be found, so the whole image is open until
    // rectangles are cut out.
    cv::Mat mask(height, width, CV_8UC1, cv::Scalar(1));
    const cv::Rect image(0, 0, width, height);
    for (const CameraPair& pair : cameraPairs_) {
      // The rectangle is given in pixels of the pair's second camera, so it matters here when that
      // is camera c. Pairs whose first camera has the higher number are used for matching instead.
      if (pair.secondCamera != c || pair.secondCamera < pair.firstCamera) continue;
      const int w = static_cast<int>(pair.x1 - pair.x0);
      const int h = static_cast<int>(pair.y1 - pair.y0);
      if (w <= 0 || h <= 0) continue;
      // Clipped, so that a rectangle reaching past the border cannot fail the detector set-up.
      const cv::Rect covered =
          cv::Rect(static_cast<int>(pair.x0), static_cast<int>(pair.y0), w, h) & image;
      // In an image 640 pixels wide, a rectangle from x 600 to 700 shrinks to the 40 columns that
      // exist. One wholly outside is empty and leaves the mask alone.
      if (!covered.empty()) mask(covered).setTo(0);
    }
    return FeatureDetector::create(width, height, parameters_.tracker, &mask, c);
  }

  // A camera index beyond the frame list (the rig shrank since the pairs were made) counts as a
  // missing frame.
  static CameraFrame* frameAt(const std::vector<CameraFrame*>& frames, std::size_t index) {
    return index < frames.size() ? frames[index] : nullptr;
  }

  // Gives single-camera tracks of `tracks` a second observation in an overlapping camera. The
  // lower-numbered camera of each pair is the source. With `previousLists` (the tracks before
  // continuation, for `trackIndices`), matches of tracks that were single-camera before are late.
  void matchAcrossCameras(const std::vector<CameraFrame*>& frames,
                          const std::vector<std::vector<Feature>>& previousLists,
                          std::vector<Feature>& tracks,
                          const std::vector<std::vector<std::size_t>>& trackIndices,
                          const TrackPredictor* predictor, FrameSetDebugRecord* debug) {
    const odometry::TrackerParameters& parameters = parameters_.tracker;
    // The order matters: the first pair that takes up a track sets its second camera index, and
    // pairs with another target then pass over it. Shuffling keeps the same pair from coming first
    // each time. The generator also advances during detection, so the sequence of calls affects
    // the result.
    shuffleWithEngine(pairOrder_.begin(), pairOrder_.end(), rng_);
    for (std::size_t pairIndex : pairOrder_) {
      const CameraPair& pair = cameraPairs_[pairIndex];
      const std::size_t s = pair.secondCamera;
      const std::size_t t = pair.firstCamera;
      // Matching runs from the lower-numbered camera into the higher. Pairs in the other direction
      // serve createDetector, which closes their overlap to detection.
      if (s > t) continue;
      trackIds_.clear();
      positions_.clear();
      sourcePoints_.clear();
      for (std::size_t p = 0; p < tracks.size(); ++p) {
        const Feature& track = tracks[p];
        // Takes tracks that are valid in the source camera and have no valid second observation. A
        // track tied to another camera is passed over: one from camera 0 that was matched into
        // camera 2 is not tried in camera 1.
        if (track.cameraIndex[0] != static_cast<std::int32_t>(s) || !isValid(track.status[0]) ||
            isValid(track.status[1]) ||
            (track.cameraIndex[1] != -1 && track.cameraIndex[1] != static_cast<std::int32_t>(t))) {
          continue;
        }
        trackIds_.push_back(track.id);
        // Remembers where the track sits in the full list. If tracks 0, 2 and 5 qualify, result 1
        // goes back to track 2.
        positions_.push_back(p);
        sourcePoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
      }
      CameraFrame* source = frameAt(frames, s);
      CameraFrame* target = frameAt(frames, t);
      if (source == nullptr || target == nullptr) continue;
      ensurePyramid(*source, *pyramidBuilder_);
      ensurePyramid(*target, *pyramidBuilder_);
      trackFeaturePoints(step(*source, *target, 0, predictor,
                              previousLists.empty() ? odometry::TrackerDebugMode::NONE
                                                    : odometry::TrackerDebugMode::STEREO,
                              debug));

      const std::size_t count = sourcePoints_.size();
      for (std::size_t j = 0; j < count; ++j) {
        const cv::Point2f& point = sourcePoints_[j];
        // The bounds are half-open: with x0 = 0 and x1 = 100, x = 99.9 is inside and x = 100 is
        // not. The test looks at the source point, as the rectangle is in source pixels, and
        // replaces whatever status the flow gave.
        if (!(pair.x0 <= point.x && point.x < pair.x1 && pair.y0 <= point.y && point.y < pair.y1)) {
          flowStatuses_[j] = Feature::Status::OUTSIDE_REGION;
        }
      }
      // The source observations count as tracked until the epipolar check says otherwise.
      sourceStatuses_.assign(count, Feature::Status::TRACKED);
      if (parameters.epipolarThresholdPixels > 0) {
        epipolar_.load(sourcePoints_, targetPoints_);
        // The last flag is true here whatever allowMonoTracks says; that setting is applied once,
        // after all pairs.
        rejectEpipolarOutliers(epipolar_.sourcePoints, epipolar_.targetPoints, *source, *target,
                               sourceStatuses_, flowStatuses_, epipolar_.curve, parameters_, true,
                               debug);
      }
      // Looked up by the pair's own index and not by its place in the shuffled order, so each
      // pair's judge sees the history of that pair alone.
      if (rejectUnrelatedViews(pairViews_.at(pairIndex), *source, *target)) {
        std::fprintf(stderr,
                     "Quorlis WARN: Cameras %zu and %zu show images that do not look alike (median "
                     "correlation %.2f of their matches): no match between them is kept until they "
                     "do.\n",
                     s, t, static_cast<double>(pairViews_[pairIndex].relation.median()));
      }
      for (std::size_t j = 0; j < count; ++j) {
        Feature& track = tracks[positions_[j]];
        track.status = {sourceStatuses_[j], flowStatuses_[j]};
        // Recorded for failed matches as well, so that the track stays tied to this camera.
        track.cameraIndex[1] = static_cast<std::int32_t>(t);
        track.pixel[1] = {targetPoints_[j].x, targetPoints_[j].y};
      }
    }

    if (!previousLists.empty()) {
      const bool acceptLateMatches =
          parameters.lateStereoMatches && parameters.lateStereoMatchesAccepted;
      for (std::size_t c = 0; c < frames.size(); ++c) {
        const std::vector<Feature>& previous = previousLists.at(c);
        const std::vector<std::size_t>& indices = trackIndices.at(c);
        for (std::size_t i = 0; i < indices.size(); ++i) {
          // A camera that was not continued has no indices and is skipped by the loop. For the
          // others, previous track i and index i belong together.
          const Feature& earlier = previous.at(i);
          Feature& track = tracks.at(indices[i]);
          if (isValid(earlier.status[0]) && !isValid(earlier.status[1]) &&
              track.status[1] == Feature::Status::TRACKED) {
            // A refused late match loses its second observation here, while the first stays as it
            // is. Whether the track lives on with one camera is decided by the next step.
            track.status[1] =
                acceptLateMatches ? Feature::Status::TRACKED_UPGRADED : Feature::Status::LOST;
          }
        }
      }
    }

    if (!parameters.allowMonoTracks) {
      for (Feature& track : tracks) {
        // Known only now, since any pair may have supplied the second view. The first status takes
        // over the reason of the second: TRACKED with OUTSIDE_REGION becomes OUTSIDE_REGION for
        // both.
        if (!isValid(track.status[1])) track.status[0] = track.status[1];
      }
    }
  }

  // The judge of two views and its last verdict.
  struct ViewJudge {
    explicit ViewJudge(float minCorrelation) : relation(minCorrelation) {}
    ViewRelation relation;
    // Starts false, so the first unrelated verdict already counts as a parting and is warned
    // about.
    bool unrelated = false;
  };

  // The matches of the last optical-flow step (sourcePoints_ in `source`, targetPoints_ in
  // `target`) end as DISSIMILAR when `judge` finds the two images unrelated (ViewRelation; the few
  // matches of a start too small to judge are kept); true when the views have just parted, to be
  // warned about.
  bool rejectUnrelatedViews(ViewJudge& judge, const CameraFrame& source,
                            const CameraFrame& target) {
    const odometry::TrackerParameters& parameters = parameters_.tracker;
    // Written as a negation so that a NaN threshold turns the test off, just like zero or a
    // negative one.
    if (!(parameters.relatedViewMinCorrelation > 0.0f)) return false;
    // Both pyramids exist at this point, because the optical-flow step before has checked them.
    const cv::Mat& sourceImage = source.pyramid->levels().at(0);
    const cv::Mat& targetImage = target.pyramid->levels().at(0);
    correlations_.clear();
    for (std::size_t j = 0; j < sourcePoints_.size(); ++j) {
      // Lost points have no meaningful target position and would drag the correlation down.
      if (!isValid(flowStatuses_[j])) continue;
      correlations_.push_back(patchCorrelation(sourceImage, sourcePoints_[j], targetImage,
                                               targetPoints_[j], parameters.opticalFlowWindowSize));
    }
    const ViewRelation::Verdict verdict = judge.relation.judge(correlations_);
    // Too little to go on: the matches stay and so does the remembered verdict.
    if (verdict == ViewRelation::Verdict::UNDECIDED) return false;
    if (verdict == ViewRelation::Verdict::RELATED) {
      judge.unrelated = false;
      return false;
    }
    for (Feature::Status& status : flowStatuses_) {
      // Points that had already failed keep their own reason.
      if (isValid(status)) status = Feature::Status::DISSIMILAR;
    }
    // Makes the warning appear once per parting. The verdicts unrelated, unrelated, related,
    // unrelated return true, false, false, true.
    const bool parted = !judge.unrelated;
    judge.unrelated = true;
    return parted;
  }

  const odometry::Parameters& parameters_;
  // Seeded once at construction and not reseeded between calls, so equal seeds and equal call
  // sequences give equal pair orders.
  std::mt19937 rng_;
  const std::vector<CameraPair>& cameraPairs_;
  std::vector<std::size_t> pairOrder_;
  // The views of each camera pair, in the order of cameraPairs_, and of each camera's consecutive
  // frames.
  std::vector<ViewJudge> pairViews_;
  std::vector<ViewJudge> cameraViews_;
  // Null until the camera's first detection.
  std::vector<std::unique_ptr<FeatureDetector>> detectors_;
  std::unique_ptr<OpticalFlow> opticalFlow_;
  std::unique_ptr<ImagePyramidBuilder> pyramidBuilder_;
  std::unique_ptr<SubPixelRefiner> refiner_;

  // Buffers reused from call to call.
  std::vector<CameraFrame*> previousFrames_;
  // Pointers into the current frame set, refilled at the start of each `track` and `detect`; they
  // are not owned here.
  std::vector<CameraFrame*> currentFrames_;
  std::vector<int> trackIds_;
  std::vector<std::size_t> positions_;
  std::vector<cv::Point2f> sourcePoints_;
  std::vector<cv::Point2f> targetPoints_;
  // Holds the last optical-flow step's outcome, which the region, epipolar and view tests then
  // edit in place.
  std::vector<Feature::Status> flowStatuses_;
  std::vector<Feature::Status> sourceStatuses_;
  std::vector<cv::Point2f> existingPoints_;
  std::vector<float> correlations_;
  std::vector<cv::Point2f> corners_;
  EpipolarScratch epipolar_;
  // Empty for good; passed in place of the previous tracks when new corners are matched.
  const std::vector<std::vector<Feature>> noTracks_;
  const std::vector<std::vector<std::size_t>> noIndices_;
};

}  // namespace

std::unique_ptr<MultiCameraTracking> MultiCameraTracking::create(
    const FrameSet& frameSet, const std::vector<CameraPair>& cameraPairs,
    const odometry::Parameters& parameters) {
  // The frame set supplies just the camera count and is not kept. The pairs and parameters are
  // held by reference and must outlive the result.
  return std::make_unique<MultiCameraTrackingImpl>(frameSet, cameraPairs, parameters);
}

}  // namespace tracker
