// Visual-inertial alignment of a short mono window on the simulated room tour (exact ground
// truth): velocity, gravity and gyroscope bias from moving and resting starts, with noise and with
// wrong tracks, and what it reports when the motion leaves the velocity unobservable.

#include "odometry/initialization/inertial_alignment.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/room_tour.h"

namespace {

using odometry::AlignmentInput;
using odometry::AlignmentResult;

constexpr double kDegree = M_PI / 180.0;
constexpr int kFrameStride = 10;  // 20 Hz frames from 200 Hz samples
constexpr int kLandmarkCount = 1500;

// Straight ahead at a constant 0.8 m/s without turning: no acceleration at all.
class ConstantVelocity : public test_support::Trajectory {
 public:
  test_support::TrajectoryPoint at(double time) const override {
    test_support::TrajectoryPoint p = test_support::RoomTourTrajectory().at(0.0);
    const Eigen::Vector3d forward = p.imuToWorld * Eigen::Vector3d::UnitZ();
    p.velocity = 0.8 * forward;
    p.position += time * p.velocity;
    return p;
  }
};

struct Scene {
  double start = 1.8;
  double duration = 0.5;
  double pixelNoise = 0.0;
  test_support::ImuModel imu;
  // Share of the tracks that jump, from the middle of the window on, to a wrong spot 20 pixels
  // away (a mismatch that the tracker kept following).
  double wrongTrackShare = 0.0;
  // The landmarks' distances from the room's centre times this.
  double landmarkScale = 1.0;
};

struct Truth {
  Eigen::Vector3d velocity;
  Eigen::Vector3d gravity;
  Eigen::Vector3d lastVelocity;
  Eigen::Matrix3d lastToFirst;
};

AlignmentInput makeWindow(const test_support::Trajectory& trajectory, const Scene& scene,
                          Truth& truth) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  test_support::CameraSimulator camera(trajectory, {rig.cameras[0]}, {rig.imuToCamera[0]},
                                       scene.pixelNoise, 5);
  const std::vector<Eigen::Vector3d> landmarks =
      test_support::roomLandmarks(kLandmarkCount, 3, scene.landmarkScale);
  const std::vector<test_support::ImuSample> samples =
      test_support::simulateImu(trajectory, scene.imu, scene.start, scene.start + scene.duration);
  const double jump = 20.0 / rig.cameras[0]->getFocalLength();
  const std::size_t middle = samples.size() / 2;

  AlignmentInput input;
  input.imuToCamera = rig.imuToCamera[0];
  input.gravity = scene.imu.gravity;
  input.observationStd = std::max(0.3, scene.pixelNoise) / rig.cameras[0]->getFocalLength();
  for (std::size_t i = 0; i < samples.size(); ++i) {
    input.imu.push_back({samples[i].time, samples[i].gyroscope, samples[i].accelerometer});
    if (i % kFrameStride != 0) continue;
    odometry::AlignmentFrame frame;
    frame.imuIndex = i;
    for (std::size_t id = 0; id < landmarks.size(); ++id) {
      const auto seen = camera.observe(0, samples[i].time, landmarks[id], 2.0);
      if (!seen) continue;
      const bool wrong =
          static_cast<double>(id % 100) < 100.0 * scene.wrongTrackShare && i >= middle;
      const Eigen::Vector2d offset =
          wrong ? Eigen::Vector2d(Eigen::Vector2d(jump, -jump) / std::sqrt(2.0))
                : Eigen::Vector2d::Zero();
      frame.features.emplace_back(static_cast<std::int32_t>(id), seen->normalized + offset);
    }
    input.frames.push_back(frame);
  }
  const test_support::TrajectoryPoint first = trajectory.at(samples.front().time);
  const test_support::TrajectoryPoint last =
      trajectory.at(input.imu[input.frames.back().imuIndex].time);
  const Eigen::Matrix3d worldToFirst = first.imuToWorld.transpose();
  truth.velocity = worldToFirst * first.velocity;
  truth.gravity = worldToFirst * Eigen::Vector3d(0, 0, -scene.imu.gravity);
  truth.lastVelocity = worldToFirst * last.velocity;
  truth.lastToFirst = worldToFirst * last.imuToWorld;
  return input;
}

double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::acos(std::min(1.0, a.normalized().dot(b.normalized())));
}

double rotationAngle(const Eigen::Matrix3d& R) { return Eigen::AngleAxisd(R).angle(); }

struct AccuracyCase {
  const char* name;
  Scene scene;
  double velocityTolerance;  // m/s
  double gravityTolerance;   // radians
  double biasTolerance;      // rad/s
};

void PrintTo(const AccuracyCase& c, std::ostream* out) { *out << c.name; }

class AlignmentAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// The solution lies within the case's tolerances of the truth, and within four of its reported
// deviations.
TEST_P(AlignmentAccuracy, RecoversTheMotionOfTheWindow) {
  const AccuracyCase& c = GetParam();
  const test_support::RoomTourTrajectory trajectory;
  Truth truth;
  const AlignmentInput input = makeWindow(trajectory, c.scene, truth);
  const AlignmentResult result = odometry::alignInertialWindow(input);
  ASSERT_TRUE(result.valid);
  const double velocityError = (result.lastVelocity - truth.lastVelocity).norm();
  const double gravityError = angleBetween(result.gravity, truth.gravity);
  EXPECT_LT((result.velocity - truth.velocity).norm(), c.velocityTolerance)
      << result.velocity.transpose() << " against " << truth.velocity.transpose();
  EXPECT_LT(velocityError, c.velocityTolerance);
  EXPECT_LT(gravityError, c.gravityTolerance);
  EXPECT_NEAR(result.gravity.norm(), c.scene.imu.gravity, 1e-9);
  EXPECT_LT((result.gyroscopeBias - c.scene.imu.gyroscopeBias).norm(), c.biasTolerance)
      << result.gyroscopeBias.transpose();
  EXPECT_LT(rotationAngle(result.lastToFirst.transpose() * truth.lastToFirst), c.gravityTolerance);
  EXPECT_LT(velocityError, 4.0 * result.lastVelocityStd + 1e-6);
  EXPECT_LT(gravityError, 4.0 * result.gravityDirectionStd + 1e-9);
}

test_support::ImuModel biasedImu(double gyroscopeNoise, double accelerometerNoise) {
  test_support::ImuModel imu;
  imu.gyroscopeBias = Eigen::Vector3d(-0.004, 0.021, 0.08);
  imu.gyroscopeNoise = gyroscopeNoise;
  imu.accelerometerNoise = accelerometerNoise;
  return imu;
}

// Half a second while the tour speeds up (about 0.5 m/s and 0.8 m/s²), exact and noisy: a noisy
// half second is too short to know the velocity to a few cm/s, but its deviations say so; a second
// is enough, also with a tenth of the tracks wrong.
INSTANTIATE_TEST_SUITE_P(
    Windows, AlignmentAccuracy,
    ::testing::Values(
        AccuracyCase{
            "Exact", {1.8, 0.5, 0.0, test_support::ImuModel()}, 1e-3, 1e-3 * kDegree, 1e-3},
        AccuracyCase{
            "ExactBiasedGyroscope", {1.8, 0.5, 0.0, biasedImu(0, 0)}, 1e-3, 1e-3 * kDegree, 1e-3},
        AccuracyCase{
            "NoisyHalfSecond", {1.8, 0.5, 0.5, biasedImu(0.002, 0.02)}, 0.25, 1.0 * kDegree, 0.01},
        AccuracyCase{
            "NoisySecond", {1.5, 1.0, 0.5, biasedImu(0.002, 0.02)}, 0.03, 0.3 * kDegree, 0.005},
        AccuracyCase{"WrongTracks",
                     {1.5, 1.0, 0.5, biasedImu(0.002, 0.02), 0.1},
                     0.03,
                     0.3 * kDegree,
                     0.005}),
    [](const ::testing::TestParamInfo<AccuracyCase>& info) { return info.param.name; });

// Half a second from the start of the trajectory, with noisy pixels and IMU.
Scene noisyScene() {
  Scene scene;
  scene.start = 0.0;
  scene.pixelNoise = 0.5;
  scene.imu = biasedImu(0.002, 0.02);
  return scene;
}

AlignmentResult alignFromTheStart(const test_support::Trajectory& trajectory, const Scene& scene) {
  Truth truth;
  return odometry::alignInertialWindow(makeWindow(trajectory, scene, truth));
}

// At rest: the rotation, and so the gyroscope bias, is seen well; the velocity is near zero within
// its deviations.
TEST(AlignmentTest, AtRestTheGyroscopeBiasIsKnown) {
  const Scene scene = noisyScene();
  const AlignmentResult result = alignFromTheStart(test_support::RoomTourTrajectory(), scene);
  ASSERT_TRUE(result.valid);
  EXPECT_LT((result.gyroscopeBias - scene.imu.gyroscopeBias).norm(), 0.003);
  EXPECT_LT(result.lastVelocity.norm(), 4.0 * result.lastVelocityStd + 1e-6);
}

// Without acceleration the scale, and with it the velocity, is not seen: no sure solution.
TEST(AlignmentTest, AConstantVelocityLeavesTheVelocityUncertain) {
  const AlignmentResult result = alignFromTheStart(ConstantVelocity(), noisyScene());
  EXPECT_TRUE(!result.valid || result.lastVelocityStd > 0.1) << result.lastVelocityStd;
}

// What the tracks saw of the path: degrees of parallax in a second of the tour, nothing at rest,
// and next to nothing when the landmarks lie a hundred times as far as the walls, where the same
// motion leaves the velocity to depths made up by the noise.
TEST(AlignmentTest, ReportsTheParallaxOfTheTracks) {
  const struct {
    const char* name;
    double start;
    double landmarkScale;
    double atLeastDegrees;
    double atMostDegrees;
  } cases[] = {{"moving", 1.5, 1.0, 2.0, 30.0},
               {"at rest", 0.0, 1.0, 0.0, 0.1},
               {"moving, far scene", 1.5, 100.0, 0.0, 0.2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene = noisyScene();
    scene.start = c.start;
    scene.duration = 1.0;
    scene.landmarkScale = c.landmarkScale;
    const AlignmentResult result = alignFromTheStart(test_support::RoomTourTrajectory(), scene);
    ASSERT_TRUE(result.valid);
    EXPECT_GE(result.parallax, c.atLeastDegrees * kDegree);
    EXPECT_LE(result.parallax, c.atMostDegrees * kDegree);
  }
}

// A half second early in the tour whose own starts all end in a wrong minimum, confidently (0.24
// m/s off the velocity at 0.02 m/s): a guess in the right one, as the previous window's solution
// carried over gives it, is refined and kept.
TEST(AlignmentTest, AGuessInTheRightMinimumIsKept) {
  Scene scene = noisyScene();
  scene.start = 1.5;
  scene.duration = 0.6;
  Truth truth;
  AlignmentInput input = makeWindow(test_support::RoomTourTrajectory(), scene, truth);
  input.guess = odometry::AlignmentGuess{truth.velocity, truth.gravity, scene.imu.gyroscopeBias};
  const AlignmentResult result = odometry::alignInertialWindow(input);
  ASSERT_TRUE(result.valid);
  EXPECT_LT((result.lastVelocity - truth.lastVelocity).norm(), 0.01);
  EXPECT_LT(angleBetween(result.gravity, truth.gravity), 0.1 * kDegree);
}

// The solution's state carried to a later frame of its window is that frame's: the next window,
// which begins there, starts from it.
TEST(AlignmentTest, CarriesItsStateToALaterFrame) {
  const test_support::RoomTourTrajectory trajectory;
  Truth truth;
  const AlignmentInput input = makeWindow(trajectory, Scene(), truth);
  const AlignmentResult result = odometry::alignInertialWindow(input);
  ASSERT_TRUE(result.valid);
  const std::size_t frame = 3;
  const test_support::TrajectoryPoint there =
      trajectory.at(input.imu[input.frames[frame].imuIndex].time);
  const Eigen::Matrix3d worldToFrame = there.imuToWorld.transpose();
  const odometry::AlignmentGuess carried = odometry::stateAtFrame(result, frame);
  EXPECT_LT((carried.velocity - worldToFrame * there.velocity).norm(), 1e-3);
  EXPECT_LT(angleBetween(carried.gravity, worldToFrame * Eigen::Vector3d(0, 0, -1)),
            1e-3 * kDegree);
  EXPECT_EQ(carried.gyroscopeBias, result.gyroscopeBias);
}

TEST(AlignmentTest, RefusesWindowsWithoutEnoughTracks) {
  const test_support::RoomTourTrajectory trajectory;
  Scene scene;
  Truth truth;
  AlignmentInput input = makeWindow(trajectory, scene, truth);
  AlignmentInput twoFrames = input;
  twoFrames.frames.resize(2);
  EXPECT_FALSE(odometry::alignInertialWindow(twoFrames).valid);
  for (odometry::AlignmentFrame& frame : input.frames) frame.features.resize(5);
  EXPECT_FALSE(odometry::alignInertialWindow(input).valid);
}

}  // namespace
