/*
 * Feeds snapshots, IMU samples and triggers to a trigger output generator and checks the outputs
 * popped from it. A snapshot takes effect with the first IMU sample more than the snapshot delay
 * past it, here 16 steps of 1/256 s. IMU samples then carry the state forward, and a trigger is
 * answered once a sample at or after its time has arrived. The order and spacing of the calls in
 * each test therefore decide which state an output shows. Expected values come from a closed-form
 * solution, from a second generator or from hand-set jumps, and warnings are compared through
 * captured stderr.
 */
#include "odometry/core/trigger_output_generator.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <complex>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"

namespace odometry {
namespace {

// Times in steps of 1/256 s, exact in binary.
constexpr double kStep = 1.0 / 256.0;
// Half steps are exact too: at(100.5) is 0.392578125. This lets the tests compare output times
// with EXPECT_EQ and place a sample exactly on a limit.
double at(double steps) { return steps * kStep; }

// The rotation matrix of a unit quaternion (w, x, y, z): world to IMU coordinates.
Eigen::Matrix3d rotation(const Eigen::Vector4d& q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
}

Eigen::Vector4d unit(double w, double x, double y, double z) {
  return Eigen::Vector4d(w, x, y, z).normalized();
}

// The expected vector must not be zero. For quaternions the sign counts: q and -q describe the
// same rotation but give an error of 2.
double relativeError(const Eigen::VectorXd& actual, const Eigen::VectorXd& expected) {
  return (actual - expected).norm() / expected.norm();
}

// Empties the queue in the order of popOutput, so a second call returns only what was generated in
// between. Tests use that to see which later sample released a pending trigger.
std::vector<Output> drain(TriggerOutputGenerator& generator) {
  std::vector<Output> outputs;
  Output output;
  while (generator.popOutput(output)) outputs.push_back(output);
  return outputs;
}

// Both time stamps are equal, so the gyroscope and accelerometer readings belong to the same
// instant.
ImuSample imuSample(double time, const Eigen::Vector3d& gyroscope,
                    const Eigen::Vector3d& accelerometer) {
  ImuSample sample;
  sample.time = time;
  sample.accelerometerTime = time;
  sample.gyroscope = gyroscope;
  sample.accelerometer = accelerometer;
  return sample;
}

// Velocity and biases keep their defaults; a test that needs them sets them on the returned value.
// A zero quaternion may be passed on purpose to stand for a snapshot without an orientation.
Output snapshotAt(double time, const Eigen::Vector3d& position,
                  const Eigen::Vector4d& orientation) {
  Output snapshot;
  snapshot.time = time;
  snapshot.status = static_cast<std::int32_t>(OutputStatus::TRACKING);
  snapshot.setPosition(position);
  snapshot.setOrientation(orientation);
  return snapshot;
}

class TriggerOutputGeneratorTest : public testing::Test {
 protected:
  // Smoothing and per-sample output are off, so an output shows the plain propagated state unless
  // a test turns them on. The delay of 16 steps means that a snapshot at step 0 takes effect with
  // the sample at step 17.
  TriggerOutputGeneratorTest() {
    parameters.odometry.triggerSnapshotDelay = at(16);
    parameters.odometry.smoothTriggerOutputs = false;
    parameters.odometry.outputOnImu = false;
  }

  // Kept apart from the constructor so that a test can change the parameters first. The generator
  // is null until this has run, so it must come before restingImu() and any other use.
  void start() { generator = TriggerOutputGenerator::create(parameters); }

  // A device at rest in the identity orientation: the specific force cancels gravity.
  void restingImu(double time) {
    generator->addImuSample(imuSample(time, Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d(0.0, 0.0, parameters.odometry.gravity)));
  }

  Parameters parameters;
  std::unique_ptr<TriggerOutputGenerator> generator;
};

// Dead reckoning of the generator's discrete scheme under a constant angular rate w and specific
// force f (IMU frame) from (p0, q0, v0) over n steps of dt, in closed form: the orientation after
// k steps is the start rotated by k·|w|·dt about w, so the sums of the rotated specific force are
// geometric series.
struct DeadReckoning {
  Eigen::Vector3d position;
  Eigen::Vector3d velocity;
  Eigen::Vector4d orientation;
  Eigen::Vector3d angularVelocity;
};

// The rate must not be zero, and the angle per step must not be a whole turn: w / rate and the
// divisions by (one - z) would break down. The result describes the discrete scheme and not the
// continuous motion, which is why the test can demand agreement to 1e-9.
DeadReckoning closedForm(const Eigen::Vector3d& p0, const Eigen::Vector4d& q0,
                         const Eigen::Vector3d& v0, const Eigen::Vector3d& w,
                         const Eigen::Vector3d& f, const Eigen::Vector3d& gravity, int n,
                         double dt) {
  const double rate = w.norm();
  const double theta = rate * dt;
  const Eigen::Vector3d u = w / rate;
  // q_n = cos(n θ/2) q0 - sin(n θ/2) / |w| · A(w) q0, with A(w) q = (0, w) ⊗ q.
  const Eigen::Quaterniond q0q(q0(0), q0(1), q0(2), q0(3));
  const Eigen::Quaterniond rateQuaternion(0.0, w.x(), w.y(), w.z());
  const Eigen::Quaterniond aq = rateQuaternion * q0q;
  const Eigen::Vector4d aqVector(aq.w(), aq.x(), aq.y(), aq.z());
  // This equals (cos, -sin · u) ⊗ q0 with u = w / |w|. The minus sign appears because the
  // quaternion maps world to IMU coordinates, so it turns against the rotation of the device. The
  // sign of q0 is carried along continuously, as the comparison by difference needs.
  const Eigen::Vector4d qn =
      std::cos(n * theta / 2.0) * q0 - std::sin(n * theta / 2.0) / rate * aqVector;

  // Σ_{k=1..n} z^k and Σ_{j=1..n-1} (n - j) z^j with z = e^{iθ}.
  const std::complex<double> z = std::polar(1.0, theta);
  const std::complex<double> one(1.0, 0.0);
  // The velocity sum starts at k = 1 because each step turns the orientation first and then
  // rotates the specific force with the new one.
  const std::complex<double> sum1 = z * (one - std::pow(z, n)) / (one - z);
  // The position advances with the velocity from before each step, so the acceleration of step j
  // acts on the n - j steps after it, and the last one adds nothing. The weights sum to count2:
  // for n = 20 that is 190, against 200 for the continuous n²/2.
  const std::complex<double> sum2 =
      z / (one - z) * (double(n - 1) - z * (one - std::pow(z, n - 1)) / (one - z));
  const double count2 = n * (n - 1) / 2.0;
  // Σ Rot(u, kθ) f = C f + S (u × f) + (N - C)(u·f) u.
  const auto rotatedSum = [&](std::complex<double> sum, double count) {
    return Eigen::Vector3d(sum.real() * f + sum.imag() * u.cross(f) +
                           (count - sum.real()) * u.dot(f) * u);
  };
  const Eigen::Matrix3d imuToWorld0 = rotation(q0).transpose();
  DeadReckoning result;
  result.velocity = v0 + dt * (imuToWorld0 * rotatedSum(sum1, n) + n * gravity);
  result.position =
      p0 + n * dt * v0 + dt * dt * (imuToWorld0 * rotatedSum(sum2, count2) + count2 * gravity);
  result.orientation = qn;
  // The rate w is given in the IMU frame, and the transposed rotation takes it to world
  // coordinates, the frame in which the output is compared.
  result.angularVelocity = rotation(qn).transpose() * w;
  return result;
}

TEST_F(TriggerOutputGeneratorTest, DeadReckoningUnderConstantMotionMatchesTheClosedForm) {
  start();
  const Eigen::Vector3d p0(1.0, 2.0, 3.0);
  const Eigen::Vector4d q0 = unit(0.9, 0.1, -0.2, 0.3);
  const Eigen::Vector3d v0(0.5, -0.2, 0.1);
  const Eigen::Vector3d w(0.3, -0.5, 0.8);
  const Eigen::Vector3d f(0.4, 0.2, 9.5);
  const Eigen::Vector3d gyroscopeBias(0.01, -0.02, 0.03);
  const Eigen::Vector3d accelerometerBias(-0.1, 0.05, 0.2);
  Output snapshot = snapshotAt(0.0, p0, q0);
  snapshot.setVelocity(v0);
  snapshot.setGyroscopeBias(gyroscopeBias, Eigen::Vector3d::Zero());
  snapshot.setAccelerometerBias(accelerometerBias, Eigen::Vector3d::Zero());
  generator->addOutputSnapshot(snapshot);
  for (int k = 0; k <= 300; ++k) {
    // The biases are added to the true motion, so the closed form, which knows nothing of them,
    // matches only if the generator subtracts those of the snapshot. The sample at step 0 has the
    // time of the snapshot and adds no step.
    generator->addImuSample(imuSample(at(k), w + gyroscopeBias, f + accelerometerBias));
  }
  const Eigen::Vector3d gravity(0.0, 0.0, -parameters.odometry.gravity);
  struct Case {
    double triggerTime;
    int steps;  // the IMU samples folded in: the last one not later than the trigger
  };
  // The first trigger lies past step 17, where the snapshot takes effect, and the times ascend
  // because a trigger earlier than one already answered is discarded. The trigger at 100.5 shows
  // that the state is not extrapolated: it is the state after 100 steps, yet the output carries
  // the trigger's own time.
  const std::vector<Case> cases = {{at(20), 20}, {at(64), 64}, {at(100.5), 100}, {at(299), 299}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    generator->addTrigger(cases[i].triggerTime, static_cast<std::int32_t>(i));
  }
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), cases.size());
  double largestError = 0.0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].triggerTime);
    const Output& output = outputs[i];
    const DeadReckoning expected = closedForm(p0, q0, v0, w, f, gravity, cases[i].steps, kStep);
    EXPECT_EQ(output.time, cases[i].triggerTime);
    EXPECT_EQ(output.tag, static_cast<std::int32_t>(i));
    EXPECT_EQ(output.status, snapshot.status);
    for (const double error : {relativeError(output.getPosition(), expected.position),
                               relativeError(output.getVelocity(), expected.velocity),
                               relativeError(output.getOrientation(), expected.orientation)}) {
      EXPECT_LT(error, 1e-9);
      largestError = std::max(largestError, error);
    }
    EXPECT_LT(relativeError(output.angularVelocity.cast<double>(), expected.angularVelocity),
              1e-6);  // single precision
  }
  std::printf("largest relative error against the closed form: %.2e\n", largestError);
}

TEST_F(TriggerOutputGeneratorTest, TriggersWaitForTheFirstSnapshotAndForImuDataPastThem) {
  start();
  testing::internal::CaptureStderr();
  generator->addTrigger(at(1), 1);  // before any snapshot: ignored
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 0; k <= 20; ++k) restingImu(at(k));
  generator->addTrigger(at(18), 2);
  generator->addTrigger(at(18), 3);  // the same key: both answered
  generator->addTrigger(at(25), 4);  // after the newest IMU sample: pending
  std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 2u);
  // Compared as a set, so the order of answers to triggers with equal times is left open.
  EXPECT_EQ(std::set<std::int32_t>({outputs[0].tag, outputs[1].tag}),
            std::set<std::int32_t>({2, 3}));
  // One step short of the trigger at 25, so it stays pending. The next sample has exactly the
  // trigger's time, and that is enough to answer it.
  restingImu(at(24));
  EXPECT_TRUE(drain(*generator).empty());
  restingImu(at(25));
  outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(TriggerOutputGeneratorTest, ShiftedTriggersAreEvaluatedEarlierAndKeepTheirTime) {
  start();
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 0; k <= 60; ++k) {
    generator->addImuSample(imuSample(at(k), Eigen::Vector3d::Zero(),
                                      Eigen::Vector3d(1.0, 0.0, parameters.odometry.gravity)));
  }
  // The plain trigger at 40 is the reference. With an offset of 10 steps the shifted trigger at 50
  // is evaluated at 50 - 10 = 40 as well, so the positions must be bitwise equal while the
  // reported time remains 50.
  generator->addTrigger(at(40), 1);
  generator->setTimeOffset(at(10));
  generator->addShiftedTrigger(at(50), 2);
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(outputs[1].time, at(50));
  EXPECT_EQ(outputs[1].getPosition(), outputs[0].getPosition());
  // Guards against a comparison of two zeros: the 1 m/s² along x must have moved the device.
  EXPECT_GT(outputs[0].getPosition().x(), 0.0);
}

TEST_F(TriggerOutputGeneratorTest, PerSampleOutputsOwnTheirTrailAndFeatures) {
  // Here outputs with the tag -1 get the live state as their newest trail entry and features
  // marked as not available. The samples alone add no outputs in this test: the two triggers
  // account for both.
  parameters.odometry.outputOnImu = true;
  start();
  Output snapshot = snapshotAt(0.0, Eigen::Vector3d(1, 2, 3), unit(1, 0, 0, 0));
  snapshot.setPoseTrail(std::make_shared<PoseTrailList>());
  snapshot.putPoseTrailEntry(0, 5, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0), 0.0);
  snapshot.putPoseTrailEntry(1, 4, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0), at(30));
  snapshot.features = std::make_shared<OutputFeatureList>(1);
  (*snapshot.features)[0].pixelX = 10.0f;
  (*snapshot.features)[0].pixelY = 20.0f;
  generator->addOutputSnapshot(snapshot);
  generator->setTimeOffset(at(2));
  for (int k = 0; k <= 40; ++k) restingImu(at(k));
  generator->addTrigger(at(20), -1);  // entry 1 is later: the newest entry takes its time
  generator->addTrigger(at(35), -1);
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 2u);
  for (const Output& output : outputs) EXPECT_EQ(output.tag, -1);
  EXPECT_EQ(outputs[0].poseTrailTime(0), at(30));
  // Trigger time plus offset: 35 + 2 = 37 steps. For the trigger at 20 that gives 22, which is
  // before entry 1 at 30, so the later of the two is used and the trail times never increase from
  // newest to oldest.
  EXPECT_EQ(outputs[1].poseTrailTime(0), at(37));
  EXPECT_EQ(outputs[1].poseTrailFrameIndex(0), -1);
  EXPECT_EQ(outputs[1].poseTrailPosition(0), Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(outputs[1].features->at(0).pixelX, -1.0f);
  EXPECT_EQ(outputs[1].features->at(0).pixelY, -1.0f);
  // The snapshot and the other output are untouched.
  EXPECT_EQ(snapshot.poseTrailTime(0), 0.0);
  EXPECT_EQ(snapshot.poseTrailFrameIndex(0), 5);
  EXPECT_EQ(snapshot.features->at(0).pixelX, 10.0f);
  // The lists are held through shared pointers, so filling in one output in place would also alter
  // whatever shares its list. Each output must therefore have a list of its own.
  EXPECT_NE(outputs[0].poseTrail, outputs[1].poseTrail);
}

// A jump of 0.1 m in x at the snapshot at 0.5 s, with the device at rest; U = 0.5 s / 0.5 = 1 s.
struct SmoothingCase {
  const char* name;
  bool smooth;
  bool poseReset;
  double maxJump;
  bool fades;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const SmoothingCase& value, std::ostream* os) { *os << value.name; }

// Takes the fixture's parameters and helpers and adds the case, so that each case runs with a
// fresh generator.
class SmoothingTest : public TriggerOutputGeneratorTest,
                      public testing::WithParamInterface<SmoothingCase> {};

TEST_P(SmoothingTest, CorrectionFadesLinearlyOrAppliesAtOnce) {
  const SmoothingCase& c = GetParam();
  parameters.odometry.smoothTriggerOutputs = c.smooth;
  parameters.odometry.triggerSmoothingDivisor = 0.5f;
  parameters.odometry.triggerMaxSmoothedJump = c.maxJump;
  start();
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  // The change in x against the resting state is 0.1 m, which lies between the limits 0.05 and 0.2
  // used in the cases.
  Output jumped = snapshotAt(at(128), Eigen::Vector3d(0.1, 0.0, 0.0), unit(1, 0, 0, 0));
  jumped.poseReset = c.poseReset;
  for (int k = 0; k <= 600; ++k) {
    restingImu(at(k));
    // The snapshot is handed over two steps after its own time, as if computed late, and then
    // waits for the delay to pass.
    if (k == 130) generator->addOutputSnapshot(jumped);
    // Step 17 is the first at which the snapshot at 0 has taken effect. Triggers follow the sample
    // of the same time, so each is answered at once and the state has reached step 144 before
    // sample 145 brings in the jump.
    if (k >= 17) generator->addTrigger(at(k), k);
  }
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 600u - 17u + 1u);
  // The snapshot is processed with the sample at 145 steps (the first 0.0625 s past it); the
  // state had reached the trigger at 144 steps, where the fade starts.
  const double restart = at(144);
  for (const Output& output : outputs) {
    SCOPED_TRACE(output.time);
    double expected = 0.0;
    if (output.time > restart) {
      // For example, at step 272 the fade has run for 128 / 256 = 0.5 s and x is 0.05. From step
      // 400 on the full 0.1 is reached and the minimum holds it there.
      expected = c.fades ? 0.1 * std::min(1.0, (output.time - restart) / 1.0) : 0.1;
    }
    EXPECT_NEAR(output.getPosition().x(), expected, 1e-12);
    EXPECT_NEAR(output.getOrientation()(0), 1.0, 1e-12);
  }
}

// Each case differs from the first in one setting, so a failure points to that condition. A
// negative limit means no limit. The names become part of the test names and must stay
// alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothingTest,
    testing::Values(SmoothingCase{"fades", true, false, 0.2, true},
                    SmoothingCase{"fadesWithoutLimit", true, false, -1.0, true},
                    SmoothingCase{"notAcrossAPoseReset", true, true, 0.2, false},
                    SmoothingCase{"notAboveTheLimit", true, false, 0.05, false},
                    SmoothingCase{"off", false, false, 0.2, false}),
    [](const testing::TestParamInfo<SmoothingCase>& info) { return info.param.name; });

TEST_F(TriggerOutputGeneratorTest, ResetLeavesOneLostOutputAndWaitsForTheNextSnapshot) {
  start();
  generator->reset();  // nothing generated yet: nothing happens
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 0; k <= 40; ++k) restingImu(at(k));
  generator->addTrigger(at(20), 1);
  generator->addTrigger(at(30), 2);
  // Both answers are still in the queue. The reset drops the older one and keeps the newest,
  // marked LOST, so that a consumer learns of the loss.
  generator->reset();
  Output output;
  ASSERT_TRUE(generator->popOutput(output));
  EXPECT_EQ(output.tag, 2);
  EXPECT_EQ(output.status, static_cast<std::int32_t>(OutputStatus::LOST));
  EXPECT_FALSE(generator->popOutput(output));

  generator->addTrigger(at(35), 3);  // ignored until the next snapshot
  generator->addOutputSnapshot(snapshotAt(at(36), Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  // The snapshot at 36 takes effect at step 53. The queue staying empty after that shows that
  // trigger 3 was dropped when given and not merely held back.
  for (int k = 41; k <= 60; ++k) restingImu(at(k));
  EXPECT_FALSE(generator->popOutput(output));
  generator->addTrigger(at(55), 4);
  ASSERT_TRUE(generator->popOutput(output));
  EXPECT_EQ(output.tag, 4);
  EXPECT_EQ(output.status, static_cast<std::int32_t>(OutputStatus::TRACKING));
}

TEST_F(TriggerOutputGeneratorTest, TriggersThatCannotBeAnsweredAreDiscardedWithTheirMessage) {
  start();
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 0; k <= 40; ++k) restingImu(at(k));
  generator->addTrigger(at(36), 1);
  // A snapshot without an orientation (as before initialisation) at 30 steps, processed at 47.
  generator->addOutputSnapshot(
      snapshotAt(at(30), Eigen::Vector3d::Zero(), Eigen::Vector4d::Zero()));
  // 30 + 16 = 46, so sample 47 is the first past the delay. From here on the state has no
  // orientation and triggers cannot be answered.
  for (int k = 41; k <= 47; ++k) restingImu(at(k));
  testing::internal::CaptureStderr();
  generator->addTrigger(at(33), 2);  // before the one answered already
  // Samples already reach step 47, but without an orientation this trigger has to wait. The
  // snapshot at 45 takes effect with sample 62 and starts the state after the trigger, which is
  // then discarded: 40 / 256 = 0.156250 in the message.
  generator->addTrigger(at(40), 3);
  generator->addOutputSnapshot(snapshotAt(at(45), Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 48; k <= 62; ++k) restingImu(at(k));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: unexpected trigger time, discarding\n"
            "Quorlis WARN: discarding trigger 0.156250\n");
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 1);
}

TEST_F(TriggerOutputGeneratorTest, AnImuSampleNotAfterTheStateTimeOnlyMovesTheStateTime) {
  // Two generators see the same motion; one also gets a second, wildly different sample at every
  // time stamp, which must change nothing.
  start();
  const std::unique_ptr<TriggerOutputGenerator> repeated =
      TriggerOutputGenerator::create(parameters);
  for (TriggerOutputGenerator* g : {generator.get(), repeated.get()}) {
    g->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  }
  for (int k = 0; k <= 40; ++k) {
    const ImuSample sample =
        imuSample(at(k), Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(1, 2, 9));
    generator->addImuSample(sample);
    repeated->addImuSample(sample);
    repeated->addImuSample(imuSample(at(k), Eigen::Vector3d(5, 5, 5), Eigen::Vector3d(50, 50, 50)));
  }
  generator->addTrigger(at(30), 1);
  repeated->addTrigger(at(30), 1);
  const std::vector<Output> expected = drain(*generator);
  const std::vector<Output> actual = drain(*repeated);
  ASSERT_EQ(expected.size(), 1u);
  ASSERT_EQ(actual.size(), 1u);
  // Makes sure that there was motion to compare; two states left at the origin would pass the
  // checks below.
  EXPECT_FALSE(expected[0].getPosition().isZero());
  EXPECT_EQ(actual[0].getPosition(), expected[0].getPosition());
  EXPECT_EQ(actual[0].getOrientation(), expected[0].getOrientation());
  EXPECT_EQ(actual[0].getVelocity(), expected[0].getVelocity());
}

TEST_F(TriggerOutputGeneratorTest, NonFiniteTriggerTimesAreDroppedWithAThrottledWarning) {
  start();
  generator->addOutputSnapshot(snapshotAt(0.0, Eigen::Vector3d::Zero(), unit(1, 0, 0, 0)));
  for (int k = 0; k <= 20; ++k) restingImu(at(k));
  testing::internal::CaptureStderr();
  // These 101 drops print two lines. The infinite offset below makes one more non-finite time, and
  // that drop stays silent because of the throttling.
  for (int i = 0; i < 101; ++i) generator->addTrigger(NAN, i);
  generator->setTimeOffset(INFINITY);
  generator->addShiftedTrigger(at(19), 1000);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: dropping trigger with non-finite time nan\n"
            "Quorlis WARN: dropping trigger with non-finite time nan\n");
  generator->setTimeOffset(0.0);
  // A normal trigger is still answered after the drops, which shows that none of them was queued
  // or disturbed the state.
  generator->addTrigger(at(19), 7);
  const std::vector<Output> outputs = drain(*generator);
  ASSERT_EQ(outputs.size(), 1u);
  EXPECT_EQ(outputs[0].tag, 7);
}

// Triggers, IMU samples and snapshots from three threads, paced against the IMU stream so that
// every trigger is given after the first snapshot and before any later snapshot passes it: each
// trigger is answered once or discarded with its message.
TEST_F(TriggerOutputGeneratorTest, ThreeThreadsAnswerEveryTriggerOnceOrDiscardItWithAMessage) {
  parameters.odometry.smoothTriggerOutputs = true;
  start();
  constexpr int kSamples = 2000;
  constexpr int kSnapshotEvery = 13;
  constexpr int kFirstTrigger = 40;
  std::atomic<int> imuProgress{-1};      // the last IMU sample given
  std::atomic<int> triggerProgress{-1};  // the last trigger step given
  std::atomic<int> snapshotProgress{-1};
  std::atomic<bool> failed{false};
  // One deadline shared by all threads: if one stalls, the others give up too, the joins return
  // and the test fails instead of hanging.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto waitUntil = [&](auto condition) {
    while (!condition()) {
      if (std::chrono::steady_clock::now() > deadline) {
        failed = true;
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };
  std::vector<Output> outputs;
  std::mutex outputsMutex;

  testing::internal::CaptureStderr();
  std::thread imuThread([&] {
    // Sample k waits for trigger k - 1, which lies half a step before it, so every trigger is in
    // the queue before the sample that can answer it. For snapshots, sample 16 waits for the one
    // at (16 - 3) / 13 * 13 = 13, well before that one takes effect at step 30.
    for (int k = 0; k < kSamples; ++k) {
      // Triggers up to a step behind and snapshots up to three steps behind come first.
      if (!waitUntil([&] { return k < kFirstTrigger + 1 || triggerProgress >= k - 1; })) return;
      if (!waitUntil([&] {
            return snapshotProgress >= (k - 3) / kSnapshotEvery * kSnapshotEvery || k - 3 < 0;
          })) {
        return;
      }
      generator->addImuSample(imuSample(at(k), Eigen::Vector3d(0.1, 0.0, 0.0),
                                        Eigen::Vector3d(0.0, 0.0, parameters.odometry.gravity)));
      imuProgress = k;
      Output output;
      std::lock_guard<std::mutex> lock(outputsMutex);
      while (generator->popOutput(output)) outputs.push_back(output);
    }
  });
  std::thread snapshotThread([&] {
    for (int k = 0; k < kSamples - 30; k += kSnapshotEvery) {
      // Waits only for sample k + 1, while the IMU thread goes on to k + 2 before it needs this
      // snapshot. The overlap keeps the threads from blocking each other for good.
      if (!waitUntil([&] { return imuProgress >= k + 1; })) return;
      Output snapshot = snapshotAt(at(k), Eigen::Vector3d(0.001 * k, 0.0, 0.0), unit(1, 0, 0, 0));
      generator->addOutputSnapshot(snapshot);
      snapshotProgress = k;
    }
    // Releases the IMU thread for the remaining samples. The last snapshot is at 1963, so the wait
    // for one at 1976 would otherwise run into the deadline.
    snapshotProgress = kSamples;
  });
  std::thread triggerThread([&] {
    for (int k = kFirstTrigger; k < kSamples - 30; ++k) {
      if (!waitUntil([&] { return imuProgress >= k - 2; })) return;
      // Half a step off the samples, so that no trigger coincides with one. The step number is the
      // tag, which lets an output be traced back to its trigger.
      generator->addTrigger(at(k) + kStep / 2.0, k);
      triggerProgress = k;
    }
    triggerProgress = kSamples;
  });
  imuThread.join();
  snapshotThread.join();
  triggerThread.join();
  // Taken after the joins, when no thread can write any more, and before the assertion, so that
  // stderr is restored even if the test stops there.
  const std::string warnings = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed);
  {
    Output output;
    while (generator->popOutput(output)) outputs.push_back(output);
  }

  std::map<std::int32_t, int> answered;
  for (const Output& output : outputs) {
    ++answered[output.tag];
    EXPECT_EQ(output.time, at(output.tag) + kStep / 2.0);
  }
  std::istringstream stream(warnings);
  std::set<std::int32_t> discarded;
  int unexpected = 0;
  for (std::string line; std::getline(stream, line);) {
    double key = 0.0;
    if (std::sscanf(line.c_str(), "Quorlis WARN: discarding trigger %lf", &key) == 1) {
      // Inverts (k + 0.5) / 256. Rounding is needed because the message has six decimals: trigger
      // 40 is printed as 0.158203, which gives about 39.99997.
      discarded.insert(static_cast<std::int32_t>(std::lround(key / kStep - 0.5)));
    } else if (line == "Quorlis WARN: unexpected trigger time, discarding") {
      // This message carries no time, so it cannot be assigned to a trigger and enters only the
      // total.
      ++unexpected;
    } else {
      ADD_FAILURE() << line;
    }
  }
  // Triggers within the last snapshot interval may still wait for IMU data.
  const int lastAnswerable = kSamples - 30 - 1;
  int accounted = unexpected;
  for (int k = kFirstTrigger; k <= lastAnswerable; ++k) {
    const int times = answered.count(k) ? answered[k] : 0;
    EXPECT_LE(times, 1) << k;
    EXPECT_FALSE(times == 1 && discarded.count(k)) << k;
    accounted += times + static_cast<int>(discarded.count(k));
  }
  // Triggers 40 to 1969 make 1930. Together with the checks in the loop, this total shows that no
  // trigger vanished without an answer or a message.
  EXPECT_EQ(accounted, lastAnswerable - kFirstTrigger + 1);
  std::printf("triggers: %zu answered, %zu discarded, %d unexpected\n", outputs.size(),
              discarded.size(), unexpected);
}

}  // namespace
}  // namespace odometry
