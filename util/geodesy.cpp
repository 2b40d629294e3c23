#include "util/geodesy.h"

#include <cmath>

#include <Eigen/Geometry>

#include "util/errors.h"

namespace util {
namespace {

// WGS-84 ellipsoid.
constexpr double kSemiMajorAxis = 6378137.0;
constexpr double kEccentricitySquared = 0.006694379990141061;
constexpr double kOneMinusEccentricitySquared = 0.9933056200098589;
constexpr double kPi = 3.141592653589793;

constexpr int kMaxInverseIterations = 1000;
constexpr double kLatitudeTolerance = 1e-10;  // radians
constexpr double kHeightTolerance = 1e-6;     // metres

double toRadians(double degrees) { return (kPi * degrees) / 180.0; }
double toDegrees(double radians) { return (radians * 180.0) / kPi; }

// Prime-vertical radius of curvature at a latitude with the given sine.
double primeVerticalRadius(double sinLatitude) {
  return kSemiMajorAxis / std::sqrt(1.0 - (kEccentricitySquared * sinLatitude) * sinLatitude);
}

Eigen::Vector3d wgsToEcef(double latitude, double longitude, double altitude) {
  const double phi = toRadians(latitude);
  const double lambda = toRadians(longitude);
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
  const double n = primeVerticalRadius(sinPhi);
  return Eigen::Vector3d(((n + altitude) * cosPhi) * cosLambda,
                         ((n + altitude) * cosPhi) * sinLambda,
                         (n * kOneMinusEccentricitySquared + altitude) * sinPhi);
}

Eigen::Vector3d wgsToEcef(const quorlis::WgsCoordinates& wgs) {
  return wgsToEcef(wgs.latitude, wgs.longitude, wgs.altitude);
}

void setFrame(EnuFrame& frame, const quorlis::WgsCoordinates& wgs, double altitude) {
  frame.origin = wgsToEcef(wgs.latitude, wgs.longitude, altitude);
  frame.ecefToEnu = ecefToEnuRotation(wgs.latitude, wgs.longitude);
  frame.enuToEcef = frame.ecefToEnu.transpose();
}

quorlis::Vector3d toVector3d(const Eigen::Vector3d& v) {
  return quorlis::Vector3d{v.x(), v.y(), v.z()};
}

struct LidarModel {
  const char* name;
  int number;
};

constexpr LidarModel kLidarModels[] = {
    {"Livox MID-70", 0}, {"Ouster OS0-64", 1},       {"Hesai PandarXT-32", 2},
    {"RoboSense M1", 3}, {"RoboSense M1 XYZIRT", 4},
};

}  // namespace

Eigen::Matrix3d ecefToEnuRotation(double latitude, double longitude) {
  const double phi = toRadians(latitude);
  const double lambda = toRadians(longitude);
  const double sinPhi = std::sin(phi), cosPhi = std::cos(phi);
  const double sinLambda = std::sin(lambda), cosLambda = std::cos(lambda);
  Eigen::Matrix3d rotation;
  rotation.row(0) << -sinLambda, cosLambda, 0.0;
  rotation.row(1) << -sinPhi * cosLambda, -sinPhi * sinLambda, cosPhi;
  rotation.row(2) << cosPhi * cosLambda, cosPhi * sinLambda, sinPhi;
  return rotation;
}

void EnuFrame::reset() {
  origin.setZero();
  ecefToEnu.setZero();
  enuToEcef.setZero();
}

void EnuFrame::setOrigin(const quorlis::WgsCoordinates& wgs) { setFrame(*this, wgs, 0.0); }

void EnuFrame::setOriginAlt(const quorlis::WgsCoordinates& wgs) {
  setFrame(*this, wgs, wgs.altitude);
}

quorlis::Vector3d EnuFrame::wgsToEnu(const quorlis::WgsCoordinates& wgs) const {
  return toVector3d(wgsToEnuVector(wgs));
}

Eigen::Vector3d EnuFrame::wgsToEnuVector(const quorlis::WgsCoordinates& wgs) const {
  return ecefToEnu * (wgsToEcef(wgs) - origin);
}

quorlis::WgsCoordinates EnuFrame::enuToWgs(const Eigen::Vector3d& enu) const {
  const Eigen::Vector3d ecef = enuToEcef * enu + origin;
  const double x = ecef.x(), y = ecef.y(), z = ecef.z();
  const double p = std::sqrt(x * x + y * y);
  const double longitude = toDegrees(std::atan2(y, x));

  double phi = std::atan2(z, p * kOneMinusEccentricitySquared);
  double previousHeight = -1000000.0;
  double nextPhi = phi;
  double height = 0.0;
  for (int iteration = 1; iteration <= kMaxInverseIterations; ++iteration) {
    const double n = primeVerticalRadius(std::sin(phi));
    height = p / std::cos(phi) - n;
    nextPhi = std::atan2(z, (1.0 - kEccentricitySquared * n / (n + height)) * p);
    if (std::abs(nextPhi - phi) < kLatitudeTolerance &&
        std::abs(height - previousHeight) < kHeightTolerance) {
      break;
    }
    phi = nextPhi;
    previousHeight = height;
  }
  return quorlis::WgsCoordinates{toDegrees(nextPhi), longitude, height};
}

quorlis::WgsCoordinates EnuFrame::enuToWgs(const quorlis::Vector3d& enu) const {
  return enuToWgs(Eigen::Vector3d(enu.x, enu.y, enu.z));
}

quorlis::WgsCoordinates EnuFrame::enuToWgsFloat(const Eigen::Vector3f& enu) const {
  return enuToWgs(Eigen::Vector3d(enu.cast<double>()));
}

quorlis::Vector3d wgsToEnuAt(const quorlis::WgsCoordinates& point,
                             const quorlis::WgsCoordinates& origin) {
  const Eigen::Matrix3d ecefToEnu = ecefToEnuRotation(origin.latitude, origin.longitude);
  return toVector3d(ecefToEnu * (wgsToEcef(point) - wgsToEcef(origin)));
}

int lidarModelFromName(const std::string& name) {
  for (const LidarModel& model : kLidarModels) {
    if (name == model.name) return model.number;
  }
  fail("Unknown lidar model `%s`.", name.c_str());
}

double horizontalUncertainty(const Eigen::Matrix3d& covariance) {
  const Eigen::Matrix3d& c = covariance;
  return std::sqrt(
      std::sqrt(c(0, 0) * c(0, 0) + c(1, 0) * c(1, 0) + c(0, 1) * c(0, 1) + c(1, 1) * c(1, 1)));
}

Eigen::Matrix3d yawOnlyRotation(const Eigen::Matrix3d& rotation) {
  const double yaw = std::atan2(rotation(1, 0) - rotation(0, 1), rotation(0, 0) + rotation(1, 1));
  return Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

Transform yawCorrection(const Transform& from, const Transform& to) {
  const Eigen::Matrix3d yaw =
      yawOnlyRotation(quaternionToMatrix3(Transform::compose(to, Transform::inverse(from))));
  return Transform::make(to.translation - yaw * from.translation, Eigen::Quaterniond(yaw));
}

}  // namespace util
