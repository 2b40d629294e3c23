#include "slam/files/internal/pose_matrix.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace slam {
namespace map_files {
namespace {

using Matrix4 = util::Transform::Matrix4;

// How far, in units in the last place of each quaternion component, the two sides look.
constexpr int kReadRadius = 2;
constexpr int kWriteRadius = 1;

bool sameBits(const Matrix4& a, const Matrix4& b) {
  return std::memcmp(a.data(), b.data(), sizeof(double) * 16) == 0;
}

// The rotation with its four components moved by the digits of `code`, a number of four digits
// in base 2 r + 1 that each stand for an offset from -r to r units in the last place.
util::Transform nudged(const util::Transform& pose, int code, int radius) {
  util::Transform result = pose;
  const int base = 2 * radius + 1;
  for (int i = 0; i < 4; ++i, code /= base) {
    const int offset = code % base - radius;
    double& component = result.rotation.coeffs()[i];
    for (int step = 0; step < std::abs(offset); ++step) {
      component = std::nextafter(component, offset > 0 ? 2.0 : -2.0);
    }
  }
  return result;
}

constexpr int codeCount(int radius) {
  const int base = 2 * radius + 1;
  return base * base * base * base;
}

bool readsBack(const Matrix4& matrix) {
  return sameBits(util::Transform::toMatrix(poseOfStoredMatrix(matrix)), matrix);
}

}  // namespace

util::Transform::Matrix4 storedMatrixOf(const util::Transform& pose) {
  const Matrix4 matrix = util::Transform::toMatrix(pose);
  if (readsBack(matrix)) return matrix;
  util::Transform unit = pose;
  util::Transform::normalize(unit);
  for (int code = 0; code < codeCount(kWriteRadius); ++code) {
    const Matrix4 candidate = util::Transform::toMatrix(nudged(unit, code, kWriteRadius));
    if (readsBack(candidate)) return candidate;
  }
  return matrix;
}

util::Transform poseOfStoredMatrix(const util::Transform::Matrix4& matrix) {
  const util::Transform pose = util::Transform::fromMatrix(matrix);
  if (sameBits(util::Transform::toMatrix(pose), matrix)) return pose;
  for (int radius = 1; radius <= kReadRadius; ++radius) {
    for (int code = 0; code < codeCount(radius); ++code) {
      const util::Transform candidate = nudged(pose, code, radius);
      if (sameBits(util::Transform::toMatrix(candidate), matrix)) return candidate;
    }
  }
  return pose;
}

}  // namespace map_files
}  // namespace slam
