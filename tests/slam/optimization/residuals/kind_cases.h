#ifndef QUORLIS_TESTS_SLAM_OPTIMIZATION_RESIDUALS_KIND_CASES_H
#define QUORLIS_TESTS_SLAM_OPTIMIZATION_RESIDUALS_KIND_CASES_H

// Records of every residual kind at one generic state of two key frames, a point and a camera,
// with every world position shifted by a common offset (kilometres away tests the precision of
// differences), and their evaluation through a VariableSet in either precision.

#include <array>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"
#include "tests/slam/optimization/jacobian_check.h"
#include "tests/support/random_draws.h"

namespace test_support {

using ProblemAdapter = slam::ProblemAdapter;
using ResidualBlock = slam::ProblemAdapter::ResidualBlock;

inline std::vector<double> quaternionValues(const Eigen::Vector3d& axis, double angle) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, axis.normalized()));
  return {q.x(), q.y(), q.z(), q.w()};
}

inline Eigen::Quaterniond quaternionOf(const double* values) {
  return Eigen::Quaterniond(values[3], values[0], values[1], values[2]);
}

inline std::vector<double> values(const Eigen::Vector3d& v) { return {v.x(), v.y(), v.z()}; }

template <std::size_t N>
std::array<float, N> floats(std::initializer_list<float> list) {
  std::array<float, N> out{};
  std::copy(list.begin(), list.end(), out.begin());
  return out;
}

// A column-major n x n weight with a dominant diagonal, from a seeded generator.
template <std::size_t N>
std::array<float, N> weightMatrix(int size, float diagonal, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<float> off(-0.3f, 0.3f);
  std::array<float, N> out{};
  for (int column = 0; column < size; ++column) {
    for (int row = 0; row < size; ++row) {
      out[column * size + row] = diagonal * (row == column ? 1.0f + 0.1f * row : off(generator));
    }
  }
  return out;
}

// The state the cases are evaluated at.
struct CaseState {
  explicit CaseState(const Eigen::Vector3d& offset) : offset(offset) {
    positionI = offset + Eigen::Vector3d(0.3, -0.2, 0.1);
    positionJ = offset + Eigen::Vector3d(1.1, 0.4, -0.2);
    orientationI = quaternionValues({0.2, 1, 0.3}, 0.4);
    orientationJ = quaternionValues({-0.5, 0.2, 1}, 0.9);
    stateI = {0.5, -0.3, 0.2, 0.01, -0.02, 0.015, 0.1, 0.05, -0.08};
    stateJ = {0.7, 0.1, -0.1, 0.012, -0.018, 0.01, 0.09, 0.06, -0.07};
    cameraTranslation = {0.05, -0.02, 0.01};
    cameraRotation = quaternionValues({1, 0.2, 0}, 0.1);
    // A point at (0.3, -0.2, 4) in the camera of key frame i.
    const Eigen::Vector3d inCamera(0.3, -0.2, 4.0);
    const Eigen::Vector3d inBody =
        quaternionOf(cameraRotation.data()).conjugate() *
        (inCamera -
         Eigen::Vector3d(cameraTranslation[0], cameraTranslation[1], cameraTranslation[2]));
    point = positionI + quaternionOf(orientationI.data()) * inBody;
  }

  Eigen::Vector3d offset;
  Eigen::Vector3d positionI;
  Eigen::Vector3d positionJ;
  std::vector<double> orientationI;
  std::vector<double> orientationJ;
  std::vector<double> stateI;
  std::vector<double> stateJ;
  std::vector<double> cameraTranslation;
  std::vector<double> cameraRotation;
  Eigen::Vector3d point;
};

// One residual kind: how to add its variables to a VariableSet and evaluate it in both
// precisions over them (the evaluators write their first row as 5).
struct KindCase {
  using Single = std::function<float(const double*, const slam::VariableBlock* const*,
                                     slam::EvaluationContext<float>*)>;
  using Full = std::function<double(const double*, const slam::VariableBlock* const*,
                                    slam::EvaluationContext<double>*)>;

  std::string name;
  // (values, isRotation) of each variable in block order.
  std::vector<std::pair<std::vector<double>, bool>> variables;
  Single single;
  Full full;
  // Rows of the residual (of each residual for the linear prior, which hands rows one by one).
  int rows = 0;
  // Variables held fixed in the central-difference check: their blocks are not derivatives of
  // the residual and are checked on their own.
  std::vector<bool> fixedInDifferenceCheck;
};

// Both precisions of one generic evaluation lambda (state, variables, context).
template <class Evaluate>
KindCase kindCase(std::string name, int rows,
                  std::vector<std::pair<std::vector<double>, bool>> variables, Evaluate evaluate,
                  std::vector<bool> fixedInDifferenceCheck = {}) {
  return {std::move(name),
          std::move(variables),
          [evaluate](const double* state, const slam::VariableBlock* const* blocks,
                     slam::EvaluationContext<float>* context) {
            return evaluate(state, blocks, context);
          },
          [evaluate](const double* state, const slam::VariableBlock* const* blocks,
                     slam::EvaluationContext<double>* context) {
            return evaluate(state, blocks, context);
          },
          rows,
          std::move(fixedInDifferenceCheck)};
}

// The kind's variables in a VariableSet (after some room, so offsets are not 0), free or fixed
// by `fixed` (one flag per variable; empty: all free), and the records' pointer array.
struct KindVariables {
  VariableSet set;
  std::vector<const slam::VariableBlock*> blocks;

  KindVariables(const KindCase& kind, const std::vector<bool>& fixed = {}) {
    set.skip(2, 5);
    for (std::size_t k = 0; k < kind.variables.size(); ++k) {
      const bool isFixed = !fixed.empty() && fixed[k];
      blocks.push_back(&set.add(kind.variables[k].first, kind.variables[k].second, isFixed));
    }
  }
};

// A noise-weight record with the trivial loss, or with the Huber threshold c.
inline slam::NoiseWeights weightsWithLoss(float threshold) {
  slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  weights.robustLossThreshold = threshold;
  return weights;
}

inline ResidualBlock::ReprojectionError reprojectionRecord(const double* motion, float timeOffset) {
  return {{0.05f, -0.03f}, {400, -5, 10, 380}, timeOffset, motion, {}};
}

inline ResidualBlock::ReprojectionErrorWithDepth depthRecord(const CaseState& state) {
  ResidualBlock::ReprojectionErrorWithDepth record{};
  const Eigen::Matrix3f ray =
      Eigen::AngleAxisf(0.08f, Eigen::Vector3f(-0.6f, 0.8f, 0.0f)).toRotationMatrix();
  std::copy(ray.data(), ray.data() + 9, record.rayRotation.begin());
  record.inverseDepth = 0.27f;
  record.weight = weightMatrix<9>(3, 300, 5);
  record.bodyToCamera = util::Transform::make(
      {state.cameraTranslation[0], state.cameraTranslation[1], state.cameraTranslation[2]},
      quaternionOf(state.cameraRotation.data()));
  return record;
}

inline ResidualBlock::PoseGraphConstraint poseGraphRecord() {
  const std::vector<double> rotation = quaternionValues({0.3, -0.4, 1}, 0.6);
  return {{0.5, 0.2, -0.1},
          {rotation[0], rotation[1], rotation[2], rotation[3]},
          weightMatrix<36>(6, 2, 7),
          {}};
}

inline ResidualBlock::RobustPoseGraphConstraint robustPoseGraphRecord() {
  const ResidualBlock::PoseGraphConstraint plain = poseGraphRecord();
  return {plain.translation, plain.rotation, plain.weight, 2.5f, {}};
}

inline ResidualBlock::PosePrior posePriorRecord(const Eigen::Vector3d& offset) {
  const std::vector<double> rotation = quaternionValues({1, 0.5, -0.2}, 0.7);
  const Eigen::Vector3d translation = offset + Eigen::Vector3d(0.2, -0.1, 0.05);
  return {{translation.x(), translation.y(), translation.z()},
          {rotation[0], rotation[1], rotation[2], rotation[3]},
          weightMatrix<36>(6, 3, 11),
          {}};
}

inline ResidualBlock::AbsolutePositionPrior absolutePositionRecord(const Eigen::Vector3d& offset) {
  const Eigen::Vector3d position = offset + Eigen::Vector3d(0.5, -0.4, 0.3);
  return {{position.x(), position.y(), position.z()},
          {0.1f, 0.2f, -0.3f},
          weightMatrix<9>(3, 4, 13),
          {}};
}

inline ResidualBlock::ImuFactor imuRecord() {
  return {0.1f, {0.3f, -0.5f, 0.8f}, {0.2f, 0.1f, 9.9f}, {}};
}

// Three orthonormal columns of a seeded rotation: the first two as a tilt basis.
inline std::array<double, 6> tiltBasis(unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  const Eigen::Quaterniond q =
      Eigen::Quaterniond(test_support::drawVector<4>(normal, generator)).normalized();
  const Eigen::Matrix3d rotation = q.toRotationMatrix();
  std::array<double, 6> out;
  std::copy(rotation.data(), rotation.data() + 6, out.begin());
  return out;
}

inline vek::NonLinearRecoveredImuFactor recoveredRecord(unsigned seed = 17) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  vek::NonLinearRecoveredImuFactor factor{};
  const std::vector<double> reference = quaternionValues({0.1, -1, 0.4}, 0.5);
  std::copy(reference.begin(), reference.end(), factor.referenceRotation.begin());
  factor.gravityBasis = tiltBasis(seed);
  for (double& a : factor.residualMatrix) a = 10 * uniform(generator);
  for (double& b : factor.offset) b = uniform(generator);
  factor.deltaTime = 0.1f;
  return factor;
}

inline ResidualBlock::VioFactor vioRecord(unsigned seed = 19) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  ResidualBlock::VioFactor record{};
  const std::vector<double> reference = quaternionValues({-0.3, 0.6, 1}, 0.4);
  std::copy(reference.begin(), reference.end(), record.referenceRotation.begin());
  record.gravityBasis = tiltBasis(seed);
  // Upper triangular, as a producer fills it; the evaluation treats it as a full matrix.
  for (int column = 0; column < 26; ++column) {
    for (int row = 0; row <= column; ++row) {
      record.sqrtInformation[row + 26 * column] =
          row == column ? 20 + 5 * uniform(generator) : 3 * uniform(generator);
    }
  }
  for (double& b : record.offset) b = uniform(generator);
  return record;
}

// A square-root prior over a position, an orientation and a velocity-and-biases block, linearized
// a little away from the state.
inline slam::LinearPrior squareRootPrior(const CaseState& state, unsigned seed = 23) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  slam::LinearPrior prior;
  prior.kind = slam::LinearPrior::kSquareRootForm;
  prior.matrix.resize(15, 15);
  for (int i = 0; i < prior.matrix.size(); ++i) prior.matrix.data()[i] = 5 * uniform(generator);
  prior.vector.resize(15);
  for (int i = 0; i < 15; ++i) prior.vector[i] = uniform(generator);
  prior.linearizationPoint.resize(3 + 4 + 9);
  const std::vector<double> moved = quaternionValues({0.4, 0.4, -1}, 0.2);
  Eigen::Quaterniond linearized =
      quaternionOf(state.orientationI.data()) * quaternionOf(moved.data());
  prior.linearizationPoint << state.positionI + Eigen::Vector3d(0.05, -0.02, 0.03), linearized.x(),
      linearized.y(), linearized.z(), linearized.w(),
      Eigen::Map<const Eigen::Matrix<double, 9, 1>>(state.stateI.data()) +
          Eigen::Matrix<double, 9, 1>::Constant(0.01);
  return prior;
}

// Every kind at the state: the reprojection kinds with the trivial loss.
std::vector<KindCase> everyKind(const CaseState& state);

}  // namespace test_support

#endif
