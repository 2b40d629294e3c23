#include "odometry/core/coordinate_transformer.h"

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "odometry/ekf/ekf.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"

namespace odometry {
namespace {

Eigen::Matrix4d rigid(const Eigen::Vector3d& axis, double angle, const Eigen::Vector3d& t) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix();
  m.topRightCorner<3, 1>() = t;
  return m;
}

// [R(q), -R(q) p; 0 1], R(q) taking world to IMU coordinates; the identity for a zero quaternion.
Eigen::Matrix4d worldToImu(const Eigen::Vector3d& p, const Eigen::Vector4d& q) {
  Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
  if (q.squaredNorm() == 0.0) return m;
  const Eigen::Matrix3d r = Eigen::Quaterniond(q(0), q(1), q(2), q(3)).toRotationMatrix();
  m.topLeftCorner<3, 3>() = r;
  m.topRightCorner<3, 1>() = -r * p;
  return m;
}

TEST(CoordinateTransformerTest, StartsAtIdentityWithAFilterOfOneTrailPose) {
  Parameters parameters;
  parameters.odometry.cameraTrailLength = 20;
  const CoordinateTransformer transformer(parameters);
  EXPECT_EQ(transformer.parameters, &parameters);
  EXPECT_EQ(parameters.odometry.cameraTrailLength, 20);  // the session's record is untouched
  EXPECT_TRUE(transformer.slamToOdometry.isIdentity());
  EXPECT_TRUE(transformer.odometryToSlam.isIdentity());
  EXPECT_TRUE(transformer.cameraTransform.isIdentity());
  EXPECT_FALSE(transformer.cameraTransformSet);
  EXPECT_EQ(transformer.stateBuffer.size(), 0);
  EXPECT_EQ(transformer.covarianceBuffer.size(), 0);
  ASSERT_TRUE(transformer.filter);
  EXPECT_EQ(transformer.filter->cameraPoseCount(), 1);
  EXPECT_LT(transformer.filter->dimension(), Ekf::create(parameters)->dimension());

  std::vector<std::shared_ptr<PoseTrailList>> held;
  for (int i = 0; i < 100; ++i) held.push_back(transformer.poseTrailPool->next());
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { transformer.poseTrailPool->next(); }),
            "Quorlis error: Allocator `coordinate transformer pose trail` reached max capacity: "
            "100.");
}

TEST(CoordinateTransformerTest, LoadsTheLeadingStateAndCovarianceOfTheMainFilter) {
  Parameters parameters;
  CoordinateTransformer transformer(parameters);
  const std::unique_ptr<Ekf> mainFilter = Ekf::create(parameters);
  const Eigen::Index dimension = mainFilter->dimension();
  std::mt19937 random(3);
  std::uniform_real_distribution<double> value(-1.0, 1.0);
  Eigen::VectorXd state(dimension);
  Eigen::MatrixXd square(dimension, dimension);
  for (Eigen::Index i = 0; i < dimension; ++i) state(i) = value(random);
  for (Eigen::Index i = 0; i < square.size(); ++i) square(i) = value(random);
  const Eigen::MatrixXd covariance = square * square.transpose();
  mainFilter->setState(state);
  mainFilter->setCovariance(covariance);

  transformer.loadFilter(*mainFilter);
  const Eigen::Index n = transformer.filter->dimension();
  EXPECT_EQ(transformer.stateBuffer, state);
  EXPECT_EQ(transformer.covarianceBuffer, covariance);
  EXPECT_EQ(transformer.filter->state(), state.head(n));
  EXPECT_EQ(transformer.filter->covarianceRef(), covariance.topLeftCorner(n, n));
  EXPECT_EQ(transformer.filter->position(), state.head<3>());
}

// The converted pose (p', q') satisfies T [R(q'), -R(q') p'] = T [R(q), -R(q) p] A.
struct ConversionCase {
  const char* name;
  Eigen::Matrix4d slamToOdometry;
  Eigen::Matrix4d cameraTransform;
  Eigen::Vector4d orientation;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ConversionCase& value, std::ostream* os) { *os << value.name; }

class PoseConversionTest : public testing::TestWithParam<ConversionCase> {};

TEST_P(PoseConversionTest, ConvertedPoseHasTheTransformedWorldToCameraMatrix) {
  const ConversionCase& c = GetParam();
  const Parameters parameters;
  CoordinateTransformer transformer(parameters);
  transformer.slamToOdometry = c.slamToOdometry;
  transformer.odometryToSlam = c.slamToOdometry.inverse();
  transformer.cameraTransform = c.cameraTransform;
  const Eigen::Vector3d position(1.5, -2.0, 0.25);
  Eigen::Vector3d convertedPosition;
  Eigen::Vector4d convertedOrientation;
  transformer.convertPose(position, c.orientation, convertedPosition, convertedOrientation);

  EXPECT_NEAR(convertedOrientation.norm(), 1.0, 1e-12);
  const Eigen::Matrix4d expected =
      c.cameraTransform * worldToImu(position, c.orientation) * c.slamToOdometry;
  const Eigen::Matrix4d actual =
      c.cameraTransform * worldToImu(convertedPosition, convertedOrientation);
  EXPECT_LT((actual - expected).norm(), 1e-12) << "\n" << actual << "\n" << expected;
}

const Eigen::Vector4d kTurned = Eigen::Vector4d(0.8, 0.1, -0.5, 0.3).normalized();
const Eigen::Matrix4d kSlamToOdometry =
    rigid(Eigen::Vector3d(0.2, 0.3, 1.0), 0.7, Eigen::Vector3d(4.0, -1.0, 0.5));
const Eigen::Matrix4d kImuToCamera =
    rigid(Eigen::Vector3d(1.0, 0.0, 0.1), 1.6, Eigen::Vector3d(0.05, 0.01, -0.02));

INSTANTIATE_TEST_SUITE_P(
    Cases, PoseConversionTest,
    testing::Values(
        ConversionCase{"identity", Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(),
                       kTurned},
        ConversionCase{"mapFrameOnly", kSlamToOdometry, Eigen::Matrix4d::Identity(), kTurned},
        ConversionCase{"cameraOnly", Eigen::Matrix4d::Identity(), kImuToCamera, kTurned},
        ConversionCase{"both", kSlamToOdometry, kImuToCamera, kTurned},
        ConversionCase{"zeroQuaternion", kSlamToOdometry, kImuToCamera, Eigen::Vector4d::Zero()}),
    [](const testing::TestParamInfo<ConversionCase>& info) { return info.param.name; });

TEST(CoordinateTransformerTest, IdentityTransformsKeepThePose) {
  const Parameters parameters;
  const CoordinateTransformer transformer(parameters);
  const Eigen::Vector3d position(1.5, -2.0, 0.25);
  Eigen::Vector3d convertedPosition;
  Eigen::Vector4d convertedOrientation;
  transformer.convertPose(position, kTurned, convertedPosition, convertedOrientation);
  EXPECT_LT((convertedPosition - position).norm(), 1e-12);
  // The same rotation: q or -q.
  EXPECT_NEAR(std::abs(convertedOrientation.dot(kTurned)), 1.0, 1e-12);
}

// A result moves the current camera centre by the map frame's offset from the present alignment:
// 4 cm stays below the 5 cm update distance and keeps the transforms, 6 cm replaces both with the
// alignment of the two camera poses and its inverse.
TEST(CoordinateTransformerTest, SlamResultsReplaceTheAlignmentOnlyBeyondTheUpdateDistance) {
  Parameters parameters;
  ASSERT_EQ(parameters.slam.slamTransformUpdateDistance, 0.05);
  const Eigen::Matrix4d odometryPose =
      rigid(Eigen::Vector3d(1, 2, 0.5), 0.8, Eigen::Vector3d(0.3, -1.2, 2.0));
  for (const double offset : {0.04, 0.06}) {
    SCOPED_TRACE(offset);
    CoordinateTransformer transformer(parameters);
    // Map coordinates are G times odometry coordinates.
    const Eigen::Matrix4d G =
        rigid(Eigen::Vector3d::UnitZ(), 0.0, Eigen::Vector3d(0.0, offset, 0.0));
    const Eigen::Matrix4d slamPose = odometryPose * G.inverse();
    const bool replaced = transformer.updateFromSlam(odometryPose, slamPose);
    EXPECT_EQ(replaced, offset > 0.05);
    if (replaced) {
      EXPECT_TRUE(transformer.odometryToSlam.isApprox(G, 1e-12));
      EXPECT_TRUE(transformer.slamToOdometry.isApprox(G.inverse(), 1e-12));
    } else {
      EXPECT_TRUE(transformer.odometryToSlam.isIdentity());
      EXPECT_TRUE(transformer.slamToOdometry.isIdentity());
    }
  }
}

// Both worlds have gravity along -z. When the map's camera is tilted against the odometry's (a
// filter still settling its tilt, or a pose relocalised from points), the new alignment takes the
// heading between the two and the shift that puts the camera's centre where the odometry has it,
// not the tilt, which would turn every later output about that camera.
TEST(CoordinateTransformerTest, SlamResultsAlignByHeadingAndShiftAlone) {
  const Parameters parameters;
  const Eigen::Matrix4d odometryPose =
      rigid(Eigen::Vector3d(1, 2, 0.5), 0.8, Eigen::Vector3d(0.3, -1.2, 2.0));
  // Map coordinates are G times odometry coordinates: turned by 0.7 rad about +z and shifted.
  const Eigen::Matrix4d G = rigid(Eigen::Vector3d::UnitZ(), 0.7, Eigen::Vector3d(1.5, -0.4, 0.2));
  const Eigen::Vector4d odometryCentre = odometryPose.inverse() * Eigen::Vector4d(0, 0, 0, 1);
  for (const double tiltDegrees : {0.0, 3.0}) {
    SCOPED_TRACE(tiltDegrees);
    // The map's camera turned about a level axis through its centre.
    const Eigen::Vector3d c = odometryCentre.head<3>();
    const Eigen::Matrix4d tilt =
        rigid(Eigen::Vector3d::UnitZ(), 0.0, c) *
        rigid(Eigen::Vector3d(1, 1, 0), tiltDegrees * M_PI / 180.0, Eigen::Vector3d::Zero()) *
        rigid(Eigen::Vector3d::UnitZ(), 0.0, -c);
    const Eigen::Matrix4d slamPose = odometryPose * tilt.inverse() * G.inverse();
    CoordinateTransformer transformer(parameters);
    ASSERT_TRUE(transformer.updateFromSlam(odometryPose, slamPose));
    EXPECT_TRUE(transformer.odometryToSlam.isApprox(G, 1e-12));
    EXPECT_TRUE((transformer.slamToOdometry * transformer.odometryToSlam).isIdentity(1e-12));
    const Eigen::Vector4d slamCentre = slamPose.inverse() * Eigen::Vector4d(0, 0, 0, 1);
    EXPECT_LT((transformer.odometryToSlam * odometryCentre - slamCentre).norm(), 1e-12);
  }
}

}  // namespace
}  // namespace odometry
