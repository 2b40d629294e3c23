#ifndef QUORLIS_ODOMETRY_EKF_EKF_STATE_LAYOUT_H
#define QUORLIS_ODOMETRY_EKF_EKF_STATE_LAYOUT_H

#include <array>
#include <cstdint>
#include <string_view>

namespace odometry {

struct Parameters;

// The blocks of the filter state. The inertial part holds POS .. SFT; CAM starts the trail of
// camera poses (7 entries each: position, then quaternion w, x, y, z).
enum class EkfVariable : std::int32_t {
  POS = 0,  // current IMU position, world (3)
  VEL = 1,  // current velocity, world (3)
  ORI = 2,  // current orientation quaternion w, x, y, z (4)
  BGA = 3,  // gyroscope additive bias (3)
  BAA = 4,  // accelerometer additive bias (3)
  BMA = 5,  // magnetometer additive bias (3), optional
  BAT = 6,  // accelerometer per-axis scale (3), optional
  SFT = 7,  // camera-IMU time shift (1), optional
  CAM = 8,  // start of the camera-pose trail
};

// The printed names of the blocks, indexed by EkfVariable value.
inline constexpr std::array<std::string_view, 9> ekfVariableNames = {
    "POS", "VEL", "ORI", "BGA", "BAA", "BMA", "BAT", "SFT", "CAM"};

// Where each block of the state starts. The mandatory blocks sit at 0, 3, 6, 10 and 13; the
// optional blocks follow BAA in the order BMA (when `initialMagnetometerBiasStd` > 0), BAT (when
// `initialAccelerometerTransformStd` > 0) and SFT (when `estimateTimeShift`), each at the next free
// index, and are -1 when absent. CAM is the inertial size N (16, 17, 19, 20, 22 or 23). Behind the
// trail of `cameraPoseCount` poses come `pointCount` feature point slots of 3 entries.
class EkfStateLayout {
 public:
  // The layout the parameters ask for: trail length `cameraTrailLength`, `pointStateCount` point
  // slots.
  explicit EkfStateLayout(const Parameters& parameters);
  // The same nine block indices with other trail and point counts.
  EkfStateLayout(const EkfStateLayout& layout, std::int64_t cameraPoseCount,
                 std::int64_t pointCount);

  // k = -1: the current pose's block (POS or ORI); k >= 0: trail pose k. Not range-checked.
  int positionIndex(int k) const { return k == -1 ? POS : CAM + 7 * k; }
  int orientationIndex(int k) const { return k == -1 ? ORI : CAM + 7 * k + 3; }
  // Start of point slot j (j >= 0). Not range-checked.
  int pointIndex(int j) const { return static_cast<int>(CAM + 7 * cameraPoseCount_ + 3 * j); }
  std::int64_t cameraPoseCount() const { return cameraPoseCount_; }
  std::int64_t pointCount() const { return pointCount_; }
  std::int64_t dimension() const { return 3 * pointCount_ + CAM + 7 * cameraPoseCount_; }
  // The start of block v, -1 for an absent block. A value outside the enumeration writes
  // "Quorlis ERROR: Invalid EkfVariable for index()" to standard error and gives -1.
  int index(EkfVariable v) const;

  std::int32_t POS = 0;
  std::int32_t VEL = 3;
  std::int32_t ORI = 6;
  std::int32_t BGA = 10;
  std::int32_t BAA = 13;
  std::int32_t BMA = -1;
  std::int32_t BAT = -1;
  std::int32_t SFT = -1;
  std::int32_t CAM = 16;

 private:
  std::int64_t cameraPoseCount_ = 0;
  std::int64_t pointCount_ = 0;
};

}  // namespace odometry

#endif
