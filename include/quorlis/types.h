#ifndef QUORLIS_TYPES_H
#define QUORLIS_TYPES_H

#include <array>
#include <cstdint>

// The basic public value types of the native API, shared by its inputs and outputs.
namespace quorlis {

struct Vector3d {
  double x, y, z;
};

struct Vector3f {
  float x, y, z;
};

// Image position in pixels, with subpixel accuracy.
struct PixelCoordinates {
  float x, y;
};

// Hamilton quaternion, stored x, y, z, w.
struct Quaternion {
  double x, y, z, w;
};

// A point on the WGS-84 datum: degrees, degrees, metres above the ellipsoid.
struct WgsCoordinates {
  double latitude, longitude, altitude;
};

// Public matrices are arrays of rows: element [row][column].
using Matrix3d = std::array<std::array<double, 3>, 3>;
using Matrix4d = std::array<std::array<double, 4>, 4>;

// Pixel format of camera inputs and bitmaps.
enum class ColorFormat : int {
  NONE = 0,
  GRAY = 1,     // 8-bit, 1 channel
  RGB = 2,      // 8-bit, 3 channels
  RGBA = 3,     // 8-bit, 4 channels
  BGR = 5,      // 8-bit, 3 channels, blue first
  BGRA = 6,     // 8-bit, 4 channels, blue first
  GRAY16 = 7,   // 16-bit unsigned, 1 channel
  FLOAT32 = 8,  // 32-bit float, 1 channel
  ENCODED = 9,  // encoded video bytes, no bitmap layout
  YUYV = 10,    // 8-bit, 2 channels, packed YUYV 4:2:2
};

// A local-to-world pose: `orientation` rotates local vectors into the world frame and `position`
// is the local origin in world coordinates.
struct Pose {
  double time;  // seconds
  Vector3d position;
  Quaternion orientation;

  // [[R, p], [0, 0, 0, 1]] with R the rotation matrix of `orientation`, not normalised.
  Matrix4d asMatrix() const;
  // The pose of a 4x4 matrix; only the upper-left 3x3 block and the last column are read.
  static Pose fromMatrix(double time, const Matrix4d& matrix);
};

// A sparse 3-D feature point observed in a camera frame.
struct FeaturePoint {
  // Identifies the same point in different frames.
  std::int64_t id;
  PixelCoordinates pixelCoordinates;
  // Global position.
  Vector3d position;
  // Kind code carried over from the odometry's feature record.
  std::int32_t pointKind;
};

}  // namespace quorlis

#endif
