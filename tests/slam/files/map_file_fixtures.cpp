/*
 * Builds one small SlamMap with fixed contents and turns maps into bytes, so that tests can
 * compare files byte for byte. buildGoldenMap fills the map through the helpers above it: map
 * points, cameras and key frames go in before the constraints, observations and loop closure that
 * name them by id. binaryOf then runs the library's own writer on a map and keeps the result in
 * memory.
 */
#include "tests/slam/files/map_file_fixtures.h"

#include <iterator>
#include <sstream>

#include "slam/files/map_binary.h"

namespace test_support {
namespace {

using slam::SlamMap;

// Gives 18 values rising by a quarter: from 1.0 they run to 5.25, from -2.0 to 2.25. No two values
// in one array are equal, so a weight written to the wrong place shows.
std::array<float, 18> weightsFrom(float first) {
  std::array<float, 18> weights{};
  for (std::size_t i = 0; i < weights.size(); ++i)
    weights[i] = first + 0.25f * static_cast<float>(i);
  return weights;
}

// Rotations whose matrices have exact entries.
util::Transform pose(double x, double y, double z, const Eigen::Quaterniond& rotation) {
  return util::Transform::make(Eigen::Vector3d(x, y, z), rotation);
}

const Eigen::Quaterniond kHalfTurnZ(0.0, 0.0, 0.0, 1.0);  // w, x, y, z
// A third of a turn about (1, 1, 1): its matrix only permutes the axes, x to y, y to z and z to x.
const Eigen::Quaterniond kThirdTurn(0.5, 0.5, 0.5, 0.5);

// Adds the point first, as its descriptors refer to it by id, then one descriptor for each first
// byte. The byte also sets the scale: 7 gives the bytes 7, 8, 0xfe, 0x80 and logScale 0.875.
void addMapPoint(SlamMap& map, std::int32_t id, const Eigen::Vector3d& position,
                 std::initializer_list<std::uint8_t> firstBytes) {
  map.addMapPoint(id).position = position;
  for (const std::uint8_t first : firstBytes) {
    slam::FeatureRecord feature;
    feature.viewDirection = Eigen::Vector3f(0.0f, 0.6f, 0.8f);
    feature.logScale = 0.125f * first;
    const std::uint8_t bytes[4] = {first, static_cast<std::uint8_t>(first + 1), 0xfe, 0x80};
    map.addDescriptor(id, feature, bytes, sizeof bytes);
  }
}

void observe(SlamMap& map, std::int32_t keyFrameId, std::int32_t mapPointId, float distance,
             bool fixed, std::initializer_list<slam::ObservationEntry> entries) {
  slam::Observation& observation = map.addObservation(keyFrameId, mapPointId);
  observation.distance = distance;
  observation.distanceFixed = fixed;
  observation.entries = entries;
}

}  // namespace

std::string mapFileDataPath(const std::string& name) {
  return std::string(QUORLIS_MAP_FILE_DATA_DIR) + "/" + name;
}

std::unique_ptr<slam::SlamMap> buildGoldenMap(std::int32_t cameraIdOffset) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  const std::int32_t cameraA = 3 + cameraIdOffset;
  const std::int32_t cameraB = 600000 + cameraIdOffset;

  addMapPoint(*map, 10, Eigen::Vector3d(1.5, -2.0, 3.25), {1, 7});
  addMapPoint(*map, 11, Eigen::Vector3d(0.0, 4.0, -1.0), {20});
  addMapPoint(*map, 12, Eigen::Vector3d(-3.0, 0.5, 9.0), {30});

  slam::CameraRecord& first = map->addCamera(cameraA);
  first.transform = pose(0.1, 0.0, -0.05, kHalfTurnZ);
  const double pinhole[4] = {450.0, 452.5, 320.0, 240.0};
  first.model = slam::createCameraModel(slam::kPinholeModelKind, pinhole, 4);
  slam::CameraRecord& second = map->addCamera(cameraB);
  second.transform = pose(-0.1, 0.0, 0.0, Eigen::Quaterniond::Identity());
  const double radial[3] = {300.0, -0.25, 0.0625};
  second.model = slam::createCameraModel(slam::kRadialModelKind, radial, 3);

  for (std::int32_t id = 1; id <= 3; ++id) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.time = 10.0 + 0.5 * id;
    keyFrame.pose = pose(id, 2.0 * id, 0.5, id == 2 ? kThirdTurn : Eigen::Quaterniond::Identity());
    // Differs from the pose in x, z and rotation, so the two cannot be exchanged unnoticed: key
    // frame 2 has (2.25, 4, 0.75) here against (2, 4, 0.5).
    keyFrame.odometryPose = pose(id + 0.25, 2.0 * id, 0.75, kHalfTurnZ);
    if (id > 1) map->setPreviousKeyFrame(id, id - 1);
  }
  map->addConstraint(1, 2).setRelativePose(pose(-1.0, -2.0, 0.0, kThirdTurn), weightsFrom(1.0f));
  // An IMU factor on the second link: not a relative pose, so the file does not carry it.
  map->addConstraint(2, 3).setImuPayload(vek::NonLinearRecoveredImuFactor{});

  observe(*map, 1, 10, 2.5f, true, {{cameraA, 0.125f, -0.25f}, {cameraB, 0.5f, 0.75f}});
  // Distance -1 means that none is known; the five observations cover a fixed distance, one that
  // is not fixed, and none.
  observe(*map, 1, 11, -1.0f, false, {{cameraA, -0.5f, 0.0625f}});
  observe(*map, 2, 12, 4.0f, false, {{cameraB, 0.25f, 0.25f}});
  observe(*map, 2, 10, -1.0f, false, {{cameraA, 0.375f, -0.125f}});
  observe(*map, 3, 11, 1.75f, true, {{cameraA, 0.0f, 1.0f}, {cameraA, 0.5f, 1.0f}});

  slam::LoopClosure& link = map->addLoopClosure(3, 1);
  link.relativePose = pose(0.5, 0.0, 0.25, kHalfTurnZ);
  link.weights = weightsFrom(-2.0f);
  link.score = 1.0;

  auto cloud = std::make_shared<slam::KeyFramePointCloud>();
  cloud->points = {{1.0f, 2.0f, 3.0f}, {-1.0f, 0.5f, 2.0f}, {0.0f, 0.0f, 1.0f}};
  cloud->normals = {{0.0f, 0.0f, -1.0f}, {0.0f, 0.6f, -0.8f}, {1.0f, 0.0f, 0.0f}};
  for (const std::uint8_t grey : {128, 0, 255}) cloud->colors.pushByte(grey);
  map->keyFrame(1, false).pointCloud = cloud;
  auto coloured = std::make_shared<slam::KeyFramePointCloud>();
  coloured->points = {{4.0f, 5.0f, 6.0f}, {0.25f, -0.5f, 8.0f}};
  // Red is the low byte: 0x0000ff is pure red, and 0x804020 is red 32, green 64, blue 128.
  coloured->colors.pushRgb(0x0000ff);
  coloured->colors.pushRgb(0x804020);
  map->keyFrame(2, false).pointCloud = coloured;

  slam::PoseSource::Sample sample;
  sample.time = 11.0;
  sample.position = Eigen::Vector3d(7.0, 8.0, 9.0);
  // Filled row by row and not symmetric: entry (0, 1) is 2 but (1, 0) is 4, so a transposed matrix
  // would show.
  sample.positionCovariance << 1, 2, 3, 4, 5, 6, 7, 8, 9;
  sample.hasOrientation = true;
  sample.orientation = kThirdTurn;
  sample.orientationCovariance = 0.5 * Eigen::Matrix3d::Identity();
  map->appendPoseSource(1)->initFrom(sample);
  map->appendPoseSource(1)->initKind3();
  map->appendPoseSource(2)->initKind2();
  map->appendPoseSource(2)->initKind4();
  return map;
}

// The string carries its own length, so zero bytes in the output are kept. With writeClouds false
// the result is what a save beside a separate cloud file writes.
std::string binaryOf(slam::SlamMap& map, bool writeClouds) {
  std::ostringstream stream;
  slam::writeBinary(map, stream, writeClouds);
  return stream.str();
}

}  // namespace test_support
