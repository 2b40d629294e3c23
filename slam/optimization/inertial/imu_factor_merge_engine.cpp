#include "slam/optimization/inertial/imu_factor_merge_engine.h"

#include "slam/optimization/inertial/block_square_root_system.h"
#include "slam/optimization/inertial/imu_factor_conversions.h"
#include "slam/optimization/inertial/imu_factor_linearization.h"

namespace slam {
namespace {

// Key frames a, b, c and the two factors in the merge system.
enum KeyFrames { KEY_FRAME_A = 0, KEY_FRAME_B = 1, KEY_FRAME_C = 2 };
enum Factors { FIRST = 0, SECOND = 1 };

Eigen::Quaterniond quaternionFrom(const std::array<double, 4>& q) {
  return Eigen::Quaterniond(q[3], q[0], q[1], q[2]);
}

// The linearisation states of the three key frames.
struct MergeStates {
  util::Transform a, b, c;
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

template <class Factor>
MergeStates currentStates(const ImuFactorMergeInput<Factor>& input) {
  return {*input.poseA, *input.poseB, *input.poseC};
}

template <class Factor>
MergeStates referenceStates(const ImuFactorMergeInput<Factor>& input) {
  MergeStates states = currentStates(input);
  states.a.rotation = quaternionFrom(input.first->referenceRotationA);
  states.b.rotation = quaternionFrom(input.first->referenceRotationB);
  states.c.rotation = quaternionFrom(input.second->referenceRotationB);
  return states;
}

class ImuFactorMergeEngineImpl : public ImuFactorMergeEngine {
 public:
  bool mergeFullLinear(const ImuFactorMergeInput<vek::FullLinearImuFactor>& input,
                       vek::FullLinearImuFactor& out) override {
    // The extraction comes after the only step that can fail.
    Eigen::Matrix<double, 15, 1> r0;
    return merge(input, referenceStates(input), linearizeFullLinearImuFactor, out, r0);
  }

  bool mergeNormalizedLinear(const ImuFactorMergeInput<vek::NormalizedLinearImuFactor>& input,
                             vek::NormalizedLinearImuFactor& out) override {
    vek::FullLinearImuFactor merged;
    Eigen::Matrix<double, 15, 1> r0;
    if (!merge(input, referenceStates(input), linearizeNormalizedLinearImuFactor, merged, r0)) {
      return false;
    }
    toNormalizedLinearImuFactor(conversionInput(input, merged, r0), out);
    return true;
  }

  bool mergeNonLinearRecovered(const ImuFactorMergeInput<vek::NonLinearRecoveredImuFactor>& input,
                               vek::NonLinearRecoveredImuFactor& out) override {
    vek::FullLinearImuFactor merged;
    Eigen::Matrix<double, 15, 1> r0;
    if (!merge(input, currentStates(input), linearizeNonLinearRecoveredImuFactor, merged, r0)) {
      return false;
    }
    fullLinearToNonLinearRecovered(conversionInput(input, merged, r0), out);
    return true;
  }

 private:
  // Both factors into the system at `states`, b eliminated, the rest read back as a full linear
  // factor with its residual r0 at those states.
  template <class Factor, class Linearize>
  bool merge(const ImuFactorMergeInput<Factor>& input, const MergeStates& states,
             Linearize&& linearizeFactor, vek::FullLinearImuFactor& merged,
             Eigen::Matrix<double, 15, 1>& r0) {
    system_->clear();
    linearizeFactor(
        *system_, *input.first,
        {FIRST, KEY_FRAME_A, KEY_FRAME_B, &states.a, &states.b, input.stateA, input.stateB});
    linearizeFactor(
        *system_, *input.second,
        {SECOND, KEY_FRAME_B, KEY_FRAME_C, &states.b, &states.c, input.stateB, input.stateC});
    if (!eliminateMiddleKeyFrame(*system_, SECOND, KEY_FRAME_B)) return false;
    r0 = extractFullLinearImuFactor(
        *system_, {KEY_FRAME_C, &states.a, &states.c, input.stateA, input.stateC}, merged);
    return true;
  }

  // The conversion of the merged factor at the key frames' current states of a and c.
  template <class Factor>
  static ImuFactorConversionInput<vek::FullLinearImuFactor> conversionInput(
      const ImuFactorMergeInput<Factor>& input, const vek::FullLinearImuFactor& merged,
      const Eigen::Matrix<double, 15, 1>& r0) {
    return {&merged,      input.poseA,    input.poseC, input.stateA,
            input.stateC, input.timeSpan, r0.data()};
  }

  std::unique_ptr<BlockSquareRootSystem> system_ = createBlockSquareRootSystem();
};

}  // namespace

std::unique_ptr<ImuFactorMergeEngine> createImuFactorMergeEngine() {
  return std::make_unique<ImuFactorMergeEngineImpl>();
}

}  // namespace slam
