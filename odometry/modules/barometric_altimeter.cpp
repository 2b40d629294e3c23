/*
 * Converts barometer pressures into altitudes relative to a calibration point, which is a
 * reference altitude paired with a pressure close to it in time. Each stream leaves its latest
 * sample pending, and whichever arrives second triggers calibrate(), so the order of arrival does
 * not matter. Until the first calibration convert() returns nothing; later pairs move the
 * calibration point once the hold-off has passed.
 */
#include "odometry/modules/barometric_altimeter.h"

#include <cmath>

#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

constexpr double kSeaLevelPressure = 101325.0;   // Pa
constexpr double kStandardTemperature = 288.15;  // K
constexpr double kLapseRate = 0.0065;            // K/m
constexpr double kExponent = 0.19026666907849246;
constexpr double kStandardScaleHeight = 44330.76923076923;  // 288.15 / 0.0065, m
constexpr double kPascalPerHectopascal = 100.0;
// References this soon after a calibration do not recalibrate.
constexpr double kRecalibrationHoldOff = 5.0;

class BarometricAltimeterImpl final : public BarometricAltimeter {
 public:
  explicit BarometricAltimeterImpl(const Parameters& parameters) : settings_(parameters.odometry) {}

  std::optional<AltitudeSample> convert(const BarometerSample& sample) override {
    pendingBarometer_ = true;
    pendingBarometerSample_ = sample;
    // The last temperature is remembered, so a calibration can use it even when its own barometer
    // sample has none.
    if (sample.hasTemperature) {
      hasTemperature_ = true;
      temperature_ = sample.temperature;
    }
    if (sink_ != nullptr) {
      AltitudeSample standard;
      standard.time = sample.time;
      // Altitude above the standard sea-level pressure, for diagnostics only and independent of
      // the calibration: 1013.25 hPa gives 0 m.
      standard.altitude = static_cast<float>(
          (1.0 - std::pow(kPascalPerHectopascal * sample.pressure / kSeaLevelPressure, kExponent)) *
          kStandardScaleHeight);
      sink_->addTask(
          [standard](VisualizationRecord& record) { record.diagnosticAltitude = standard; });
    }
    // Calibrating on this very sample makes the pressure ratio below 1, so the result is the
    // reference altitude itself. A pending reference too far away in time leaves an existing
    // calibration in use.
    if (pendingReference_ &&
        std::abs(pendingReferenceTime_ - sample.time) <= settings_.maxSampleTimeDifference) {
      calibrate();
    } else if (!calibrated_) {
      return std::nullopt;
    }
    AltitudeSample altitude;
    altitude.time = sample.time;
    // Lower pressure gives a higher altitude: with a reference of 1000 hPa at 288.15 K, a reading
    // of 990 hPa lies about 84.7 m above baseAltitude_.
    altitude.altitude = static_cast<float>(
        baseAltitude_ +
        referenceTemperature_ / kLapseRate *
            (1.0 -
             std::pow(kPascalPerHectopascal * sample.pressure / referencePressure_, kExponent)));
    return altitude;
  }

  void addReferenceAltitude(double altitude, double time) override {
    // Also ignores a reference older than the calibration.
    if (calibrated_ && time - calibrationTime_ <= kRecalibrationHoldOff) return;
    pendingReference_ = true;
    pendingReferenceTime_ = time;
    pendingReferenceAltitude_ = altitude;
    if (pendingBarometer_ &&
        std::abs(time - pendingBarometerSample_.time) <= settings_.maxSampleTimeDifference) {
      calibrate();
    }
  }

  bool isCalibrated() const override { return calibrated_; }
  // Clearing the flag also lifts the hold-off. Pending samples and the last temperature stay, so
  // the next matching input can calibrate at once.
  void resetCalibration() override { calibrated_ = false; }
  void setSharedObject(VisualizationSink* sink) override { sink_ = sink; }

 private:
  void calibrate() {
    calibrated_ = true;
    referencePressure_ = kPascalPerHectopascal * pendingBarometerSample_.pressure;
    // The temperature is frozen at calibration; later readings take effect only with the next one.
    referenceTemperature_ = hasTemperature_ ? temperature_ : kStandardTemperature;
    baseAltitude_ = pendingReferenceAltitude_;
    // The hold-off counts from the time of the reference, not from that of the barometer sample.
    calibrationTime_ = pendingReferenceTime_;
    // Clearing both flags ensures that a pair is used for one calibration only.
    pendingReference_ = false;
    pendingBarometer_ = false;
  }

  // A copy, so later changes to the caller's parameters do not reach the altimeter.
  const OdometryParameters settings_;
  bool pendingReference_ = false;
  double pendingReferenceTime_ = 0.0;
  double pendingReferenceAltitude_ = 0.0;
  bool calibrated_ = false;
  double referencePressure_ = 0.0;     // Pa
  double referenceTemperature_ = 0.0;  // K
  double baseAltitude_ = 0.0;          // m
  double calibrationTime_ = 0.0;
  bool hasTemperature_ = false;
  double temperature_ = 0.0;
  bool pendingBarometer_ = false;
  BarometerSample pendingBarometerSample_;
  VisualizationSink* sink_ = nullptr;
};

}  // namespace

BarometricAltimeter::~BarometricAltimeter() = default;

std::unique_ptr<BarometricAltimeter> BarometricAltimeter::create(const Parameters& parameters) {
  return std::make_unique<BarometricAltimeterImpl>(parameters);
}

}  // namespace odometry
