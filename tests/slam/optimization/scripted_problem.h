/*
 * Serves evaluate with fixed numbers so that a solver's use of a least-squares problem can be
 * compared with dense algebra. The caller fills the public fields first; evaluate passes
 * residuals, Jacobian blocks and information to the context and returns a cost, while applyStep
 * only records its arguments. denseJacobian and denseResidual lay out the same residual blocks as
 * matrices, with rows in the order of blocks.
 */
#ifndef QUORLIS_TESTS_SLAM_OPTIMIZATION_SCRIPTED_PROBLEM_H
#define QUORLIS_TESTS_SLAM_OPTIMIZATION_SCRIPTED_PROBLEM_H

#include <cstdint>
#include <deque>
#include <tuple>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "slam/optimization/least_squares_problem.h"

namespace test_support {

// A least-squares problem whose residual blocks are given as numbers: each block has a residual
// and one row-major Jacobian block per free variable. Its cost is the plain sum of squares, or
// the next scripted cost while any are queued. Steps are recorded, not applied.
template <class Scalar>
class ScriptedProblem : public slam::LeastSquaresProblem<Scalar> {
 public:
  using Vector = Eigen::Matrix<Scalar, Eigen::Dynamic, 1>;
  using RowMajor = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

  // Each Jacobian block needs as many rows as residual has entries, and its columns must fit
  // within tangent.
  struct Block {
    Vector residual;
    // (first column, Jacobian block)
    std::vector<std::pair<int, RowMajor>> jacobians;
  };

  // Hessian blocks (row column, column column, matrix) and gradient segments handed directly.
  struct Information {
    // These reach the context only; neither the cost nor denseJacobian and denseResidual include
    // them.
    std::vector<std::tuple<int, int, RowMajor>> hessianBlocks;
    std::vector<std::pair<int, Vector>> gradientSegments;
  };

  ScriptedProblem(int ambientSize, int tangentSize) : ambient(ambientSize), tangent(tangentSize) {}

  int residualCount() const override {
    int rows = 0;
    for (const Block& block : blocks) rows += static_cast<int>(block.residual.size());
    return rows;
  }
  int ambientSize() const override { return ambient; }
  int tangentSize() const override { return tangent; }
  const slam::VariableLayout* layout() const override { return &variableLayout; }

  Scalar evaluate(Eigen::VectorXd& state, slam::EvaluationContext<Scalar>* context) override {
    ++evaluations;
    // Overwrites the caller's state on each call, so recorded steps never change what is
    // evaluated.
    state = values;
    Scalar cost = 0;
    int row = 0;
    for (const Block& block : blocks) {
      cost += block.residual.squaredNorm();
      if (context) {
        // row is the running sum of residual sizes: blocks of 2 and 3 rows start at 0 and 2. The
        // pointers lead into blocks, which must not change while the context reads them.
        context->beginResidual({block.residual.data(), block.residual.size(), row});
        for (const auto& [column, jacobian] : block.jacobians) {
          context->addJacobianBlock({jacobian.data(), jacobian.rows(), jacobian.cols(),
                                     static_cast<std::int32_t>(column)});
        }
        context->endResidual();
      }
      row += static_cast<int>(block.residual.size());
    }
    if (context) {
      for (const auto& [rowColumn, colColumn, matrix] : information.hessianBlocks) {
        context->addHessianBlock(rowColumn, colColumn, matrix.data(),
                                 static_cast<int>(matrix.rows()), static_cast<int>(matrix.cols()));
      }
      for (const auto& [column, segment] : information.gradientSegments) {
        context->addGradientSegment(column, segment.data(), static_cast<int>(segment.size()));
      }
    }
    // A queued cost replaces the sum, with or without a context. With 5 and 3 queued, the first
    // two calls return 5 and 3, and the third returns the sum of squares.
    if (!costs.empty()) {
      cost = costs.front();
      costs.pop_front();
    }
    return cost;
  }

  bool applyStep(const Eigen::VectorXd& state,
                 const typename slam::LeastSquaresProblem<Scalar>::Step& step) override {
    // Entry i of appliedFrom and entry i of steps belong to the same call.
    appliedFrom.push_back(state);
    steps.push_back(step);
    return true;
  }

  // The dense Jacobian and residual of all blocks.
  Eigen::MatrixXd denseJacobian() const {
    Eigen::MatrixXd jacobian = Eigen::MatrixXd::Zero(residualCount(), tangent);
    int row = 0;
    for (const Block& block : blocks) {
      for (const auto& [column, values] : block.jacobians) {
        // Adds, so two blocks of one residual on the same columns sum up.
        jacobian.block(row, column, values.rows(), values.cols()) += values.template cast<double>();
      }
      row += static_cast<int>(block.residual.size());
    }
    return jacobian;
  }
  Eigen::VectorXd denseResidual() const {
    Eigen::VectorXd residual(residualCount());
    int row = 0;
    for (const Block& block : blocks) {
      residual.segment(row, block.residual.size()) = block.residual.template cast<double>();
      row += static_cast<int>(block.residual.size());
    }
    return residual;
  }

  int ambient;
  int tangent;
  slam::VariableLayout variableLayout;
  std::vector<Block> blocks;
  Information information;
  // Uses ambient, so it must stay declared after it: members are initialised in the order of
  // declaration.
  Eigen::VectorXd values = Eigen::VectorXd::Zero(ambient);
  std::deque<Scalar> costs;
  int evaluations = 0;
  std::vector<Eigen::VectorXd> appliedFrom;
  std::vector<Vector> steps;
};

}  // namespace test_support

#endif
