/*
 * Computes a 3D point from two viewing rays, and enters a camera-frame point into the map with its
 * descriptors. triangulateRays yields the point in the first camera's frame, which is the frame
 * createMapPoint expects together with that camera's extrinsic. createMapPoint tests neither
 * distance nor visibility, so callers reject bad points before calling it: by then an id is spent
 * and the map changes.
 */
#include "slam/building/map_point_creation.h"

#include <algorithm>
#include <cmath>

#include "slam/map/slam_map.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace slam {

Observation& createMapPoint(SlamMap& map, std::int32_t& nextMapPointId, float scaleFactor,
                            const KeyFrame& keyFrame, const util::Transform& cameraExtrinsic,
                            const Eigen::Vector3d& point, float focalLength,
                            const tracker::KeypointDescriptors& rows, std::size_t keypoint) {
  const std::int32_t id = nextMapPointId++;
  MapPoint& mapPoint = map.addMapPoint(id);
  const util::Transform cameraToWorld =
      util::Transform::compose(keyFrame.pose, util::Transform::inverse(cameraExtrinsic));
  mapPoint.position = util::transformPoint(cameraToWorld, point);
  Eigen::Vector3f direction = (mapPoint.position - cameraToWorld.translation).cast<float>();
  const float length = direction.norm();
  if (length > 0.0f) direction /= length;

  const double distance = point.norm();
  const auto [begin, end] = rows.descriptorAt(keypoint);
  for (auto row = begin; row != end; ++row) {
    const tracker::KeypointDescriptors::RowView view = tracker::KeypointDescriptors::makeView(row);
    const double levelScale = std::pow(static_cast<double>(scaleFactor), view.octave);
    FeatureRecord feature;
    feature.viewDirection = direction;
    // With |point| = 4, focalLength 400, scaleFactor 1.2 and octave 2 this is ln(4 / 400 × 1.44),
    // about -4.24.
    feature.logScale = static_cast<float>(std::log(distance / focalLength * levelScale));
    map.addDescriptor(id, feature, view.data, view.length);
  }
  return map.addObservation(keyFrame.id, id);
}

bool triangulateRays(const Eigen::Vector3d& b1, const Eigen::Vector3d& b2,
                     const util::Transform& secondToFirst, double minDistance, double maxDistance,
                     Eigen::Vector3d& point) {
  const Eigen::Vector3d& t = secondToFirst.translation;
  const Eigen::Vector3d c = util::rotateByQuaternion(secondToFirst.rotation, b2);
  const double q = b1.cross(c).norm();
  if (q == 0.0) return false;
  // Crossing s1·b1 = t + s2·c with c, then with b1, removes one unknown each time; taking norms
  // loses the signs.
  const double along1 = t.cross(c).norm() / q;
  const double along2 = b1.cross(t).norm() / q;

  // The unsigned distances fit the rays either way round; only the pair in front of both cameras
  // may fit best.
  const auto gap = [&](double s1, double s2) {
    return (s1 * along1 * b1 - (t + s2 * along2 * c)).squaredNorm();
  };
  if (gap(1, 1) > std::min({gap(-1, -1), gap(1, -1), gap(-1, 1)})) return false;

  // The nearer ray gets the larger weight: along1 = 1 and along2 = 3 give w = 0.25, so the first
  // ray's point counts 0.75.
  const double w = along1 / (along1 + along2);
  const Eigen::Vector3d x = w * (t + along2 * c) + (1.0 - w) * along1 * b1;
  const double squared = x.squaredNorm();
  // The negated form also rejects NaN, which the weight 0/0 yields for a zero translation; `point`
  // is then left untouched.
  if (!(minDistance * minDistance < squared && squared <= maxDistance * maxDistance)) return false;
  point = x;
  return true;
}

}  // namespace slam
