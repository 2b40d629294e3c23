#ifndef QUORLIS_PARAMETERS_PARAMETERS_H
#define QUORLIS_PARAMETERS_PARAMETERS_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "parameters/parameter_enums.h"
#include "parameters/parameter_kind.h"

namespace odometry {

// The three parameter groups. Their members, kinds, defaults and definition order come from
// codegen/parameter_definitions.def; a group holds nothing else. An enumeration parameter is a
// member of its generated enum class (parameters/parameter_enums.h).
#define QUORLIS_PARAMETER_GROUP(group, Type) struct Type {
#define QUORLIS_PARAMETER_GROUP_END() \
  }                                   \
  ;
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) \
  ParameterType<ParameterKind::kind> name = defaultValue;
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  Type name = Type::defaultValue;
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"

// Column-major 4x4 and 3x3 double matrices and 3-vectors. The 4x4 members are 16-byte aligned so
// that Eigen can map them in place.
using Matrix4dStorage = std::array<double, 16>;
using Matrix3dStorage = std::array<double, 9>;
using Vector3dStorage = std::array<double, 3>;

inline constexpr Matrix4dStorage kIdentityMatrix4d = {1, 0, 0, 0, 0, 1, 0, 0,
                                                      0, 0, 1, 0, 0, 0, 0, 1};
inline constexpr Matrix3dStorage kIdentityMatrix3d = {1, 0, 0, 0, 1, 0, 0, 0, 1};

// One lidar of the calibration document.
struct alignas(16) LidarCalibration {
  std::int32_t model = 0;
  alignas(16) Matrix4dStorage imuToLidar = kIdentityMatrix4d;
};

// Every tuning value of the engine (760 parameters in three groups) and a head of values taken
// from the calibration document. A default-constructed record holds the built-in defaults; it is
// filled once by applyParameters and the calibration reader and only read and copied afterwards.
struct Parameters {
  // Copied with the record; the SLAM back end names itself only when this is at least 2.
  std::int32_t headValue = 1;
  alignas(16) Matrix4dStorage imuToOutput = kIdentityMatrix4d;
  // IMU coordinates to the primary camera's coordinates; set by the API's calibration view.
  alignas(16) Matrix4dStorage imuToCamera = kIdentityMatrix4d;
  Matrix3dStorage imuToMagnetometer = kIdentityMatrix3d;
  Vector3dStorage imuToGnss = {};
  Vector3dStorage imuForward = {};
  Vector3dStorage accelerometerAdditiveBias = {};
  Vector3dStorage gyroscopeAdditiveBias = {};
  Vector3dStorage magnetometerAdditiveBias = {};
  std::vector<LidarCalibration> lidars;
  // The calibration document text given to the engine builder.
  std::string calibrationJson;
  OdometryParameters odometry;
  TrackerParameters tracker;
  SlamParameters slam;

  // Noise scales and uncertainty limit of a global pose input: kind 0 is GNSS, any other kind an
  // external pose.
  double globalPositionNoiseScale(std::int32_t kind) const;
  double globalOrientationNoiseScale(std::int32_t kind) const;
  double maxGlobalPoseUncertainty(std::int32_t kind) const;
};

}  // namespace odometry

#endif
