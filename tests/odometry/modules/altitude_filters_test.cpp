// The altitude filters: barometer offset filter, two-state altitude filter, barometric altimeter
// and the auxiliary filters that combine them for each synchronised step.

#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "odometry/modules/altitude_kalman_filter.h"
#include "odometry/modules/auxiliary_filters.h"
#include "odometry/modules/barometer_offset_filter.h"
#include "odometry/modules/barometric_altimeter.h"
#include "odometry/modules/sensor_samples.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "tracker/frames/frame_set.h"

namespace {

using odometry::AltitudeSample;
using odometry::BarometerSample;

constexpr double kChiSquareOneDegree = 3.841458820694124;

AltitudeSample altitude(double time, float value, double variance = 0.0) {
  AltitudeSample sample;
  sample.time = time;
  sample.altitude = value;
  sample.variance = variance;
  return sample;
}

BarometerSample barometer(double time, double pressure) {
  BarometerSample sample;
  sample.time = time;
  sample.pressure = pressure;
  return sample;
}

// The standard atmosphere's pressure (hPa) at an altitude above sea level.
double standardPressure(double altitude) {
  return 1013.25 * std::pow(1.0 - altitude / 44330.76923076923, 1.0 / 0.19026666907849246);
}

double corrected(const odometry::BarometerOffsetFilter& filter, double value) {
  EXPECT_TRUE(filter.correct(value));
  return value;
}

// --- Barometer offset filter ---

TEST(BarometerOffsetFilterTest, RingCapacityFromTheMaximumTimeDifference) {
  // Default 1.2 s: 25 entries, so the 26th sample overwrites the first one and a reference at its
  // time pairs with the second.
  odometry::Parameters parameters;
  auto filter = odometry::BarometerOffsetFilter::create(parameters);
  for (int k = 0; k <= 25; ++k) filter->addBarometerSample(altitude(0.1 * k, 100.0f + k));
  filter->addMeasurement(altitude(0.0, 90.0f));
  EXPECT_EQ(corrected(*filter, 101.0), 90.0);  // offset 101 - 90

  parameters.odometry.maxSampleTimeDifference = 0.0;  // 2 entries, only exact pairs
  filter = odometry::BarometerOffsetFilter::create(parameters);
  for (int k = 0; k < 3; ++k) filter->addBarometerSample(altitude(k, 10.0f + k));
  filter->addMeasurement(altitude(0.0, 0.0f));
  EXPECT_FALSE(filter->isInitialized());
  filter->addMeasurement(altitude(1.0, 0.0f));
  EXPECT_EQ(corrected(*filter, 11.0), 0.0);
}

TEST(BarometerOffsetFilterTest, CapacityOfZeroOrLessIsRefused) {
  odometry::Parameters parameters;
  parameters.odometry.maxSampleTimeDifference = -0.1;  // quotient -2: capacity 0
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [&] { odometry::BarometerOffsetFilter::create(parameters); }),
            "Quorlis error: x:14");
  parameters.odometry.maxSampleTimeDifference = -0.2;  // capacity -2
  EXPECT_THROW(odometry::BarometerOffsetFilter::create(parameters), std::length_error);
  parameters.odometry.maxSampleTimeDifference = std::numeric_limits<double>::quiet_NaN();
  EXPECT_THROW(odometry::BarometerOffsetFilter::create(parameters), std::length_error);
  parameters.odometry.maxSampleTimeDifference = -0.06;  // quotient in (-2, 0): capacity 1
  auto one = odometry::BarometerOffsetFilter::create(parameters);
  one->addBarometerSample(altitude(0.0, 5.0f));
  EXPECT_EQ(one->diagnostics().barometric, 5.0f);
}

TEST(BarometerOffsetFilterTest, SamplesCloserThanFiftyMillisecondsAreDropped) {
  const odometry::Parameters parameters;
  auto filter = odometry::BarometerOffsetFilter::create(parameters);
  const double times[] = {0.00, 0.03, 0.05, 0.08, 0.04};
  const float stored[] = {1.0f, 1.0f, 3.0f, 3.0f, 3.0f};
  for (int k = 0; k < 5; ++k) {
    filter->addBarometerSample(altitude(times[k], 1.0f + k));
    EXPECT_EQ(filter->diagnostics().barometric, stored[k]) << times[k];
  }
}

TEST(BarometerOffsetFilterTest, PairingRules) {
  odometry::Parameters parameters;
  parameters.odometry.maxSampleTimeDifference = 1.0;
  // A reference before any barometric sample is remembered; the next sample within the bound
  // starts the offset at the difference, without moving it.
  auto filter = odometry::BarometerOffsetFilter::create(parameters);
  EXPECT_FALSE(filter->isInitialized());
  double value = 7.0;
  EXPECT_FALSE(filter->correct(value));
  EXPECT_EQ(value, 7.0);
  filter->addMeasurement(altitude(10.0, 50.0f, 0.01));
  EXPECT_FALSE(filter->isInitialized());
  filter->addBarometerSample(altitude(11.0, 52.5f, 0.01));
  EXPECT_EQ(corrected(*filter, 60.0), 57.5);

  // Equally near entries: the older one is paired.
  filter = odometry::BarometerOffsetFilter::create(parameters);
  filter->addBarometerSample(altitude(0.0, 10.0f));
  filter->addBarometerSample(altitude(1.0, 20.0f));
  filter->addMeasurement(altitude(0.5, 0.0f));
  EXPECT_EQ(corrected(*filter, 10.0), 0.0);

  // A distance equal to the bound is accepted, a longer one is not.
  for (double t : {2.0, 2.0000001}) {
    filter = odometry::BarometerOffsetFilter::create(parameters);
    filter->addBarometerSample(altitude(1.0, 10.0f));
    filter->addMeasurement(altitude(t, 4.0f));
    EXPECT_EQ(filter->isInitialized(), t == 2.0) << t;
  }
}

// Corrections after a first pairing and a second reference, with the scalar update worked out by
// hand.
TEST(BarometerOffsetFilterTest, ScalarUpdateAndItsGate) {
  for (double gateScale : {-1.0, 1.0}) {
    odometry::Parameters parameters;
    parameters.odometry.altitudeOutlierGateScale = gateScale;
    const double r = (0.02 + 0.03) * 100;
    const double p0 = 1.0;  // 0.1² × 100
    const double p1 = p0 - p0 * p0 / (p0 + r);
    // The largest innovation the gate passes.
    const double limit = std::sqrt(kChiSquareOneDegree * (p1 + r) / 100);
    for (double innovation : {0.9 * limit, 1.1 * limit}) {
      auto filter = odometry::BarometerOffsetFilter::create(parameters);
      filter->predict(0.0);
      filter->addBarometerSample(altitude(0.0, 10.0f, 0.02));
      filter->addMeasurement(altitude(0.0, 4.0f, 0.03));
      EXPECT_EQ(corrected(*filter, 10.0), 4.0);
      // A second reference at the same time whose difference is `innovation` above the offset.
      const float reference = static_cast<float>(4.0 - innovation);
      filter->addMeasurement(altitude(0.0, reference, 0.03));
      const double y = static_cast<double>(10.0f - reference) - 6.0;
      const double expected = 6.0 + p1 / (p1 + r) * y;
      const bool rejected = gateScale > 0 && innovation > limit;
      EXPECT_NEAR(10.0 - corrected(*filter, 10.0), rejected ? 6.0 : expected, 1e-12)
          << gateScale << " " << innovation;
    }
  }
}

TEST(BarometerOffsetFilterTest, PredictionGrowsTheVarianceWithTheSquareOfTheStep) {
  const odometry::Parameters parameters;
  // The variance shows in the gain of a later update: two filters predicted differently but to
  // the same variance correct alike.
  auto once = odometry::BarometerOffsetFilter::create(parameters);
  auto twice = odometry::BarometerOffsetFilter::create(parameters);
  auto backwards = odometry::BarometerOffsetFilter::create(parameters);
  once->predict(0.0);
  once->predict(2.0);
  twice->predict(0.0);
  twice->predict(2.0);
  twice->predict(2.0);  // no step: no change
  backwards->predict(0.0);
  backwards->predict(2.0);
  backwards->predict(1.0);  // earlier: only the clock moves
  EXPECT_EQ(backwards->diagnostics().time, 1.0);
  for (auto* filter : {once.get(), twice.get(), backwards.get()}) {
    filter->addBarometerSample(altitude(1.0, 10.0f, 0.01));
    filter->addMeasurement(altitude(1.0, 8.0f, 0.01));
    filter->addMeasurement(altitude(1.0, 7.0f, 0.01));
  }
  // P = 1 + 1 × 2² = 5 before the first pairing.
  const double r = 2.0;
  const double p1 = 5.0 - 25.0 / (5.0 + r);
  const double expected = 2.0 + p1 / (p1 + r) * 1.0;
  EXPECT_NEAR(10.0 - corrected(*once, 10.0), expected, 1e-12);
  EXPECT_EQ(corrected(*once, 10.0), corrected(*twice, 10.0));
  EXPECT_EQ(corrected(*once, 10.0), corrected(*backwards, 10.0));
}

TEST(BarometerOffsetFilterTest, Diagnostics) {
  const odometry::Parameters parameters;
  auto filter = odometry::BarometerOffsetFilter::create(parameters);
  filter->predict(3.5);
  odometry::AltitudeDiagnostics d = filter->diagnostics();
  EXPECT_EQ(d.time, 3.5);
  EXPECT_EQ(d.reference, 0.0f);
  EXPECT_EQ(d.barometric, 0.0f);
  EXPECT_EQ(d.correctedBarometric, 0.0f);
  filter->addBarometerSample(altitude(3.5, 120.0f));
  filter->addMeasurement(altitude(3.6, 100.0f));
  d = filter->diagnostics();
  EXPECT_EQ(d.reference, 100.0f);
  EXPECT_EQ(d.barometric, 120.0f);
  EXPECT_EQ(d.correctedBarometric, 100.0f);
}

// --- Two-state altitude filter ---

TEST(AltitudeKalmanFilterTest, SeedingOfAltitudeAndOffset) {
  const odometry::Parameters parameters;
  auto filter = odometry::AltitudeKalmanFilter::create(parameters);
  EXPECT_EQ(filter->altitudeVariance(), 1e10);
  double value = -3.0;
  EXPECT_FALSE(filter->altitude(value));
  EXPECT_EQ(value, -3.0);
  // Nothing before the first prediction.
  filter->addBarometerAltitude(altitude(0.0, 120.0f, 0.01));
  filter->addReferenceAltitude(altitude(0.0, 100.0f, 0.01));
  EXPECT_FALSE(filter->hasStarted());
  EXPECT_FALSE(filter->altitude(value));

  filter->predict(0.0);
  EXPECT_TRUE(filter->hasStarted());
  filter->addBarometerAltitude(altitude(0.0, 120.0f, 0.01));
  ASSERT_TRUE(filter->altitude(value));
  EXPECT_EQ(value, 120.0);
  double offset = 0.0;
  ASSERT_TRUE(filter->correctBarometer(offset));
  EXPECT_EQ(offset, 0.0);                                     // the offset is not seeded yet
  filter->addReferenceAltitude(altitude(0.0, 100.0f, 0.01));  // re-seeds: zero innovation
  filter->altitude(value);
  EXPECT_EQ(value, 100.0);
  filter->addBarometerAltitude(altitude(0.0, 121.0f, 0.01));  // seeds the offset at 21
  filter->altitude(value);
  EXPECT_EQ(value, 100.0);
  offset = 0.0;
  filter->correctBarometer(offset);
  EXPECT_EQ(offset, -21.0);
  const odometry::AltitudeDiagnostics d = filter->diagnostics();
  EXPECT_EQ(d.reference, 100.0f);
  EXPECT_EQ(d.barometric, 121.0f);
  EXPECT_EQ(d.correctedBarometric, 100.0f);
}

TEST(AltitudeKalmanFilterTest, WithoutReferenceAltitudesTheBarometerAloneIsFollowed) {
  odometry::Parameters parameters;
  parameters.odometry.useReferenceAltitude = false;
  auto filter = odometry::AltitudeKalmanFilter::create(parameters);
  filter->predict(0.0);
  filter->addReferenceAltitude(altitude(0.0, 10.0f, 0.01));
  double value = 0.0;
  EXPECT_FALSE(filter->altitude(value));
  filter->addBarometerAltitude(altitude(0.0, 50.0f, 0.01));
  filter->altitude(value);
  EXPECT_EQ(value, 50.0);
  for (int k = 1; k <= 10; ++k) {
    filter->predict(k);
    filter->addBarometerAltitude(altitude(k, 50.0f + k, 0.01));
  }
  filter->altitude(value);
  EXPECT_NEAR(value, 60.0, 0.2);
  // The offset moves with the updates only (never seeded); altitude plus offset follow the
  // barometer.
  double offset = 0.0;
  filter->correctBarometer(offset);
  EXPECT_NEAR(offset, value - 60.0, 0.01);
  EXPECT_EQ(filter->diagnostics().reference, 0.0f);
}

TEST(AltitudeKalmanFilterTest, GateOnlyForReferenceAltitudes) {
  for (double gateScale : {-1.0, 1.0}) {
    odometry::Parameters parameters;
    parameters.odometry.altitudeOutlierGateScale = gateScale;
    auto filter = odometry::AltitudeKalmanFilter::create(parameters);
    filter->predict(0.0);
    filter->addReferenceAltitude(altitude(0.0, 100.0f, 0.01));
    filter->addBarometerAltitude(altitude(0.0, 100.0f, 0.01));
    filter->addReferenceAltitude(altitude(0.0, 150.0f, 0.01));  // far off
    double value = 0.0;
    filter->altitude(value);
    if (gateScale > 0) {
      EXPECT_EQ(value, 100.0);
    } else {
      EXPECT_GT(value, 110.0);
    }
    const double before = value;
    filter->addBarometerAltitude(altitude(0.0, 400.0f, 0.01));  // never gated
    filter->altitude(value);
    EXPECT_GT(value, before + 10.0);
  }
}

TEST(AltitudeKalmanFilterTest, PredictionWithoutAStepChangesNothing) {
  const odometry::Parameters parameters;
  auto filter = odometry::AltitudeKalmanFilter::create(parameters);
  filter->predict(1.0);
  filter->predict(1.0);
  EXPECT_EQ(filter->altitudeVariance(), 1e10);
  filter->predict(0.5);
  EXPECT_EQ(filter->altitudeVariance(), 1e10);
  EXPECT_EQ(filter->diagnostics().time, 0.5);
  filter->predict(2.5);  // 2 s: + 2² × 1² × 100
  EXPECT_EQ(filter->altitudeVariance(), 1e10 + 400.0);
  filter->setAltitude(12.0);
  double value = 0;
  EXPECT_TRUE(filter->altitude(value));
  EXPECT_EQ(value, 12.0);
}

// --- Barometric altimeter ---

TEST(BarometricAltimeterTest, CalibratesOnTheFirstCloseReference) {
  const odometry::Parameters parameters;
  auto altimeter = odometry::BarometricAltimeter::create(parameters);
  EXPECT_FALSE(altimeter->convert(barometer(8.5, 1001.0)));  // 1.5 s before the reference
  altimeter->addReferenceAltitude(100.0, 10.0);
  EXPECT_FALSE(altimeter->isCalibrated());
  const auto first = altimeter->convert(barometer(10.5, 1000.0));
  ASSERT_TRUE(first);
  EXPECT_TRUE(altimeter->isCalibrated());
  EXPECT_EQ(first->altitude, 100.0f);
  EXPECT_EQ(first->time, 10.5);
  EXPECT_EQ(first->variance, 0.0);
  const auto second = altimeter->convert(barometer(11.0, 999.0));
  ASSERT_TRUE(second);
  const double expected = 100.0 + 44330.76923076923 * (1.0 - std::pow(0.999, 0.19026666907849246));
  std::printf("999 hPa after calibrating 1000 hPa at 100 m: %.4f m\n", second->altitude);
  EXPECT_EQ(second->altitude, static_cast<float>(expected));
  EXPECT_NEAR(second->altitude, 108.438, 5e-4);
}

TEST(BarometricAltimeterTest, PairingTemperatureAndRecalibration) {
  odometry::Parameters parameters;
  // 1.3 s apart does not calibrate; the reference waits for a closer sample.
  auto altimeter = odometry::BarometricAltimeter::create(parameters);
  altimeter->addReferenceAltitude(100.0, 10.0);
  EXPECT_FALSE(altimeter->convert(barometer(11.3, 1000.0)));
  EXPECT_TRUE(altimeter->convert(barometer(11.2, 1000.0)));

  // The reference first, then a sample that came before it: the sample is pending already.
  altimeter = odometry::BarometricAltimeter::create(parameters);
  EXPECT_FALSE(altimeter->convert(barometer(9.5, 1000.0)));
  altimeter->addReferenceAltitude(100.0, 10.0);
  EXPECT_TRUE(altimeter->isCalibrated());

  // A temperature seen before the calibration sets T0.
  altimeter = odometry::BarometricAltimeter::create(parameters);
  BarometerSample warm = barometer(0.0, 1010.0);
  warm.hasTemperature = true;
  warm.temperature = 300.0;
  altimeter->convert(warm);
  altimeter->addReferenceAltitude(0.0, 0.5);
  const auto converted = altimeter->convert(barometer(1.0, 1000.0));
  EXPECT_EQ(
      converted->altitude,
      static_cast<float>(300.0 / 0.0065 * (1.0 - std::pow(1000.0 / 1010.0, 0.19026666907849246))));

  // References within 5 s after a calibration are ignored, later ones recalibrate.
  altimeter->addReferenceAltitude(500.0, 5.0);
  EXPECT_NE(altimeter->convert(barometer(5.2, 1000.0))->altitude, 500.0f);
  altimeter->addReferenceAltitude(500.0, 6.0);
  EXPECT_EQ(altimeter->convert(barometer(6.2, 1000.0))->altitude, 500.0f);

  // A reset with nothing pending converts nothing.
  altimeter->resetCalibration();
  EXPECT_FALSE(altimeter->isCalibrated());
  EXPECT_FALSE(altimeter->convert(barometer(20.0, 1000.0)));
}

TEST(BarometricAltimeterTest, SinkReceivesTheStandardAtmosphereAltitude) {
  const odometry::Parameters parameters;
  auto altimeter = odometry::BarometricAltimeter::create(parameters);
  test_support::RecordingVisualizationSink sink;
  altimeter->setSharedObject(&sink);
  altimeter->convert(barometer(1.5, standardPressure(250.0)));
  ASSERT_TRUE(sink.record.diagnosticAltitude);
  EXPECT_EQ(sink.record.diagnosticAltitude->time, 1.5);
  EXPECT_NEAR(sink.record.diagnosticAltitude->altitude, 250.0f, 1e-3);
  EXPECT_EQ(sink.record.diagnosticAltitude->variance, 0.0);
}

// --- Auxiliary filters ---

class AuxiliaryFiltersTest : public testing::Test {
 protected:
  odometry::SyncedSample step(double time) {
    odometry::SyncedSample sample;
    sample.imu.time = time;
    return sample;
  }
  odometry::SyncedSample barometerStep(double time, double pressure) {
    odometry::SyncedSample sample = step(time);
    sample.hasBarometer = true;
    sample.barometer = barometer(time, pressure);
    return sample;
  }

  odometry::Parameters parameters_;
};

TEST_F(AuxiliaryFiltersTest, DefaultsCorrectTheBarometerAfterTheFirstPairing) {
  auto filters = odometry::AuxiliaryFilters::create(parameters_, false);
  // Before any reference: the altimeter gives nothing and the step's altitude input is ignored.
  odometry::SyncedSample sample = barometerStep(0.0, 1000.0);
  sample.hasAltitude = true;
  sample.altitude = altitude(0.0, 33.0f);
  filters->processSample(sample);
  EXPECT_FALSE(sample.hasFilteredAltitude);
  EXPECT_FALSE(filters->hasMeasurement());

  filters->addAltitudeMeasurement(0, 100.0, 1.0, -1.0);
  EXPECT_TRUE(filters->hasMeasurement());
  // The altimeter calibrates at once (1000 hPa at 0 s is pending), the offset filter pairs the
  // reference with the next barometric altitude.
  sample = barometerStep(1.0, 999.0);
  filters->processSample(sample);
  ASSERT_TRUE(sample.hasFilteredAltitude);
  EXPECT_EQ(sample.filteredAltitude.variance, -1.0);
  EXPECT_EQ(sample.filteredAltitude.time, 1.0);
  EXPECT_NEAR(sample.filteredAltitude.value, 100.0f, 1e-4);
  EXPECT_FALSE(sample.hasFilteredScalar);
  ASSERT_TRUE(filters->latestBarometerAltitude());
  EXPECT_EQ(filters->latestBarometerAltitude()->altitude, sample.filteredAltitude.value);
}

TEST_F(AuxiliaryFiltersTest, AltitudeInputTakesThePlaceOfTheBarometer) {
  parameters_.odometry.useBarometer = false;
  auto filters = odometry::AuxiliaryFilters::create(parameters_, false);
  filters->addAltitudeMeasurement(0, 40.0, 0.0, -1.0);
  odometry::SyncedSample sample = step(0.0);
  sample.hasAltitude = true;
  sample.altitude = altitude(0.0, 50.0f, 0.2);
  filters->processSample(sample);
  ASSERT_TRUE(sample.hasFilteredAltitude);
  EXPECT_EQ(sample.filteredAltitude.value, 40.0f);  // offset 10 learnt
  sample = step(0.5);
  sample.hasAltitude = true;
  sample.altitude = altitude(0.5, 53.0f, 0.2);
  filters->processSample(sample);
  EXPECT_EQ(sample.filteredAltitude.value, 43.0f);

  // Without the offset filter the barometric altitude passes unchanged, its variance included.
  parameters_.odometry.useReferenceAltitude = false;
  filters = odometry::AuxiliaryFilters::create(parameters_, false);
  filters->processSample(sample);
  EXPECT_EQ(sample.filteredAltitude.value, 53.0f);
  EXPECT_EQ(sample.filteredAltitude.variance, 0.2);
  EXPECT_FALSE(filters->latestBarometerAltitude());
}

TEST_F(AuxiliaryFiltersTest, OnlyPrimaryReferencesCalibrateTheAltimeter) {
  parameters_.odometry.useReferenceAltitude = false;
  for (int source : {1, 2, 0}) {
    auto filters = odometry::AuxiliaryFilters::create(parameters_, false);
    filters->addAltitudeMeasurement(source, 10.0, 0.0, -1.0);
    odometry::SyncedSample sample = barometerStep(0.1, 1000.0);
    filters->processSample(sample);
    EXPECT_EQ(sample.hasFilteredAltitude, source == 0) << source;
    if (source == 0) {
      EXPECT_EQ(sample.filteredAltitude.value, 10.0f);
      EXPECT_EQ(sample.filteredAltitude.variance, 0.0);  // the altimeter's own
    }
  }
}

// The reference noise of each source, seen through the altitude filter's variance.
TEST_F(AuxiliaryFiltersTest, ReferenceNoiseBySourceAndScale) {
  parameters_.odometry.useBarometer = false;
  parameters_.odometry.useReferenceAltitude = true;
  struct Case {
    int source;
    double scale;
    double variance;  // expected variance of the measurement, m²
  };
  const double primary = parameters_.odometry.primaryAltitudeVariance;
  const double secondary = parameters_.odometry.secondaryAltitudeVariance;
  for (const Case& c :
       {Case{0, -1.0, primary}, Case{0, 0.0, primary}, Case{0, 4.0, 4 * primary},
        Case{1, -1.0, secondary}, Case{1, 3.0, 3 * secondary}, Case{2, -1.0, primary}}) {
    auto filters = odometry::AuxiliaryFilters::create(parameters_, true);
    auto reference = odometry::AltitudeKalmanFilter::create(parameters_);
    odometry::SyncedSample sample = step(0.0);
    filters->processSample(sample);  // starts the altitude filter's clock
    reference->predict(0.0);
    filters->addAltitudeMeasurement(c.source, 12.0, 0.0, c.scale);
    reference->addReferenceAltitude(altitude(0.0, 12.0f, c.variance));
    sample = step(0.0);
    sample.hasAltitude = true;
    sample.altitude = altitude(0.0, 12.5f, 0.0);
    filters->processSample(sample);
    reference->predict(0.0);
    reference->addBarometerAltitude(altitude(0.0, 12.5f, 1e-4));
    double expected = 0.0;
    reference->altitude(expected);
    ASSERT_TRUE(sample.hasFilteredScalar);
    EXPECT_EQ(sample.filteredScalar.value, static_cast<float>(expected));
    EXPECT_EQ(sample.filteredScalar.variance, reference->altitudeVariance())
        << c.source << " " << c.scale;
  }
}

TEST_F(AuxiliaryFiltersTest, ResetRestartsOffsetAndCalibration) {
  auto filters = odometry::AuxiliaryFilters::create(parameters_, false);
  filters->addAltitudeMeasurement(0, 100.0, 0.0, -1.0);
  odometry::SyncedSample sample = barometerStep(0.0, 1000.0);
  filters->processSample(sample);
  EXPECT_TRUE(sample.hasFilteredAltitude);
  filters->reset();
  EXPECT_TRUE(filters->hasMeasurement());
  // Uncalibrated, with nothing pending: nothing until a new reference meets a sample.
  sample = barometerStep(10.0, 1000.0);
  filters->processSample(sample);
  EXPECT_FALSE(sample.hasFilteredAltitude);
  filters->addAltitudeMeasurement(0, 200.0, 10.2, -1.0);  // calibrates with the pending sample
  sample = barometerStep(10.4, 1000.0);
  filters->processSample(sample);
  ASSERT_TRUE(sample.hasFilteredAltitude);  // the new offset filter paired the reference
  EXPECT_NEAR(sample.filteredAltitude.value, 200.0f, 1e-4);
}

TEST_F(AuxiliaryFiltersTest, DiagnosticsForTheSink) {
  auto filters = odometry::AuxiliaryFilters::create(parameters_, false);
  test_support::RecordingVisualizationSink sink;
  filters->setSharedObject(&sink);
  filters->addAltitudeMeasurement(0, 100.0, 0.0, -1.0);
  odometry::SyncedSample sample = barometerStep(0.0, 1000.0);
  sample.hasAltitude = true;
  sample.altitude = altitude(0.0, 77.0f);
  filters->processSample(sample);
  ASSERT_TRUE(sink.record.diagnosticBarometerAltitude);
  EXPECT_EQ(sink.record.diagnosticBarometerAltitude->altitude, 100.0f);
  ASSERT_TRUE(sink.record.diagnosticAltitude);
  EXPECT_EQ(sink.record.diagnosticAltitude->altitude, 77.0f);  // the step's altitude input
  EXPECT_TRUE(sink.record.hasOffsetFilterDiagnostics);
  EXPECT_EQ(sink.record.offsetFilterDiagnostics.reference, 100.0f);

  // Offset diagnostics only for steps with an altitude input or frames.
  sink.record = odometry::VisualizationRecord();
  sample = barometerStep(0.1, 1000.0);
  filters->processSample(sample);
  EXPECT_FALSE(sink.record.hasOffsetFilterDiagnostics);
  sample = barometerStep(0.2, 1000.0);
  sample.frameSet = std::make_shared<tracker::FrameSet>();
  filters->processSample(sample);
  EXPECT_TRUE(sink.record.hasOffsetFilterDiagnostics);
}

// A climb from 0 to 50 m and back over 120 s: standard-atmosphere pressures at 10 Hz, primary
// reference altitudes at 1 Hz on the same instants.
TEST_F(AuxiliaryFiltersTest, ClimbFollowsTheTruth) {
  for (bool kalman : {false, true}) {
    auto filters = odometry::AuxiliaryFilters::create(parameters_, kalman);
    double maxError = 0.0;
    double maxScalarError = 0.0;
    bool paired = false;
    for (int k = 0; k <= 1200; ++k) {
      const double t = 0.1 * k;
      const double truth = 25.0 * (1.0 - std::cos(2.0 * M_PI * t / 120.0));
      odometry::SyncedSample sample = barometerStep(t, standardPressure(truth));
      filters->processSample(sample);
      // The reference of this instant arrives after its step.
      if (k % 10 == 0) filters->addAltitudeMeasurement(0, truth, t, -1.0);
      paired = paired || sample.hasFilteredAltitude;
      if (!paired) continue;
      ASSERT_TRUE(sample.hasFilteredAltitude) << t;
      maxError = std::max(maxError, std::abs(sample.filteredAltitude.value - truth));
      EXPECT_EQ(sample.hasFilteredScalar, kalman);
      if (kalman) {
        maxScalarError = std::max(maxScalarError, std::abs(sample.filteredScalar.value - truth));
      }
    }
    std::printf(
        "climb 0-50-0 m, Kalman filter %s: largest error of the corrected barometric "
        "altitude %.5f m, of the filtered altitude %.5f m\n",
        kalman ? "on" : "off", maxError, maxScalarError);
    EXPECT_LT(maxError, 0.05);
    EXPECT_LT(maxScalarError, 0.1);
  }
}

}  // namespace
