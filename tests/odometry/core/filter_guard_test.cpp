// What guards the EKF odometry against absurd input: the outlier test of the auxiliary
// measurements, the check of the filter state after each step, and the recognition of time stamps
// in another unit than seconds.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "odometry/core/internal/filter_health.h"
#include "odometry/core/internal/measurement_gate.h"
#include "odometry/core/internal/time_unit_check.h"
#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"

namespace {

using odometry::Ekf;
using odometry::FilterFault;
using odometry::GatedMeasurement;
using odometry::MeasurementGate;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A filter at the origin, level, at rest, with a velocity of (1, 0, 0) m/s when `moving`.
std::unique_ptr<Ekf> restingFilter(const odometry::Parameters& parameters, bool moving = false) {
  std::unique_ptr<Ekf> filter = Ekf::create(parameters);
  // The quaternion is scalar first, so (1, 0, 0, 0) is no rotation. The orientation cases further
  // down rely on this start: they compare their quaternions with it.
  filter->initializePoseAndVelocity(Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0),
                                    Eigen::Vector3d(moving ? 1.0 : 0.0, 0.0, 0.0), false, -1.0);
  return filter;
}

// --- The outlier test ---

struct GateCase {
  const char* name;
  // Handed to restingFilter. The speed cases need it, because a speed can only be compared with
  // the estimate along a direction of motion.
  bool moving;
  // Makes one call on the gate and returns its verdict, true when the measurement is accepted.
  // Both objects belong to the test body and live for that one case.
  std::function<bool(MeasurementGate&, Ekf&)> test;
  // Also fixes the expected side effects: a pass must leave the count at zero and print nothing, a
  // refusal must count once and print a warning.
  bool passes;
  GatedMeasurement kind;  // counted when refused
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const GateCase& value, std::ostream* os) { *os << value.name; }

class MeasurementGateTest : public testing::TestWithParam<GateCase> {};

// Each case gets its own filter and gate, so counts start at zero and the first refusal is also
// the one that has to warn. The gate only judges: applying a measurement is not its job, so the
// filter must come out unchanged whatever the verdict.
TEST_P(MeasurementGateTest, RefusesOnlyGrossOutliersAndLeavesTheFilterAlone) {
  const GateCase& c = GetParam();
  odometry::Parameters parameters;
  std::unique_ptr<Ekf> filter = restingFilter(parameters, c.moving);
  // Declared as matrix values, not references, so these are copies from before the call. A
  // reference into the filter would make the comparisons at the end compare the filter with
  // itself.
  const Eigen::VectorXd state = filter->state();
  const Eigen::MatrixXd covariance = filter->covariance();
  MeasurementGate gate(parameters);
  // Capturing starts after the filter and gate are built, so the text holds only what the tested
  // call prints.
  testing::internal::CaptureStderr();
  EXPECT_EQ(c.test(gate, *filter), c.passes);
  const std::string warning = testing::internal::GetCapturedStderr();
  EXPECT_EQ(gate.refusals(c.kind), c.passes ? 0u : 1u);
  EXPECT_EQ(warning.empty(), c.passes) << warning;
  // Exact comparison without tolerance: even a change in the last bit would mean that the gate had
  // touched the filter.
  EXPECT_EQ(filter->state(), state);
  EXPECT_EQ(filter->covariance(), covariance);
}

// As a velocity covariance this is a standard deviation of 1 mm/s, the square root of 1e-6.
const Eigen::Matrix3d kTight = 1e-6 * Eigen::Matrix3d::Identity();
const Eigen::Matrix3d kMetre = Eigen::Matrix3d::Identity();

// The third function turns each name into part of the test name, so names must be unique and
// consist of letters, digits or underscores. Among the speeds, 1e6 passes at rest while infinity
// is refused at rest: the missing direction excuses a finite value, not a non-finite one.
INSTANTIATE_TEST_SUITE_P(
    Cases, MeasurementGateTest,
    testing::Values(
        // The filter's velocity is known to 0.1 m/s: 5 cm/s off passes even with a tight noise,
        // 1000 m/s does not.
        GateCase{"PlausibleVelocity", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // Against the 1 mm/s noise alone, 0.05 m/s would be 50 standard deviations.
                   // With the filter's own 0.1 m/s included it is about half of one, so this case
                   // relies on the estimate's uncertainty being counted too.
                   return g.velocity(f, 1.0, Eigen::Vector3d(0.05, 0, 0), kTight);
                 },
                 true, GatedMeasurement::VELOCITY},
        GateCase{"AbsurdVelocity", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.velocity(f, 1.0, Eigen::Vector3d(1e3, 0, 0), kMetre);
                 },
                 false, GatedMeasurement::VELOCITY},
        GateCase{"VelocityWithANonFiniteCovariance", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // The velocity equals the estimate exactly, so only the NaN covariance can
                   // cause the refusal. NaN makes every ordered comparison false, so a plain
                   // "distance greater than limit" would let it through.
                   return g.velocity(f, 1.0, Eigen::Vector3d::Zero(), kNaN * kMetre);
                 },
                 false, GatedMeasurement::VELOCITY},
        GateCase{"SpeedWhileAtRestHasNoDirection", false,
                 [](MeasurementGate& g, Ekf& f) { return g.speed(f, 1.0, 1e6, 1.0); }, true,
                 GatedMeasurement::SPEED},
        GateCase{"PlausibleSpeed", true,
                 [](MeasurementGate& g, Ekf& f) { return g.speed(f, 1.0, 1.1, 0.01); }, true,
                 GatedMeasurement::SPEED},
        GateCase{"AbsurdSpeed", true,
                 [](MeasurementGate& g, Ekf& f) { return g.speed(f, 1.0, 1e3, 0.01); }, false,
                 GatedMeasurement::SPEED},
        GateCase{"InfiniteSpeed", false,
                 [](MeasurementGate& g, Ekf& f) { return g.speed(f, 1.0, kInfinity, 0.01); }, false,
                 GatedMeasurement::SPEED},
        GateCase{"PlausiblePosition", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.position(f, 1.0, -1, Eigen::Vector3d(3, 0, 0), kMetre);
                 },
                 true, GatedMeasurement::GLOBAL_POSITION},
        GateCase{"PositionAt1e19", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.position(f, 1.0, -1, Eigen::Vector3d(1e19, 0, 0), kMetre);
                 },
                 false, GatedMeasurement::GLOBAL_POSITION},
        GateCase{"HorizontalPositionAKilometreAway", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // The two-dimensional form takes a 2 x 2 covariance, and its refusals count
                   // under the same kind as the full position.
                   return g.position(f, 1.0, -1, Eigen::Vector2d(1e3, 0),
                                     Eigen::Matrix2d::Identity());
                 },
                 false, GatedMeasurement::GLOBAL_POSITION},
        GateCase{"PlausibleAltitude", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.altitude(f, GatedMeasurement::ALTITUDE, 1.0, -1, 0.5f, 0.1);
                 },
                 true, GatedMeasurement::ALTITUDE},
        GateCase{"AltitudeFromAnEmptyBarometer", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.altitude(f, GatedMeasurement::ALTITUDE, 1.0, -1,
                                     -std::numeric_limits<float>::infinity(), 0.1);
                 },
                 false, GatedMeasurement::ALTITUDE},
        GateCase{"GlobalAltitudeFarAway", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // The same method as for ALTITUDE, with the kind passed in. The test reads the
                   // count of that kind, so a refusal booked under ALTITUDE would fail here.
                   return g.altitude(f, GatedMeasurement::GLOBAL_ALTITUDE, 1.0, -1, 1e6f, 1.0);
                 },
                 false, GatedMeasurement::GLOBAL_ALTITUDE},
        // q and -q are one rotation; half a turn about the vertical is not within the prior.
        GateCase{"TheSameOrientation", false,
                 [](MeasurementGate& g, Ekf& f) {
                   return g.orientation(f, 1.0, -1, Eigen::Vector4d(1, 0, 0, 0), 1e-5);
                 },
                 true, GatedMeasurement::GLOBAL_ORIENTATION},
        GateCase{"TheSameOrientationNegated", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // Subtracting the components would give a difference of 2 in the scalar part,
                   // huge beside 1e-5, although the rotation is the same. The sign has to be
                   // settled before comparing.
                   return g.orientation(f, 1.0, -1, Eigen::Vector4d(-1, 0, 0, 0), 1e-5);
                 },
                 true, GatedMeasurement::GLOBAL_ORIENTATION},
        GateCase{"HalfATurnAway", false,
                 [](MeasurementGate& g, Ekf& f) {
                   // Half a turn about z is (cos 90°, 0, 0, sin 90°) = (0, 0, 0, 1). Its dot
                   // product with the start orientation is 0, so flipping the sign brings it no
                   // closer.
                   return g.orientation(f, 1.0, -1, Eigen::Vector4d(0, 0, 0, 1), 1e-5);
                 },
                 false, GatedMeasurement::GLOBAL_ORIENTATION}),
    [](const testing::TestParamInfo<GateCase>& info) { return info.param.name; });

TEST(MeasurementGateWarning, NamesTheKindAtTheFirstTenthAndHundredthRefusal) {
  odometry::Parameters parameters;
  std::unique_ptr<Ekf> filter = restingFilter(parameters);
  MeasurementGate gate(parameters);
  testing::internal::CaptureStderr();
  // Refusal number i + 1 carries the time 0.5 * i: the 1st is at 0.0 s, the 10th at 4.5 s and the
  // 100th at 49.5 s. The whole output is compared below, so the refusals in between must stay
  // silent.
  for (int i = 0; i < 100; ++i) {
    gate.velocity(*filter, 0.5 * i, Eigen::Vector3d(1e3, 0, 0), kMetre);
  }
  // Comes after 100 refused velocities and still has to report "1 so far", which shows that each
  // kind has its own count and its own warning schedule.
  gate.altitude(*filter, GatedMeasurement::ALTITUDE, 7.0, -1, 1e9f, 0.1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Ignoring a velocity sample at 0.000 s far outside the estimate (1 so "
            "far).\n"
            "Quorlis WARN: Ignoring a velocity sample at 4.500 s far outside the estimate (10 so "
            "far).\n"
            "Quorlis WARN: Ignoring a velocity sample at 49.500 s far outside the estimate (100 so "
            "far).\n"
            "Quorlis WARN: Ignoring an altitude sample at 7.000 s far outside the estimate (1 so "
            "far).\n");
  EXPECT_EQ(gate.refusals(GatedMeasurement::VELOCITY), 100u);
}

// --- The check of the filter state ---

struct HealthCase {
  const char* name;
  // Damages a healthy filter in place, usually by a single entry, so that the reported fault has
  // one possible cause.
  std::function<void(Ekf&)> spoil;
  FilterFault fault;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const HealthCase& value, std::ostream* os) { *os << value.name; }

class FilterHealthTest : public testing::TestWithParam<HealthCase> {};

TEST_P(FilterHealthTest, FindsNonFiniteAndExplodedStates) {
  odometry::Parameters parameters;
  // Must be set before the filter is created from these parameters: the time shift case writes the
  // state entry at SFT.
  parameters.odometry.estimateTimeShift = true;
  std::unique_ptr<Ekf> filter = restingFilter(parameters);
  // Without a clean start, a fault found after spoiling could not be put down to the spoiling, so
  // the test stops here.
  ASSERT_EQ(odometry::checkFilter(*filter), FilterFault::NONE);
  GetParam().spoil(*filter);
  EXPECT_EQ(odometry::checkFilter(*filter), GetParam().fault)
      << odometry::describeFault(odometry::checkFilter(*filter));
}

// Changes one entry by reading the whole state, editing the copy and writing it back. The index
// must lie within the state vector.
void setEntry(Ekf& filter, int index, double value) {
  Eigen::VectorXd x = filter.state();
  x(index) = value;
  filter.setState(x);
}

// Writes only the entry named, not its mirror image. The NaN case at (0, 1) thus leaves (1, 0)
// finite, and a check of the diagonal or the lower triangle alone would miss it.
void setCovarianceEntry(Ekf& filter, int row, int column, double value) {
  Eigen::MatrixXd P = filter.covariance();
  P(row, column) = value;
  filter.setCovariance(P);
}

// The position cases lie on both sides of the limit: 9e7 passes, -2e8 does not. The negative sign
// and the use of the second position axis and third velocity axis catch a check that looks only at
// positive values or at the first axis.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterHealthTest,
    testing::Values(
        HealthCase{"Untouched", [](Ekf&) {}, FilterFault::NONE},
        HealthCase{"NaNInATrailPose", [](Ekf& f) { setEntry(f, f.layoutRef().CAM + 8, kNaN); },
                   FilterFault::NOT_FINITE},
        HealthCase{"InfiniteBiasVariance",
                   [](Ekf& f) {
                     // An infinity equals itself, so a test for NaN alone would not find this one.
                     const int b = f.layoutRef().BGA;
                     setCovarianceEntry(f, b, b, kInfinity);
                   },
                   FilterFault::NOT_FINITE},
        HealthCase{"NaNBetweenTwoPositionAxes", [](Ekf& f) { setCovarianceEntry(f, 0, 1, kNaN); },
                   FilterFault::NOT_FINITE},
        HealthCase{"FarButPlausible", [](Ekf& f) { setEntry(f, f.layoutRef().POS, 9e7); },
                   FilterFault::NONE},
        HealthCase{"PositionBeyondAHundredThousandKilometres",
                   [](Ekf& f) { setEntry(f, f.layoutRef().POS + 1, -2e8); }, FilterFault::POSITION},
        HealthCase{"SpeedBeyondAHundredKilometresASecond",
                   [](Ekf& f) { setEntry(f, f.layoutRef().VEL + 2, 2e5); }, FilterFault::SPEED},
        HealthCase{"TimeShiftOfTwoSeconds", [](Ekf& f) { setEntry(f, f.layoutRef().SFT, 2.0); },
                   FilterFault::TIME_SHIFT}),
    [](const testing::TestParamInfo<HealthCase>& info) { return info.param.name; });

// --- The unit of time stamps ---

struct UnitCase {
  // Measured in the unit of the stamps themselves, so 5 ms is 0.005 in seconds and 5e6 in
  // nanoseconds.
  double spacing;
  const char* unit;  // null: seconds
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const UnitCase& c, std::ostream* os) {
  *os << "spacing " << c.spacing;
}

class TimeUnitCheckTest : public testing::TestWithParam<UnitCase> {};

TEST_P(TimeUnitCheckTest, TheMedianOfTheFirstSpacingsTellsTheUnit) {
  const UnitCase& c = GetParam();
  odometry::TimeUnitCheck check;
  // All times scale with the spacing, so every unit goes through the same sequence.
  double t = 1000.0 * c.spacing;
  // A repeated and an earlier time and one long gap do not count or do not decide.
  EXPECT_FALSE(check.add(t));
  EXPECT_FALSE(check.add(t));
  EXPECT_FALSE(check.add(t - c.spacing));
  // This gap counts as the first spacing, at least 50 times the regular one. It would pull a mean
  // upwards but leaves the median alone.
  t += 50.0 * c.spacing;
  EXPECT_FALSE(check.add(t));
  // Adds kSpacings - 2 regular spacings. With the long gap that makes kSpacings - 1, one short of
  // a decision; the add after the loop supplies the last.
  for (std::size_t i = 1; i < odometry::TimeUnitCheck::kSpacings - 1; ++i) {
    t += c.spacing;
    EXPECT_FALSE(check.add(t));
    EXPECT_FALSE(check.decided());
  }
  t += c.spacing;
  // True is returned by the deciding call alone, so a caller can act on it once without
  // remembering that it did.
  EXPECT_TRUE(check.add(t));
  EXPECT_TRUE(check.decided());
  // The tolerance is relative because the spacings run from 0.005 to 5e6. It leaves room for the
  // rounding of stamps about a thousand spacings long.
  EXPECT_NEAR(check.medianSpacing(), c.spacing, 1e-9 * c.spacing);
  // A huge jump after the decision must neither report again nor alter the unit, which is read
  // only afterwards.
  EXPECT_FALSE(check.add(t + 1e9));  // decided once
  if (c.unit == nullptr) {
    EXPECT_EQ(check.suspectedUnit(), nullptr);
  } else {
    ASSERT_NE(check.suspectedUnit(), nullptr);
    EXPECT_STREQ(check.suspectedUnit(), c.unit);
  }
}

// Four of the cases are the same 5 ms spacing written in seconds, milliseconds, microseconds and
// nanoseconds. The pair 0.1 and 0.5 brackets the border between seconds and milliseconds: a median
// of 0.1 is still taken as seconds, 0.5 no longer.
INSTANTIATE_TEST_SUITE_P(Cases, TimeUnitCheckTest,
                         testing::Values(UnitCase{0.005, nullptr}, UnitCase{0.1, nullptr},
                                         UnitCase{0.5, "milliseconds"},
                                         UnitCase{5.0, "milliseconds"},
                                         UnitCase{5000.0, "microseconds"},
                                         UnitCase{5e6, "nanoseconds"}));

}  // namespace
