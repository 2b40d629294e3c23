/*
 * Checks that a track's predicted image coordinates and their Jacobian H have the right values,
 * columns and failure results. Camera poses are compared with the simulator and with finite
 * differences first, since the later steps build on them. A track then goes through the whole
 * chain: poses from the filter state, a triangulated point, and linearize, which writes two rows
 * per observation into H. The parameterized tests compare H with central differences taken by
 * moving the scene's filter state, which is shared and has to be put back after each sweep. The
 * last fixture bypasses the filter and feeds hand-made poses, so its expected numbers can be
 * worked out on paper.
 */
#include "odometry/visual_update/track_measurement_model.h"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "odometry/ekf/ekf_state_layout.h"
#include "tests/odometry/visual_update/track_scene.h"
#include "tests/support/error_text.h"
#include "util/rotation.h"

namespace visual_update_test {
namespace {

using odometry::ProjectionStatus;
using odometry::TrackMeasurementModel;
using odometry::TriangulationResult;
using odometry::TriangulationStatus;

// Frame 0 is the filter's current pose, index -1 in the layout, and frame f is trail pose f - 1.
// The scene keeps 20 trail poses, so 20 frames need the current pose and trail poses 0 to 18.
constexpr int kFrames = 20;

// One scale serves the whole matrix: the largest deviation is divided by the largest numeric
// entry. An error in a column of small values can therefore hide behind a large column, which is
// why some columns are also compared separately. An all-zero numeric matrix divides by zero, and
// the EXPECT_LT around the call then fails.
double relativeError(const Eigen::MatrixXd& analytic, const Eigen::MatrixXd& numeric) {
  return (analytic - numeric).cwiseAbs().maxCoeff() / numeric.cwiseAbs().maxCoeff();
}

TEST(ObservationPoses, MapWorldPointsIntoTheObservingCameras) {
  TrackScene scene;
  const Track track = scene.makeTrack(kFrames, true);
  ASSERT_EQ(track.poses.size(), track.observations.size());
  for (std::size_t i = 0; i < track.poses.size(); ++i) {
    const odometry::ObservationPose& pose = track.poses[i];
    const odometry::FrameCamera& observation = track.observations[i];
    const Eigen::Vector3d expected =
        scene.cameras.worldToCamera(static_cast<int>(observation.cameraIndex),
                                    TrackScene::frameTime(observation.frameIndex)) *
        track.point;
    EXPECT_LT((pose.rotation * (track.point - pose.centre) - expected).norm(), 1e-9) << i;
    // A stereo track lists the first camera's observations, then the second's, and the stereo
    // point is stored with the first of each pair. With 20 frames, entries 0 to 19 may carry one
    // and entries 20 to 39 must not.
    EXPECT_FALSE(pose.stereo && i >= track.poses.size() / 2);
    const Eigen::Vector3d offset = scene.rig.imuToCamera[observation.cameraIndex].block<3, 1>(0, 3);
    EXPECT_EQ(pose.imuToCameraTranslation, offset);

    Eigen::Vector3d centre;
    Eigen::Matrix3d rotation;
    // The single-pose function has to reproduce the batch result bit for bit, hence the exact
    // comparisons below instead of a tolerance.
    odometry::observationCameraPose(*scene.filter, scene.cameraFrames, observation.frameIndex,
                                    observation.cameraIndex, centre, rotation);
    EXPECT_EQ(centre, pose.centre);
    EXPECT_EQ(rotation, pose.rotation);
  }
}

// ∂M/∂q_k, and c moving with q through the imu-to-camera offset, for an unnormalised quaternion.
TEST(ObservationPoses, RotationDerivativesAgreeWithCentralDifferences) {
  TrackScene scene;
  // Frame 3 seen by the second camera. Its pose is trail pose 2, so the quaternion that is moved
  // below starts at orientationIndex(2).
  const std::vector<odometry::FrameCamera> observations = {{3, 1}};
  std::vector<odometry::ObservationPose> poses;
  odometry::collectTrackRays(*scene.filter, scene.cameraFrames, observations, poses);
  const odometry::ObservationPose pose = poses[0];
  const Eigen::VectorXd state = scene.filter->state();
  const int q = scene.filter->layoutRef().orientationIndex(2);
  const double h = 1e-6;
  for (int k = 0; k < 4; ++k) {
    Eigen::VectorXd x = state;
    // Scaling one component by 1.1 takes the quaternion off unit length, so a derivative that
    // holds just for unit quaternions would not pass. x is copied afresh from state for each k, so
    // the other three components keep their original values.
    x(q + k) = state(q + k) * 1.1 + h;
    scene.filter->setState(x);
    odometry::collectTrackRays(*scene.filter, scene.cameraFrames, observations, poses);
    const odometry::ObservationPose plus = poses[0];
    x(q + k) = state(q + k) * 1.1 - h;
    scene.filter->setState(x);
    odometry::collectTrackRays(*scene.filter, scene.cameraFrames, observations, poses);
    const odometry::ObservationPose minus = poses[0];
    // The analytic derivative has to be read at the midpoint of the two steps. The pose collected
    // before the loop belongs to the unscaled quaternion and would not match.
    x(q + k) = state(q + k) * 1.1;
    scene.filter->setState(x);
    odometry::collectTrackRays(*scene.filter, scene.cameraFrames, observations, poses);
    const odometry::ObservationPose& at = poses[0];
    EXPECT_LT(((plus.rotation - minus.rotation) / (2 * h) - at.rotationDerivatives[k]).norm(),
              1e-8);
    // The camera centre is c = p - Mᵀt, with p the IMU position, M the world-to-camera rotation
    // and t the imu-to-camera translation. Hence ∂c/∂q_k = -(∂M/∂q_k)ᵀt, and adding the transposed
    // term to the numeric derivative must give zero.
    EXPECT_LT(((plus.centre - minus.centre) / (2 * h) +
               at.rotationDerivatives[k].transpose() * at.imuToCameraTranslation)
                  .norm(),
              1e-8);
  }
  scene.filter->setState(state);
  // Guards against an empty agreement in which both the analytic and the numeric derivatives are
  // zero.
  EXPECT_NE(pose.rotationDerivatives[0], Eigen::Matrix3d::Zero());
}

TEST(ObservationPoses, CameraIndexIsCheckedAndFramesMustExist) {
  TrackScene scene;
  std::vector<odometry::ObservationPose> poses;
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              // The rig has cameras 0 and 1, so index 2 is the first invalid one. The expected
              // text is the one libstdc++ gives for vector::at, which ties this check to that
              // library.
              odometry::collectTrackRays(*scene.filter, scene.cameraFrames, {{0, 2}}, poses);
            }),
            "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  // The list is long enough for camera 1 but its entry is null, so this reaches the check on the
  // frame itself and not the range check above. Both entry points must report it with the same
  // error.
  odometry::CameraFrameList withGap = {scene.cameraFrames[0], nullptr};
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              Eigen::Vector3d c;
              Eigen::Matrix3d M;
              odometry::observationCameraPose(*scene.filter, withGap, 0, 1, c, M);
            }),
            "Quorlis error: x:1601");
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              odometry::collectTrackRays(*scene.filter, withGap, {{0, 1}}, poses);
            }),
            "Quorlis error: x:1601");
}

// --- linearize ---

enum class Method { LINEAR, ITERATIVE, STEREO };

// The track layout is chosen separately from the method because the iterative method runs on both
// mono and stereo tracks.
struct PipelineCase {
  const char* name;
  Method method;
  bool stereo;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const PipelineCase& value, std::ostream* os) { *os << value.name; }

class MeasurementJacobian : public ::testing::TestWithParam<PipelineCase> {
 protected:
  // The one flag requests both the pose Jacobians and the time-shift Jacobian. The status is
  // checked with EXPECT because GoogleTest's ASSERT macros return void and cannot be used in a
  // function that returns a value; after a failure the result is still handed back.
  TriangulationResult triangulate(const Track& track, bool derivatives) {
    TriangulationResult result;
    const odometry::TriangulationInput input = track.input(derivatives, derivatives);
    TriangulationStatus status = TriangulationStatus::NO_INFORMATION;
    switch (GetParam().method) {
      case Method::LINEAR:
        status = odometry::triangulateLinear(input, result);
        break;
      case Method::ITERATIVE:
        status = triangulator.triangulateIterative(input, result);
        break;
      case Method::STEREO:
        status = triangulator.triangulateStereo(input, result);
        break;
    }
    EXPECT_EQ(status, TriangulationStatus::SUCCESS);
    return result;
  }

  // Must stay declared before the triangulator, which is constructed from scene.parameters. The
  // fixed seed makes the noisy tracks repeatable.
  TrackScene scene{0.5, 21};
  odometry::TrackTriangulator triangulator{scene.parameters};
};

// H of the whole chain (poses -> triangulated point -> predicted coordinates) against central
// differences of the predicted coordinates with the track re-triangulated, over the filter state
// and the time shift (under which the measured coordinates move with their velocities).
TEST_P(MeasurementJacobian, AgreesWithCentralDifferencesOfTheWholeChain) {
  const Track track = scene.makeTrack(kFrames, GetParam().stereo);
  const odometry::EkfStateLayout& layout = scene.filter->layoutRef();
  // SFT is used as a column index below, so a layout without the time shift has to stop the test
  // here.
  ASSERT_GE(layout.SFT, 0);
  const TriangulationResult result = triangulate(track, true);
  const TrackMeasurementModel model{result, track.velocities, track.poses, track.observations};
  TrackMeasurementModel withTimeShift = model;
  withTimeShift.timeShift = true;
  Eigen::MatrixXd H;
  Eigen::VectorXd predicted;
  ASSERT_EQ(TrackMeasurementModel::linearize(withTimeShift, H, predicted, layout),
            ProjectionStatus::SUCCESS);
  // Two rows per observation: 40 for a 20-frame mono track, 80 for a stereo one.
  const int rows = 2 * static_cast<int>(track.poses.size());
  ASSERT_EQ(H.rows(), rows);
  // Frame 19 is trail pose 18, whose orientation ends the written columns.
  EXPECT_EQ(H.cols(), layout.orientationIndex(kFrames - 2) + 4);
  for (int i = 0; i < rows / 2; ++i) {
    const odometry::ObservationPose& pose = track.poses[i];
    const Eigen::Vector3d p = pose.rotation * (result.point - pose.centre);
    EXPECT_LT((predicted.segment<2>(2 * i) - p.head<2>() / p.z()).norm(), 1e-15);
  }

  const Eigen::MatrixXd numeric = scene.numericDerivative(track, kFrames, [&](const Track& t) {
    const TriangulationResult r = triangulate(t, false);
    Eigen::MatrixXd h;
    Eigen::VectorXd z;
    EXPECT_EQ(
        TrackMeasurementModel::linearize({r, t.velocities, t.poses, t.observations}, h, z, layout),
        ProjectionStatus::SUCCESS);
    // H describes predicted minus measured coordinates, so the movement of the measurements is
    // taken off the prediction. For pose steps the coordinates are unchanged and this subtracts
    // zero; for a time-shift step s it subtracts s times the velocity, which yields the -v term of
    // the SFT column.
    for (std::size_t i = 0; i < t.coordinates.size(); ++i) {
      z.segment<2>(2 * i) -= t.coordinates[i] - track.coordinates[i];
    }
    return z;
  });
  // Lay the numeric columns out like the state.
  Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(rows, H.cols());
  // The numeric matrix has 7 columns per frame in frame order, while the state has its own order.
  // Frame 1, for example, moves from columns 7 to 9 and 10 to 13 to the position and orientation
  // columns of trail pose 0.
  for (int frame = 0; frame < kFrames; ++frame) {
    expected.middleCols<3>(layout.positionIndex(frame - 1)) = numeric.middleCols<3>(7 * frame);
    expected.middleCols<4>(layout.orientationIndex(frame - 1)) =
        numeric.middleCols<4>(7 * frame + 3);
  }
  expected.col(layout.SFT) = numeric.col(7 * kFrames);
  EXPECT_LT(relativeError(H, expected), 1e-6);
  EXPECT_LT(relativeError(H.col(layout.SFT), expected.col(layout.SFT)), 1e-6);

  // Without the time shift its column stays empty.
  ASSERT_EQ(TrackMeasurementModel::linearize(model, H, predicted, layout),
            ProjectionStatus::SUCCESS);
  EXPECT_TRUE(H.col(layout.SFT).isZero());
}

// The direct blocks alone: the derivative of the projections of a fixed point.
TEST_P(MeasurementJacobian, DirectBlocksAndPointColumns) {
  const Track track = scene.makeTrack(kFrames, GetParam().stereo);
  const odometry::EkfStateLayout& layout = scene.filter->layoutRef();
  TriangulationResult fixedPoint = triangulate(track, false);
  // Empty position Jacobians switch the chain terms off. The explicit clear matters for the stereo
  // method, which fills the lists even when no derivatives are requested.
  fixedPoint.positionJacobians.clear();
  // The first column past the filter state, so the three point columns cannot overlap a pose.
  const int pointColumn = static_cast<int>(layout.dimension());
  TrackMeasurementModel model{fixedPoint, track.velocities, track.poses, track.observations};
  model.timeShift = true;
  model.pointColumn = pointColumn;
  Eigen::MatrixXd H;
  Eigen::VectorXd predicted;
  ASSERT_EQ(TrackMeasurementModel::linearize(model, H, predicted, layout),
            ProjectionStatus::SUCCESS);
  ASSERT_EQ(H.cols(), pointColumn + 3);
  // With the chain off, even a model with timeShift set leaves this column at zero.
  EXPECT_TRUE(H.col(layout.SFT).isZero());

  // The point is not triangulated again here, so the differences contain just the direct effect of
  // each pose on the projection.
  const Eigen::MatrixXd numeric = scene.numericDerivative(track, kFrames, [&](const Track& t) {
    Eigen::MatrixXd h;
    Eigen::VectorXd z;
    TrackMeasurementModel::linearize({fixedPoint, t.velocities, t.poses, t.observations}, h, z,
                                     layout);
    return z;
  });
  // Comparing block by block gives each position and orientation block its own scale.
  for (int frame = 0; frame < kFrames; ++frame) {
    EXPECT_LT(relativeError(H.middleCols<3>(layout.positionIndex(frame - 1)),
                            numeric.middleCols<3>(7 * frame)),
              1e-6);
    EXPECT_LT(relativeError(H.middleCols<4>(layout.orientationIndex(frame - 1)),
                            numeric.middleCols<4>(7 * frame + 3)),
              1e-6);
  }
  // The point columns: the derivative with respect to the point itself.
  const double h = 1e-6;
  // Only the predictions are needed, so these models request no point column and their H is
  // discarded.
  for (int k = 0; k < 3; ++k) {
    TriangulationResult plus = fixedPoint, minus = fixedPoint;
    plus.point(k) += h;
    minus.point(k) -= h;
    Eigen::MatrixXd unused;
    Eigen::VectorXd zPlus, zMinus;
    TrackMeasurementModel::linearize({plus, track.velocities, track.poses, track.observations},
                                     unused, zPlus, layout);
    TrackMeasurementModel::linearize({minus, track.velocities, track.poses, track.observations},
                                     unused, zMinus, layout);
    EXPECT_LT(relativeError(H.col(pointColumn + k), (zPlus - zMinus) / (2 * h)), 1e-6);
  }
}

// GoogleTest appends these names to the test names, so they must be unique and contain no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(Methods, MeasurementJacobian,
                         ::testing::Values(PipelineCase{"linear", Method::LINEAR, false},
                                           PipelineCase{"iterative", Method::ITERATIVE, false},
                                           PipelineCase{"iterativeStereo", Method::ITERATIVE, true},
                                           PipelineCase{"stereo", Method::STEREO, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Small hand-made tracks for the column layout and the failures.
class LinearizeLayout : public ::testing::Test {
 protected:
  // Four trail poses plus the current one allow frames 0 to 4. The layout is held by pointer so
  // that a test can change the parameters and build it again.
  LinearizeLayout() {
    parameters.odometry.cameraTrailLength = 4;
    layout = std::make_unique<odometry::EkfStateLayout>(parameters);
  }

  // Runs linearize on made-up poses with the point and Jacobians a test has put into result
  // beforehand. Centres are spaced 0.1 along x by position in the list, not by frame. The rotation
  // derivatives are arbitrary nonzero values, unrelated to the rotation, and serve to make the
  // orientation columns show up.
  ProjectionStatus linearize(const std::vector<odometry::FrameCamera>& observations,
                             bool timeShift = false, int pointColumn = 0, bool autoWidth = true,
                             int width = 0) {
    poses.assign(observations.size(), odometry::ObservationPose());
    for (std::size_t i = 0; i < observations.size(); ++i) {
      poses[i].centre = Eigen::Vector3d(0.1 * static_cast<double>(i), 0, 0);
      for (int k = 0; k < 4; ++k)
        poses[i].rotationDerivatives[k] = Eigen::Vector3d(1, 2, 3).asDiagonal();
    }
    velocities.assign(observations.size(), Eigen::Vector2d(0.5, -0.25));
    TrackMeasurementModel model{result, velocities, poses, observations};
    model.timeShift = timeShift;
    model.pointColumn = pointColumn;
    model.autoWidth = autoWidth;
    model.width = width;
    return TrackMeasurementModel::linearize(model, H, predicted, *layout);
  }

  // Columns of H that hold anything.
  std::vector<int> usedColumns() const {
    std::vector<int> columns;
    for (int c = 0; c < H.cols(); ++c) {
      if (!H.col(c).isZero()) columns.push_back(c);
    }
    return columns;
  }

  odometry::Parameters parameters;
  std::unique_ptr<odometry::EkfStateLayout> layout;
  TriangulationResult result;
  std::vector<odometry::ObservationPose> poses;
  std::vector<Eigen::Vector2d> velocities;
  Eigen::MatrixXd H;
  Eigen::VectorXd predicted;
};

TEST_F(LinearizeLayout, TheNewestFrameUsesTheCurrentPose) {
  result.point = Eigen::Vector3d(0.3, -0.2, 2);
  ASSERT_EQ(linearize({{0, 0}}), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 10);
  // P is (0.5, 0, -0.075; 0, 0.5, 0.05). Position columns hold -P, and each orientation column
  // holds P (0.3, -0.4, 6) = (-0.3, 0.1), so all seven are nonzero. Columns 3 to 5 lie inside the
  // width but belong to no pose entry.
  EXPECT_EQ(usedColumns(), (std::vector<int>{0, 1, 2, 6, 7, 8, 9}));
  EXPECT_LT((predicted - Eigen::Vector2d(0.15, -0.1)).norm(), 1e-15);
}

TEST_F(LinearizeLayout, TimeShiftColumnWithChainTermsOnly) {
  result.point = Eigen::Vector3d(0.3, -0.2, 2);
  // SFT sits behind BAT at 19 by default.
  ASSERT_EQ(layout->SFT, 19);
  // Without chain Jacobians the time-shift request adds nothing, and H still ends with the current
  // orientation at column 9.
  ASSERT_EQ(linearize({{0, 0}}, true), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 10);
  result.positionJacobians.assign(1, Eigen::Matrix3d::Identity());
  result.orientationJacobians.assign(1, Eigen::Matrix<double, 3, 4>::Zero());
  // A unit derivative along z picks the third column of P M, (-0.075, 0.05). Subtracting the
  // velocity (0.5, -0.25) leaves (-0.575, 0.3) in column 19.
  result.timeShiftJacobian = Eigen::Vector3d(0, 0, 1);
  ASSERT_EQ(linearize({{0, 0}}, true), ProjectionStatus::SUCCESS);
  ASSERT_EQ(H.cols(), 20);
  // P M ∂X/∂t - v, with P M at X = (0.3, -0.2, 2) and identity M.
  EXPECT_LT((H.col(19) - Eigen::Vector2d(-0.075 - 0.5, 0.05 + 0.25)).norm(), 1e-15);
  // A filter without the time shift gets no column.
  parameters.odometry.estimateTimeShift = false;
  layout = std::make_unique<odometry::EkfStateLayout>(parameters);
  ASSERT_EQ(linearize({{0, 0}}, true), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 10);
}

TEST_F(LinearizeLayout, StereoObservationsShareTheirFramesColumns) {
  result.point = Eigen::Vector3d(0.3, -0.2, 2);
  result.positionJacobians.assign(2, Eigen::Matrix3d::Identity());
  result.orientationJacobians.assign(2, Eigen::Matrix<double, 3, 4>::Zero());
  ASSERT_EQ(linearize({{2, 0}, {2, 1}}), ProjectionStatus::SUCCESS);
  const int position = layout->positionIndex(1);
  EXPECT_EQ(H.cols(), layout->orientationIndex(1) + 4);
  // Direct -P M plus the chain terms P M (I + I) of both observations: + P M per row.
  Eigen::MatrixXd expected(4, 3);
  // The second centre sits at x = 0.1, so its p is (0.2, -0.2, 2) and its first row is (0.5, 0,
  // -0.05). Overwriting the shared columns instead of adding to them would lose one of the chain
  // terms.
  for (int i = 0; i < 2; ++i) {
    const Eigen::Vector3d p = result.point - poses[i].centre;
    Eigen::Matrix<double, 2, 3> P;
    P << 1 / p.z(), 0, -p.x() / (p.z() * p.z()), 0, 1 / p.z(), -p.y() / (p.z() * p.z());
    expected.middleRows<2>(2 * i) = P;
  }
  EXPECT_LT((H.middleCols<3>(position) - expected).norm(), 1e-14);
}

TEST_F(LinearizeLayout, AutoWidthWithAPointColumn) {
  result.point = Eigen::Vector3d(0.3, -0.2, 2);
  // The point columns end the matrix: 40 + 3 = 43, whichever frames are observed.
  ASSERT_EQ(linearize({{0, 0}, {1, 0}, {2, 0}}, false, 40), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 43);
  ASSERT_EQ(linearize({{3, 0}}, false, 40), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 43);
}

TEST_F(LinearizeLayout, DepthMustBePositive) {
  // The camera centre is at the origin with identity rotation, so the depth equals the point's z.
  // Zero gets a status of its own, apart from negative depth.
  result.point = Eigen::Vector3d(0.3, -0.2, 0);
  EXPECT_EQ(linearize({{0, 0}}), ProjectionStatus::ZERO_DEPTH);
  result.point = Eigen::Vector3d(0.3, -0.2, -1);
  EXPECT_EQ(linearize({{0, 0}, {1, 0}}), ProjectionStatus::BEHIND_CAMERA);
}

TEST_F(LinearizeLayout, AFixedWidthMustHoldTheColumns) {
  result.point = Eigen::Vector3d(0.3, -0.2, 2);
  ASSERT_EQ(linearize({{1, 0}}, false, 0, false, 60), ProjectionStatus::SUCCESS);
  EXPECT_EQ(H.cols(), 60);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              // One column short of the three position columns of trail pose 0, so linearize must
              // throw instead of writing outside H.
              linearize({{1, 0}}, false, 0, false, layout->positionIndex(0) + 2);
            }),
            "Quorlis error: x:1603");
  // With a point column inside the state of the poses.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              // Frame 4 is trail pose 3, whose columns run into or past column 40. The automatic
              // width is in use here, so the check covers that mode too; frame 3 with the same
              // point column is accepted in the test above.
              linearize({{4, 0}}, false, 40);
            }),
            "Quorlis error: x:1603");
}

}  // namespace
}  // namespace visual_update_test
