// The parts of a SLAM request that the bridge computes: the candidate's priority from the tracks'
// predicted image motion, and the trail poses of a trail of two frames.

#include "odometry/core/internal/slam_input.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "odometry/core/coordinate_transformer.h"
#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// A track seen by one camera: only the first pixel is set and the second camera index is -1. The
// cases below pass a depth of -1 for a track that has none.
tracker::Feature trackAt(float x, float y, float depth) {
  tracker::Feature track;
  track.cameraIndex = {0, -1};
  track.pixel[0] = {x, y};
  track.depth = depth;
  return track;
}

struct PriorityCase {
  const char* name;
  Eigen::Vector3d angularVelocity;
  Eigen::Vector3d linearVelocity;
  std::vector<tracker::Feature> tracks;
  // Expected result: -50 times the mean length of the predicted motion over the tracks that count,
  // or kPriorityWithoutTracks when none does.
  float priority;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const PriorityCase& value, std::ostream* os) { *os << value.name; }

class CandidatePriority : public ::testing::TestWithParam<PriorityCase> {};

// A pinhole camera with its principal point at (320, 240) and focal length 500: the pixel
// (570, 240) is the ray (0.5, 0, 1).
TEST_P(CandidatePriority, MinusFiftyTimesTheMeanPredictedMotion) {
  const PriorityCase& c = GetParam();
  const std::unique_ptr<tracker::Camera> camera = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 500, 500, 320, 240), 640,
      480);
  slam::Slam::Input input;
  input.cameraMotion.angularVelocity = c.angularVelocity;
  input.cameraMotion.linearVelocity = c.linearVelocity;
  input.tracks = c.tracks;
  // Compared with a tolerance of a few float steps, since the mean goes through division and a
  // square root.
  EXPECT_FLOAT_EQ(candidatePriority(input, *camera), c.priority);
}

const Eigen::Vector3d kStill = Eigen::Vector3d::Zero();

// Sideways gives a motion of length 0.5, so -50 * 0.5 = -25. In the depthless case the mean is
// over the one usable track; counting the other two as zero motion would give about -8.3 instead.
// A still device scores 0, which is kept apart from having no usable track. The names become part
// of the test names, so they must be unique and hold only letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CandidatePriority,
    ::testing::Values(
        // (-v_x, -v_y) / z = (-1, 0) / 2.
        PriorityCase{"Sideways", kStill, Eigen::Vector3d(1, 0, 0), {trackAt(320, 240, 2)}, -25},
        // Tracks without a depth, or nearly none, predict nothing.
        PriorityCase{"DepthlessTracksLeftOut",
                     kStill,
                     Eigen::Vector3d(1, 0, 0),
                     {trackAt(320, 240, 2), trackAt(100, 100, -1), trackAt(200, 100, 1e-6f)},
                     -25},
        // P = (1, 0, 2), ω × P = (0, 1, 0): (0, -1) / 2.
        PriorityCase{"Turning", Eigen::Vector3d(0, 0, 1), kStill, {trackAt(570, 240, 2)}, -25},
        PriorityCase{"Still", kStill, kStill, {trackAt(570, 240, 2)}, 0},
        PriorityCase{"NoTrackWithADepth",
                     kStill,
                     Eigen::Vector3d(1, 0, 0),
                     {trackAt(320, 240, -1)},
                     kPriorityWithoutTracks},
        PriorityCase{"NoTracks", kStill, Eigen::Vector3d(1, 0, 0), {}, kPriorityWithoutTracks}),
    [](const ::testing::TestParamInfo<PriorityCase>& info) { return info.param.name; });

// A filter at a known pose with two trail frames: the frame being processed and the trail's
// initial frame.
class TwoFrameTrail : public ::testing::Test {
 protected:
  TwoFrameTrail()
      : filter_(Ekf::create(parameters_)), trail_(parameters_), transformer_(parameters_) {
    filter_->initializePose(position_, orientation_, true);
    // The initial orientation turns about z only, so gravity stays on the z axis of the IMU and
    // this is the reading of a device at rest.
    const Eigen::Vector3d gravity(0, 0, parameters_.odometry.gravity);
    filter_->predict(Eigen::Vector3d::Zero(), gravity, 1.0);
    filter_->predict(Eigen::Vector3d::Zero(), gravity, 1.01);
    // Added after the prediction to 1.01, so the frame's time matches the filter's.
    trail_.addFrame(7, 1.01, 1.01);
    // A turn and an offset together, so that leaving out the camera transform or multiplying in
    // the wrong order changes the expected pose.
    imuToCamera_.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()).toRotationMatrix();
    imuToCamera_.topRightCorner<3, 1>() = Eigen::Vector3d(0.05, 0, 0);
  }

  // Must stay the first member: members are initialised in the order of declaration, and the three
  // after it are built from it.
  Parameters parameters_;
  std::unique_ptr<Ekf> filter_;
  FrameTrail trail_;
  CoordinateTransformer transformer_;
  const Eigen::Vector3d position_ = Eigen::Vector3d(1, 2, 3);
  // Scalar first: half angle 0.2, so a turn of 0.4 rad about z.
  const Eigen::Vector4d orientation_ = Eigen::Vector4d(std::cos(0.2), 0, 0, std::sin(0.2));
  Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Identity();
};

TEST_F(TwoFrameTrail, GivesTheCurrentPoseAloneWithoutUncertainty) {
  transformer_.cameraTransform = imuToCamera_;
  // The flag is set along with the matrix; NeedsTheCameraTransform leaves both alone and gets the
  // error.
  transformer_.cameraTransformSet = true;
  slam::Slam::Input input;
  input.frameNumber = 7;
  // Starts with three stale entries, so the size of 1 below shows that the list is rebuilt rather
  // than appended to.
  input.trailPoses.resize(3);
  fillTrailPoses(input, 7, *filter_, trail_, transformer_, imuToCamera_, parameters_);
  ASSERT_EQ(input.trailPoses.size(), 1u);
  const slam::Slam::TrailPose& pose = input.trailPoses[0];
  EXPECT_EQ(pose.frameNumber, 7);
  EXPECT_EQ(pose.time, filter_->cameraPoseTime(-1));
  // With a precision of 0 the check passes only for exact zeros.
  EXPECT_TRUE(pose.orientationSpread.isZero(0.0));
  EXPECT_TRUE(pose.positionCovariance.isZero(0.0));
  Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
  // Read back from the filter, not from position_ and orientation_, because the predictions ran
  // after the pose was set.
  const Eigen::Matrix3d R = util::quaternionToRotation(filter_->orientation());
  worldToImu.topLeftCorner<3, 3>() = R;
  // A world point x maps to R * (x - p), which makes the translation -R * p.
  worldToImu.topRightCorner<3, 1>() = -R * filter_->position();
  EXPECT_TRUE(pose.cameraPose.isApprox(imuToCamera_ * worldToImu, 1e-12));
}

// The matrix is still passed as an argument here, but that does not replace setting the
// transformer's own.
TEST_F(TwoFrameTrail, NeedsTheCameraTransform) {
  slam::Slam::Input input;
  input.frameNumber = 7;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              fillTrailPoses(input, 7, *filter_, trail_, transformer_, imuToCamera_, parameters_);
            }),
            "Quorlis error: x:1961");
}

}  // namespace
}  // namespace odometry
