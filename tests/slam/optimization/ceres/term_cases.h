#ifndef QUORLIS_TESTS_SLAM_OPTIMIZATION_CERES_TERM_CASES_H
#define QUORLIS_TESTS_SLAM_OPTIMIZATION_CERES_TERM_CASES_H

// Evaluating a Ceres cost function directly, projection functions over the SLAM camera models,
// and every cost function of the Ceres problem at one generic state.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <ceres/cost_function.h>

#include "camera/slam_camera_model.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/core/problem_adapter.h"
#include "tests/slam/optimization/residuals/kind_cases.h"

namespace test_support {

// The outputs of one Evaluate call.
struct TermEvaluation {
  bool succeeded = false;
  Eigen::VectorXd residual;
  // One rows x block-size matrix per block; blocks not asked for keep their sentinel values.
  std::vector<Eigen::MatrixXd> jacobians;
};

// Written into every output before the call, so that unwritten entries show.
constexpr double kSentinel = 12345.0;

// Evaluates `term` at `blocks`, asking for the Jacobians of the blocks flagged in `asked`; an
// empty `asked` passes no Jacobian array at all.
inline TermEvaluation evaluateTerm(const ceres::CostFunction& term,
                                   const std::vector<std::vector<double>>& blocks,
                                   const std::vector<bool>& asked = {}) {
  const int rows = term.num_residuals();
  std::vector<const double*> parameters;
  for (const auto& block : blocks) parameters.push_back(block.data());
  TermEvaluation out;
  out.residual = Eigen::VectorXd::Constant(rows, kSentinel);
  std::vector<std::vector<double>> storage;
  std::vector<double*> outputs;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    storage.emplace_back(rows * blocks[k].size(), kSentinel);
    outputs.push_back(!asked.empty() && asked[k] ? storage.back().data() : nullptr);
  }
  out.succeeded = term.Evaluate(parameters.data(), out.residual.data(),
                                asked.empty() ? nullptr : outputs.data());
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    using RowMajor = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    out.jacobians.push_back(Eigen::Map<const RowMajor>(
        storage[k].data(), rows, static_cast<Eigen::Index>(blocks[k].size())));
  }
  return out;
}

// The projection function of a SLAM camera model with its intrinsics as a separate block.
inline slam::ProjectionFunction projectionOf(std::shared_ptr<const slam::CameraModel> model) {
  return [model](const double* normalized, const double* intrinsics, double* point,
                 double* pointJacobian, double* intrinsicsJacobian) {
    Eigen::Vector2d projected;
    const bool projectable =
        model->project(Eigen::Vector2d(normalized[0], normalized[1]), projected, intrinsics,
                       pointJacobian, intrinsicsJacobian);
    point[0] = projected[0];
    point[1] = projected[1];
    return projectable;
  };
}

// Generic intrinsics of a pinhole model (fx, fy, cx, cy) and of a radial model (f, k1, k2).
inline std::vector<double> pinholeIntrinsics() { return {455.0, 470.0, 320.5, 241.0}; }
inline std::vector<double> radialIntrinsics() { return {460.0, -0.28, 0.07}; }

inline std::shared_ptr<const slam::CameraModel> cameraModel(int kind,
                                                            const std::vector<double>& intrinsics) {
  return slam::createCameraModel(kind, intrinsics.data(), static_cast<int>(intrinsics.size()));
}

// One cost function with the values of its blocks.
struct TermCase {
  std::string name;
  std::shared_ptr<ceres::CostFunction> term;
  std::vector<std::vector<double>> blocks;
  // Orientation blocks (unit quaternions x, y, z, w).
  std::vector<bool> orientations;
  // Blocks whose Jacobian is not the derivative of the residual: the camera blocks of the
  // rolling-shutter-corrected kinds leave the correction out.
  std::vector<bool> notDerivatives;
};

// Every cost function the Ceres problem creates, at `state`, with the rolling-shutter correction
// where a kind has one. The projection functions and noise weights live in `keep`.
struct TermCaseResources {
  slam::NoiseWeights weights = slam::NoiseWeights::fromDefaults();
  slam::ProjectionFunction pinhole =
      projectionOf(cameraModel(slam::kPinholeModelKind, pinholeIntrinsics()));
  slam::ProjectionFunction radial =
      projectionOf(cameraModel(slam::kRadialModelKind, radialIntrinsics()));
};
std::vector<TermCase> everyTerm(const CaseState& state, const TermCaseResources& keep);

}  // namespace test_support

#endif
