/*
 * Hands both the following of tracks and the finding of new ones to the tracker images of a frame
 * set, and keeps the bookkeeping around them. Points are followed from the previous set's images,
 * or from the first camera into the second, into parallel point and status lists. The epipolar
 * check and the single-camera rule then edit the status lists in place, and only after that are
 * the lists turned into track records. Tracking and detection share these buffers, so each call
 * overwrites what the one before left in them.
 */
#include "tracker/tracking/image_feature_tracking.h"

#include <stdexcept>
#include <utility>

#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/geometry/epipolar_curve.h"
#include "tracker/tracking/epipolar_check.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "tracker/tracking/multi_camera_tracking.h"
#include "util/errors.h"

namespace tracker {

// Predictions are written into `targetPoints`, and `predict` then tells the image to read that
// list as starting guesses. Entry i of the points, ids and statuses belongs to the same track
// throughout.
void trackWithImage(const odometry::Parameters& parameters, const Image& source, Image& target,
                    const std::vector<cv::Point2f>& sourcePoints,
                    std::vector<cv::Point2f>& targetPoints, const std::vector<int>& trackIds,
                    std::vector<Feature::Status>& statuses, const TrackPredictor* predictor,
                    const CameraFrame* sourceFrame, const CameraFrame* targetFrame, int sourceAge,
                    odometry::TrackerDebugMode debugMapMode, FrameSetDebugRecord* debug) {
  // Images that bring their own feature positions do not search, so guesses mean nothing to them.
  const bool predict = parameters.tracker.usePredictedPositions && predictor != nullptr &&
                       *predictor && !target.hasGivenFeatures();
  // The two frame pointers are dereferenced on this branch alone, so they may be null when no
  // prediction is made.
  if (predict) {
    // The target age is 0 because the target image belongs to the current frame set. `sourceAge`
    // is 1 for points from the set before and 0 for points of the other camera at the same time.
    predictPositions(predictor, sourcePoints, trackIds, *sourceFrame, *targetFrame, sourceAge, 0,
                     targetPoints, parameters, debugMapMode, debug);
  }
  target.trackFeatures(source, sourcePoints, targetPoints, statuses, predict, -1);
}

namespace {

// The pre-built image of camera `index` (0 or 1) of a frame set.
Image& imageOf(const FrameSet& frameSet, int index) {
  // The frame set is const but the image it points to is not, which lets callers run detection and
  // tracking on it. A missing image ends in an error instead of a null reference.
  const std::shared_ptr<Image>& image = frameSet.images[index];
  if (!image) util::fail("Frame set %d has no tracker image for camera %d", frameSet.number, index);
  return *image;
}

class ImageFeatureTrackingImpl : public ImageFeatureTracking {
 public:
  ImageFeatureTrackingImpl(std::size_t cameraCount, const odometry::Parameters& parameters)
      : parameters_(parameters), cameraCount_(cameraCount) {}

  void track(const FeatureTrackerInput& input, std::shared_ptr<const FrameSet> previousFrameSet,
             const std::vector<Feature>& previousTracks, std::vector<Feature>& currentTracks,
             FrameSetDebugRecord* debug) override {
    const odometry::TrackerParameters& parameters = parameters_.tracker;
    // There are point and status buffers for two cameras, so tracks of a larger rig cannot be
    // followed. With no tracks to continue the call goes on whatever the camera count.
    if (cameraCount_ > 2 && !previousTracks.empty()) {
      throw std::out_of_range(util::formatMessage(
          "Image-driven tracking supports at most 2 cameras, not %zu", cameraCount_));
    }
    const FrameSet& frameSet = *input.frameSet;
    trackIds_.clear();
    previousPoints_[0].clear();
    previousPoints_[1].clear();
    // Both pixels are copied whatever their status, so that index i means the same track in every
    // list.
    for (const Feature& track : previousTracks) {
      trackIds_.push_back(track.id);
      previousPoints_[0].emplace_back(track.pixel[0].x, track.pixel[0].y);
      previousPoints_[1].emplace_back(track.pixel[1].x, track.pixel[1].y);
    }

    const CameraFrame* frame0 = frameSet.frames.at(0).get();
    Image& image0 = imageOf(frameSet, 0);
    trackWithImage(parameters_, imageOf(*previousFrameSet, 0), image0, previousPoints_[0],
                   currentPoints_[0], trackIds_, statuses_[0], input.predictor, frame0, frame0, 1,
                   odometry::TrackerDebugMode::TEMPORAL, debug);

    // Stays null without a second image, which tells writePairTracks that there is one camera to
    // write.
    const std::vector<cv::Point2f>* secondPoints = nullptr;
    if (frameSet.images[1]) {
      const CameraFrame* frame1 = frameSet.frames.at(1).get();
      const bool temporal = parameters.trackSecondImageTemporally;
      if (temporal) {
        trackWithImage(parameters_, imageOf(*previousFrameSet, 1), *frameSet.images[1],
                       previousPoints_[1], currentPoints_[1], trackIds_, statuses_[1],
                       input.predictor, frame1, frame1, 1, odometry::TrackerDebugMode::STEREO,
                       debug);
      } else {
        // The source points are the first camera's positions just computed above, so that step has
        // to come first. Both frames are of the same moment, hence age 0.
        trackWithImage(parameters_, image0, *frameSet.images[1], currentPoints_[0],
                       currentPoints_[1], trackIds_, statuses_[1], input.predictor, frame0, frame1,
                       0, odometry::TrackerDebugMode::STEREO, debug);
      }
      if (parameters.allowMonoTracks) {
        pair_tracks::settleLateMatches(
            previousTracks, parameters.lateStereoMatches && parameters.lateStereoMatchesAccepted,
            statuses_[0], statuses_[1]);
      }
      // A threshold of 0 or less turns the check off, and so does following the second image in
      // time. The check edits both status lists, so it runs before single-camera tracks are
      // dropped: a pair it splits must still meet that rule.
      if (parameters.epipolarThresholdPixels > 0 && image0.needsEpipolarCheck() && !temporal) {
        epipolar_.load(currentPoints_[0], currentPoints_[1]);
        rejectEpipolarOutliers(epipolar_.sourcePoints, epipolar_.targetPoints, *frame0, *frame1,
                               statuses_[0], statuses_[1], epipolar_.curve, parameters_,
                               parameters.allowMonoTracks, debug);
      }
      if (debug != nullptr &&
          parameters.epipolarDebugMode == odometry::EpipolarDebugMode::TRACKING) {
        recordCurves(currentPoints_[0], currentPoints_[1], *frame0, *frame1, *debug);
      }
      if (!parameters.allowMonoTracks) {
        pair_tracks::dropSingleCameraTracks(statuses_[0], statuses_[1]);
      }
      secondPoints = &currentPoints_[1];
    }
    pair_tracks::writePairTracks(currentPoints_[0], secondPoints, statuses_[0], statuses_[1],
                                 currentTracks);
  }

  void detect(const FeatureTrackerInput& input, const std::vector<Feature>& previousTracks,
              std::vector<Feature>& newTracks, int minDistance,
              FrameSetDebugRecord* debug) override {
    const odometry::TrackerParameters& parameters = parameters_.tracker;
    const FrameSet& frameSet = *input.frameSet;
    existingPoints_.clear();
    for (const Feature& track : previousTracks) {
      // Tracks that are not valid in the first camera hold no place there, so a new corner may
      // appear where they were.
      if (isValid(track.status[0])) {
        existingPoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
      }
    }
    std::vector<cv::Mat>* maskList = nullptr;
    if (debug != nullptr) {
      debug->detectionMasks.resize(cameraCount_);
      maskList = &debug->detectionMasks;
    }
    Image& image0 = imageOf(frameSet, 0);
    // The corner list reuses the buffer of the first camera's tracked positions, which are in the
    // track records by now.
    std::vector<cv::Point2f>& corners = currentPoints_[0];
    image0.detectFeatures(existingPoints_, minDistance, corners, maskList);

    newTracks.clear();
    // One default record per corner, and each corner counts as tracked until a later step says
    // otherwise.
    newTracks.resize(corners.size());
    statuses_[0].assign(corners.size(), Feature::Status::TRACKED);

    const std::vector<cv::Point2f>* secondPoints = nullptr;
    if (frameSet.images[1]) {
      const CameraFrame& frame0 = *frameSet.frames.at(0);
      const CameraFrame& frame1 = *frameSet.frames.at(1);
      std::vector<cv::Point2f>& points1 = currentPoints_[1];
      // New corners are matched without starting guesses, so no predictor is involved.
      frameSet.images[1]->trackFeatures(image0, corners, points1, statuses_[1], false, -1);
      // Unlike in tracking, trackSecondImageTemporally plays no part: a new corner's second
      // position comes from matching between the two images.
      if (parameters.epipolarThresholdPixels > 0 && image0.needsEpipolarCheck()) {
        epipolar_.load(corners, points1);
        rejectEpipolarOutliers(epipolar_.sourcePoints, epipolar_.targetPoints, frame0, frame1,
                               statuses_[0], statuses_[1], epipolar_.curve, parameters_,
                               parameters.allowMonoTracks, debug);
      }
      for (std::size_t i = 0; i < newTracks.size(); ++i) {
        newTracks[i].pixel[1] = {points1[i].x, points1[i].y};
        // Without single-camera tracks, a corner that has no match is given up in the first camera
        // too. With three corners and the second unmatched, the first camera's statuses become
        // TRACKED, LOST, TRACKED.
        if (!parameters.allowMonoTracks && !isValid(statuses_[1][i])) {
          statuses_[0][i] = Feature::Status::LOST;
        }
      }
      if (debug != nullptr &&
          parameters.epipolarDebugMode == odometry::EpipolarDebugMode::DETECTION) {
        recordCurves(corners, points1, frame0, frame1, *debug);
      }
      secondPoints = &points1;
    }
    pair_tracks::writePairTracks(corners, secondPoints, statuses_[0], statuses_[1], newTracks);
  }

 private:
  // Every pair with its epipolar curve, for inspection.
  void recordCurves(const std::vector<cv::Point2f>& firstPoints,
                    const std::vector<cv::Point2f>& secondPoints, const CameraFrame& frame0,
                    const CameraFrame& frame1, FrameSetDebugRecord& debug) {
    // Overwrites the positions loaded for the epipolar check, so both callers record curves after
    // that check is done.
    epipolar_.load(firstPoints, secondPoints);
    recordEpipolarCurves(epipolar_.sourcePoints, epipolar_.targetPoints, frame0, frame1,
                         noStatuses_, debug,
                         static_cast<float>(parameters_.odometry.epipolarMinDepth));
  }

  const odometry::Parameters& parameters_;
  const std::size_t cameraCount_;

  // Buffers reused from call to call; index 0 the first camera, 1 the second.
  std::vector<int> trackIds_;
  std::vector<cv::Point2f> previousPoints_[2];
  // Written by tracking and detection alike, and valid until the next call of either.
  std::vector<cv::Point2f> currentPoints_[2];
  std::vector<Feature::Status> statuses_[2];
  std::vector<cv::Point2f> existingPoints_;
  EpipolarScratch epipolar_;
  // Remains empty, so that curves are recorded without regard to the pairs' statuses.
  const std::vector<Feature::Status> noStatuses_;
};

}  // namespace

std::unique_ptr<ImageFeatureTracking> ImageFeatureTracking::create(
    std::size_t cameraCount, const odometry::Parameters& parameters) {
  return std::make_unique<ImageFeatureTrackingImpl>(cameraCount, parameters);
}

}  // namespace tracker
