#ifndef QUORLIS_WRAPPERS_CALIBRATION_SPLINE_IMU_BIAS_H
#define QUORLIS_WRAPPERS_CALIBRATION_SPLINE_IMU_BIAS_H

// The IMU bias records of the camera-IMU phase, as the calibration record keeps them. A raw
// sample m is corrected as (I + S) m − b with the additive bias b and the scale matrix S.

#include <Eigen/Core>

namespace rigcal {

// Entries 0..2: additive bias; 3..8: the lower triangle of S column by column, i.e. column 0 =
// (3, 4, 5), S(1,1) = 6, S(2,1) = 7, S(2,2) = 8.
using CalibAccelBias = Eigen::Matrix<double, 9, 1>;
// Entries 0..2: additive bias; 3..11: the full S column by column.
using CalibGyroBias = Eigen::Matrix<double, 12, 1>;

inline void getBiasAndScale(const CalibAccelBias& record, Eigen::Vector3d& bias,
                            Eigen::Matrix3d& scale) {
  bias = record.head<3>();
  scale.setZero();
  scale.col(0) = record.segment<3>(3);
  scale(1, 1) = record[6];
  scale(2, 1) = record[7];
  scale(2, 2) = record[8];
}

inline void getBiasAndScale(const CalibGyroBias& record, Eigen::Vector3d& bias,
                            Eigen::Matrix3d& scale) {
  bias = record.head<3>();
  for (int column = 0; column < 3; ++column) scale.col(column) = record.segment<3>(3 + 3 * column);
}

// (I + S) m − b.
template <class Record>
Eigen::Vector3d correctedImuSample(const Record& record, const Eigen::Vector3d& measurement) {
  Eigen::Vector3d bias;
  Eigen::Matrix3d scale;
  getBiasAndScale(record, bias, scale);
  return measurement + scale * measurement - bias;
}

}  // namespace rigcal

#endif
