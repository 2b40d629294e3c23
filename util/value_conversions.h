#ifndef QUORLIS_UTIL_VALUE_CONVERSIONS_H
#define QUORLIS_UTIL_VALUE_CONVERSIONS_H

#include <Eigen/Core>

#include "quorlis/types.h"

// Small conversions where the public value types meet the engine's internal ones. Internal
// vectors and matrices are Eigen types, matrices column-major; public matrices are arrays of rows.
// The internal orientation vectors of the API layer are ordered (w, x, y, z), public quaternions
// (x, y, z, w). None of these fails, normalises or changes a sign.
namespace util {

// Public (x, y, z, w) to internal (w, x, y, z).
Eigen::Vector4d quaternionXyzwToWxyz(const quorlis::Quaternion& q);
// Internal (w, x, y, z) to public (x, y, z, w).
quorlis::Quaternion quaternionWxyzToXyzw(const Eigen::Vector4d& q);

// The public array of rows of an internal matrix: element (row, column) is unchanged, the storage
// is transposed.
quorlis::Matrix3d transposed3(const Eigen::Matrix3d& matrix);
quorlis::Matrix4d transposed4(const Eigen::Matrix4d& matrix);

// Writes the internal matrix of a public array of rows into `destination` and returns it.
Eigen::Matrix3d& assignTransposed3(Eigen::Matrix3d& destination, const quorlis::Matrix3d& source);
Eigen::Matrix4d& assignTransposed4(Eigen::Matrix4d& destination, const quorlis::Matrix4d& source);

Eigen::Vector3d makeVector3(double x, double y, double z);
double vectorX(const Eigen::Vector3d& v);
// The public vector of an internal one.
quorlis::Vector3d copyVector3(const Eigen::Vector3d& v);
Eigen::Vector4d copyVector4(Eigen::Vector4d q);
Eigen::Vector4d copyVector4Ref(const Eigen::Vector4d& q);

// A time-stamped single-precision value.
struct TimedValue {
  double time;  // seconds
  float value;
};

TimedValue makeTimedValue(double time, float value);

// The time and value of any record that stores a double `time` followed by a float `value`.
template <class Record>
TimedValue toTimedValue(const Record& record) {
  return makeTimedValue(record.time, record.value);
}

}  // namespace util

#endif
