#ifndef QUORLIS_TRACKER_FRAMES_TRACK_TYPES_H
#define QUORLIS_TRACKER_FRAMES_TRACK_TYPES_H

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/types.hpp>

#include "tracker/frames/camera_overlap.h"
#include "tracker/frames/feature.h"

namespace tracker {

class CameraFrame;
class FrameSet;

// Predicts where observations of one frame appear in another, from the owner's pose estimates.
// Given the pixels of `points` in `sourceFrame` and their track ids, fills `predicted` with one
// expected pixel per point, in order, in `targetFrame`. The ages say how many frame sets back each
// frame lies: (1, 0) for temporal tracking, (0, 0) for matching across cameras of one frame set.
// Pixels are cv::Point2f so that predictions feed the optical flow as starting guesses directly.
using TrackPredictor =
    std::function<void(const std::vector<cv::Point2f>& points, const std::vector<int>& trackIds,
                       const CameraFrame* sourceFrame, const CameraFrame* targetFrame,
                       int sourceAge, int targetAge, std::vector<cv::Point2f>& predicted)>;

// What the owner hands the feature tracker (and the tracker its strategies) for one frame set.
// The feature tracker exposes it as FeatureTracker::Input.
struct FeatureTrackerInput {
  std::shared_ptr<const FrameSet> frameSet;
  // Overlapping camera pairs of the selected frames, built by the owner on its first frame set.
  const std::vector<CameraPair>* cameraPairs = nullptr;
  const TrackPredictor* predictor = nullptr;
  // Two 4x4 camera poses (earlier, current) for the two-view check, or null.
  const Eigen::Matrix4d* cameraOrientations = nullptr;
};

// Status rules shared by the strategies that follow tracks in camera 0 and observe them again in
// camera 1 (an image-and-depth pair, a pair of pre-built images). Statuses are given per track, in
// the order of the track list.
namespace pair_tracks {

// A track that was single-camera in `previousTracks` and now has a plain second observation is an
// upgrade (both statuses TRACKED_UPGRADED) when late matches are accepted; otherwise its second
// observation is vetoed (LOST), since a sudden stereo match of an old track is often a false one.
inline void settleLateMatches(const std::vector<Feature>& previousTracks, bool acceptLateMatches,
                              std::vector<Feature::Status>& first,
                              std::vector<Feature::Status>& second) {
  for (std::size_t i = 0; i < previousTracks.size(); ++i) {
    const Feature& previous = previousTracks[i];
    if (!isValid(previous.status[0]) || isValid(previous.status[1]) ||
        first[i] != Feature::Status::TRACKED || second[i] != Feature::Status::TRACKED) {
      continue;
    }
    if (acceptLateMatches) {
      first[i] = Feature::Status::TRACKED_UPGRADED;
      second[i] = Feature::Status::TRACKED_UPGRADED;
    } else {
      second[i] = Feature::Status::LOST;
    }
  }
}

// Without single-camera tracks, a track without a valid second observation loses its first one.
inline void dropSingleCameraTracks(std::vector<Feature::Status>& first,
                                   const std::vector<Feature::Status>& second) {
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (isValid(first[i]) && !isValid(second[i])) first[i] = second[i];
  }
}

// Rewrites tracks[i] with its observations: first in camera 0 at firstPoints[i]; when the first is
// valid and there are `secondPoints`, second in camera 1 at secondPoints[i]. Other fields stay.
inline void writePairTracks(const std::vector<cv::Point2f>& firstPoints,
                            const std::vector<cv::Point2f>* secondPoints,
                            const std::vector<Feature::Status>& first,
                            const std::vector<Feature::Status>& second,
                            std::vector<Feature>& tracks) {
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    Feature& track = tracks[i];
    track.cameraIndex = {0, -1};
    track.status = {first[i], Feature::Status::NONE};
    track.pixel[0] = {firstPoints[i].x, firstPoints[i].y};
    if (secondPoints != nullptr && isValid(first[i])) {
      track.cameraIndex[1] = 1;
      track.status[1] = second[i];
      track.pixel[1] = {(*secondPoints)[i].x, (*secondPoints)[i].y};
    }
  }
}

}  // namespace pair_tracks

}  // namespace tracker

#endif
