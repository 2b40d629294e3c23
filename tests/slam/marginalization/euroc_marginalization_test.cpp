/*
 * Builds a chain of key frames from recorded IMU samples and ground-truth poses, then feeds it one
 * key frame at a time into a second map that a marginalization runner thins after each addition.
 * Both maps are adjusted by the same solver at the end, and their mean gyroscope biases are
 * compared with each other and with a fixed reference. SetUp loads samples and poses before it
 * builds the chain, because the velocity helper reads both.
 */
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/marginalization_runner.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/inertial/imu_preintegrator.h"
#include "tests/slam/optimization/inertial/inertial_fixtures.h"
#include "tests/support/euroc_data.h"
#include "tests/support/shared_data.h"

namespace slam {
namespace {

constexpr double kDegree = M_PI / 180.0;
// Frame k falls on IMU sample 10k; a key frame every fifth frame.
constexpr int kSamplesPerFrame = 10;
constexpr int kFramesPerKeyFrame = 5;
// Key frames copied into the thinned map in one go; the later ones arrive singly. It stays below
// the limit of 20, so the map first grows and is then thinned.
constexpr int kFirstKeyFrames = 10;
// Reference in rad/s, in the axis order x, y, z.
const Eigen::Vector3d kDescribedGyroscopeBias(-0.0021, 0.0215, 0.0764);

// The IMU of the EuRoC feature sequence as a key-frame chain with pose priors at the ground truth
// (1 cm, 0.5°), IMU factors between key frames, start velocities from the ground truth and zero
// biases.
class EurocMarginalization : public testing::Test {
 protected:
  void SetUp() override {
    QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocMovingFolder);
    const std::string folder = test_support::sharedDataPath(test_support::kEurocMovingFolder) + "/";
    const auto rows = test_support::readEurocImu(folder + "imu.csv");
    // 601 frames at ten samples each need 600 * 10 + 1 samples: the last frame, 600, falls on
    // sample 6000.
    ASSERT_EQ(rows.size(), 6001u);
    samples_ = test_support::toImuSamples(rows, rows.front().stamp);
    poses_ = test_support::readTumPoses(folder + "ground_truth_tum.txt");
    ASSERT_EQ(poses_.size(), 601u);
    parameters_.slam.odometryPriorPositionStd = 0.01f;
    // The parameter is in radians: 0.5° is about 0.0087.
    parameters_.slam.odometryPriorOrientationStd = static_cast<float>(0.5 * kDegree);
    parameters_.slam.baMaxIterations = 20;

    chain_ = SlamMap::create();
    const auto preintegrator = createImuPreintegrator(NoiseWeights::fromParameters(parameters_));
    // Frames 0, 5, ..., 600 become key frames 1 to 121.
    for (int frame = 0; frame < static_cast<int>(poses_.size()); frame += kFramesPerKeyFrame) {
      const std::int32_t id = frame / kFramesPerKeyFrame + 1;
      KeyFrame& keyFrame = chain_->addKeyFrame(id);
      keyFrame.frameNumber = frame;
      keyFrame.time = samples_[kSamplesPerFrame * frame].time;
      keyFrame.pose = util::Transform::make(poses_[frame].position, poses_[frame].imuToWorld);
      keyFrame.odometryPose = keyFrame.pose;
      chain_->appendPoseSource(id)->kind = PoseSource::ODOMETRY_POSE_PRIOR;
      chain_->addInertialState(id).velocity() = trueVelocity(frame);
      // The first key frame has no predecessor, so it gets a state and a pose prior but no IMU
      // factor.
      if (id == 1) continue;
      chain_->setPreviousKeyFrame(id, id - 1);
      const KeyFrame& previous = chain_->keyFrame(id - 1, false);
      preintegrator->start(previous.pose, chain_->inertialState(id - 1).values.data());
      // Each sample is added with the time since the one before it. Frame 5 takes samples 1 to 50
      // and frame 10 takes 51 to 100, so neighbouring factors share no time step and leave no gap.
      for (int i = kSamplesPerFrame * (frame - kFramesPerKeyFrame) + 1;
           i <= kSamplesPerFrame * frame; ++i) {
        preintegrator->addSample(test_support::toSample(samples_[i]),
                                 samples_[i].time - samples_[i - 1].time);
      }
      vek::NonLinearRecoveredImuFactor factor;
      ASSERT_TRUE(preintegrator->nonLinearRecoveredFactor(factor));
      chain_->addConstraint(id - 1, id).setImuPayload(factor);
    }
  }

  // Central difference of the ground-truth positions. The clamping makes it one-sided at the ends:
  // frame 0 uses frames 0 and 1, frame 600 uses 599 and 600.
  Eigen::Vector3d trueVelocity(int frame) const {
    const int before = std::max(frame - 1, 0);
    const int after = std::min(frame + 1, static_cast<int>(poses_.size()) - 1);
    return (poses_[after].position - poses_[before].position) /
           (samples_[kSamplesPerFrame * after].time - samples_[kSamplesPerFrame * before].time);
  }

  // Solves on a copy of the parameters, so the iteration count holds for this call only. The
  // variables are gathered anew each time because the thinned map's key frames change between
  // calls. The callers treat a result of 2 as failure.
  int adjust(SlamMap& map, int iterations) {
    odometry::Parameters parameters = parameters_;
    parameters.slam.baMaxIterations = iterations;
    const auto builder = BaProblemBuilder::create(parameters, 2);
    BaProblemVariables variables;
    variables.assign(map, nullptr);
    return builder->solve(map, variables);
  }

  // Means over the key frames of `kept` in `map`.
  Eigen::Vector3d meanGyroscopeBias(const SlamMap& map, const SlamMap& kept) const {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const auto& entry : kept.keyFrames()) {
      const auto& values = map.inertialState(entry.first).values;
      // Values 0 to 2 are the velocity; the gyroscope bias follows at 3 to 5.
      sum += Eigen::Vector3d(values[3], values[4], values[5]);
    }
    return sum / static_cast<double>(kept.keyFrameCount());
  }

  double rmsVelocityError(const SlamMap& map) const {
    double sum = 0.0;
    for (const auto& [id, keyFrame] : map.keyFrames()) {
      // The frame number leads back to the ground truth. The squared error covers all three axes,
      // so the result is a 3D error, not one per axis.
      sum += (map.inertialState(id).velocity() - trueVelocity(keyFrame.frameNumber)).squaredNorm();
    }
    return std::sqrt(sum / static_cast<double>(map.keyFrameCount()));
  }

  odometry::Parameters parameters_;
  std::vector<test_support::ImuSample> samples_;
  std::vector<test_support::TimedPose> poses_;
  std::unique_ptr<SlamMap> chain_;
};

// Thinned by the runner to 20 key frames as the chain grows, the chain keeps the gyroscope bias of
// the recording and of the whole chain's adjustment.
TEST_F(EurocMarginalization, ThinnedChainKeepsTheGyroscopeBias) {
  odometry::Parameters parameters = parameters_;
  parameters.slam.marginalizationMaxKeyFrames = 20;
  const VariableSet none;
  const auto runner = createMarginalizationRunner(parameters, none);
  auto work = SlamMap::create();
  BaProblemVariables first;
  first.assign(*chain_, nullptr);
  // Cuts the list to its first ten entries, which must be key frames 1 to 10 for the loop below to
  // continue at 11.
  first.variables.resize(kFirstKeyFrames);
  first.copyMapSubset(*chain_, *work);
  const std::int32_t last = chain_->keyFramesReversed().begin()->first;
  for (std::int32_t id = kFirstKeyFrames + 1; id <= last; ++id) {
    const KeyFrame& original = chain_->keyFrame(id, false);
    KeyFrame& added = work->addKeyFrame(id);
    added.assign(original);
    // A key frame points to its predecessor within its own map, so no pointer into chain_ may
    // remain here.
    added.previous = nullptr;
    // The key frame just added is the last entry, so its predecessor is the second to last.
    const std::int32_t newest = std::prev(work->keyFrames().end(), 2)->first;
    work->setPreviousKeyFrame(id, newest);
    work->appendPoseSource(id)->kind = PoseSource::ODOMETRY_POSE_PRIOR;
    work->addInertialState(id) = chain_->inertialState(id);
    // The copied factor spans id - 1 to id, so it fits this pair as long as newest is id - 1.
    work->addConstraint(newest, id) = chain_->constraint(id - 1, id);
    // Adjusting comes first so that the reduction works at up-to-date states.
    ASSERT_NE(adjust(*work, 5), 2);
    ASSERT_TRUE(runner->reduce(*work)) << "key frame " << id;
  }
  EXPECT_LE(work->keyFrameCount(), 20u);
  ASSERT_NE(adjust(*work, 20), 2);
  // The whole chain is adjusted only now, since the loop copies its unadjusted start values.
  ASSERT_NE(adjust(*chain_, 20), 2);

  const Eigen::Vector3d thinned = meanGyroscopeBias(*work, *work);
  // Averaged over the thinned map's key frames too, so both means cover the same ids.
  const Eigen::Vector3d full = meanGyroscopeBias(*chain_, *work);
  std::printf("gyroscope bias: thinned (%.4f, %.4f, %.4f), whole chain (%.4f, %.4f, %.4f), "
              "described (%.4f, %.4f, %.4f) rad/s\n",
              thinned.x(), thinned.y(), thinned.z(), full.x(), full.y(), full.z(),
              kDescribedGyroscopeBias.x(), kDescribedGyroscopeBias.y(),
              kDescribedGyroscopeBias.z());
  std::printf("velocity RMS error against the ground truth: thinned %.1f mm/s over %llu key "
              "frames, whole chain %.1f mm/s\n",
              1e3 * rmsVelocityError(*work),
              static_cast<unsigned long long>(work->keyFrameCount()),
              1e3 * rmsVelocityError(*chain_));
  // Largest error on one axis: y must lie between 0.0185 and 0.0245. Biases start at zero, so an
  // unchanged z would miss by 0.0764.
  EXPECT_LT((thinned - kDescribedGyroscopeBias).cwiseAbs().maxCoeff(), 0.003);
  EXPECT_LT((thinned - full).cwiseAbs().maxCoeff(), 0.003);
}

}  // namespace
}  // namespace slam
