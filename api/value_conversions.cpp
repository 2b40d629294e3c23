/*
 * Translates between the public interface's value types and the internal ones: poses on their way
 * out, feature lists on their way to the tracker. The three feature conversions share one path:
 * they check the input pointers, then refill the caller's vector through a small lambda that
 * builds record i. The functions keep no state between calls.
 */
#include "api/value_conversions.h"

#include "util/errors.h"

namespace api {

quorlis::Pose toApiPose(double time, const Eigen::Vector3d& position,
                        const Eigen::Vector4d& orientation) {
  quorlis::Pose pose;
  pose.time = time;
  pose.position = quorlis::Vector3d{position.x(), position.y(), position.z()};
  // Example: a quarter turn about z, (0.707, 0, 0, 0.707) in w, x, y, z order, comes out as {-0.0,
  // -0.0, -0.707, 0.707}.
  pose.orientation =
      quorlis::Quaternion{-orientation(1), -orientation(2), -orientation(3), orientation(0)};
  return pose;
}

double* storeDouble(double* destination, double value) {
  *destination = value;
  return destination;
}

namespace {

tracker::Feature trackerFeature(int id, float x1, float y1, float x2, float y2) {
  tracker::Feature feature;
  feature.id = id;
  feature.pixel[0] = {x1, y1};
  feature.pixel[1] = {x2, y2};
  return feature;
}

// Called before the output is touched, so a refused null list leaves the previous records in
// place. Null with a count of 0 passes because the fill loop then reads nothing.
void requireFeatureList(const void* points, std::size_t count) {
  if (points == nullptr && count > 0) {
    util::fail("Got a null feature list with %zu features.", count);
  }
}

// Refills `output` with makeFeature(i) for i = 0 .. count - 1.
template <class MakeFeature>
void fillFeatures(std::size_t count, std::vector<tracker::Feature>& output,
                  MakeFeature makeFeature) {
  output.clear();
  output.reserve(count);
  for (std::size_t i = 0; i < count; ++i) output.push_back(makeFeature(i));
}

}  // namespace

void toTrackerFeaturesMono(const MonoFeature* points, std::size_t count,
                           std::vector<tracker::Feature>& output) {
  requireFeatureList(points, count);
  fillFeatures(count, output, [&](std::size_t i) {
    const MonoFeature& point = points[i];
    return trackerFeature(point.id, point.x, point.y, -1.0f, -1.0f);
  });
}

void toTrackerFeatures(const StereoFeature* points, std::size_t count,
                       std::vector<tracker::Feature>& output) {
  requireFeatureList(points, count);
  fillFeatures(count, output, [&](std::size_t i) {
    const StereoFeature& point = points[i];
    return trackerFeature(point.id, point.x1, point.y1, point.x2, point.y2);
  });
}

void toTrackerFeaturesFromPair(const MonoFeature* first, const MonoFeature* second,
                               std::size_t count, std::vector<tracker::Feature>& output) {
  requireFeatureList(first, count);
  requireFeatureList(second, count);
  fillFeatures(count, output, [&](std::size_t i) {
    const MonoFeature& a = first[i];
    const MonoFeature& b = second[i];
    // Checked while filling, so no separate pass over the lists is needed. With ids 4, 7 and 4, 8
    // the first record is already appended when the second one fails.
    util::checkConsistency(a.id == b.id, 193);
    return trackerFeature(a.id, a.x, a.y, b.x, b.y);
  });
}

}  // namespace api
