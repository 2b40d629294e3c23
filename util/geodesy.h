#ifndef QUORLIS_UTIL_GEODESY_H
#define QUORLIS_UTIL_GEODESY_H

#include <string>

#include <Eigen/Core>

#include "quorlis/types.h"
#include "util/transform.h"

// Conversions between WGS-84 latitude, longitude (degrees) and altitude (metres above the
// ellipsoid) and local East-North-Up frames (x east, y north, z up, metres). None of the
// coordinate operations fails: non-finite input gives non-finite output.
namespace util {

// The rotation from Earth-centred, Earth-fixed (ECEF) axes to the ENU axes at a point,
// column-major; its rows are the east, north and up unit vectors in ECEF.
Eigen::Matrix3d ecefToEnuRotation(double latitude, double longitude);

// A local ENU frame anchored at a WGS-84 origin. Both rotations are kept so that neither direction
// of conversion recomputes the trigonometry of the origin. A frame whose 21 values are all zero is
// unset (the owners keep their own flag); a new frame is unset.
struct EnuFrame {
  Eigen::Vector3d origin = Eigen::Vector3d::Zero();  // ECEF, metres
  Eigen::Matrix3d ecefToEnu = Eigen::Matrix3d::Zero();
  Eigen::Matrix3d enuToEcef = Eigen::Matrix3d::Zero();  // the transpose of ecefToEnu

  // Writes zero into all values.
  void reset();
  // Anchors the frame on the ellipsoid below the point: its altitude is not read.
  void setOrigin(const quorlis::WgsCoordinates& wgs);
  // Anchors the frame at the point itself, altitude included.
  void setOriginAlt(const quorlis::WgsCoordinates& wgs);

  // The ENU position of a WGS-84 point; the zero vector in an unset frame.
  quorlis::Vector3d wgsToEnu(const quorlis::WgsCoordinates& wgs) const;
  Eigen::Vector3d wgsToEnuVector(const quorlis::WgsCoordinates& wgs) const;

  // The WGS-84 position of an ENU point, by fixed-point iteration on the latitude (about five
  // iterations near the Earth's surface, at most 1000).
  quorlis::WgsCoordinates enuToWgs(const Eigen::Vector3d& enu) const;
  quorlis::WgsCoordinates enuToWgs(const quorlis::Vector3d& enu) const;
  quorlis::WgsCoordinates enuToWgsFloat(const Eigen::Vector3f& enu) const;
};

// The ENU position of `point` in the frame anchored at `origin`, altitude included.
quorlis::Vector3d wgsToEnuAt(const quorlis::WgsCoordinates& point,
                             const quorlis::WgsCoordinates& origin);

// The model number of a lidar name: "Livox MID-70" 0, "Ouster OS0-64" 1, "Hesai PandarXT-32" 2,
// "RoboSense M1" 3, "RoboSense M1 XYZIRT" 4 (exact, case-sensitive). Throws std::runtime_error for
// any other name.
int lidarModelFromName(const std::string& name);

// The square root of the Frobenius norm of the horizontal 2x2 block of a 3x3 position covariance
// (m²), in metres.
double horizontalUncertainty(const Eigen::Matrix3d& covariance);

// The rotation about +z that keeps the heading of a rotation matrix and removes its tilt: the yaw
// atan2(R(1,0) - R(0,1), R(0,0) + R(1,1)) maximises the trace of Rz(yaw)ᵀ R.
Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d& rotation);

// The transform that turns about +z only, by the heading of `to` ∘ `from`⁻¹ (yawOnlyRotation), and
// carries `from`'s position exactly onto `to`'s: how a yaw-and-position drift is taken out of a
// pose while its tilt is kept.
Transform yawCorrection(const Transform& from, const Transform& to);

}  // namespace util

#endif
