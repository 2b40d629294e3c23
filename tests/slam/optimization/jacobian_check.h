#ifndef QUORLIS_TESTS_SLAM_OPTIMIZATION_JACOBIAN_CHECK_H
#define QUORLIS_TESTS_SLAM_OPTIMIZATION_JACOBIAN_CHECK_H

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "slam/optimization/evaluation_context.h"
#include "slam/optimization/rotation_math.h"

namespace test_support {

// Records every call an evaluation makes, in order.
template <class Scalar>
class RecordingContext : public slam::EvaluationContext<Scalar> {
 public:
  struct JacobianBlock {
    int firstColumn;
    // Row-major, widened to double.
    Eigen::MatrixXd values;
  };
  struct Residual {
    int firstRow;
    Eigen::VectorXd values;
    std::vector<JacobianBlock> blocks;
    bool ended = false;
  };

  void beginResidual(const slam::ResidualView<Scalar>& residual) override {
    calls.push_back("beginResidual");
    Residual recorded;
    recorded.firstRow = residual.firstRow;
    recorded.values =
        Eigen::Map<const Eigen::Matrix<Scalar, Eigen::Dynamic, 1>>(residual.values, residual.size)
            .template cast<double>();
    residuals.push_back(recorded);
  }
  void addJacobianBlock(const slam::JacobianBlockView<Scalar>& block) override {
    calls.push_back("addJacobianBlock");
    using RowMajor = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    residuals.back().blocks.push_back(
        {block.firstColumn,
         Eigen::Map<const RowMajor>(block.values, block.rows, block.cols).template cast<double>()});
  }
  void endResidual() override {
    calls.push_back("endResidual");
    residuals.back().ended = true;
  }
  void addHessianBlock(int, int, const Scalar*, int, int) override {
    calls.push_back("addHessianBlock");
  }
  void addGradientSegment(int, const Scalar*, int) override {
    calls.push_back("addGradientSegment");
  }

  std::vector<std::string> calls;
  std::vector<Residual> residuals;
};

// Variables of a residual block evaluated directly: their records and the packed state of the
// free ones. Records stay in place as variables are added.
class VariableSet {
 public:
  // Adds a variable; a fixed one keeps its values in storage of its own.
  slam::VariableBlock& add(const std::vector<double>& values, bool isRotation, bool fixed) {
    slam::VariableBlock& variable = records_.emplace_back();
    variable.ambientSize = static_cast<int>(values.size());
    variable.tangentSize = isRotation ? 3 : variable.ambientSize;
    variable.isRotation = isRotation;
    if (fixed) {
      variable.fixedValues = fixedStorage_.emplace_back(values).data();
      return variable;
    }
    variable.ambientOffset = static_cast<int>(state.size());
    variable.tangentOffset = tangentSize_;
    tangentSize_ += variable.tangentSize;
    state.conservativeResize(state.size() + variable.ambientSize);
    for (std::size_t i = 0; i < values.size(); ++i) state[variable.ambientOffset + i] = values[i];
    refresh(variable);
    return variable;
  }

  // The parameterization Jacobian of a free rotation at its current value.
  void refresh(slam::VariableBlock& variable) const {
    if (!variable.isRotation || variable.isFixed()) return;
    variable.parameterizationJacobian.resize(4, 3);
    slam::quaternionPlusJacobian(variable.parameterizationJacobian.data(),
                                 state.data() + variable.ambientOffset);
  }

  // Leaves room in front of the next variable, so that offsets are not all 0.
  void skip(int ambient, int tangent) {
    state.conservativeResize(state.size() + ambient);
    state.tail(ambient).setZero();
    tangentSize_ += tangent;
  }

  const std::deque<slam::VariableBlock>& records() const { return records_; }

  Eigen::VectorXd state;

 private:
  std::deque<slam::VariableBlock> records_;
  std::deque<std::vector<double>> fixedStorage_;
  int tangentSize_ = 0;
};

template <class Scalar>
using BlockEvaluator =
    std::function<Scalar(const double* state, slam::EvaluationContext<Scalar>* context)>;

// `state` with the tangent coordinate `coordinate` of `variable` moved by `step`: added for a
// vector, q ⊗ Exp(2 step e) for a rotation.
inline Eigen::VectorXd steppedState(const Eigen::VectorXd& state,
                                    const slam::VariableBlock& variable, int coordinate,
                                    double step) {
  Eigen::VectorXd moved = state;
  double* values = moved.data() + variable.ambientOffset;
  if (!variable.isRotation) {
    values[coordinate] += step;
    return moved;
  }
  double increment[4] = {0, 0, 0, std::cos(step)};
  increment[coordinate] = std::sin(step);
  const double base[4] = {values[0], values[1], values[2], values[3]};
  slam::quaternionProduct(values, base, increment);
  return moved;
}

// Checks every Jacobian block that the double-precision `evaluate` hands to its context against
// central differences of its residuals by the tangent coordinates of the free variables, to
// `tolerance` relative to the largest entry of the block (at least 1). Fixed variables must get
// no block.
inline void expectJacobiansMatchCentralDifferences(const BlockEvaluator<double>& evaluate,
                                                   VariableSet& variables, double tolerance = 1e-6,
                                                   double step = 1e-6) {
  for (const slam::VariableBlock& variable : variables.records()) {
    variables.refresh(const_cast<slam::VariableBlock&>(variable));
  }
  RecordingContext<double> recorded;
  evaluate(variables.state.data(), &recorded);
  for (const slam::VariableBlock& variable : variables.records()) {
    for (std::size_t r = 0; r < recorded.residuals.size(); ++r) {
      const auto& residual = recorded.residuals[r];
      const auto found = std::find_if(
          residual.blocks.begin(), residual.blocks.end(),
          [&](const auto& block) { return block.firstColumn == variable.tangentOffset; });
      EXPECT_TRUE(residual.ended);
      if (variable.isFixed()) {
        EXPECT_EQ(found, residual.blocks.end());
        continue;
      }
      ASSERT_NE(found, residual.blocks.end()) << "no block at column " << variable.tangentOffset;
      ASSERT_EQ(found->values.cols(), variable.tangentSize);
      Eigen::MatrixXd numeric(residual.values.size(), variable.tangentSize);
      for (int coordinate = 0; coordinate < variable.tangentSize; ++coordinate) {
        RecordingContext<double> plus, minus;
        evaluate(steppedState(variables.state, variable, coordinate, step).data(), &plus);
        evaluate(steppedState(variables.state, variable, coordinate, -step).data(), &minus);
        numeric.col(coordinate) =
            (plus.residuals[r].values - minus.residuals[r].values) / (2 * step);
      }
      const double scale = std::max(1.0, numeric.cwiseAbs().maxCoeff());
      EXPECT_LT((found->values - numeric).cwiseAbs().maxCoeff(), tolerance * scale)
          << "residual " << r << ", variable at column " << variable.tangentOffset
          << "\nanalytic:\n"
          << found->values << "\nnumeric:\n"
          << numeric;
    }
  }
}

// The single-precision evaluation agrees with the double one: residuals and every Jacobian
// block, relative to their largest entries (at least 1).
inline void expectPrecisionsAgree(const BlockEvaluator<float>& single,
                                  const BlockEvaluator<double>& full, const Eigen::VectorXd& state,
                                  double tolerance = 1e-5) {
  RecordingContext<float> singleRecord;
  RecordingContext<double> fullRecord;
  const float singleCost = single(state.data(), &singleRecord);
  const double fullCost = full(state.data(), &fullRecord);
  EXPECT_NEAR(singleCost, fullCost, tolerance * std::max(1.0, std::abs(fullCost)));
  EXPECT_EQ(singleRecord.calls, fullRecord.calls);
  ASSERT_EQ(singleRecord.residuals.size(), fullRecord.residuals.size());
  for (std::size_t r = 0; r < fullRecord.residuals.size(); ++r) {
    const auto& a = singleRecord.residuals[r];
    const auto& b = fullRecord.residuals[r];
    EXPECT_LT((a.values - b.values).cwiseAbs().maxCoeff(),
              tolerance * std::max(1.0, b.values.cwiseAbs().maxCoeff()));
    ASSERT_EQ(a.blocks.size(), b.blocks.size());
    for (std::size_t k = 0; k < b.blocks.size(); ++k) {
      EXPECT_EQ(a.blocks[k].firstColumn, b.blocks[k].firstColumn);
      EXPECT_LT((a.blocks[k].values - b.blocks[k].values).cwiseAbs().maxCoeff(),
                tolerance * std::max(1.0, b.blocks[k].values.cwiseAbs().maxCoeff()));
    }
  }
}

}  // namespace test_support

#endif
