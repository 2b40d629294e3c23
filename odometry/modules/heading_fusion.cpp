/*
 * Compares compass headings with the yaw implied by the filter's orientation and decides whether
 * to pass them on, drop them or re-orient the filter. A run of disagreeing samples is counted
 * across calls, so samples should be handed over in order, each with the orientation it refers to.
 */
#include "odometry/modules/heading_fusion.h"

#include <cmath>
#include <cstdint>

#include <Eigen/Geometry>

#include "odometry/modules/time_scaled_variance.h"
#include "parameters/parameters.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Headings further than 75 degrees from the filter's disagree with it.
constexpr double kMaxAgreementAngle = 1.3089969389957472;
// Disagreements in a row after which the filter's yaw is given up.
constexpr std::uint64_t kDisagreementsBeforeReset = 10;
// Shortest horizontal part of the forward axis that still has a heading.
constexpr double kMinHorizontalLength = 0.01;

class HeadingFusionImpl final : public HeadingFusion {
 public:
  explicit HeadingFusionImpl(const Parameters& parameters)
      : parameters_(parameters),
        noise_(TimeScaledVariance::create(1.0, parameters.odometry.headingVariance)) {}

  HeadingMeasurement measurement(const HeadingSample& sample,
                                 const Eigen::Vector4d& orientation) override {
    const Eigen::Matrix3d rotation = util::quaternionToRotation(orientation);
    const Eigen::Vector3d forward(parameters_.imuForward[0], parameters_.imuForward[1],
                                  parameters_.imuForward[2]);
    // The transpose brings the forward axis from device into world coordinates, where its x and y
    // parts give the yaw.
    const Eigen::Vector2d direction = (rotation.transpose() * forward).head<2>();
    const double length = direction.norm();
    // This return leaves the disagreement count as it was, so a near-vertical spell neither
    // extends nor ends a run.
    if (length < kMinHorizontalLength) return HeadingMeasurement();

    const double angle = util::headingToAngle(static_cast<double>(sample.heading));
    const Eigen::Vector2d measured(std::cos(angle), std::sin(angle));
    // Rounding can push the cosine just past ±1, where acos is not a number; the test below
    // therefore settles both ends without calling it.
    const double cosine = direction.dot(measured) / (length * measured.norm());
    // A cosine that is not a number counts as agreement.
    const bool disagrees =
        cosine <= -1.0 || (cosine > -1.0 && cosine < 1.0 && std::acos(cosine) > kMaxAgreementAngle);

    HeadingMeasurement result;
    if (disagrees) {
      // Disagreements one to nine return here; the tenth falls through to the reset.
      if (++disagreementCount_ < kDisagreementsBeforeReset) return HeadingMeasurement();
      // The turn is applied on the world side of a world-to-device matrix, so it acts inversely on
      // the axis: yaw 100° and heading angle 10° give a turn of 90°, which brings the axis back to
      // 10°.
      const double turn = std::atan2(direction.y(), direction.x()) - angle;
      const Eigen::Matrix3d turned =
          rotation * Eigen::AngleAxisd(turn, Eigen::Vector3d::UnitZ()).toRotationMatrix();
      result.orientation = util::rotationToQuaternion(turned);
      result.resetOrientation = true;
    }
    // Reached by agreement or a reset, so a further reset needs ten new disagreements.
    disagreementCount_ = 0;
    result.valid = true;
    result.time = sample.time;
    result.heading = sample.heading;
    result.variance = noise_->value(sample.time);
    return result;
  }

 private:
  const Parameters& parameters_;
  std::unique_ptr<TimeScaledVariance> noise_;
  std::uint64_t disagreementCount_ = 0;
};

}  // namespace

HeadingFusion::~HeadingFusion() = default;

std::unique_ptr<HeadingFusion> HeadingFusion::create(const Parameters& parameters) {
  return std::make_unique<HeadingFusionImpl>(parameters);
}

}  // namespace odometry
