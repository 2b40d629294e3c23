#ifndef QUORLIS_TESTS_SLAM_FILES_MAP_FILE_FIXTURES_H
#define QUORLIS_TESTS_SLAM_FILES_MAP_FILE_FIXTURES_H

// Small maps and byte helpers shared by the map-file tests.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "slam/map/slam_map.h"

namespace test_support {

// A file of the map-file tests' data folder (tests/slam/files/data), such as golden_map.bin.
std::string mapFileDataPath(const std::string& name);

// A small map holding every kind of record that a binary map stores: three map points (one with
// two descriptors, 4 bytes each), cameras 3 (pinhole) and 600000 (radial) plus `cameraIdOffset`
// (measurement camera ids likewise), three chained key frames whose first link carries a
// relative-pose constraint and whose second an IMU-factor constraint, observations with one and
// two measurements, a loop closure, a cloud with normals and grey colours, one with RGB colours
// and no normals, one key frame without a cloud, and pose sources of kinds 1 to 4. Rotations are
// chosen so that writing, reading and writing again gives the same bytes.
std::unique_ptr<slam::SlamMap> buildGoldenMap(std::int32_t cameraIdOffset = 0);

std::string binaryOf(slam::SlamMap& map, bool writeClouds = true);

// The scalar at byte `offset` of a file's bytes.
template <class T>
T fieldAt(const std::string& bytes, std::size_t offset) {
  T value{};
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

template <class T>
void setFieldAt(std::string& bytes, std::size_t offset, T value) {
  std::memcpy(bytes.data() + offset, &value, sizeof value);
}

}  // namespace test_support

#endif
