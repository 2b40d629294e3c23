#ifndef QUORLIS_SLAM_MAP_MAP_POINT_H
#define QUORLIS_SLAM_MAP_MAP_POINT_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "tracker/descriptors/map_descriptors.h"

namespace slam {

struct MapPoint {
  std::int32_t id = 0;
  // World coordinates.
  Eigen::Vector3d position = Eigen::Vector3d::Zero();

  void copyTo(MapPoint& target) const { target = *this; }
  void assign(const MapPoint& source) { *this = source; }
};

// One image measurement of an observation.
struct ObservationEntry {
  std::int32_t cameraId = 0;
  // Image coordinates in the measurement space of the camera's model: the pixel for the plain
  // pinhole and radial models, normalised coordinates for the models on a tracker camera.
  float x = 0.0f;
  float y = 0.0f;
};

// A key frame's observation of a map point. The observing key frame is the other half of the
// map's key and not stored here.
struct Observation {
  std::int32_t mapPointId = 0;
  // Distance of the map point from the camera of the first entry; -1 when unknown. Unless
  // `distanceFixed`, the outlier pass after a bundle adjustment overwrites it.
  float distance = -1.0f;
  // `distance` is measured: bundle adjustment keeps it and the reprojection terms of this
  // observation also constrain the distance.
  bool distanceFixed = false;
  // One per camera image in which the map point was measured.
  std::vector<ObservationEntry> entries;

  // mapPointId 0, distance -1, not fixed, no entries.
  void reset();
  void copyTo(Observation& target) const { target = *this; }
  void assign(const Observation& source) { *this = source; }
};

// The descriptors stored for one map point. Descriptor k occupies bytes k × descriptorLength to
// (k + 1) × descriptorLength − 1, in the order of `features`; `active` lists the descriptors that
// are handed out, which are all of them: 0, 1, …, n − 1 after n additions since the last reset.
struct DescriptorBank {
  std::int32_t mapPointId = 0;
  // Bytes per descriptor; 0 while empty.
  std::uint64_t descriptorLength = 0;
  std::vector<FeatureRecord> features;
  std::vector<std::uint8_t> bytes;
  std::vector<std::int64_t> active;
};

}  // namespace slam

#endif
