#include "odometry/visual_update/track_triangulator.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/odometry/visual_update/track_scene.h"

namespace visual_update_test {
namespace {

using odometry::ObservationPose;
using odometry::TrackLayout;
using odometry::TriangulationInput;
using odometry::TriangulationResult;
using odometry::TriangulationStatus;

constexpr int kFrames = 20;

double relativeError(const Eigen::MatrixXd& analytic, const Eigen::MatrixXd& numeric) {
  return (analytic - numeric).cwiseAbs().maxCoeff() / numeric.cwiseAbs().maxCoeff();
}

// A camera looking along world +z from `centre`, with the identity imu-to-camera transform.
ObservationPose cameraAt(const Eigen::Vector3d& centre) {
  ObservationPose pose;
  pose.centre = centre;
  return pose;
}

// The methods of the triangulator, each run through its own entry point.
enum class Method { LINEAR, ITERATIVE, STEREO };

struct MethodCase {
  const char* name;
  Method method;
  bool stereo;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const MethodCase& value, std::ostream* os) { *os << value.name; }

TriangulationStatus run(odometry::TrackTriangulator& triangulator, Method method,
                        const TriangulationInput& input, TriangulationResult& result) {
  switch (method) {
    case Method::LINEAR:
      return odometry::triangulateLinear(input, result);
    case Method::ITERATIVE:
      return triangulator.triangulateIterative(input, result);
    case Method::STEREO:
      return triangulator.triangulateStereo(input, result);
  }
  return TriangulationStatus::NO_INFORMATION;
}

class TriangulationDerivatives : public ::testing::TestWithParam<MethodCase> {};

// The delivered blocks against central differences of the computed point, over the poses of a
// 20-frame track along the curved path and the time shift; noisy coordinates, so that the
// iterative method really iterates.
TEST_P(TriangulationDerivatives, AgreeWithCentralDifferences) {
  const MethodCase& c = GetParam();
  TrackScene scene(0.5, 11);
  odometry::TrackTriangulator triangulator(scene.parameters);
  for (int trial = 0; trial < 3; ++trial) {
    const Track track = scene.makeTrack(kFrames, c.stereo);
    TriangulationResult result;
    ASSERT_EQ(run(triangulator, c.method, track.input(true, true), result),
              TriangulationStatus::SUCCESS);
    EXPECT_LT((result.point - track.point).norm(), 0.2 * track.point.norm());
    const Eigen::MatrixXd numeric =
        scene.numericDerivative(track, kFrames, [&](const Track& moved) {
          TriangulationResult r;
          EXPECT_EQ(run(triangulator, c.method, moved.input(false, false), r),
                    TriangulationStatus::SUCCESS);
          return Eigen::VectorXd(r.point);
        });
    const Eigen::MatrixXd analytic = TrackScene::analyticDerivative(track, kFrames, result);
    EXPECT_LT(relativeError(analytic, numeric), 1e-6) << "trial " << trial;
    // The time-shift column on its own scale.
    EXPECT_LT(relativeError(analytic.rightCols<1>(), numeric.rightCols<1>()), 1e-6);
    // Every frame moves the point, and so does the time shift.
    EXPECT_GT(numeric.col(7 * kFrames).norm(), 0);
    EXPECT_GT(numeric.middleCols<3>(7 * (kFrames - 1)).norm(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, TriangulationDerivatives,
                         ::testing::Values(MethodCase{"linearMono", Method::LINEAR, false},
                                           MethodCase{"linearStereo", Method::LINEAR, true},
                                           MethodCase{"iterativeMono", Method::ITERATIVE, false},
                                           MethodCase{"iterativeStereo", Method::ITERATIVE, true},
                                           MethodCase{"stereo", Method::STEREO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TwoViewEstimate, DerivativesAgreeWithCentralDifferences) {
  TrackScene scene(0.5, 5);
  const Track track = scene.makeTrack(kFrames, false);
  const auto estimate = [](const Track& t, bool derivatives, Eigen::Matrix<double, 3, 15>& d) {
    Eigen::Vector3d point;
    const std::size_t last = t.poses.size() - 1;
    EXPECT_TRUE(odometry::trackJacobian(t.poses[0], t.poses[last], t.coordinates[0],
                                        t.coordinates[last], t.velocities[0], t.velocities[last],
                                        derivatives, derivatives, point, d));
    return point;
  };
  Eigen::Matrix<double, 3, 15> derivatives;
  const Eigen::Vector3d point = estimate(track, true, derivatives);
  // The estimate lies in the first camera.
  const Eigen::Vector3d inCamera = track.poses[0].rotation * (track.point - track.poses[0].centre);
  EXPECT_LT((point - inCamera).norm(), 0.1 * inCamera.norm());

  const Eigen::MatrixXd numeric = scene.numericDerivative(track, kFrames, [&](const Track& t) {
    Eigen::Matrix<double, 3, 15> unused;
    return Eigen::VectorXd(estimate(t, false, unused));
  });
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(3, 15);
  expected.leftCols<7>() = numeric.leftCols<7>();
  expected.middleCols<7>(7) = numeric.middleCols<7>(7 * (kFrames - 1));
  expected.col(14) = numeric.col(7 * kFrames);
  EXPECT_LT(relativeError(derivatives, expected), 1e-6);
  // Frames between the two views do not enter.
  EXPECT_EQ(numeric.middleCols(7, 7 * (kFrames - 2)).norm(), 0);
}

TEST(TwoViewEstimate, NeedsOneMillimetreOfBaseline) {
  const Eigen::Vector2d zero = Eigen::Vector2d::Zero();
  Eigen::Vector3d point;
  Eigen::Matrix<double, 3, 15> derivatives;
  EXPECT_FALSE(odometry::trackJacobian(cameraAt({0, 0, 0}), cameraAt({0.0009, 0, 0}), zero,
                                       {-0.0009 / 2, 0}, zero, zero, true, true, point,
                                       derivatives));
  EXPECT_TRUE(odometry::trackJacobian(cameraAt({0, 0, 0}), cameraAt({0.0011, 0, 0}), zero,
                                      {-0.0011 / 2, 0}, zero, zero, false, false, point,
                                      derivatives));
  EXPECT_LT((point - Eigen::Vector3d(0, 0, 2)).norm(), 1e-9);
}

TEST(LinearTriangulation, SpotValueAndStatuses) {
  const std::vector<ObservationPose> poses = {cameraAt({0, 0, 0}), cameraAt({1, 0, 0})};
  const std::vector<odometry::FrameCamera> observations = {{0, 0}, {1, 0}};
  const std::vector<Eigen::Vector2d> velocities(2, Eigen::Vector2d::Zero());
  TriangulationResult result;

  const std::vector<Eigen::Vector2d> ahead = {{0, 0}, {-0.5, 0}};
  EXPECT_EQ(odometry::triangulateLinear({observations, ahead, velocities, poses}, result),
            TriangulationStatus::SUCCESS);
  EXPECT_LT((result.point - Eigen::Vector3d(0, 0, 2)).norm(), 1e-12);

  // Rays that meet behind the cameras.
  const std::vector<Eigen::Vector2d> behind = {{0, 0}, {0.5, 0}};
  EXPECT_EQ(odometry::triangulateLinear({observations, behind, velocities, poses}, result),
            TriangulationStatus::BEHIND_CAMERA);

  // Parallel rays and a single ray leave the system singular.
  const std::vector<Eigen::Vector2d> parallel = {{0, 0}, {0, 0}};
  EXPECT_EQ(odometry::triangulateLinear({observations, parallel, velocities, poses}, result),
            TriangulationStatus::NO_INFORMATION);
  const std::vector<odometry::FrameCamera> one = {{0, 0}};
  EXPECT_EQ(odometry::triangulateLinear({one, ahead, velocities, poses}, result),
            TriangulationStatus::NO_INFORMATION);
}

// Without derivatives requested the linear and iterative methods leave the lists alone; the
// stereo method fills them regardless.
TEST(TrackTriangulator, DerivativesOnlyWhenAskedExceptStereo) {
  TrackScene scene(0.5, 3);
  odometry::TrackTriangulator triangulator(scene.parameters);
  const Track stereo = scene.makeTrack(kFrames, true);
  const Track mono = scene.makeTrack(kFrames, false);
  const auto untouched = [] {
    TriangulationResult result;
    result.positionJacobians.assign(1, Eigen::Matrix3d::Constant(9));
    result.orientationJacobians.assign(1, Eigen::Matrix<double, 3, 4>::Constant(9));
    result.timeShiftJacobian.setConstant(9);
    return result;
  };
  for (Method method : {Method::LINEAR, Method::ITERATIVE}) {
    TriangulationResult result = untouched();
    ASSERT_EQ(run(triangulator, method, mono.input(false, true), result),
              TriangulationStatus::SUCCESS);
    EXPECT_EQ(result.positionJacobians.size(), 1u);
    EXPECT_EQ(result.positionJacobians[0], Eigen::Matrix3d::Constant(9));
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Constant(9));
  }
  TriangulationResult result = untouched();
  ASSERT_EQ(triangulator.triangulateStereo(stereo.input(false, false), result),
            TriangulationStatus::SUCCESS);
  ASSERT_EQ(result.positionJacobians.size(), stereo.observations.size());
  // Blocks sit at the first observation of each pair; second-camera observations stay zero.
  for (std::size_t i = 0; i < stereo.observations.size(); ++i) {
    EXPECT_EQ(result.positionJacobians[i].isZero(), i >= stereo.observations.size() / 2) << i;
  }
  EXPECT_FALSE(result.timeShiftJacobian.isZero());
}

// The method follows the switches: stereo input with the stereo switch off and the linear switch
// off goes to the iterative method.
TEST(TrackTriangulator, ChoosesTheMethodBySwitches) {
  TrackScene scene(0.5, 4);
  const Track track = scene.makeTrack(kFrames, true);
  odometry::Parameters parameters = scene.parameters;
  const auto chosen = [&](bool stereoSwitch, bool linearSwitch) {
    parameters.odometry.useStereoPoints = stereoSwitch;
    parameters.odometry.useLinearTriangulation = linearSwitch;
    odometry::TrackTriangulator triangulator(parameters);
    TriangulationResult viaChoice, direct;
    triangulator.triangulate(track.input(true, true), viaChoice);
    return viaChoice.point;
  };
  odometry::TrackTriangulator reference(scene.parameters);
  const auto pointOf = [&](Method method) {
    TriangulationResult result;
    run(reference, method, track.input(true, true), result);
    return result.point;
  };
  EXPECT_EQ(chosen(true, false), pointOf(Method::STEREO));
  EXPECT_EQ(chosen(true, true), pointOf(Method::STEREO));
  EXPECT_EQ(chosen(false, true), pointOf(Method::LINEAR));
  EXPECT_EQ(chosen(false, false), pointOf(Method::ITERATIVE));
  EXPECT_NE(pointOf(Method::ITERATIVE), pointOf(Method::STEREO));
}

// --- Statuses of the iterative method ---

class IterativeStatuses : public ::testing::Test {
 protected:
  TriangulationStatus triangulate(const Track& track, TriangulationResult& result) {
    odometry::TrackTriangulator triangulator(parameters);
    return triangulator.triangulateIterative(track.input(true, true), result);
  }

  odometry::Parameters parameters = TrackScene().parameters;
  TrackScene scene;
};

TEST_F(IterativeStatuses, ExactObservationsConverge) {
  Track track = scene.makeTrack(kFrames, false);
  track.coordinates = track.trueCoordinates;
  TriangulationResult result;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::SUCCESS);
  EXPECT_LT((result.point - track.point).norm(), 1e-9 * track.point.norm());
}

TEST_F(IterativeStatuses, NoBaselineNoStart) {
  // Pure rotation: both views share the camera centre.
  Track track = scene.makeTrack(2, false);
  track.poses[1].centre = track.poses[0].centre;
  TriangulationResult result;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::NO_STARTING_ESTIMATE);
}

TEST_F(IterativeStatuses, IterationLimit) {
  const Track track = scene.makeTrack(kFrames, false);
  TriangulationResult result;
  parameters.odometry.triangulationMaxIterations = 0;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::NOT_CONVERGED);
  // One iteration is never enough: the first cost is compared with a huge start value.
  parameters.odometry.triangulationMaxIterations = 1;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::NOT_CONVERGED);
  parameters.odometry.triangulationMaxIterations = 2;
  parameters.odometry.triangulationCostTolerance = 1e12;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::SUCCESS);
}

TEST_F(IterativeStatuses, IllConditioned) {
  const Track track = scene.makeTrack(kFrames, false);
  TriangulationResult result;
  parameters.odometry.triangulationMinReciprocalCondition = 1.0;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::NO_INFORMATION);
}

TEST_F(IterativeStatuses, BehindACamera) {
  // The point lies ahead of the first two cameras but behind the third, whose coordinates (x/z,
  // y/z) still fit it exactly.
  const std::vector<ObservationPose> poses = {cameraAt({0, 0, 0}), cameraAt({1, 0, 0}),
                                              cameraAt({0.5, 0, 4})};
  const Eigen::Vector3d X(0.2, 0.1, 2);
  std::vector<Eigen::Vector2d> coordinates;
  for (const ObservationPose& pose : poses) {
    const Eigen::Vector3d p = pose.rotation * (X - pose.centre);
    coordinates.push_back(p.head<2>() / p.z());
  }
  const std::vector<odometry::FrameCamera> observations = {{0, 0}, {1, 0}, {2, 0}};
  const std::vector<Eigen::Vector2d> velocities(3, Eigen::Vector2d::Zero());
  odometry::TrackTriangulator triangulator(parameters);
  TriangulationResult result;
  EXPECT_EQ(
      triangulator.triangulateIterative({observations, coordinates, velocities, poses}, result),
      TriangulationStatus::BEHIND_CAMERA);
  EXPECT_LT((result.point - X).norm(), 1e-9);
  EXPECT_EQ(odometry::triangulateLinear({observations, coordinates, velocities, poses}, result),
            TriangulationStatus::BEHIND_CAMERA);
}

// --- Statuses of the stereo method ---

class StereoStatuses : public ::testing::Test {
 protected:
  TriangulationStatus triangulate(const Track& track, TriangulationResult& result) {
    odometry::TrackTriangulator triangulator(scene.parameters);
    return triangulator.triangulateStereo(track.input(false, false), result);
  }

  TrackScene scene{0.5, 9};
};

TEST_F(StereoStatuses, NoPairNoInformation) {
  Track track = scene.makeTrack(4, true);
  // Every observation in its own frame.
  for (std::size_t i = 0; i < track.observations.size(); ++i) track.observations[i].frameIndex = i;
  TriangulationResult result;
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::NO_INFORMATION);
}

TEST_F(StereoStatuses, PairsWithoutStereoPointsAreSkipped) {
  Track track = scene.makeTrack(4, true);
  TriangulationResult all, some;
  ASSERT_EQ(triangulate(track, all), TriangulationStatus::SUCCESS);
  track.poses[1].stereo = false;
  ASSERT_EQ(triangulate(track, some), TriangulationStatus::SUCCESS);
  EXPECT_NE(all.point, some.point);
  EXPECT_TRUE(some.positionJacobians[1].isZero());
  for (ObservationPose& pose : track.poses) pose.stereo = false;
  EXPECT_EQ(triangulate(track, some), TriangulationStatus::NO_INFORMATION);
}

// A pair is dropped when its point is within about 2.2 mm of its camera or less than 1 cm deep
// in the reference camera.
TEST_F(StereoStatuses, TooNearPointsAreSkipped) {
  Track track = scene.makeTrack(3, true);
  TriangulationResult reference;
  Track withoutSecond = track;
  withoutSecond.poses[1].stereo = false;
  ASSERT_EQ(triangulate(withoutSecond, reference), TriangulationStatus::SUCCESS);

  const auto inverseDepthOf = [](const Eigen::Vector3d& X) {
    return Eigen::Vector3d(X.x() / X.z(), X.y() / X.z(), 1 / X.z());
  };
  Track near = track;
  // |X|² = 0.5e-5.
  near.poses[1].stereoPoint = inverseDepthOf(Eigen::Vector3d(0, 0, std::sqrt(0.5e-5)));
  TriangulationResult result;
  ASSERT_EQ(triangulate(near, result), TriangulationStatus::SUCCESS);
  EXPECT_EQ(result.point, reference.point);

  // A point 0.005 deep in the reference camera, far enough from its own camera.
  Track shallow = track;
  const ObservationPose& ref = track.poses[0];
  const ObservationPose& own = track.poses[1];
  const Eigen::Vector3d world =
      ref.centre + ref.rotation.transpose() * Eigen::Vector3d(0.3, 0, 0.005);
  shallow.poses[1].stereoPoint = inverseDepthOf(own.rotation * (world - own.centre));
  ASSERT_GT(own.rotation.row(2).dot(world - own.centre), 0);
  ASSERT_EQ(triangulate(shallow, result), TriangulationStatus::SUCCESS);
  EXPECT_EQ(result.point, reference.point);
}

TEST_F(StereoStatuses, AFrameSeenThreeTimesPairsItsFirstTwo) {
  Track track = scene.makeTrack(2, true);
  // Observations: frame 0 (first camera), frame 1 (first), frame 0 (second), frame 1 (second).
  // A fifth observation of frame 0 does not form a pair of its own.
  Track tripled = track;
  tripled.observations.push_back(track.observations[0]);
  tripled.coordinates.push_back(track.coordinates[0]);
  tripled.velocities.push_back(track.velocities[0]);
  tripled.poses.push_back(track.poses[0]);
  TriangulationResult result, expected;
  ASSERT_EQ(triangulate(track, expected), TriangulationStatus::SUCCESS);
  ASSERT_EQ(triangulate(tripled, result), TriangulationStatus::SUCCESS);
  EXPECT_EQ(result.point, expected.point);
  EXPECT_TRUE(result.positionJacobians[4].isZero());
}

TEST_F(StereoStatuses, BehindACamera) {
  Track track = scene.makeTrack(3, true);
  // The last camera turned around: the fused point lies behind it.
  track.poses.back().rotation = -track.poses.back().rotation;
  TriangulationResult result;
  result.positionJacobians.clear();
  EXPECT_EQ(triangulate(track, result), TriangulationStatus::BEHIND_CAMERA);
  EXPECT_TRUE(result.positionJacobians.empty());
}

}  // namespace
}  // namespace visual_update_test
