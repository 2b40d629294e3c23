// One problem with every residual kind of the built-in problem, free and fixed blocks, built on
// both problems: their evaluations agree once the orientation columns are mapped (the built-in
// problem moves q to q ⊗ Exp(2δ), Ceres to Exp(δ) ⊗ q, so Ceres' columns are the built-in's times
// R(q)ᵀ).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/optimization/core/problem_adapter.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace {

using slam::ProblemAdapter;
using test_support::CaseState;
using test_support::ResidualBlock;
using Quaternion = std::array<double, 4>;
using Vector3 = std::array<double, 3>;

// Keeps the order x, y, z, w, with the scalar last; Eigen's constructor wants w first, hence the
// q[3], q[0], q[1], q[2] further down. The input must hold at least four values.
Quaternion quaternion(const std::vector<double>& values) {
  return {values[0], values[1], values[2], values[3]};
}
Vector3 vector(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

// Three key frames with velocity-and-biases blocks, two cameras and four points, registered in
// the built-in problem's column order (poses, cameras, velocity-and-biases, points; the switch
// of the robust constraint after them), and one or more residual blocks of every kind.
class MixedProblem {
 public:
  // Fills the parameter arrays that the adapters are later given pointers to. Key frames 0 and 1
  // come from the case; key frame 2, camera 1 and the extra points are placed at small offsets, so
  // that the whole scene moves with the case's position.
  explicit MixedProblem(const CaseState& state) : state_(state) {
    positions_ = {vector(state.positionI), vector(state.positionJ),
                  vector(state.positionJ + Eigen::Vector3d(0.6, -0.3, 0.2))};
    orientations_ = {quaternion(state.orientationI), quaternion(state.orientationJ),
                     quaternion(test_support::quaternionValues({0.3, 0.2, -1}, 1.2))};
    velocities_[0] = {};
    std::copy(state.stateI.begin(), state.stateI.end(), velocities_[0].begin());
    std::copy(state.stateJ.begin(), state.stateJ.end(), velocities_[1].begin());
    velocities_[2] = {0.4, 0.3, -0.2, 0.02, 0.01, -0.01, 0.05, -0.04, 0.02};
    cameraTranslations_ = {
        Vector3{state.cameraTranslation[0], state.cameraTranslation[1], state.cameraTranslation[2]},
        Vector3{-0.06, 0.01, 0.02}};
    cameraRotations_ = {quaternion(state.cameraRotation),
                        quaternion(test_support::quaternionValues({0.1, 1, 0.2}, 0.08))};
    points_ = {vector(state.point), vector(state.point + Eigen::Vector3d(0.5, 0.3, -0.2)),
               vector(state.point + Eigen::Vector3d(-0.4, 0.6, 0.3)),
               vector(state.point + Eigen::Vector3d(0.2, -0.5, 0.4))};
  }

  // Registers the same variables and residuals on whichever adapter is given, so it can be called
  // once for each. Variables go first, in the column order that columnMap relies on, then the
  // residual blocks, whose order sets the row order the test counts on; finalizeVariableOrdering
  // closes the sequence. The adapters receive pointers into this object, which must therefore stay
  // alive and in place while they are evaluated.
  void addTo(ProblemAdapter& adapter) {
    // The second adapter's call would otherwise append the same columns again, and columnMap would
    // come out twice as large as the Jacobian.
    columns_.clear();
    // Key frame 0 fixed, key frame 2 with a fixed orientation.
    const bool fixPosition[3] = {true, false, false};
    // Key frame 0 is thus wholly fixed, key frame 1 wholly free, and key frame 2 contributes its
    // position but no orientation columns.
    const bool fixOrientation[3] = {true, false, true};
    for (int k = 0; k < 3; ++k) {
      adapter.addPose(
          {positions_[k].data(), orientations_[k].data(), fixPosition[k], fixOrientation[k]});
      note(positions_[k].data(), 3, false, fixPosition[k]);
      // Four stored values but three columns, since an orientation moves in its tangent space.
      note(orientations_[k].data(), 3, true, fixOrientation[k]);
    }
    // Camera 0 fixed, camera 1 free.
    for (int c = 0; c < 2; ++c) {
      adapter.addCamera({cameraTranslations_[c].data(), cameraRotations_[c].data(), nullptr, 0,
                         c == 0, c == 0, true});
      note(cameraTranslations_[c].data(), 3, false, c == 0);
      note(cameraRotations_[c].data(), 3, true, c == 0);
    }
    for (int k = 0; k < 3; ++k) {
      adapter.addVelocityAndBiases({velocities_[k].data(), k == 0}, false);
      note(velocities_[k].data(), 9, false, k == 0);
    }
    for (int p = 0; p < 4; ++p) {
      adapter.addPoint({points_[p].data(), p == 3});
      note(points_[p].data(), 3, false, p == 3);
    }

    // Static because the records carry a pointer to it and the evaluations run after addTo has
    // returned. The first three values are the angular motion, the last three the linear one, as
    // projection reads them.
    static const double kMotion[6] = {0.3, -0.2, 0.5, 1.0, 0.2, -0.4};
    // 3 × 2 × 4 = 24 reprojections of two rows each. They are added before the other residuals, so
    // they fill rows 0 to 47, where the test looks for them.
    for (int k = 0; k < 3; ++k) {
      for (int c = 0; c < 2; ++c) {
        for (int p = 0; p < 4; ++p) {
          // Observations near and far from the projections: the Huber loss off and on.
          ResidualBlock::ReprojectionError record = test_support::reprojectionRecord(
              (k + p) % 2 ? kMotion : nullptr, 0.01f * static_cast<float>(c + 1));
          // For each camera and point exactly one of the three key frames meets this, so 8 of the
          // 24 observations lie near the projection. The record must exist already, because its
          // motion and time offset shift the projection.
          if ((k + p + c) % 3 == 0) {
            const Eigen::Vector2d near = projection(k, c, p, record) + Eigen::Vector2d(5e-4, -3e-4);
            record.observation = {static_cast<float>(near.x()), static_cast<float>(near.y())};
          } else {
            record.observation = {0.07f * static_cast<float>(p - k),
                                  -0.05f * static_cast<float>(c)};
          }
          record.variables = {positions_[k].data(), orientations_[k].data(), points_[p].data(),
                              cameraTranslations_[c].data(), cameraRotations_[c].data()};
          adapter.addReprojectionError(record);
        }
      }
    }
    // Key frame p observes point p, so the fixed point 3 has no depth residual.
    for (int p = 0; p < 3; ++p) {
      ResidualBlock::ReprojectionErrorWithDepth depth = test_support::depthRecord(state_);
      depth.variables = {positions_[p].data(), orientations_[p].data(), points_[p].data()};
      adapter.addReprojectionErrorWithDepth(depth);
    }
    ResidualBlock::PoseGraphConstraint poseGraph = test_support::poseGraphRecord();
    poseGraph.variables = {positions_[0].data(), orientations_[0].data(), positions_[1].data(),
                           orientations_[1].data()};
    adapter.addPoseGraphConstraint(poseGraph);
    ResidualBlock::RobustPoseGraphConstraint robust = test_support::robustPoseGraphRecord();
    robust.variables = {positions_[1].data(), orientations_[1].data(), positions_[2].data(),
                        orientations_[2].data(), &switch_};
    adapter.addRobustPoseGraphConstraint(robust);
    // The switch is always free and its column follows those of the points. Listed any earlier, it
    // would shift the offsets of the orientations behind it in columnMap.
    columns_.push_back({&switch_, 1, false});

    // Away from the point itself, so that the prior has a nonzero residual and gradient.
    const Eigen::Vector3d mean = state_.point + Eigen::Vector3d(0.1, 0.2, -0.3);
    adapter.addVector3Prior(
        {vector(mean), test_support::weightMatrix<9>(3, 2, 29), points_[0].data()});
    const std::vector<double> mean4 = test_support::quaternionValues({0, 1, 1}, 0.3);
    adapter.addVector4Prior(
        {quaternion(mean4), test_support::weightMatrix<16>(4, 2, 31), orientations_[1].data()});
    ResidualBlock::PosePrior pose = test_support::posePriorRecord(state_.offset);
    pose.variables = {positions_[2].data(), orientations_[2].data()};
    adapter.addPosePrior(pose);
    ResidualBlock::AbsolutePositionPrior absolute =
        test_support::absolutePositionRecord(state_.offset);
    absolute.variables = {positions_[1].data(), orientations_[1].data()};
    adapter.addAbsolutePositionPrior(absolute);
    for (int k : {0, 1}) {
      adapter.addGravityPrior({{0.8f, 0.6f, 0, -0.6f, 0.8f, 0},
                               {0.1f, -0.2f, -0.97f},
                               {},
                               {3, 0.5f, 0.5f, 2},
                               orientations_[k].data()});
    }
    adapter.addGaugeFixConstraint({{0.1f, -0.05f, 0.2f, 0.97f}, orientations_[1].data()});
    ResidualBlock::ImuFactor imu = test_support::imuRecord();
    // Together the three inertial factors link the pairs 0–1, 1–2 and 0–2, so they are evaluated
    // with a wholly fixed key frame as well as with two that have free blocks.
    imu.variables = blocks(0, 1);
    adapter.addImuFactor(imu);
    adapter.addRecoveredImuFactor({test_support::recoveredRecord(), blocks(1, 2)});
    ResidualBlock::VioFactor vio = test_support::vioRecord();
    vio.parameterBlocks = blocks(0, 2);
    adapter.addVioFactor(vio);
    adapter.addVelocityAndBiasesPrior({0, velocities_[1].data()});
    adapter.addVelocityAndBiasesPrior({1, velocities_[2].data()});
    adapter.finalizeVariableOrdering();
  }

  // The map of the built-in problem's columns to Ceres': identity, with R(q)ᵀ on each free
  // orientation's three columns.
  Eigen::MatrixXd columnMap() const {
    // The free blocks add up to 43 columns: 9 for the key frame poses, 6 for camera 1, 18 for two
    // velocity-and-biases blocks, 9 for three points and 1 for the switch.
    int size = 0;
    for (const Column& column : columns_) size += column.size;
    Eigen::MatrixXd map = Eigen::MatrixXd::Identity(size, size);
    int offset = 0;
    for (const Column& column : columns_) {
      if (column.orientation) {
        const double* q = column.values;
        // Exp(δ) ⊗ q equals q ⊗ Exp(R(q)ᵀδ), so a Ceres step δ is the built-in step R(q)ᵀδ, and
        // the chain rule puts R(q)ᵀ to the right of the built-in columns. For a quarter turn about
        // z, a Ceres step along x is a built-in step along −y. The quaternion is read through the
        // pointer now, so it must still have the value used in the evaluations.
        map.block<3, 3>(offset, offset) =
            Eigen::Quaterniond(q[3], q[0], q[1], q[2]).toRotationMatrix().transpose();
      }
      offset += column.size;
    }
    return map;
  }

 private:
  // One free parameter block. The pointer refers to an array of the enclosing object and owns
  // nothing; size counts Jacobian columns, not stored values.
  struct Column {
    const double* values;
    int size;
    bool orientation;
  };

  // The normalised image point of point p in camera c of key frame k, rolling-shutter corrected
  // as `record` asks.
  Eigen::Vector2d projection(int k, int c, int p,
                             const ResidualBlock::ReprojectionError& record) const {
    const auto rotation = [](const Quaternion& q) {
      return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
    };
    const auto at = [](const Vector3& v) { return Eigen::Vector3d(v[0], v[1], v[2]); };
    // World to body to camera: the conjugate inverts the unit quaternion of the key frame, and the
    // camera's rotation and translation follow. Subtracting the position first keeps the later
    // numbers small when the scene lies far from the origin.
    Eigen::Vector3d x = rotation(cameraRotations_[c]) * (rotation(orientations_[k]).conjugate() *
                                                         (at(points_[p]) - at(positions_[k]))) +
                        at(cameraTranslations_[c]);
    if (record.motion && record.timeOffset != 0) {
      const Eigen::Vector3d angular(record.motion), linear(record.motion + 3);
      // A first-order motion over the time offset. With offset 0.01, the motion above and x = (0,
      // 0, 2), the cross product is (−0.4, −0.6, 0), the sum with the linear part (0.6, −0.4,
      // −0.4), and x becomes (0.006, −0.004, 1.996).
      x += static_cast<double>(record.timeOffset) * (angular.cross(x) + linear);
    }
    return x.head<2>() / x.z();
  }

  // Fixed blocks have no columns and are left out. The order of the calls becomes the column
  // order, so each call must follow the matching registration on the adapter.
  void note(const double* values, int size, bool orientation, bool fixed) {
    if (!fixed) columns_.push_back({values, size, orientation});
  }

  // Position, orientation, then velocity and biases, first for key frame i and then for j, as the
  // inertial factors are given them.
  std::array<double*, 6> blocks(int i, int j) {
    return {positions_[i].data(), orientations_[i].data(), velocities_[i].data(),
            positions_[j].data(), orientations_[j].data(), velocities_[j].data()};
  }

  CaseState state_;
  // Fixed-size arrays never reallocate, so pointers to their elements stay valid as long as the
  // object is neither moved nor destroyed.
  std::array<Vector3, 3> positions_;
  std::array<Quaternion, 3> orientations_;
  std::array<std::array<double, 9>, 3> velocities_;
  std::array<Vector3, 2> cameraTranslations_;
  std::array<Quaternion, 2> cameraRotations_;
  std::array<Vector3, 4> points_;
  double switch_ = 0.7;
  std::vector<Column> columns_;
};

// Largest difference of a row relative to the row's largest entry in `expected`, over all rows:
// rows of very different weights are compared each on its own scale.
double relativeDifference(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
  // A shape mismatch returns a value far above any bound used here, so the comparison fails
  // without mixing matrices of different sizes.
  if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) return 1e300;
  double largest = 0;
  for (Eigen::Index row = 0; row < expected.rows(); ++row) {
    // maxCoeff needs at least one entry.
    if (expected.cols() == 0) break;
    const double difference = (actual.row(row) - expected.row(row)).cwiseAbs().maxCoeff();
    const double scale = expected.row(row).cwiseAbs().maxCoeff();
    // The guard keeps a row of zeros that matches exactly from computing 0 / 0. A nonzero
    // difference against a zero row gives infinity and fails the bound. An expected row (100, 2)
    // met by (100.001, 2) counts as 1e-5.
    if (difference > 0) largest = std::max(largest, difference / scale);
  }
  return largest;
}

TEST(AdapterAgreement, BothProblemsEvaluateTheSameResidualsJacobiansAndGradients) {
  // The second pass moves the scene to (1500, 750, −450), where positions have fewer digits left
  // for the small differences that the residuals depend on.
  for (const double offset : {0.0, 1500.0}) {
    SCOPED_TRACE(offset);
    MixedProblem problem(CaseState(Eigen::Vector3d(1, 0.5, -0.3) * offset));
    odometry::Parameters parameters;
    auto builtIn = slam::createSparseLmProblemAdapter(parameters, 0);
    auto ceresProblem = slam::createCeresProblemAdapter(parameters);
    // Both adapters point to the same parameter arrays, so they are evaluated at identical values.
    problem.addTo(*builtIn);
    problem.addTo(*ceresProblem);

    Eigen::MatrixXd builtInJacobian, ceresJacobian;
    Eigen::VectorXd builtInResiduals, ceresResiduals, builtInGradient, ceresGradient;
    builtIn->evaluate(&builtInJacobian, &builtInResiduals, nullptr, &builtInGradient);
    ceresProblem->evaluate(&ceresJacobian, &ceresResiduals, nullptr, &ceresGradient);
    const Eigen::MatrixXd map = problem.columnMap();
    // Fatal on mismatch, because the products with the map below need equal column counts.
    ASSERT_EQ(builtInJacobian.cols(), map.cols());
    // The terms follow the order of addTo and sum to 165 rows, beginning with the 24 reprojections
    // and the three depth residuals.
    EXPECT_EQ(builtInResiduals.size(),
              2 * 24 + 3 * 3 + 6 + 7 + 3 + 4 + 6 + 3 + 2 * 2 + 1 + 15 + 15 + 26 + 2 * 9);
    const double residualDifference = relativeDifference(ceresResiduals, builtInResiduals);
    // With J the built-in Jacobian and M the map, Ceres' Jacobian is J · M, and so its gradient is
    // Mᵀ times the built-in one. For the vectors, each entry is a row of its own and is compared
    // on its own scale.
    const double jacobianDifference = relativeDifference(ceresJacobian, builtInJacobian * map);
    const double gradientDifference =
        relativeDifference(ceresGradient, map.transpose() * builtInGradient);
    EXPECT_LT(residualDifference, 1e-10);
    EXPECT_LT(jacobianDifference, 1e-10);
    EXPECT_LT(gradientDifference, 1e-10);
    const double builtInCost = 0.5 * builtInResiduals.squaredNorm();
    const double ceresCost = 0.5 * ceresResiduals.squaredNorm();
    EXPECT_NEAR(ceresCost, builtInCost, 1e-10 * builtInCost);
    std::printf(
        "%zd rows, %zd columns; largest relative differences: residuals %.1e, Jacobian %.1e, "
        "negated gradient %.1e; costs (½|r|²) %.1e\n",
        static_cast<std::ptrdiff_t>(ceresJacobian.rows()),
        static_cast<std::ptrdiff_t>(ceresJacobian.cols()), residualDifference, jacobianDifference,
        gradientDifference, std::abs(ceresCost - builtInCost) / builtInCost);
    // Some reprojections lie beyond the Huber threshold, some within.
    int beyond = 0;
    // Block r occupies rows 2r and 2r + 1. Its squared norm is compared with the squared
    // threshold, 2.25, which avoids the root.
    for (int r = 0; r < 24; ++r) {
      beyond += builtInResiduals.segment<2>(2 * r).squaredNorm() > 1.5 * 1.5 ? 1 : 0;
    }
    // Both bounds are needed: if all 24 fell on one side, the agreement would cover one branch of
    // the loss.
    EXPECT_GT(beyond, 0);
    EXPECT_LT(beyond, 24);
  }
}

}  // namespace
