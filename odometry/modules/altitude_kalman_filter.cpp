/*
 * Runs a two-state linear Kalman filter in which reference altitudes correct the altitude and
 * barometric altitudes correct the sum of altitude and offset. A predict() call has to come first,
 * since both add methods return early until a time is known. After that a measurement may seed
 * part of the state, then forms its innovation and goes through the shared update(). The
 * covariance, the process noise and the measurement variances carry the same factor
 * kVarianceScale; dropping it from one of them would distort the gain.
 */
#include "odometry/modules/altitude_kalman_filter.h"

#include <Eigen/Core>

#include "odometry/modules/internal/altitude_update.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

using altitude_update::kVarianceScale;

// State entries.
constexpr int kAltitude = 0;
constexpr int kOffset = 1;

class AltitudeKalmanFilterImpl final : public AltitudeKalmanFilter {
 public:
  explicit AltitudeKalmanFilterImpl(const Parameters& parameters) : parameters_(parameters) {
    const OdometryParameters& p = parameters.odometry;
    covariance_ = Eigen::Vector2d(p.altitudeInitialStdDev * p.altitudeInitialStdDev,
                                  p.barometerOffsetInitialStdDev * p.barometerOffsetInitialStdDev)
                      .asDiagonal();
    covariance_ *= kVarianceScale;
    processNoise_ = Eigen::Vector2d(p.altitudeRateStdDev * p.altitudeRateStdDev,
                                    p.barometerOffsetRateStdDev * p.barometerOffsetRateStdDev)
                        .asDiagonal();
    processNoise_ *= kVarianceScale;
  }

  void predict(double time) override {
    const double dt = hasLastTime_ ? time - lastTime_ : 0.0;
    lastTime_ = time;
    hasLastTime_ = true;
    // The first call, a repeated time and a step back in time add no noise.
    if (!(dt > 0.0)) return;
    // No state propagation: both components are random walks.
    const Eigen::Matrix2d g = dt * Eigen::Matrix2d::Identity();
    covariance_ += g * processNoise_ * g.transpose();
  }

  void addReferenceAltitude(const AltitudeSample& reference) override {
    if (!parameters_.odometry.useReferenceAltitude || !hasLastTime_) return;
    const double a = static_cast<double>(reference.altitude);
    // The first reference replaces an altitude seeded by the barometer, which still contains the
    // offset. Its own innovation is then 0.
    if (!referenceInitialized_) {
      state_[kAltitude] = a;
      initialized_ = referenceInitialized_ = true;
    }
    // Stored before the gate, so a rejected reference still serves the diagnostics and the seeding
    // of the offset.
    hasLastReference_ = true;
    lastReference_ = a;
    const double r = kVarianceScale * reference.variance;
    const double y = a - state_[kAltitude];
    if (altitude_update::gate(parameters_, y, covariance_(kAltitude, kAltitude), r) !=
        UpdateTestResult::PASSED) {
      return;
    }
    update(Eigen::RowVector2d(1.0, 0.0), y, r);
  }

  void addBarometerAltitude(const AltitudeSample& barometric) override {
    if (!hasLastTime_) return;
    const double a = static_cast<double>(barometric.altitude);
    if (!initialized_) {
      state_[kAltitude] = a;
      initialized_ = true;
    }
    hasLastBarometer_ = true;
    lastBarometer_ = a;
    // Seeding the offset from the raw difference keeps the first innovation small: with a
    // reference of 100 and a barometric altitude of 103 the offset becomes 3, and an altitude
    // state of 100 gives 103 - (100 + 3) = 0.
    if (!offsetInitialized_ && hasLastReference_) {
      state_[kOffset] = a - lastReference_;
      offsetInitialized_ = true;
    }
    update(Eigen::RowVector2d(1.0, 1.0), a - (state_[kAltitude] + state_[kOffset]),
           kVarianceScale * barometric.variance);
  }

  bool altitude(double& altitude) const override {
    if (initialized_) altitude = state_[kAltitude];
    return initialized_;
  }

  bool correctBarometer(double& value) const override {
    if (initialized_) value -= state_[kOffset];
    return initialized_;
  }

  double altitudeVariance() const override { return covariance_(kAltitude, kAltitude); }

  void setAltitude(double altitude) override {
    state_[kAltitude] = altitude;
    // From here a barometric altitude no longer seeds the state, but the first reference still
    // does. The covariance stays as it was.
    initialized_ = true;
  }

  bool hasStarted() const override { return hasLastTime_; }

  AltitudeDiagnostics diagnostics() const override {
    AltitudeDiagnostics diagnostics;
    diagnostics.time = lastTime_;
    diagnostics.reference = hasLastReference_ ? static_cast<float>(lastReference_) : 0.0f;
    const double barometric = hasLastBarometer_ ? lastBarometer_ : 0.0;
    diagnostics.barometric = static_cast<float>(barometric);
    diagnostics.correctedBarometric = static_cast<float>(barometric - state_[kOffset]);
    return diagnostics;
  }

 private:
  void update(const Eigen::RowVector2d& h, double y, double r) {
    // Computed before the state and covariance change. As the covariance is symmetric, ph
    // transposed equals h·P, which the covariance correction below relies on.
    const Eigen::Vector2d ph = covariance_ * h.transpose();
    const double s = h.dot(ph) + r;
    const Eigen::Vector2d gain(altitude_update::solve(s, ph[0]), altitude_update::solve(s, ph[1]));
    state_ += gain * y;
    covariance_ -= gain * ph.transpose();
  }

  const Parameters& parameters_;
  bool initialized_ = false;
  bool referenceInitialized_ = false;
  bool offsetInitialized_ = false;
  bool hasLastTime_ = false;
  double lastTime_ = 0.0;
  bool hasLastReference_ = false;
  double lastReference_ = 0.0;
  bool hasLastBarometer_ = false;
  double lastBarometer_ = 0.0;
  Eigen::Vector2d state_ = Eigen::Vector2d::Zero();
  Eigen::Matrix2d covariance_;
  Eigen::Matrix2d processNoise_;
};

}  // namespace

AltitudeKalmanFilter::~AltitudeKalmanFilter() = default;

std::unique_ptr<AltitudeKalmanFilter> AltitudeKalmanFilter::create(const Parameters& parameters) {
  return std::make_unique<AltitudeKalmanFilterImpl>(parameters);
}

}  // namespace odometry
