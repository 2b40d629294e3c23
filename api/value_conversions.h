#ifndef QUORLIS_API_VALUE_CONVERSIONS_H
#define QUORLIS_API_VALUE_CONVERSIONS_H

#include <cstddef>
#include <vector>

#include <Eigen/Core>

#include "quorlis/frame_inputs.h"
#include "quorlis/types.h"
#include "tracker/frames/feature.h"

namespace api {

// The public local-to-world pose of an internal position and orientation. The internal
// orientation (w, x, y, z) rotates world into local coordinates, so the public one is its
// conjugate (-x, -y, -z, w); the signs are flipped bit-wise, a zero component becomes -0.0.
quorlis::Pose toApiPose(double time, const Eigen::Vector3d& position,
                        const Eigen::Vector4d& orientation);

// Writes `value` through `destination` and returns `destination`.
double* storeDouble(double* destination, double value);

// The feature conversions clear `output` (keeping its capacity) and append one tracker record per
// point, in input order: id and pixels from the point, every other member at its default. `points`
// may be null only when `count` is 0.

// Mono points: the second pixel stays (-1, -1).
void toTrackerFeaturesMono(const MonoFeature* points, std::size_t count,
                           std::vector<tracker::Feature>& output);
// Stereo points: both pixels are copied.
void toTrackerFeatures(const StereoFeature* points, std::size_t count,
                       std::vector<tracker::Feature>& output);
// Two parallel lists of the same points, in the first and the second camera. Element i of both
// must carry the same id; the first mismatch throws, leaving the records before it in `output`.
void toTrackerFeaturesFromPair(const MonoFeature* first, const MonoFeature* second,
                               std::size_t count, std::vector<tracker::Feature>& output);

}  // namespace api

#endif
