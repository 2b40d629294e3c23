/*
 * Links odometry tracks to the key frame's keypoints, so that map points made from tracks gain
 * descriptors. For each qualifying track, match finds its map point and the key frame's
 * observation of it, then searches all free keypoints for the nearest one. The result goes to
 * foldStereoPoint or describe, depending on the mode fixed at construction. Assignment is greedy
 * in the order of the tracks, so an earlier track can take a keypoint that lies closer to a later
 * one.
 */
#include "slam/building/track_keypoint_matcher.h"

#include <algorithm>
#include <cmath>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/frames/frame_set_access.h"
#include "slam/map/slam_map.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace slam {
namespace {

constexpr float kMinDistance = 0.000001f;

bool qualifies(const tracker::Feature& track) {
  return tracker::isValid(track.status[0]) && track.cameraIndex[0] == 0 && track.externalId < 0;
}

class TrackKeypointMatcherImpl : public TrackKeypointMatcher {
 public:
  TrackKeypointMatcherImpl(bool stereo, const odometry::SlamParameters& slam)
      : stereo_(stereo), slam_(&slam) {}

  std::int64_t match(SlamMap& map, const tracker::FrameSet& frameSet,
                     const std::vector<tracker::Feature>& tracks,
                     const tracker::KeypointDescriptors& keypoints,
                     const std::vector<std::int32_t>& keypointMapPoints, const KeyFrame& keyFrame,
                     const TrackMapPoints& trackToMapPoint) override {
    const float radius = slam_->trackMatchSearchRadius;
    if (radius < 0.0f) return 0;
    // Cleared on each call, so a keypoint is exclusive only among the tracks of one key frame.
    used_.assign(keypoints.size(), false);
    const float squaredRadius = radius * radius;
    const float focal = static_cast<float>(cameraAt(frameSet, 0, frames_)->getFocalLength());

    std::int64_t count = 0;
    for (const tracker::Feature& track : tracks) {
      if (!qualifies(track)) continue;
      const auto mapped = trackToMapPoint.find(track.id);
      if (mapped == trackToMapPoint.end()) continue;
      Observation* observation = map.findObservation(keyFrame.id, mapped->second);
      if (observation == nullptr) continue;

      // A negative value means that no candidate has been found yet; squared distances cannot be
      // negative.
      float best = -1.0f;
      std::size_t bestIndex = 0;
      for (std::size_t u = 0; u < keypoints.size(); ++u) {
        if (used_[u]) continue;
        const auto [begin, end] = keypoints.descriptorAt(u);
        // Only the first row's octave is tested. Keypoints without descriptor rows are passed
        // over, as they have nothing to give the map point.
        if (begin == end || tracker::KeypointDescriptors::makeView(begin).octave > 0) continue;
        const tracker::KeypointDescriptors::Keypoint& keypoint = keypoints.keypointAt(u);
        const double dx = static_cast<double>(keypoint.x) - track.pixel[0].x;
        const double dy = static_cast<double>(keypoint.y) - track.pixel[0].y;
        const float squared = static_cast<float>(dx * dx + dy * dy);
        // On equal distances the lower keypoint index wins, because the comparison is strict.
        if (best < 0.0f || squared < best) {
          best = squared;
          bestIndex = u;
        }
      }
      // With radius 5 the limit is 25, so an offset of (3, 4) is rejected and (3, 3.9) accepted. A
      // radius of 0 matches nothing.
      if (best < 0.0f || best >= squaredRadius) continue;
      ++count;
      used_[bestIndex] = true;
      if (stereo_) {
        // keypointMapPoints is read only in stereo mode, where it needs an entry for each
        // keypoint.
        foldStereoPoint(map, keypointMapPoints[bestIndex], observation->mapPointId);
      } else {
        describe(map, keyFrame, *observation, keypoints, bestIndex, focal);
      }
    }
    return count;
  }

 private:
  // The stereo point's descriptors move to the tracked point, and the stereo point goes.
  static void foldStereoPoint(SlamMap& map, std::int32_t stereoPoint, std::int32_t tracked) {
    // Without the equality test, a point already tied to this track would be copied onto itself
    // and then removed.
    if (stereoPoint < 0 || stereoPoint == tracked) return;
    for (const DescriptorView view : map.descriptors(stereoPoint)) {
      map.addDescriptorFrom(tracked, view, map.descriptorLength());
    }
    // Removal comes last because the loop reads the descriptors from the point being removed.
    map.removeMapPoint(stereoPoint);
  }

  void describe(SlamMap& map, const KeyFrame& keyFrame, Observation& observation,
                const tracker::KeypointDescriptors& keypoints, std::size_t index, float focal) {
    // Measured from the origin of the key frame's pose, without a camera extrinsic.
    const Eigen::Vector3f v =
        (map.mapPoint(observation.mapPointId).position - keyFrame.pose.translation).cast<float>();
    const float distance = v.norm();
    observation.distance = distance;
    // The floor avoids dividing by zero when the point coincides with that origin; the direction
    // is then the zero vector.
    const Eigen::Vector3f direction = v / std::max(distance, kMinDistance);
    const float relativeSize = distance / focal;
    const auto [begin, end] = keypoints.descriptorAt(index);
    for (auto row = begin; row != end; ++row) {
      const tracker::KeypointDescriptors::RowView view =
          tracker::KeypointDescriptors::makeView(row);
      // With distance 2, focal 500, pyramid scale 1.2 and octave 1 this is 1.2 × 0.004 = 0.0048,
      // stored as its logarithm, about -5.34.
      const double scale =
          std::pow(static_cast<double>(slam_->descriptorPyramidScale), view.octave) * relativeSize;
      FeatureRecord feature;
      feature.viewDirection = direction;
      feature.logScale = std::log(static_cast<float>(scale));
      map.addDescriptor(observation.mapPointId, feature, view.data, view.length);
    }
  }

  bool stereo_;
  const odometry::SlamParameters* slam_;
  std::vector<bool> used_;
  std::vector<tracker::CameraFrame*> frames_;
};

}  // namespace

std::unique_ptr<TrackKeypointMatcher> TrackKeypointMatcher::create(
    bool stereo, const odometry::SlamParameters& slam) {
  return std::make_unique<TrackKeypointMatcherImpl>(stereo, slam);
}

}  // namespace slam
