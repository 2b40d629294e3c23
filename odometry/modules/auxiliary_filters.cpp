/*
 * Routes reference altitudes and synchronised steps through the optional altimeter, offset filter
 * and altitude filter. References arrive on their own through addAltitudeMeasurement(), get a
 * variance from a noise model and are handed to the parts that exist. processSample() first
 * settles on one barometric altitude for the step, then lets each filter predict to the IMU time
 * and take that altitude, and writes the outcomes back into the step. A null part pointer means
 * that the configuration left the part out, so its stage is skipped.
 */
#include "odometry/modules/auxiliary_filters.h"

#include "odometry/modules/altitude_kalman_filter.h"
#include "odometry/modules/barometer_offset_filter.h"
#include "odometry/modules/barometric_altimeter.h"
#include "odometry/modules/sensor_samples.h"
#include "odometry/modules/time_scaled_variance.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// Corrected barometric altitudes carry no variance of their own.
constexpr double kNoVariance = -1.0;

// An altitude as the synchronised step's filtered-value slot holds it.
FilteredValue asFilteredValue(const AltitudeSample& altitude) {
  FilteredValue value;
  value.time = altitude.time;
  value.value = altitude.altitude;
  value.variance = altitude.variance;
  return value;
}

// Owns its parts and borrows the parameters and the sink. Which parts exist is fixed at
// construction; reset() replaces the offset filter but never adds or removes a part.
class AuxiliaryFiltersImpl final : public AuxiliaryFilters {
 public:
  AuxiliaryFiltersImpl(const Parameters& parameters, bool useKalmanFilter)
      : parameters_(parameters),
        kalmanFilter_(useKalmanFilter ? AltitudeKalmanFilter::create(parameters) : nullptr),
        offsetFilter_(parameters.odometry.useReferenceAltitude
                          ? BarometerOffsetFilter::create(parameters)
                          : nullptr),
        altimeter_(parameters.odometry.useBarometer && parameters.odometry.useAltitudeFusion
                       ? BarometricAltimeter::create(parameters)
                       : nullptr),
        primaryVariance_(
            TimeScaledVariance::create(1.0, parameters.odometry.primaryAltitudeVariance)),
        secondaryVariance_(
            TimeScaledVariance::create(2.0, parameters.odometry.secondaryAltitudeVariance)),
        barometerVariance_(TimeScaledVariance::create(1.0, barometerVariance(parameters))) {}

  // The offset filter has no reset of its own, so a new one is built. The altimeter object is
  // kept, and with it the sink it was given. The last corrected altitude also survives, so
  // latestBarometerAltitude() can still return a value from before the reset.
  void reset() override {
    if (offsetFilter_) offsetFilter_ = BarometerOffsetFilter::create(parameters_);
    if (altimeter_) altimeter_->resetCalibration();
  }

  void addAltitudeMeasurement(int source, double altitude, double time,
                              double varianceScale) override {
    // A source of 2, for example, counts as primary here but fails the stricter test for the
    // altimeter below.
    const bool primary = source != static_cast<int>(AltitudeSource::SECONDARY);
    double variance = (primary ? primaryVariance_ : secondaryVariance_)->value(time);
    // A scale of 0 or less leaves the model's variance as it is; a model variance of 4 with a
    // scale of 0.5 gives 2.
    if (varianceScale > 0.0) variance *= varianceScale;
    AltitudeSample measurement;
    measurement.time = time;
    measurement.altitude = static_cast<float>(altitude);
    measurement.variance = variance;
    // Both filters get the single-precision copy with its variance, while the altimeter further
    // down takes the unrounded altitude without one.
    if (offsetFilter_) offsetFilter_->addMeasurement(measurement);
    if (kalmanFilter_) kalmanFilter_->addReferenceAltitude(measurement);
    // Other source values take the primary noise model but never calibrate the altimeter.
    if (source == static_cast<int>(AltitudeSource::PRIMARY) && altimeter_) {
      altimeter_->addReferenceAltitude(altitude, time);
    }
    // Set even when no part used the altitude, so it tells that input arrived and not that a
    // filter accepted it.
    receivedMeasurement_ = true;
  }

  bool hasMeasurement() const override { return receivedMeasurement_; }

  void processSample(SyncedSample& sample) override {
    std::optional<AltitudeSample> barometric;
    // A barometer reading wins over the step's altitude input when an altimeter exists. Without an
    // altimeter, that altitude input is itself taken as the barometric altitude.
    if (altimeter_ && sample.hasBarometer) {
      // The step's altitude input is not used even when the altimeter gives nothing.
      barometric = altimeter_->convert(sample.barometer);
    } else if (sample.hasAltitude) {
      barometric = sample.altitude;
    }
    if (sink_ != nullptr && barometric) {
      // The altitude is captured by value, so the task does not depend on locals of this call.
      sink_->addTask([b = *barometric](VisualizationRecord& record) {
        record.diagnosticBarometerAltitude = b;
      });
    }

    const double time = sample.imu.time;
    if (offsetFilter_) {
      // Predicting before the sample is added lets the variance grow up to this step. It happens
      // on steps without a barometric altitude too.
      offsetFilter_->predict(time);
      if (barometric) {
        AltitudeSample forOffset = *barometric;
        // The offset filter gets the constant variance from the configuration, whereas the
        // altitude filter below gets one from the time-scaled noise model.
        forOffset.variance = barometerVariance(parameters_);
        offsetFilter_->addBarometerSample(forOffset);
        double corrected = barometric->altitude;
        // False until a reference and a barometric sample have been paired. Until then the step
        // gets no filtered altitude, not even the uncorrected one.
        if (offsetFilter_->correct(corrected)) {
          AltitudeSample altitude;
          altitude.time = barometric->time;
          altitude.altitude = static_cast<float>(corrected);
          altitude.variance = kNoVariance;
          sample.hasFilteredAltitude = true;
          sample.filteredAltitude = asFilteredValue(altitude);
          latestBarometerAltitude_ = altitude;
        }
      }
    } else if (barometric) {
      sample.hasFilteredAltitude = true;
      sample.filteredAltitude = asFilteredValue(*barometric);
    }

    if (kalmanFilter_) {
      kalmanFilter_->predict(time);
      if (barometric) {
        AltitudeSample forKalman = *barometric;
        forKalman.variance = barometerVariance_->value(barometric->time);
        kalmanFilter_->addBarometerAltitude(forKalman);
        double altitude = 0.0;
        // The prediction above has already run, so the first barometric altitude is enough to
        // initialise the filter; no reference is needed for an output.
        if (kalmanFilter_->altitude(altitude)) {
          sample.hasFilteredScalar = true;
          sample.filteredScalar.time = barometric->time;
          sample.filteredScalar.value = static_cast<float>(altitude);
          // Still carries the filter's variance scale, unlike the variances in the altitude
          // samples.
          sample.filteredScalar.variance = kalmanFilter_->altitudeVariance();
        }
      }
    }

    if (sink_ != nullptr) {
      std::optional<AltitudeSample> input;
      if (sample.hasAltitude) input = sample.altitude;
      std::optional<AltitudeDiagnostics> offsetDiagnostics;
      // Offset diagnostics are recorded only for steps that carry an altitude input or a frame
      // set.
      if (offsetFilter_ && offsetFilter_->isInitialized() &&
          (sample.hasAltitude || sample.frameSet)) {
        offsetDiagnostics = offsetFilter_->diagnostics();
      }
      sink_->addTask([input, offsetDiagnostics](VisualizationRecord& record) {
        // The altimeter's own task writes the same field. Testing the input here keeps a step
        // without an altitude input from clearing it.
        if (input) record.diagnosticAltitude = input;
        if (offsetDiagnostics) {
          record.hasOffsetFilterDiagnostics = true;
          record.offsetFilterDiagnostics = *offsetDiagnostics;
        }
      });
    }
  }

  std::optional<AltitudeSample> latestBarometerAltitude() const override {
    return latestBarometerAltitude_;
  }

  void setSharedObject(VisualizationSink* sink) override {
    // The pointer is stored here and in the altimeter, so both have to be updated together when
    // the sink changes or goes away.
    sink_ = sink;
    if (altimeter_) altimeter_->setSharedObject(sink);
  }

 private:
  static double barometerVariance(const Parameters& parameters) {
    return parameters.odometry.barometerAltitudeStdDev *
           parameters.odometry.barometerAltitudeStdDev;
  }

  const Parameters& parameters_;
  VisualizationSink* sink_ = nullptr;
  // Destroyed in the reverse order: noise models, altimeter, offset filter, altitude filter.
  std::unique_ptr<AltitudeKalmanFilter> kalmanFilter_;
  std::unique_ptr<BarometerOffsetFilter> offsetFilter_;
  std::unique_ptr<BarometricAltimeter> altimeter_;
  std::unique_ptr<TimeScaledVariance> primaryVariance_;
  std::unique_ptr<TimeScaledVariance> secondaryVariance_;
  std::unique_ptr<TimeScaledVariance> barometerVariance_;
  std::optional<AltitudeSample> latestBarometerAltitude_;
  bool receivedMeasurement_ = false;
};

}  // namespace

AuxiliaryFilters::~AuxiliaryFilters() = default;

std::unique_ptr<AuxiliaryFilters> AuxiliaryFilters::create(const Parameters& parameters,
                                                           bool useKalmanFilter) {
  return std::make_unique<AuxiliaryFiltersImpl>(parameters, useKalmanFilter);
}

}  // namespace odometry
