/*
 * Checks how odometry results become public outputs: first the pure conversions of pose and motion
 * into the output frame, then the whole path through the engine. In the engine tests a hand-made
 * odometry::Output goes into onOdometryOutput and the converted one is polled with getOutput. The
 * converted objects come from a store of 100 that are reused once the application lets go of them,
 * so how long a test holds its shared pointers decides what happens next. State kept from one
 * output to the next, such as the travelled distance and the JSON members, is tested by feeding
 * several results in order.
 */
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/internal_api_implementation.h"
#include "api/output_conversion.h"
#include "odometry/core/output.h"
#include "tests/api/vio_fixture.h"

namespace {

using vio_fixture::yaml;

// The transform takes IMU coordinates to output coordinates, so the output origin lies at minus
// this translation in the IMU frame: translation(-1, 0, 0) puts it at x = +1.
Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return matrix;
}

void expectVector(const quorlis::Vector3d& actual, const Eigen::Vector3d& expected) {
  EXPECT_NEAR(actual.x, expected.x(), 1e-12);
  EXPECT_NEAR(actual.y, expected.y(), 1e-12);
  EXPECT_NEAR(actual.z, expected.z(), 1e-12);
}

// The internal quaternion is stored w first and turns world into IMU, while the public one turns
// the other way. Hence x, y and z change sign: (-0.5, 0.5, -0.5) becomes (0.5, -0.5, 0.5). The
// comparisons are exact.
TEST(OutputPose, IdentityKeepsThePoseAndConjugatesTheOrientation) {
  const Eigen::Vector4d q(0.5, -0.5, 0.5, -0.5);
  const quorlis::Pose pose =
      api::toOutputPose(Eigen::Matrix4d::Identity(), 2.0, Eigen::Vector3d(1, 2, 3), q);
  EXPECT_EQ(pose.time, 2.0);
  EXPECT_EQ(pose.position.x, 1.0);
  EXPECT_EQ(pose.position.z, 3.0);
  EXPECT_EQ(pose.orientation.w, 0.5);
  EXPECT_EQ(pose.orientation.x, 0.5);
  EXPECT_EQ(pose.orientation.y, -0.5);
  EXPECT_EQ(pose.orientation.z, 0.5);
}

TEST(OutputPose, OutputFrameOriginFollowsTheTransform) {
  // The IMU turned 90 degrees about z (world to IMU quaternion), output frame 1 m along IMU x.
  const Eigen::Quaterniond imuToWorld(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
  const Eigen::Quaterniond worldToImu = imuToWorld.conjugate();
  // Written out by component because Eigen's own coefficient order is x, y, z, w, and the
  // conversion expects w first.
  const Eigen::Vector4d q(worldToImu.w(), worldToImu.x(), worldToImu.y(), worldToImu.z());
  const quorlis::Pose pose =
      api::toOutputPose(translation(-1, 0, 0), 0.0, Eigen::Vector3d(5, 0, 0), q);
  // The output origin sits at the IMU's +x, which points along world +y.
  EXPECT_NEAR(pose.position.x, 5.0, 1e-12);
  // The offset (1, 0, 0) turned by 90 degrees about z is (0, 1, 0), added to the IMU position (5,
  // 0, 0).
  EXPECT_NEAR(pose.position.y, 1.0, 1e-12);
  EXPECT_NEAR(pose.position.z, 0.0, 1e-12);
  // A zero orientation under a non-identity transform: origin, identity.
  const quorlis::Pose zero = api::toOutputPose(translation(-1, 0, 0), 0.0,
                                               Eigen::Vector3d(5, 0, 0), Eigen::Vector4d::Zero());
  // The given position of 5 m is dropped as well, not only the orientation.
  EXPECT_EQ(zero.position.x, 0.0);
  EXPECT_EQ(zero.orientation.w, 1.0);
  // A NaN in the transform must raise an error instead of reaching the pose.
  Eigen::Matrix4d broken = Eigen::Matrix4d::Identity();
  broken(0, 0) = std::nan("");
  EXPECT_EQ(vio_fixture::errorOf([&] {
              api::toOutputPose(broken, 0.0, Eigen::Vector3d::Zero(),
                                Eigen::Vector4d(1, 0, 0, 0));
            }),
            "Quorlis error: x:1907");
}

TEST(OutputMotion, LeverArmAddsTangentialAndCentripetalTerms) {
  const Eigen::Vector4d identity(1, 0, 0, 0);
  const Eigen::Vector3d v(0.5, 0, 0), a(0, 0, 1);
  auto [velocity, acceleration] = api::toOutputMotion(
      translation(-1, 0, 0), Eigen::Vector3d::Zero(), identity, v, Eigen::Vector3d(0, 0, 1), a);
  // With r = (1, 0, 0) and ω = (0, 0, 1), ω × r = (0, 1, 0) is added to the velocity and ω × (ω ×
  // r) = (-1, 0, 0) to the acceleration. The identity orientation keeps world and IMU axes the
  // same, so no rotation mixes in.
  expectVector(velocity, v + Eigen::Vector3d(0, 1, 0));
  expectVector(acceleration, a + Eigen::Vector3d(-1, 0, 0));
  // ω along r: no circular motion, so no centripetal term.
  std::tie(velocity, acceleration) = api::toOutputMotion(
      translation(-1, 0, 0), Eigen::Vector3d::Zero(), identity, v, Eigen::Vector3d(2, 0, 0), a);
  expectVector(velocity, v);
  expectVector(acceleration, a);
  // A tilted ω: a + ω × (ω × r).
  const Eigen::Vector3d omega(1, 0, 1), r(1, 0, 0);
  std::tie(velocity, acceleration) = api::toOutputMotion(
      translation(-1, 0, 0), Eigen::Vector3d::Zero(), identity, v, omega, a);
  // Here ω × r = (0, 1, 0) and ω × (0, 1, 0) = (-1, 0, 1), so the expected acceleration is (-1, 0,
  // 2).
  expectVector(acceleration, a + omega.cross(omega.cross(r)));
  // Below the pure-rotation threshold nothing changes; at it the lever arm applies.
  std::tie(velocity, acceleration) = api::toOutputMotion(
      translation(0, 0, 0.99e-6), Eigen::Vector3d::Zero(), identity, v, omega, a);
  // The lever arm would change the velocity by about 1e-6, far more than the 1e-12 allowed by
  // expectVector, so this does tell the two branches apart.
  expectVector(velocity, v);
  std::tie(velocity, acceleration) = api::toOutputMotion(
      translation(0, 0, 1e-6), Eigen::Vector3d::Zero(), identity, v, Eigen::Vector3d(1, 0, 0), a);
  // r = (0, 0, -1e-6) and ω = (1, 0, 0) give a y velocity of 1e-6, where v has exactly 0.
  EXPECT_NE(velocity.y, 0.0);
}

// The EKF keeps its covariances scaled by noiseScale²; outputs must carry m² and (m/s)².
TEST(OutputUnits, CovariancesOfTheEkfBackEndArePhysical) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  auto vio = vio_fixture::buildInternal(
      yaml("pollVioOutputs: true\ninitialPositionStd: 0.01\ninitialVelocityStd: 0.5\n"));
  vio_fixture::feedRest(*vio, 0.0, 1.0);
  vio->addTrigger(0.5, 1);
  vio_fixture::feedRest(*vio, 1.0, 1.5);
  const auto output = vio->getOutput();
  ASSERT_NE(output, nullptr);
  // The variances are the squares of the configured deviations, 0.01² = 1e-4 and 0.5² = 0.25, with
  // no noise scale left in them.
  EXPECT_NEAR(output->positionCovariance[0][0], 1e-4, 1e-10);
  EXPECT_NEAR(output->positionCovariance[2][2], 1e-4, 1e-10);
  EXPECT_NEAR(output->velocityCovariance[1][1], 0.25, 1e-7);
}

// Tests call onOdometryOutput themselves, so times and positions are exactly those they choose.
class OutputConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
    vio = vio_fixture::buildInternal(yaml("pollVioOutputs: true\noutputJsonExtras: true\n"));
    // onOdometryOutput is called through the implementation class, hence the cast. The pointer
    // does not own the object and is valid only as long as vio is.
    engine = dynamic_cast<api::InternalAPIImplementation*>(vio.get());
    ASSERT_NE(engine, nullptr);
  }

  static odometry::Output result(double time, double x) {
    odometry::Output output;
    output.time = time;
    output.status = 2;
    output.setPosition(Eigen::Vector3d(x, 0, 0));
    output.setOrientation(Eigen::Vector4d(1, 0, 0, 0));
    return output;
  }

  // Declared before vio, so it is in place before the engine is built and is destroyed after it.
  test_support::ScriptedOdometryScope odometry;
  std::unique_ptr<api::InternalAPI> vio;
  api::InternalAPIImplementation* engine = nullptr;
};

TEST_F(OutputConversion, DistanceUpdatesOnlyAfterHalfASecond) {
  std::vector<double> distances;
  for (double t : {0.0, 0.3, 0.6, 0.9, 1.2}) {
    engine->onOdometryOutput(result(t, 10.0 * t));
    auto output = std::dynamic_pointer_cast<const api::InternalAPI::Output>(vio->getOutput());
    ASSERT_NE(output, nullptr);
    distances.push_back(
        nlohmann::json::parse(output->extendedJson)["travelledDistance"].get<double>());
  }
  // At 0.3 s too little time has passed and the distance stays 0. At 0.6 s it is measured from the
  // last counted position, x = 0 to x = 6, so the skipped sample loses nothing. At 0.9 s it waits
  // again, and at 1.2 s it grows by another 6.
  EXPECT_EQ(distances, (std::vector<double>{0.0, 0.0, 6.0, 6.0, 12.0}));
  // The extras reach the JSON form, which parses strictly with sorted keys.
  const auto output = vio->getOutput();
  // The loop has already taken each output, so polling once more gives null.
  EXPECT_EQ(output, nullptr);
}

TEST_F(OutputConversion, TheOutputAfterAHundredHeldOnesIsLost) {
  std::vector<std::shared_ptr<const quorlis::VioOutput>> held;
  for (int i = 0; i < 100; ++i) {
    engine->onOdometryOutput(result(0.01 * i, 0.0));
    held.push_back(vio->getOutput());
    ASSERT_NE(held.back(), nullptr);
  }
  testing::internal::CaptureStderr();
  // The held pointers occupy the whole store, so the 101st result finds no object: it is dropped
  // with a message and never queued.
  engine->onOdometryOutput(result(1.0, 0.0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: Out of output objects. Do not store VioOutput!\n");
  EXPECT_FALSE(vio->hasOutput());
  // Releasing the last reference returns that object to the store, and the next result can use it.
  // The lost one does not come back.
  held.pop_back();
  engine->onOdometryOutput(result(1.1, 0.0));
  EXPECT_TRUE(vio->hasOutput());
}

// An application that keeps every output loses all of them after the hundredth, but hears of it
// once, and once more each time the store runs dry again after it had a free object.
TEST_F(OutputConversion, AStoreRunDrySaysSoOnceUntilItHasAnObjectAgain) {
  const std::string message = "Quorlis ERROR: Out of output objects. Do not store VioOutput!\n";
  std::vector<std::shared_ptr<const quorlis::VioOutput>> held;
  double t = 0.0;
  // The time runs on across calls, and a null from getOutput, which stands for a lost output, is
  // not kept.
  const auto produceAndKeep = [&](int count) {
    for (int i = 0; i < count; ++i) {
      engine->onOdometryOutput(result(t += 0.01, 0.0));
      if (auto output = vio->getOutput()) held.push_back(output);
    }
  };
  testing::internal::CaptureStderr();
  // The first 100 are kept and the other 50 are lost under a single message.
  produceAndKeep(150);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  EXPECT_EQ(held.size(), 100u);
  // One object free: the next output takes it, the one after finds the store dry again.
  held.erase(held.begin());
  testing::internal::CaptureStderr();
  produceAndKeep(20);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
  EXPECT_EQ(held.size(), 100u);
  // The freed object went to the 151st result, at 151 * 0.01 = 1.51 s; the 19 after it were lost.
  EXPECT_NEAR(held.back()->pose.time, 1.51, 1e-9);
}

TEST_F(OutputConversion, ReusedItemsLoseTheirGlobalPose) {
  odometry::Output withGlobal = result(0.0, 1.0);
  withGlobal.hasEnuReference = true;
  withGlobal.enuReference.setOriginAlt({60.0, 24.0, 10.0});
  withGlobal.hasGlobalPose = true;
  engine->onOdometryOutput(withGlobal);
  auto first = vio->getOutput();
  ASSERT_NE(first->globalPose, nullptr);
  EXPECT_NEAR(first->globalPose->coordinates.altitude, 10.0, 1e-6);
  // The object must be given back here, otherwise the results below could not reuse it and a
  // leftover global pose would go unnoticed.
  first.reset();
  for (int i = 0; i < 5; ++i) {
    odometry::Output enuOnly = withGlobal;
    enuOnly.hasGlobalPose = false;
    engine->onOdometryOutput(enuOnly);
    EXPECT_EQ(vio->getOutput()->globalPose, nullptr);
  }
}

TEST_F(OutputConversion, ExtendedJsonKeepsEarlierMembersAndShowsTheTrail) {
  // A separate engine, because the one of the fixture is built without the pose trail in its JSON.
  auto second = vio_fixture::buildInternal(
      yaml("pollVioOutputs: true\noutputJsonExtras: true\noutputJsonPoseTrail: true\n"));
  auto* converter = dynamic_cast<api::InternalAPIImplementation*>(second.get());
  odometry::Output withTrail = result(1.0, 0.0);
  withTrail.setPoseTrail(std::make_shared<odometry::PoseTrailList>());
  for (int i = 0; i < 3; ++i) {
    withTrail.putPoseTrailEntry(i, i, Eigen::Vector3d(i, 0, 0), Eigen::Vector4d(1, 0, 0, 0),
                                0.1 * i);
  }
  withTrail.hasAboveGroundLevel = true;
  withTrail.aboveGroundLevelMeters = 12.5;
  converter->onOdometryOutput(withTrail);
  auto first = std::dynamic_pointer_cast<const api::InternalAPI::Output>(second->getOutput());
  const nlohmann::json extras = nlohmann::json::parse(first->extendedJson);
  ASSERT_EQ(extras["poseTrail"].size(), 3u);
  EXPECT_EQ(extras["poseTrail"][2]["position"]["x"], 2.0);
  EXPECT_EQ(first->poseTrail.size(), 3u);
  EXPECT_EQ(extras["stationary"], false);

  // This result sets neither a height nor a trail. The height of 12.5 stays from the one before,
  // while the trail is written anew and is empty.
  converter->onOdometryOutput(result(2.0, 0.0));
  auto later = std::dynamic_pointer_cast<const api::InternalAPI::Output>(second->getOutput());
  const nlohmann::json laterExtras = nlohmann::json::parse(later->extendedJson);
  EXPECT_EQ(laterExtras["aboveGroundLevelMeters"], 12.5);
  EXPECT_TRUE(laterExtras["poseTrail"].empty());
  // The public JSON carries the extras in their sorted places.
  const nlohmann::json full = nlohmann::json::parse(later->asJson());
  EXPECT_EQ(full["aboveGroundLevelMeters"], 12.5);
  // nlohmann::json keeps object keys sorted, so equal text means that asJson writes its keys in
  // that order, without extra spaces, and with the same number format.
  EXPECT_EQ(full.dump(), later->asJson());
}

TEST(OutputSuppression, SuppressedOutputsAreStillRecorded) {
  QUORLIS_REQUIRE_SHARED_DATA("euroc-v101-excerpt");
  test_support::CapturingRecorderScope recording;
  auto vio = vio_fixture::buildInternal(
      yaml("pollVioOutputs: true\nsuppressVioOutputs: true\n"), "session");
  odometry::Output output;
  output.time = 1.0;
  // The cast to a reference throws std::bad_cast on a wrong type, so no null check is needed.
  dynamic_cast<api::InternalAPIImplementation&>(*vio).onOdometryOutput(output);
  EXPECT_FALSE(vio->hasOutput());
  // Suppression stops only the delivery to the application; recording the result is the last
  // operation in the log.
  EXPECT_EQ(recording.log->operations().back(), "recordOutput");
}

}  // namespace
