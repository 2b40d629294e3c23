#include "tracker/frames/camera_overlap.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400;

std::shared_ptr<const tracker::Camera> pinhole(double focal, double cx = kWidth / 2.0,
                                               double cy = kHeight / 2.0) {
  tracker::CameraDescription description;
  description.focalLengthX = focal;
  description.focalLengthY = focal;
  description.principalPointX = cx;
  description.principalPointY = cy;
  return tracker::createCamera(description, kWidth, kHeight);
}

Eigen::Matrix4d rotationAboutY(double degrees) {
  const double angle = degrees * M_PI / 180;
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix(0, 0) = std::cos(angle);
  matrix(0, 2) = std::sin(angle);
  matrix(2, 0) = -std::sin(angle);
  matrix(2, 2) = std::cos(angle);
  return matrix;
}

Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
  return matrix;
}

// Two 640x480 camera frames linked to a layout, so that their sizes and transforms can be read.
class OverlapTest : public ::testing::Test {
 protected:
  void link(const Eigen::Matrix4d& firstToCamera, const Eigen::Matrix4d& secondToCamera,
            std::shared_ptr<const tracker::Camera> secondCamera = pinhole(kFocal)) {
    // A layout keeps the first transforms it saw, so every setup gets a new one.
    std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    frameSet.reset(0, layout, 0.0);
    frameSet.resize(2);
    const Eigen::Matrix4d transforms[2] = {firstToCamera, secondToCamera};
    for (int i = 0; i < 2; ++i) {
      tracker::CameraFrame& frame = *frameSet.frames[i];
      frame.setReady(true);
      frame.setWidth(kWidth);
      frame.setHeight(kHeight);
      frame.setImuToCamera(transforms[i]);
    }
    first().camera = pinhole(kFocal);
    second().camera = std::move(secondCamera);
    odometry::Parameters parameters;
    // The helpers are tested here, not the layout's use.
    parameters.tracker.overlapMode = odometry::OverlapMode::NONE;
    layout->rebuild(frameSet, {0, 1}, {}, {}, parameters);
  }

  tracker::CameraFrame& first() { return *frameSet.frames[0]; }
  tracker::CameraFrame& second() { return *frameSet.frames[1]; }

  tracker::FrameSet frameSet;
};

TEST_F(OverlapTest, ProjectionCarriesPointsAtTheGivenDepthAndDirectionsWithoutOne) {
  // The first camera's centre lies 0.5 m in front of the second camera, 0.1 m to its left.
  link(Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0.5));
  const double centre[2] = {kWidth / 2.0, kHeight / 2.0};
  double out[2];

  // Depth 1: the point (0, 0, 1) of the first camera is (-0.1, 0, 1.5) in the second.
  EXPECT_TRUE(tracker::projectPixelToCamera(centre, out, first(), second(), 1.0f));
  EXPECT_NEAR(out[0], 320 - kFocal * 0.1 / 1.5, 1e-9);
  EXPECT_NEAR(out[1], 240, 1e-9);

  // A negative depth ignores the translation.
  EXPECT_TRUE(tracker::projectPixelToCamera(centre, out, first(), second(), -1.0f));
  EXPECT_NEAR(out[0], 320, 1e-9);
  EXPECT_NEAR(out[1], 240, 1e-9);

  // Depth 0 maps every pixel onto the projection of the first camera's centre.
  const double corner[2] = {10, 20};
  for (const double* pixel : {centre, corner}) {
    EXPECT_TRUE(tracker::projectPixelToCamera(pixel, out, first(), second(), 0.0f));
    EXPECT_NEAR(out[0], 320 - kFocal * 0.1 / 0.5, 1e-9);
    EXPECT_NEAR(out[1], 240, 1e-9);
  }
}

TEST_F(OverlapTest, ProjectionWithoutRayOrOutsideTheImageFails) {
  link(Eigen::Matrix4d::Identity(), rotationAboutY(-60));
  const double inf = std::numeric_limits<double>::infinity();
  double out[2];

  const double noPixel[2] = {std::nan(""), 240};
  EXPECT_FALSE(tracker::projectPixelToCamera(noPixel, out, first(), second(), 1.0f));
  EXPECT_EQ(out[0], inf);
  EXPECT_EQ(out[1], inf);

  // Straight ahead of the first camera is 60 degrees left of the second: mapped, but outside.
  const double centre[2] = {kWidth / 2.0, kHeight / 2.0};
  EXPECT_FALSE(tracker::projectPixelToCamera(centre, out, first(), second(), 1.0f));
  EXPECT_NEAR(out[0], 320 - kFocal * std::tan(M_PI / 3), 1e-9);
}

TEST_F(OverlapTest, IdenticalCamerasOverlapEverywhere) {
  link(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  for (const float depth : {-1.0f, 1.0f, 50.0f}) {
    tracker::CameraPair pair;
    EXPECT_TRUE(tracker::computeOverlapRegion(3, 5, first(), second(), pair, depth)) << depth;
    EXPECT_EQ(pair.firstCamera, 3u);
    EXPECT_EQ(pair.secondCamera, 5u);
    EXPECT_EQ(pair.x0, 0.0f);
    EXPECT_EQ(pair.y0, 0.0f);
    EXPECT_NEAR(pair.x1, kWidth, 1e-3);
    EXPECT_NEAR(pair.y1, kHeight, 1e-3);
  }
}

TEST_F(OverlapTest, RegionMovesOnlyTheEdgesWhoseMidpointsLand) {
  // Looking 180 degrees away nothing lands; the region stays the whole image.
  link(Eigen::Matrix4d::Identity(), rotationAboutY(180));
  tracker::CameraPair pair;
  EXPECT_FALSE(tracker::computeOverlapRegion(0, 1, first(), second(), pair, 10.0f));
  EXPECT_EQ(pair.x0, 0.0f);
  EXPECT_EQ(pair.y0, 0.0f);
  EXPECT_EQ(pair.x1, kWidth);
  EXPECT_EQ(pair.y1, kHeight);

  // Turned 60 degrees to the right, only the first camera's right edge is in view.
  link(Eigen::Matrix4d::Identity(), rotationAboutY(-60));
  EXPECT_TRUE(tracker::computeOverlapRegion(0, 1, first(), second(), pair, 10.0f));
  const double rightEdgeAngle = std::atan(320 / kFocal);
  EXPECT_EQ(pair.x0, 0.0f);
  EXPECT_NEAR(pair.x1, 320 + kFocal * std::tan(rightEdgeAngle - M_PI / 3), 1e-3);
  EXPECT_EQ(pair.y0, 0.0f);
  EXPECT_EQ(pair.y1, kHeight);
}

TEST_F(OverlapTest, MirroredEdgesDoNotShrinkTheRegion) {
  // Upside down with half the focal length: the left edge lands right of the right edge and the
  // top edge below the bottom one, so only x0 and y0 move.
  Eigen::Matrix4d upsideDown = Eigen::Matrix4d::Identity();
  upsideDown(0, 0) = -1;
  upsideDown(1, 1) = -1;
  link(Eigen::Matrix4d::Identity(), upsideDown, pinhole(kFocal / 2));
  tracker::CameraPair pair;
  EXPECT_TRUE(tracker::computeOverlapRegion(0, 1, first(), second(), pair, 5.0f));
  EXPECT_NEAR(pair.x0, 480, 1e-3);
  EXPECT_NEAR(pair.y0, 360, 1e-3);
  EXPECT_EQ(pair.x1, kWidth);
  EXPECT_EQ(pair.y1, kHeight);
}

TEST_F(OverlapTest, FrameWithoutCameraModelMapsNothing) {
  link(Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity());
  second().camera.reset();
  tracker::CameraPair pair;
  EXPECT_FALSE(tracker::computeOverlapRegion(0, 1, first(), second(), pair, 1.0f));
  EXPECT_EQ(pair.x1, kWidth);
  EXPECT_EQ(pair.y1, kHeight);
}

}  // namespace
