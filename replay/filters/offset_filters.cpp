/*
 * Each filter pulls a record from upstream, changes the absolute references it carries in place
 * and passes it on; the end of the stream is handed through. Option texts are parsed once, in the
 * constructors, into offsets and a rotation matrix. Percentages cannot be resolved there, so they
 * wait as factors until the first matching sample arrives and are then folded into the constant
 * offset. The pose filter also takes its local east-north-up origin from the first geodetic pose,
 * so its results depend on which pose comes first.
 */
#include "replay/filters/offset_filters.h"

#include <cmath>
#include <cstdio>
#include <utility>

#include <Eigen/Geometry>

#include "replay/filters/internal/option_text.h"

namespace odometry {
namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;

// Copied element by element because Eigen stores matrices by columns by default, while m[r][c] is
// addressed by row first.
Eigen::Matrix3d toEigen(const quorlis::Matrix3d& m) {
  Eigen::Matrix3d out;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out(r, c) = m[r][c];
  }
  return out;
}

quorlis::Matrix3d fromEigen(const Eigen::Matrix3d& m) {
  quorlis::Matrix3d out{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out[r][c] = m(r, c);
  }
  return out;
}

// Four zeros stand for "no orientation". They describe no rotation, so such a value has to be
// skipped, not turned.
bool isPresent(const quorlis::Quaternion& q) {
  return q.w != 0.0 || q.x != 0.0 || q.y != 0.0 || q.z != 0.0;
}

// Hamilton product a * b.
quorlis::Quaternion multiply(const quorlis::Quaternion& a, const quorlis::Quaternion& b) {
  quorlis::Quaternion q;
  q.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  q.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  q.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  q.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  return q;
}

}  // namespace

FilterPoseOffset::FilterPoseOffset(std::shared_ptr<InputFilter> upstream, const std::string& option)
    : ChainedFilter(std::move(upstream)) {
  for (const std::string& item : splitOptionTokens(option, ':')) parseItem(item);
}

void FilterPoseOffset::parseItem(const std::string& item) {
  const std::vector<std::string> tokens = splitOptionTokens(item, ',');
  const std::string kind = tokens.empty() ? std::string() : tokens[0];
  const std::size_t numbers = tokens.empty() ? 0 : tokens.size() - 1;
  if (kind == "gnss-pos") {
    bool valid = numbers == 3;
    // Two commas in a row give an empty token, on which std::stof would throw; checking first
    // turns that case into a warning.
    for (std::size_t i = 1; valid && i < tokens.size(); ++i) valid = !tokens[i].empty();
    if (!valid) {
      std::fprintf(stderr,
                   "Quorlis WARN: Failed parsing position for sensor kind `%s` in -poseOffset "
                   "(skipping).\n",
                   kind.c_str());
      positionOffsetOn_ = false;
      return;
    }
    for (int axis = 0; axis < 3; ++axis) {
      const OffsetValue value = parseOffsetValue(tokens[axis + 1]);
      // Each axis sets both vectors, one of them to zero, so a repeated item leaves nothing of the
      // earlier one. "0,0,5%" gives offsets (0, 0, 0) and factors (0, 0, 0.05).
      positionOffset_[axis] = value.percentage ? 0.0 : value.value;
      altitudeFactors_[axis] = value.percentage ? value.value : 0.0;
    }
    positionOffsetOn_ = true;
    firstAltitudePending_ = true;
  } else if (kind == "gnss-ori") {
    if (numbers != 4) {
      std::fprintf(stderr,
                   "Quorlis WARN: Failed parsing orientation for sensor kind `%s` in -poseOffset "
                   "(skipping).\n",
                   kind.c_str());
      orientationOffsetOn_ = false;
      return;
    }
    orientationOffset_.w = std::stof(tokens[1]);
    orientationOffset_.x = std::stof(tokens[2]);
    orientationOffset_.y = std::stof(tokens[3]);
    orientationOffset_.z = std::stof(tokens[4]);
    orientationOffsetOn_ = true;
  } else if (kind == "gnss-heading") {
    if (numbers != 1) {
      std::fprintf(stderr,
                   "Quorlis WARN: Failed parsing heading for sensor kind `%s` in -poseOffset "
                   "(skipping).\n",
                   kind.c_str());
      return;
    }
    const double angle = static_cast<double>(std::stof(tokens[1])) * kDegreesToRadians;
    // Counterclockwise seen from above: 90 degrees sends east (1, 0, 0) to north (0, 1, 0) and
    // leaves up alone.
    headingRotation_ << std::cos(angle), -std::sin(angle), 0.0,  //
        std::sin(angle), std::cos(angle), 0.0,                     //
        0.0, 0.0, 1.0;
    headingRotationOn_ = true;
  } else {
    std::fprintf(stderr, "Quorlis WARN: Failed to parse -poseOffset sensor kind `%s`.\n",
                 kind.c_str());
  }
}

// Applies the heading turn, then the position offset, then the orientation offset. The order
// matters: with a 90 degree turn and an offset of 10 m east, a pose 100 m east of the origin ends
// at (10, 100), while adding first would give (0, 110).
void FilterPoseOffset::offsetGeoPose(InputData::GeoPose& pose) {
  // The origin has to come from the pose before the changes below. It is the pivot of the heading
  // turn, so the first pose keeps its position under that turn.
  if (!enuOriginSet_) {
    enuFrame_.setOriginAlt({pose.latitude, pose.longitude, pose.altitude});
    enuOriginSet_ = true;
  }
  quorlis::Quaternion& orientation = pose.enuOrientation;
  const bool hasOrientation = isPresent(orientation);
  auto storePosition = [&pose](const quorlis::WgsCoordinates& wgs) {
    pose.latitude = wgs.latitude;
    pose.longitude = wgs.longitude;
    pose.altitude = wgs.altitude;
  };
  if (hasOrientation && headingRotationOn_) {
    const Eigen::Quaterniond recorded(orientation.w, orientation.x, orientation.y, orientation.z);
    const Eigen::Quaterniond turned(Eigen::Matrix3d(headingRotation_ * recorded.toRotationMatrix()));
    // The braces take x, y, z, w, whereas Eigen's constructor above takes w first.
    orientation = {turned.x(), turned.y(), turned.z(), turned.w()};
  }
  if (headingRotationOn_) {
    const Eigen::Vector3d enu =
        enuFrame_.wgsToEnuVector({pose.latitude, pose.longitude, pose.altitude});
    storePosition(enuFrame_.enuToWgs(Eigen::Vector3d(headingRotation_ * enu)));
    const Eigen::Matrix3d covariance = toEigen(pose.enuPositionCovariance);
    // A covariance turns as R * C * R^T: a 90 degree turn changes east and north variances of (4,
    // 1) into (1, 4).
    pose.enuPositionCovariance =
        fromEigen(headingRotation_ * covariance * headingRotation_.transpose());
  }
  if (positionOffsetOn_) {
    // Done once, so the bias stays constant: with a first altitude of 200 m and "5%" up, this and
    // each later pose rise by 10 m, however the altitude changes.
    if (firstAltitudePending_) {
      positionOffset_ += pose.altitude * altitudeFactors_;
      firstAltitudePending_ = false;
    }
    const Eigen::Vector3d enu =
        enuFrame_.wgsToEnuVector({pose.latitude, pose.longitude, pose.altitude});
    storePosition(enuFrame_.enuToWgs(Eigen::Vector3d(enu + positionOffset_)));
  }
  // Being the left factor, the offset acts in world axes and after the heading turn. It is used as
  // given, without normalising.
  if (orientationOffsetOn_ && hasOrientation) {
    orientation = multiply(orientationOffset_, orientation);
  }
}

bool FilterPoseOffset::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (data.geoPose.present) offsetGeoPose(data.geoPose.value);
  // Only the heading turn concerns velocities: a constant position offset has no rate of change. A
  // velocity is a direction, so no origin is needed and this works before any pose has arrived.
  if (data.externalVelocity.present && headingRotationOn_) {
    InputData::Velocity& velocity = data.externalVelocity.value;
    const Eigen::Vector3d v(velocity.velocity.x, velocity.velocity.y, velocity.velocity.z);
    const Eigen::Vector3d turned = headingRotation_ * v;
    velocity.velocity = {turned.x(), turned.y(), turned.z()};
    velocity.velocityCovariance = fromEigen(
        headingRotation_ * toEigen(velocity.velocityCovariance) * headingRotation_.transpose());
  }
  return true;
}

FilterHeadingOffset::FilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float degrees)
    : ChainedFilter(std::move(upstream)), degrees_(degrees) {}

bool FilterHeadingOffset::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (data.heading.present) data.heading.value += degrees_;
  return true;
}

FilterVelocityOffset::FilterVelocityOffset(std::shared_ptr<InputFilter> upstream,
                                           const std::string& option)
    : ChainedFilter(std::move(upstream)) {
  std::vector<std::string> tokens = splitOptionTokens(option, ',');
  // One value serves all axes: "0.5" is treated as "0.5,0.5,0.5".
  if (tokens.size() == 1) tokens = {tokens[0], tokens[0], tokens[0]};
  bool valid = tokens.size() == 3;
  for (std::size_t i = 0; valid && i < tokens.size(); ++i) valid = !tokens[i].empty();
  if (!valid) {
    std::fprintf(stderr, "Quorlis WARN: Failed parsing -velocityOffset (skipping).\n");
    // Both arrays are still zero here, so read adds nothing.
    return;
  }
  for (int axis = 0; axis < 3; ++axis) {
    const OffsetValue value = parseOffsetValue(tokens[axis]);
    (value.percentage ? factors_ : offset_)[axis] = value.value;
  }
}

bool FilterVelocityOffset::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!data.externalVelocity.present) return true;
  quorlis::Vector3d& velocity = data.externalVelocity.value.velocity;
  // With a factor of 0.25 and a first y of 4 m/s, y gains 1 m/s from this sample on, whatever the
  // later speeds are.
  if (firstVelocityPending_) {
    offset_[0] += velocity.x * factors_[0];
    offset_[1] += velocity.y * factors_[1];
    offset_[2] += velocity.z * factors_[2];
    firstVelocityPending_ = false;
  }
  velocity.x += offset_[0];
  velocity.y += offset_[1];
  velocity.z += offset_[2];
  return true;
}

}  // namespace odometry
