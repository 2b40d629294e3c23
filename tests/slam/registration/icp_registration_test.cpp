#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/slam/registration/icp_test_fixture.h"

namespace slam {
namespace {

struct WorldCloud {
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector3d> normals;
};

// A 6 x 5 x 3 m room with a box on the floor, sampled on every face; normals face the room's
// inside (the box's faces outwards).
WorldCloud roomCloud(int perFace, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  WorldCloud cloud;
  auto face = [&](const Eigen::Vector3d& corner, const Eigen::Vector3d& u, const Eigen::Vector3d& v,
                  const Eigen::Vector3d& normal, int count) {
    for (int i = 0; i < count; ++i) {
      cloud.points.push_back(corner + unit(random) * u + unit(random) * v);
      cloud.normals.push_back(normal);
    }
  };
  const Eigen::Vector3d x = Eigen::Vector3d::UnitX(), y = Eigen::Vector3d::UnitY(),
                        z = Eigen::Vector3d::UnitZ();
  face({-3, -2.5, 0}, 6 * x, 5 * y, z, perFace);
  face({-3, -2.5, 3}, 6 * x, 5 * y, -z, perFace);
  face({-3, -2.5, 0}, 5 * y, 3 * z, x, perFace);
  face({3, -2.5, 0}, 5 * y, 3 * z, -x, perFace);
  face({-3, -2.5, 0}, 6 * x, 3 * z, y, perFace);
  face({-3, 2.5, 0}, 6 * x, 3 * z, -y, perFace);
  face({0.5, 0.5, 0}, 0.8 * y, 0.9 * z, -x, perFace / 4);
  face({0.5, 0.5, 0}, 0.6 * x, 0.9 * z, -y, perFace / 4);
  return cloud;
}

// The world cloud in the coordinates of a key frame at `pose`.
std::shared_ptr<KeyFramePointCloud> seenFrom(const WorldCloud& world, const util::Transform& pose) {
  const util::Transform worldToFrame = util::Transform::inverse(pose);
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;
  for (std::size_t i = 0; i < world.points.size(); ++i) {
    points.push_back((worldToFrame.translation +
                      util::rotateByQuaternion(worldToFrame.rotation, world.points[i]))
                         .cast<float>());
    normals.push_back(util::rotateByQuaternion(worldToFrame.rotation, world.normals[i]).cast<float>());
  }
  return cloudOf(points, normals);
}

std::pair<double, double> poseError(const util::Transform& a, const util::Transform& b) {
  return {(a.translation - b.translation).norm(), a.rotation.angularDistance(b.rotation)};
}

util::Transform perturbed(const util::Transform& pose, const Eigen::Vector3d& shift,
                          const Eigen::Vector3d& axisAngle) {
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(axisAngle.norm(), axisAngle.normalized()));
  return util::Transform::make(pose.translation + shift, (turn * pose.rotation).normalized());
}

// Key frames along a short path through the room; the stored poses are the truth moved a little.
class IcpRegistrationTest : public IcpFixture {
 protected:
  void SetUp() override {
    world = roomCloud(600, 11);
    for (int k = 0; k < 12; ++k) truth.push_back(poseOf({-1.0 + 0.15 * k, -0.5 + 0.05 * k, 1.2}, 0.04 * k));
  }

  // Builds the map with the stored poses; constraints hold the truth.
  void build(const std::vector<util::Transform>& stored) {
    chain(stored, truth);
    for (std::int32_t id = 1; id <= static_cast<std::int32_t>(truth.size()); ++id) {
      keyFrame(id).pointCloud = seenFrom(world, truth[static_cast<std::size_t>(id - 1)]);
    }
  }

  util::Transform trueRelative(std::int32_t first, std::int32_t second) const {
    return util::Transform::inverse(truth[first - 1]) * truth[second - 1];
  }

  void expectAccurate(const RegistrationResult& result, std::int32_t first, std::int32_t second) {
    ASSERT_TRUE(result.success);
    const auto [position, angle] = poseError(result.relativePose, trueRelative(first, second));
    EXPECT_LT(position, 0.01);
    EXPECT_LT(angle, 0.3 * M_PI / 180);
    EXPECT_NEAR(result.relativePose.rotation.norm(), 1.0, 1e-12);
  }

  WorldCloud world;
  std::vector<util::Transform> truth;
};

TEST_F(IcpRegistrationTest, OperationsRecoverTheRelativePose) {
  std::vector<util::Transform> stored = truth;
  stored[5] = perturbed(truth[5], {0.04, -0.03, 0.0}, {0.0, 0.0, 0.03});
  stored[6] = perturbed(truth[6], {0.05, 0.02, -0.03}, {0.02, -0.01, 0.03});
  build(stored);
  std::array<float, 18> weighting{};
  weighting[4] = 2.5f;

  const RegistrationResult computed = icp().compute(keyFrame(5), keyFrame(7), weighting, false,
                                                    0.15f, 0.25f);
  expectAccurate(computed, 5, 7);
  EXPECT_EQ(computed.weighting, weighting);
  const auto prior = poseError(computed.priorRelativePose,
                               util::Transform::inverse(stored[4]) * stored[6]);
  EXPECT_LT(prior.first + prior.second, 1e-12);

  map->constraint(5, 6).relativePose.weights[0] = 7.0f;
  const RegistrationResult vio = icp().refineVioTransform(*map, keyFrame(5), keyFrame(6));
  expectAccurate(vio, 5, 6);
  EXPECT_EQ(vio.weighting[0], 7.0f);
  // Four degrees of freedom: the new key frame keeps its stored tilt exactly.
  const util::Transform refined = keyFrame(5).pose * vio.relativePose;
  const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
  EXPECT_LT((util::rotateByQuaternion(refined.rotation.conjugate(), up) -
             util::rotateByQuaternion(stored[5].rotation.conjugate(), up)).norm(), 1e-12);

  // The loop closure registers from the guess; its prior uses the stored pose.
  const util::Transform guess = perturbed(truth[10], {0.06, -0.05, 0.03}, {0.03, 0.02, -0.04});
  const RegistrationResult loop = icp().refineLoopClosureTransform(*map, keyFrame(2), keyFrame(11), guess);
  expectAccurate(loop, 2, 11);
  const auto loopPrior = poseError(loop.priorRelativePose,
                                   util::Transform::inverse(stored[1]) * stored[10]);
  EXPECT_LT(loopPrior.first + loopPrior.second, 1e-12);
}

// The registrations see the clouds relative to each other: the whole scene (key-frame poses,
// constraints and the loop closure's guess, the clouds staying in key-frame coordinates) moved far
// from the world origin registers as it does at the origin. Measured in world coordinates the
// corrections far away would move by more than the divergence bound.
TEST_F(IcpRegistrationTest, ResultsDoNotDependOnWhereTheSceneLies) {
  std::vector<util::Transform> stored = truth;
  stored[5] = perturbed(truth[5], {0.04, -0.03, 0.0}, {0.0, 0.0, 0.03});
  stored[6] = perturbed(truth[6], {0.05, 0.02, -0.03}, {0.02, -0.01, 0.03});
  const util::Transform guess = perturbed(truth[10], {0.06, -0.05, 0.03}, {0.03, 0.02, -0.04});
  struct Registrations {
    RegistrationResult computed;
    RegistrationResult vio;
    RegistrationResult loop;
    // The eigenvalue ratios of the degeneracy gate.
    std::vector<double> ratios;
    // The corrections of the VIO refinement and the loop closure in world coordinates.
    util::Transform vioCorrection;
    util::Transform loopCorrection;
  };
  const auto registerIn = [&](const util::Transform& move) {
    std::vector<util::Transform> movedStored;
    std::vector<util::Transform> movedTruth;
    for (std::size_t k = 0; k < truth.size(); ++k) {
      movedStored.push_back(move * stored[k]);
      movedTruth.push_back(move * truth[k]);
    }
    map = SlamMap::create();
    chain(movedStored, movedTruth);
    for (std::int32_t id = 1; id <= static_cast<std::int32_t>(truth.size()); ++id) {
      keyFrame(id).pointCloud = seenFrom(world, truth[static_cast<std::size_t>(id - 1)]);
    }
    IcpRegistration icp(parameters, queries.get());
    Registrations result;
    const auto ratio = [&] {
      result.ratios.push_back(
          translationEigenRatio(icp.configuration().chain->errorMinimizer()->covariance()));
    };
    result.computed = icp.compute(keyFrame(5), keyFrame(7), {}, false, 0.15f, 0.25f);
    ratio();
    result.vio = icp.refineVioTransform(*map, keyFrame(5), keyFrame(6));
    ratio();
    const util::Transform movedGuess = move * guess;
    result.loop = icp.refineLoopClosureTransform(*map, keyFrame(2), keyFrame(11), movedGuess);
    ratio();
    result.vioCorrection =
        keyFrame(5).pose * result.vio.relativePose * util::Transform::inverse(keyFrame(6).pose);
    result.loopCorrection =
        keyFrame(2).pose * result.loop.relativePose * util::Transform::inverse(movedGuess);
    // Four degrees of freedom keep the new key frame's tilt in the moved world too.
    const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
    const util::Transform refined = keyFrame(5).pose * result.vio.relativePose;
    EXPECT_LT((util::rotateByQuaternion(refined.rotation.conjugate(), up) -
               util::rotateByQuaternion(keyFrame(6).pose.rotation.conjugate(), up)).norm(),
              1e-12);
    return result;
  };

  const Registrations atOrigin = registerIn(util::Transform::identity());
  expectAccurate(atOrigin.computed, 5, 7);
  expectAccurate(atOrigin.vio, 5, 6);
  expectAccurate(atOrigin.loop, 2, 11);

  const Eigen::Vector3d axisPoint(-60.0, 25.0, 0.0);
  const Eigen::Quaterniond yaw(Eigen::AngleAxisd(2.2, Eigen::Vector3d::UnitZ()));
  struct Case {
    const char* name;
    util::Transform move;
  };
  const std::vector<Case> cases = {
      {"shifted by 50 m", util::Transform::make({30.0, -40.0, 0.0}, Eigen::Quaterniond::Identity())},
      {"shifted by 50 m, also upwards",
       util::Transform::make({0.0, 40.0, 30.0}, Eigen::Quaterniond::Identity())},
      {"turned about a vertical axis 65 m away",
       util::Transform::make(axisPoint - util::rotateByQuaternion(yaw, axisPoint), yaw)},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    const Registrations far = registerIn(testCase.move);
    const std::vector<std::pair<const RegistrationResult*, const RegistrationResult*>> pairs = {
        {&atOrigin.computed, &far.computed}, {&atOrigin.vio, &far.vio}, {&atOrigin.loop, &far.loop}};
    for (const auto& [near, away] : pairs) {
      ASSERT_TRUE(away->success);
      // Far away the clouds' single-precision coordinates of 50 to 100 m resolve 4 to 8 µm.
      const auto difference = poseError(away->relativePose, near->relativePose);
      EXPECT_LT(difference.first, 3e-5);
      EXPECT_LT(difference.second, 1e-6);
      const auto prior = poseError(away->priorRelativePose, near->priorRelativePose);
      EXPECT_LT(prior.first + prior.second, 1e-9);
    }
    // The degeneracy gate reads the same spread. It is not exact: at convergence the noise-free
    // matches lie at rounding distance, so rounding picks the trimmed share.
    for (std::size_t i = 0; i < far.ratios.size(); ++i) {
      EXPECT_NEAR(far.ratios[i], atOrigin.ratios[i], 1e-2 * atOrigin.ratios[i]) << i;
    }
    EXPECT_GT(far.vioCorrection.translation.norm(), parameters.slam.icpMaxTranslation);
    EXPECT_GT(far.loopCorrection.translation.norm(), parameters.slam.icpMaxTranslation);
  }
}

TEST_F(IcpRegistrationTest, RefineVioNeedsTheConstraint) {
  build(truth);
  map->removeConstraint(3, 4);
  keyFrame(4).pose = perturbed(truth[3], {0.02, 0, 0}, {0, 0, 0.01});
  const RegistrationResult result = icp().refineVioTransform(*map, keyFrame(3), keyFrame(4));
  EXPECT_FALSE(result.success);
  const auto prior = poseError(result.priorRelativePose,
                               util::Transform::inverse(truth[2]) * keyFrame(4).pose);
  EXPECT_LT(prior.first + prior.second, 1e-12);
}

TEST_F(IcpRegistrationTest, PointCountGateAndTheFourDofWarning) {
  parameters.slam.icpVoxelSize = 0.0f;
  std::vector<Eigen::Vector3d> corner;
  PointSet reference = PointSet::withSize(100);
  for (Eigen::Index i = 0; i < 100; ++i) {
    reference.positions.col(i) = world.points[static_cast<std::size_t>(i * 37)].cast<float>();
    reference.normals.col(i) = world.normals[static_cast<std::size_t>(i * 37)].cast<float>();
  }
  PointSet shorter = reference;
  shorter.keepColumns([] {
    std::vector<Eigen::Index> kept(99);
    std::iota(kept.begin(), kept.end(), 0);
    return kept;
  }());
  const util::Transform untouched = poseOf({9, 9, 9}, 1.0);
  util::Transform correction = untouched;
  EXPECT_TRUE(icp().registerClouds(reference, reference, correction, false, "compute", 0.0f, 0.0f));
  EXPECT_LT(correction.translation.norm(), 1e-6);
  correction = untouched;
  EXPECT_FALSE(icp().registerClouds(reference, shorter, correction, false, "compute", 0.0f, 0.0f));
  EXPECT_FALSE(icp().registerClouds(shorter, reference, correction, false, "compute", 0.0f, 0.0f));
  EXPECT_EQ(correction, untouched);

  odometry::Parameters pointToPoint;
  pointToPoint.slam.icpPointToPlane = false;
  IcpRegistration other(pointToPoint, queries.get());
  testing::internal::CaptureStderr();
  other.registerClouds(shorter, shorter, correction, true, "compute", 0.0f, 0.0f);
  other.registerClouds(reference, reference, correction, true, "compute", 0.0f, 0.0f);
  const std::string line = "Quorlis WARN: 4 DoF is not available for point to point point ICP, using 6DoF.\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  EXPECT_EQ(other.configuration().chain->errorMinimizer(), other.configuration().sixDofMinimizer);
}

TEST_F(IcpRegistrationTest, OverlapIsTheSmallerCloudsMatchedShare) {
  parameters.slam.icpPointToPlane = false;
  parameters.slam.icpMaxCorrespondenceAngle = 0.0f;
  parameters.slam.icpTrimRatio = 1.0f;
  parameters.slam.icpVoxelSize = 0.0f;
  // 100 points, 30 of which the other cloud repeats; the rest of each cloud lies far away.
  auto cloud = [&](Eigen::Index count, float farOffset) {
    PointSet result = PointSet::withSize(count);
    for (Eigen::Index i = 0; i < count; ++i) {
      Eigen::Vector3f point = world.points[static_cast<std::size_t>(i * 13)].cast<float>();
      if (i >= 30) point += Eigen::Vector3f(farOffset, 0.0f, 0.0f);
      result.positions.col(i) = point;
    }
    return result;
  };
  const PointSet reference = cloud(100, 20.0f);
  for (const PointSet& reading : {cloud(100, -20.0f), cloud(200, -20.0f)}) {
    util::Transform correction;
    EXPECT_EQ(icp().overlap(reference, reading, util::Transform::identity()), 0.3f);
    EXPECT_EQ(icp().overlap(reading, reference, util::Transform::identity()), 0.3f);
    EXPECT_TRUE(icp().registerClouds(reference, reading, correction, false, "compute", 0.3f, 0.0f));
    EXPECT_FALSE(icp().registerClouds(reference, reading, correction, false, "compute", 0.31f, 0.0f));
  }
  EXPECT_EQ(icp().overlap(PointSet(), reference, util::Transform::identity()), 0.0f);
}

TEST(EigenRatioTest, TranslationBlockSpread) {
  Matrix6d covariance = Matrix6d::Zero();
  covariance(0, 0) = 5.0;  // the rotation block is not read
  EXPECT_TRUE(std::isnan(translationEigenRatio(covariance)));
  // 0/0 passes any minimum: the test is "minimum > ratio".
  EXPECT_FALSE(0.1 > translationEigenRatio(covariance));
  covariance.bottomRightCorner<3, 3>() = Eigen::Vector3d(1.0, 1.0, 0.05).asDiagonal();
  EXPECT_DOUBLE_EQ(translationEigenRatio(covariance), 0.05);
  // Scale does not matter, and a general (rotated) block gives the same spread.
  const Eigen::Matrix3d turn = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
  covariance.bottomRightCorner<3, 3>() =
      1e-9 * turn * Eigen::Vector3d(1.0, 1.0, 0.05).asDiagonal() * turn.transpose();
  EXPECT_NEAR(translationEigenRatio(covariance), 0.05, 1e-12);
}

TEST_F(IcpRegistrationTest, APlaneFailsTheDegeneracyGate) {
  // Only the floor.
  WorldCloud floor;
  for (std::size_t i = 0; i < world.points.size(); ++i) {
    if (world.points[i].z() == 0.0 && world.normals[i] == Eigen::Vector3d::UnitZ()) {
      floor.points.push_back(world.points[i]);
      floor.normals.push_back(world.normals[i]);
    }
  }
  world = floor;
  build(truth);
  EXPECT_FALSE(icp().compute(keyFrame(3), keyFrame(4), {}, false, 0.0f, 0.1f).success);
  EXPECT_TRUE(icp().compute(keyFrame(3), keyFrame(4), {}, false, 0.0f, 0.0f).success);
}

class ProximityTest : public IcpRegistrationTest {
 protected:
  void SetUp() override {
    IcpRegistrationTest::SetUp();
    parameters.slam.icpProximitySkipRecent = 3;
    parameters.slam.icpProximityRadius = 10.0f;
    build(truth);
    // Cloud means 100 m apart, except those of key frames 1 and 12, which nearly meet.
    for (std::int32_t id = 1; id <= 12; ++id) {
      const bool near = id == 1 || id == 12;
      keyFrame(id).pointCloud->mean = Eigen::Vector3f(near ? 0.0f : 100.0f * id, 0.0f, 0.0f);
    }
  }
};

TEST_F(ProximityTest, TimeGateSkippedPredecessorsAndAcceptance) {
  KeyFrame* found = &keyFrame(12);
  // Key frame 3 is 3 s after the start (time 0): inside the 5 s gate. Nothing is written.
  EXPECT_FALSE(icp().proximityDetection(*map, found, keyFrame(3)).success);
  EXPECT_EQ(found, &keyFrame(12));
  // Key frame 4's predecessors 3, 2 and 1 are skipped; 5..12 all lie far away.
  keyFrame(4).time = 5.0;  // exactly the gap: goes through
  EXPECT_FALSE(icp().proximityDetection(*map, found, keyFrame(4)).success);
  EXPECT_EQ(found, nullptr);
  // Key frame 12 finds key frame 1 and registers against it.
  const RegistrationResult result = icp().proximityDetection(*map, found, keyFrame(12));
  EXPECT_EQ(found, &keyFrame(1));
  expectAccurate(result, 1, 12);
  EXPECT_EQ(icp().lastProximityTime(), 12.0);
  // Within 5 s of that, nothing runs.
  keyFrame(11).time = 13.0;
  found = nullptr;
  EXPECT_FALSE(icp().proximityDetection(*map, found, keyFrame(11)).success);
}

TEST_F(ProximityTest, RejectionKeepsTheTimeAndNoCloudSearchesNothing) {
  parameters.slam.icpProximityMinOverlap = 0.99f;
  KeyFrame* found = nullptr;
  EXPECT_FALSE(icp().proximityDetection(*map, found, keyFrame(12)).success);
  EXPECT_EQ(found, &keyFrame(1));
  EXPECT_EQ(icp().lastProximityTime(), 0.0);

  keyFrame(10).pointCloud.reset();
  KeyFrame* untouched = &keyFrame(7);
  EXPECT_FALSE(icp().proximityDetection(*map, untouched, keyFrame(10)).success);
  EXPECT_EQ(untouched, &keyFrame(7));
}

TEST_F(ProximityTest, FewerPredecessorsThanTheSkipAreAllSkipped) {
  parameters.slam.icpProximitySkipRecent = 30;
  KeyFrame* found = &keyFrame(3);
  EXPECT_FALSE(icp().proximityDetection(*map, found, keyFrame(12)).success);
  EXPECT_EQ(found, nullptr);
}

}  // namespace
}  // namespace slam
