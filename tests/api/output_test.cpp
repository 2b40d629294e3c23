/*
 * Checks how outputs turn into camera poses, compass angles and JSON text. The camera pose tests
 * compose an output pose with camera-to-output transforms and compare the result with geometry
 * worked out another way: traced scene points, a numerical derivative or hand-computed numbers.
 * The global pose tests do the same for positions relative to a WGS origin and for heading, pitch
 * and roll. The JSON tests compare exact text, so key order and number formatting are part of what
 * they fix. Random draws come from generators with fixed seeds, so adding or reordering a draw
 * changes the poses that follow it.
 */
#include "api/output.h"

#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "camera/public_camera.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/random_draws.h"
#include "tests/support/scene_renderer.h"
#include "util/allocator.h"

namespace {

using api::GnssVioOutputImpl;
using Output = api::InternalAPI::Output;
using quorlis::CameraPose;
using quorlis::Vector3d;

Eigen::Vector3d toEigen(const Vector3d& v) { return Eigen::Vector3d(v.x, v.y, v.z); }
Vector3d toPublic(const Eigen::Vector3d& v) { return Vector3d{v.x(), v.y(), v.z()}; }

// The public quaternion is stored x, y, z, w, while Eigen's four-number constructor takes w first,
// so the components are listed by name here.
quorlis::Pose publicPose(double time, const Eigen::Isometry3d& pose) {
  const Eigen::Quaterniond q(pose.rotation());
  return quorlis::Pose{time, toPublic(pose.translation()), {q.x(), q.y(), q.z(), q.w()}};
}

std::shared_ptr<const quorlis::Camera> pinhole() {
  return quorlis::Camera::buildPinhole({{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}}, 640, 480);
}

// The rotation comes from four uniform numbers scaled to a unit quaternion, which gives varied but
// not evenly spread rotations. The rotation is drawn before the translation, and swapping the two
// would change every pose of a seeded run.
Eigen::Isometry3d randomPose(std::mt19937& random, double positionRange) {
  std::uniform_real_distribution<double> uniform(-1, 1);
  const Eigen::Quaterniond q(test_support::drawVector<4>(uniform, random).normalized());
  Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
  pose.linear() = q.toRotationMatrix();
  pose.translation() = positionRange * test_support::drawVector<3>(uniform, random);
  return pose;
}

// The camera poses of an output agree with the scene renderer's projection of the same points,
// for the excerpt rig at random poses with a rotated, offset output frame.
TEST(OutputCameraPose, AgreesWithRenderedGeometryOfTheRig) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  test_support::Scene scene(3);
  // The box is centred on the world origin and the IMU stays within 2 of it along each axis, so
  // the cameras are inside and every traced pixel meets a wall. The assertions on the hits below
  // rely on this.
  scene.addBox(Eigen::Isometry3d::Identity(), Eigen::Vector3d(12, 10, 8));

  std::mt19937 random(20);
  // IMU to output frame: turned and shifted, so camera-to-output differs from the calibration.
  Eigen::Isometry3d imuToOutput = Eigen::Isometry3d::Identity();
  imuToOutput.linear() =
      Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
  imuToOutput.translation() = Eigen::Vector3d(0.1, -0.05, 0.2);

  Output output;
  for (std::size_t k = 0; k < rig.cameras.size(); ++k) {
    output.cameras.push_back(std::make_shared<api::InternalAPI::CameraImpl>(rig.cameras[k]));
    // Camera to IMU, then IMU to output. The calibration stores IMU to camera, hence the inverse.
    output.cameraToOutput.push_back(imuToOutput.matrix() * rig.imuToCamera[k].inverse());
  }

  double worstPixelError = 0;
  int checkedPoints = 0;
  for (int trial = 0; trial < 20; ++trial) {
    const Eigen::Isometry3d imuToWorld = randomPose(random, 2.0);
    // The output pose is output to world, so the inverse brings output coordinates back to the IMU
    // first. Multiplied by cameraToOutput, the imuToOutput factors cancel and leave IMU to world
    // times camera to IMU. A transform applied in the wrong order or direction would not cancel.
    output.pose = publicPose(5.0 + trial, imuToWorld * imuToOutput.inverse());
    std::uniform_real_distribution<double> uniform(-1, 1);
    const Eigen::Vector3d v = test_support::drawVector<3>(uniform, random);
    const Eigen::Vector3d w = test_support::drawVector<3>(uniform, random);
    output.velocity = toPublic(v);
    output.angularVelocity = toPublic(w);
    for (std::size_t k = 0; k < rig.cameras.size(); ++k) {
      // The expected pose is built from the calibration alone, without the output frame, so it
      // does not share the composition being checked.
      const Eigen::Isometry3d cameraToWorld(imuToWorld.matrix() * rig.imuToCamera[k].inverse());
      const test_support::View view{*rig.cameras[k], cameraToWorld};
      const CameraPose cameraPose = output.getCameraPose(static_cast<int>(k));
      EXPECT_EQ(cameraPose.pose.time, output.pose.time);
      // Compares pointers: the pose must hand out the very camera object of the output's list, not
      // an equal one.
      EXPECT_EQ(cameraPose.camera, output.cameras[k]);
      EXPECT_LT((toEigen(cameraPose.pose.position) - cameraToWorld.translation()).norm(), 1e-12);
      // The lever arm runs from the output origin to the camera centre in world axes. A point of a
      // rigid body moves at v + w × lever, with w in world axes too.
      const Eigen::Vector3d lever = cameraToWorld.translation() - toEigen(output.pose.position);
      EXPECT_LT((toEigen(cameraPose.velocity) - (v + w.cross(lever))).norm(), 1e-12);
      // The grid has rows 20, 130, 240, 350, 460 and columns 20, 150, 280, 410, 540, 670, so 30
      // pixels for each view and 600 for each camera over the 20 trials.
      for (int y = 20; y < 480; y += 110) {
        for (int x = 20; x < 752; x += 130) {
          const Eigen::Vector2d pixel(x, y);
          const auto seen = test_support::tracePixel(scene, view, pixel);
          ASSERT_TRUE(seen.has_value());

          // Forward direction: the world point the renderer sees at this pixel must project back
          // onto the pixel through the public pose.
          quorlis::PixelCoordinates projected;
          ASSERT_TRUE(cameraPose.worldToPixel(toPublic(seen->worldPoint), projected));
          worstPixelError =
              std::max(worstPixelError, (Eigen::Vector2d(projected.x, projected.y) - pixel).norm());

          // Backward direction: the public ray is followed to the wall, and the point it hits is
          // projected with the rig's own camera. This way an error in pixelToWorld cannot be
          // hidden by a matching one in worldToPixel.
          Vector3d origin, direction;
          ASSERT_TRUE(cameraPose.pixelToWorld({static_cast<float>(x), static_cast<float>(y)},
                                              origin, direction));
          // The direction is brought to unit length here, so the check does not depend on the
          // length pixelToWorld returns.
          const auto hit = scene.intersect(toEigen(origin), toEigen(direction).normalized());
          ASSERT_TRUE(hit.has_value());
          Eigen::Vector2d reprojected;
          ASSERT_TRUE(
              rig.cameras[k]->rayToPixel(cameraToWorld.inverse() * hit->point, reprojected));
          worstPixelError = std::max(worstPixelError, (reprojected - pixel).norm());
          ++checkedPoints;
        }
      }
    }
  }
  // The worst error starts at zero, so without this count the next check would also pass if no
  // point had been compared.
  EXPECT_GT(checkedPoints, 500);
  // The pixel is passed as float, whose spacing near 670 is about 0.00006, so the limit cannot be
  // as tight as those on the double positions above.
  EXPECT_LT(worstPixelError, 1e-3);
  std::cout << checkedPoints << " points, largest pixel difference " << worstPixelError << "\n";
}

TEST(OutputCameraPose, VelocityIsThatOfAPointOnTheMovingOutputFrame) {
  std::mt19937 random(4);
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (int trial = 0; trial < 10; ++trial) {
    const Eigen::Isometry3d outputToWorld = randomPose(random, 5.0);
    const Eigen::Isometry3d cameraToOutput = randomPose(random, 0.3);
    const Eigen::Vector3d v = test_support::drawVector<3>(uniform, random);
    const Eigen::Vector3d w = 2 * test_support::drawVector<3>(uniform, random);
    const CameraPose pose = api::makeCameraPose(publicPose(1, outputToWorld), toPublic(v),
                                                toPublic(w), cameraToOutput.matrix(), pinhole());

    // The camera centre at t ± dt, with the output frame moving at v and turning at w.
    const auto cameraCentreAt = [&](double dt) {
      Eigen::Isometry3d moved = outputToWorld;
      // The small turn multiplies from the left, which makes w a vector in world axes. From the
      // right it would be in the output frame's axes and the lever arm term would differ.
      moved.linear() = Eigen::AngleAxisd(w.norm() * dt, w.normalized()) * outputToWorld.linear();
      moved.translation() += v * dt;
      return Eigen::Vector3d((moved * cameraToOutput).translation());
    };
    // The central difference has an error of order dt², here around 1e-10, and rounding divided by
    // 2·dt stays of similar size. Both are well below the 1e-7 allowed; a much smaller dt would
    // let rounding grow.
    const double dt = 1e-5;
    const Eigen::Vector3d numerical = (cameraCentreAt(dt) - cameraCentreAt(-dt)) / (2 * dt);
    EXPECT_LT((toEigen(pose.velocity) - numerical).norm(), 1e-7);
    EXPECT_LT((toEigen(pose.pose.position) - cameraCentreAt(0)).norm(), 1e-12);
  }
}

TEST(OutputCameraPose, IdentityTransformAndLeverArm) {
  Output output;
  output.pose = {2, {1, 2, 3}, {0, 0, 0, 1}};
  output.velocity = {0.5, 0, 0};
  output.cameras = {pinhole(), pinhole()};
  Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
  offset(0, 3) = 0.1;
  output.cameraToOutput = {Eigen::Matrix4d::Identity(), offset};

  // With an identity transform and no angular velocity the camera moves exactly as the output
  // does, so the values are compared for equality.
  const CameraPose same = output.getCameraPose(0);
  EXPECT_EQ(same.pose.position.x, 1);
  EXPECT_EQ(same.pose.orientation.w, 1);
  EXPECT_EQ(same.velocity.x, 0.5);
  EXPECT_EQ(same.velocity.y, 0);

  // Camera 1 sits 0.1 along x from the output origin. Turning at 1 rad/s about z adds (0, 0, 1) ×
  // (0.1, 0, 0) = (0, 0.1, 0) to the velocity, giving (0.5, 0.1, 0), and the position becomes 1 +
  // 0.1.
  output.angularVelocity = {0, 0, 1};
  const CameraPose turning = output.getCameraPose(1);
  EXPECT_NEAR(turning.pose.position.x, 1.1, 1e-15);
  EXPECT_NEAR(turning.velocity.x, 0.5, 1e-15);
  EXPECT_NEAR(turning.velocity.y, 0.1, 1e-15);
  EXPECT_NEAR(turning.velocity.z, 0, 1e-15);
}

TEST(OutputCameraPose, IndicesOutsideEitherListAreRefused) {
  Output output;
  output.cameras = {pinhole(), pinhole()};
  // Two cameras but one transform: the shorter list decides which indices count, so index 1 is
  // refused although a camera exists there, and the message gives the range as 0 to 0.
  output.cameraToOutput = {Eigen::Matrix4d::Identity()};
  // The API's one kind of refusal, naming the index and the cameras there are.
  for (const int index : {-1, 1, 2}) {
    try {
      output.getCameraPose(index);
      ADD_FAILURE() << index;
    } catch (const std::exception& error) {
      // typeid on the caught reference gives the thrown object's own type, so a class derived from
      // runtime_error would fail here, where a plain catch would accept it.
      EXPECT_TRUE(typeid(error) == typeid(std::runtime_error)) << index;
      EXPECT_EQ(error.what(), "Quorlis error: Got camera index " + std::to_string(index) +
                                  ", but the output's cameras are 0 to 0.");
    }
  }
  // The pose of this output was never set and its quaternion is all zero; a valid index must still
  // be answered.
  EXPECT_NO_THROW(output.getCameraPose(0));
}

// With the identity orientation and an identity camera transform, the camera sits at the fix
// itself with its axes along east, north and up. The ENU camera position is then simply the offset
// of the coordinates from the origin.
GnssVioOutputImpl globalPoseAt(const quorlis::WgsCoordinates& coordinates) {
  GnssVioOutputImpl globalPose;
  globalPose.coordinates = coordinates;
  globalPose.orientation = {0, 0, 0, 1};
  globalPose.outputTime = 4.5;
  globalPose.cameras = {pinhole()};
  globalPose.cameraToOutput = {Eigen::Matrix4d::Identity()};
  return globalPose;
}

TEST(GnssVioOutput, EnuCameraPoseOfAFixNorthOfTheOrigin) {
  const quorlis::WgsCoordinates origin{60.17, 24.94, 15};
  // 100 m along the meridian: the arc length over the meridional radius of curvature.
  const double a = 6378137, e2 = 0.006694379990141061;
  const double s = std::sin(origin.latitude * M_PI / 180);
  // At latitude 60.17 the radius is about 6383.6 km, so 100 m north is 100 / 6383600 rad, or about
  // 0.0009 degrees. The equatorial radius in its place would put the fix off by several
  // centimetres.
  const double meridionalRadius = a * (1 - e2) / std::pow(1 - e2 * s * s, 1.5);
  const double north = origin.latitude + 100 / meridionalRadius * 180 / M_PI;

  const GnssVioOutputImpl globalPose = globalPoseAt({north, origin.longitude, origin.altitude});
  const CameraPose pose = globalPose.getEnuCameraPose(0, origin);
  EXPECT_NEAR(pose.pose.position.x, 0, 1e-3);
  EXPECT_NEAR(pose.pose.position.y, 100, 1e-3);
  // Over 100 m the ellipsoid falls away from the tangent plane by about 100² / (2 · 6383600) =
  // 0.0008 m, which the 1e-3 tolerance has room for.
  EXPECT_NEAR(pose.pose.position.z, 0, 1e-3);
  // The time of the camera pose comes from outputTime, which the helper set to 4.5.
  EXPECT_EQ(pose.pose.time, 4.5);

  // A fix equal to the origin must give exact zeros, with no rounding left over from the
  // coordinate conversion.
  const CameraPose atOrigin = globalPoseAt(origin).getEnuCameraPose(0, origin);
  EXPECT_EQ(atOrigin.pose.position.x, 0);
  EXPECT_EQ(atOrigin.pose.position.y, 0);
  EXPECT_EQ(atOrigin.pose.position.z, 0);
  EXPECT_THROW(globalPose.getEnuCameraPose(1, origin), std::runtime_error);
}

TEST(GnssVioOutput, CameraPosesOutliveTheOutput) {
  // The global pose keeps its own copies of the cameras, so it answers after its output is gone
  // and whatever a reused output is refilled with.
  auto output = std::make_shared<Output>();
  output->cameras = {pinhole()};
  Eigen::Matrix4d offset = Eigen::Matrix4d::Identity();
  offset(2, 3) = 0.5;
  output->cameraToOutput = {offset};
  auto globalPose = std::make_shared<GnssVioOutputImpl>(globalPoseAt({10, 20, 0}));
  // Replaces the helper's identity transform with one shifted by 0.5 along z. As the orientation
  // is the identity, that shift appears as height in the result.
  globalPose->cameraToOutput = output->cameraToOutput;
  globalPose->cameras = output->cameras;
  output->globalPose = globalPose;
  // This was the sole owner, so the output is destroyed here along with its reference to the
  // global pose; the local pointer keeps the global pose alive.
  output.reset();

  const CameraPose pose = globalPose->getEnuCameraPose(0, {10, 20, 0});
  EXPECT_NEAR(pose.pose.position.z, 0.5, 1e-9);
  ASSERT_TRUE(pose.camera);
}

// Velocity is east, north, up; heading is in degrees clockwise from north.
struct HeadingCase {
  const char* name;
  Vector3d velocity;
  double heading;
};

TEST(GnssVioOutput, VelocityHeadingIsACompassHeading) {
  const double h = std::sqrt(0.5);
  // The east case has an upward part of 5 that must not matter. North-west gives atan2(-h, h) =
  // -45 degrees, which must come out as 315. In the last case the horizontal speed of 0.0001 is
  // too small for a direction, so the result is 0 rather than 90, however fast the climb.
  for (const HeadingCase& c :
       {HeadingCase{"north", {0, 1, 0}, 0}, HeadingCase{"east", {2, 0, 5}, 90},
        HeadingCase{"south", {0, -1, 0}, 180}, HeadingCase{"west", {-1, 0, 0}, 270},
        HeadingCase{"north-west", {-h, h, 0}, 315},
        HeadingCase{"hardly moving", {1e-4, 0, 3}, 0}}) {
    GnssVioOutputImpl globalPose;
    globalPose.velocity = c.velocity;
    EXPECT_NEAR(globalPose.getVelocityHeading(), c.heading, 1e-9) << c.name;
  }
}

TEST(GnssVioOutput, ForwardAnglesOfTheDevice) {
  GnssVioOutputImpl globalPose;
  // Before an orientation is set, both angles report exactly -1.
  EXPECT_EQ(globalPose.getForwardHeading(), -1);
  EXPECT_EQ(globalPose.getForwardPitch(), -1);

  // The device is turned so that its x axis points north; world to device is the inverse turn.
  const double h = std::sqrt(0.5);
  // Here w comes first, unlike the public quaternions. The value is a turn of -90 degrees about z,
  // which takes world north (0, 1, 0) to device (1, 0, 0).
  globalPose.worldToDeviceOrientation = Eigen::Vector4d(h, 0, 0, -h);
  globalPose.forwardDirection = {1, 0, 0};
  EXPECT_NEAR(globalPose.getForwardHeading(), 0, 1e-9);
  EXPECT_NEAR(globalPose.getForwardPitch(), 0, 1e-9);
  globalPose.forwardDirection = {0, -1, 0};  // device -y is world east
  EXPECT_NEAR(globalPose.getForwardHeading(), 90, 1e-9);
  globalPose.forwardDirection = {h, 0, h};  // 45 degrees up
  EXPECT_NEAR(globalPose.getForwardPitch(), 45, 1e-9);
  // The vector has length 2, so the pitch must not assume a unit direction. The heading is 0 here
  // and not -1, because the orientation is known and only the horizontal part is missing.
  globalPose.forwardDirection = {0, 0, -2};  // straight down: no heading
  EXPECT_EQ(globalPose.getForwardHeading(), 0);
  EXPECT_NEAR(globalPose.getForwardPitch(), -90, 1e-9);
}

TEST(GnssVioOutput, RollOfAFrontRightDownFrame) {
  GnssVioOutputImpl globalPose;
  const auto setFrame = [&](double rollDegrees) {
    // x forward (north), y right (east), z down, then rolled about x.
    Eigen::Matrix3d level;
    // The columns are the device axes in the world: x to north (0, 1, 0), y to east (1, 0, 0), z
    // to down (0, 0, -1). The roll multiplies from the right and so turns about the device's own x
    // axis; a positive roll lowers the right side.
    level << 0, 1, 0, 1, 0, 0, 0, 0, -1;
    const Eigen::Quaterniond q(
        level * Eigen::AngleAxisd(rollDegrees * M_PI / 180, Eigen::Vector3d::UnitX()));
    globalPose.orientation = {q.x(), q.y(), q.z(), q.w()};
  };
  // 120 degrees is past the vertical, where an arcsine of the side axis alone would give 60.
  for (const double roll : {0.0, 10.0, -35.0, 120.0}) {
    setFrame(roll);
    EXPECT_NEAR(globalPose.getRoll(), roll, 1e-9) << roll;
  }
  // x axis straight up.
  const Eigen::Quaterniond up(Eigen::AngleAxisd(-M_PI / 2, Eigen::Vector3d::UnitY()));
  globalPose.orientation = {up.x(), up.y(), up.z(), up.w()};
  EXPECT_EQ(globalPose.getRoll(), 0);
}

TEST(OutputPools, ItemsStartZeroFilled) {
  util::Allocator<Output> outputs("API output store");
  const std::shared_ptr<Output> output = outputs.next();
  EXPECT_EQ(output->status, quorlis::TrackingStatus::INIT);
  EXPECT_EQ(output->pose.time, 0);
  // A zero w means that an unfilled item holds an all-zero quaternion, not the identity rotation.
  EXPECT_EQ(output->pose.orientation.w, 0);
  EXPECT_EQ(output->positionCovariance[2][2], 0);
  EXPECT_EQ(output->tag, 0);
  EXPECT_TRUE(output->poseTrail.empty());
  EXPECT_TRUE(output->extendedJson.empty());
  EXPECT_FALSE(output->globalPose);

  // The pool hands out the public base type, so it needs a factory that builds the implementation.
  // That is also what makes the static_cast below valid.
  util::Allocator<quorlis::GnssVioOutput> globalPoses(
      [] { return std::make_unique<GnssVioOutputImpl>(); }, "GNSS VIO output store", 0);
  const std::shared_ptr<quorlis::GnssVioOutput> globalPose = globalPoses.next();
  EXPECT_EQ(globalPose->status, quorlis::GnssVioOutputStatus::VIO);
  EXPECT_EQ(globalPose->orientation.w, 0);
  EXPECT_EQ(globalPose->coordinates.latitude, 0);
  const auto& impl = static_cast<const GnssVioOutputImpl&>(*globalPose);
  EXPECT_EQ(impl.worldToDeviceOrientation, Eigen::Vector4d::Zero());
  EXPECT_EQ(impl.outputTime, 0);
}

// The output of the JSON example.
Output exampleOutput() {
  Output output;
  output.pose = {12.5, {1, -2.25, 0.5}, {-0.5, 0.5, -0.5, 0.5}};
  // The negative zero is deliberate input: the expected text keeps its sign as -0.0.
  output.velocity = {0.1, 0, -0.0};
  output.angularVelocity = {0, 0, 0.01};
  output.acceleration = {0, 0, 0};
  output.status = quorlis::TrackingStatus::TRACKING;
  output.positionCovariance = {{{0.0001, 0, 0}, {0, 0.0001, 0}, {0, 0, 0.0004}}};
  output.velocityCovariance = {{{0.00001, 0, 0}, {0, 0.00001, 0}, {0, 0, 0.00002}}};
  return output;
}

TEST(OutputJson, ExampleText) {
  // Keys appear in alphabetical order at each level. Whole numbers keep a ".0", and 0.00001 is
  // written as 1e-05 while 0.0001 stays in decimal form.
  EXPECT_EQ(
      exampleOutput().asJson(),
      R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.01},)"
      R"("orientation":{"w":0.5,"x":-0.5,"y":0.5,"z":-0.5},"position":{"x":1.0,"y":-2.25,"z":0.5},)"
      R"("positionCovariance":[[0.0001,0.0,0.0],[0.0,0.0001,0.0],[0.0,0.0,0.0004]],)"
      R"("status":"TRACKING","time":12.5,"velocity":{"x":0.1,"y":0.0,"z":-0.0},)"
      R"("velocityCovariance":[[1e-05,0.0,0.0],[0.0,1e-05,0.0],[0.0,0.0,2e-05]]})");
}

TEST(OutputJson, FreshOutputAndNumberForms) {
  const Output fresh;
  EXPECT_EQ(
      fresh.asJson(),
      R"({"acceleration":{"x":0.0,"y":0.0,"z":0.0},"angularVelocity":{"x":0.0,"y":0.0,"z":0.0},)"
      R"("orientation":{"w":0.0,"x":0.0,"y":0.0,"z":0.0},"position":{"x":0.0,"y":0.0,"z":0.0},)"
      R"("positionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]],"status":"INIT",)"
      R"("time":0.0,"velocity":{"x":0.0,"y":0.0,"z":0.0},)"
      R"("velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],[0.0,0.0,0.0]]})");

  Output output;
  output.pose.time = 1e15;
  output.velocity = {2.5e-7, 12, 1e-4};
  output.positionCovariance[0][1] = std::numeric_limits<double>::infinity();
  output.positionCovariance[1][0] = std::numeric_limits<double>::quiet_NaN();
  output.status = quorlis::TrackingStatus::LOST_TRACKING;
  // Parsing shows that the text remains valid JSON although the covariance holds an infinity and a
  // NaN, which JSON cannot express; both are written as null.
  const nlohmann::json parsed = nlohmann::json::parse(output.asJson());
  const std::string text = output.asJson();
  EXPECT_NE(text.find(R"("time":1e+15)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("velocity":{"x":2.5e-07,"y":12.0,"z":0.0001})"), std::string::npos);
  EXPECT_NE(text.find(R"("positionCovariance":[[0.0,null,0.0],[null,0.0,0.0])"), std::string::npos);
  EXPECT_EQ(parsed["status"], "LOST_TRACKING");
}

TEST(OutputJson, ExtendedMembersAreMergedAndSorted) {
  Output output = exampleOutput();
  // The null covariance collides with a member of the output, whose own matrix must win. The other
  // two keys are new and must land in sorted position, not at the end as a block.
  output.extendedJson = R"({"positionCovariance":null,"focalLength":0.0,"zeta":[1,2]})";
  const std::string text = output.asJson();
  EXPECT_EQ(text.find(R"("positionCovariance":[[0.0001,0.0,0.0])") != std::string::npos, true);
  const std::size_t angular = text.find(R"("angularVelocity")");
  const std::size_t focal = text.find(R"("focalLength":0.0)");
  const std::size_t orientation = text.find(R"("orientation")");
  EXPECT_LT(angular, focal);
  // If focalLength were missing, find would return npos, the largest value, and this comparison
  // would fail.
  EXPECT_LT(focal, orientation);
  EXPECT_NE(text.find(R"("zeta":[1,2]})"), std::string::npos);
}

TEST(OutputJson, GlobalPoseMembers) {
  Output output = exampleOutput();
  auto globalPose = std::make_shared<GnssVioOutputImpl>();
  globalPose->coordinates = {60.5, 24.25, 12};
  globalPose->orientation = {0, 0, 0, 1};
  globalPose->velocity = {1, 2, 3};
  // These sevens must not appear in the text: the global pose object has no angularVelocity
  // member, and the outer one keeps its 0.01.
  globalPose->angularVelocity = {7, 7, 7};
  globalPose->status = quorlis::GnssVioOutputStatus::GNSS;
  output.globalPose = globalPose;
  const std::string text = output.asJson();
  // The text runs from the outer angularVelocity to the outer orientation key, so it fixes the
  // whole globalPose object and its place, and an extra member would break the match.
  const std::string expected =
      R"("angularVelocity":{"x":0.0,"y":0.0,"z":0.01},"globalPose":{"coordinates":{"altitude":12.0,)"
      R"("latitude":60.5,"longitude":24.25},"enuPositionCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],)"
      R"([0.0,0.0,0.0]],"orientation":{"w":1.0,"x":0.0,"y":0.0,"z":0.0},"status":"GNSS",)"
      R"("velocity":{"x":1.0,"y":2.0,"z":3.0},"velocityCovariance":[[0.0,0.0,0.0],[0.0,0.0,0.0],)"
      R"([0.0,0.0,0.0]]},"orientation")";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  for (const auto& [status, name] : {std::pair{quorlis::GnssVioOutputStatus::VIO, "VIO"},
                                     std::pair{quorlis::GnssVioOutputStatus::VPS, "VPS"}}) {
    // The output holds a pointer to this object, so the change shows in the next asJson call
    // without assigning it again.
    globalPose->status = status;
    EXPECT_EQ(nlohmann::json::parse(output.asJson())["globalPose"]["status"], name);
  }
}

TEST(OutputJson, Failures) {
  using test_support::errorOf;
  Output output;
  output.status = static_cast<quorlis::TrackingStatus>(3);
  EXPECT_EQ(errorOf<std::runtime_error>([&] { output.asJson(); }),
            "Quorlis error: invalid tracking status");

  // The status is made valid again, so that the next error can come only from the global pose.
  output.status = quorlis::TrackingStatus::INIT;
  auto globalPose = std::make_shared<GnssVioOutputImpl>();
  globalPose->status = static_cast<quorlis::GnssVioOutputStatus>(-1);
  output.globalPose = globalPose;
  EXPECT_EQ(errorOf<std::runtime_error>([&] { output.asJson(); }),
            "Quorlis error: invalid GnssVioOutputStatus status");
  // Without the global pose the remaining failures come from the extended text alone.
  output.globalPose.reset();

  // Text after the closing brace, a comment, and an object cut short are each refused by the
  // parser, and its own exception type reaches the caller.
  for (const char* text : {"{\"a\":1} x", "{\"a\":1 // comment\n}", "{"}) {
    output.extendedJson = text;
    EXPECT_THROW(output.asJson(), nlohmann::json::parse_error) << text;
  }
  // This is valid JSON, so parsing succeeds, but an array has no members to merge and the failure
  // is a type error instead.
  output.extendedJson = "[1, 2]";
  EXPECT_THROW(output.asJson(), nlohmann::json::type_error);

  // An output type that does not override asJson gives the empty text.
  struct Bare : quorlis::VioOutput {
    CameraPose getCameraPose(int) const override { return {}; }
  };
  EXPECT_EQ(Bare().asJson(), "");
}

}  // namespace
