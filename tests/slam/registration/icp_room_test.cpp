// Known-answer registrations of rendered room clouds along the room tour.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "slam/map/map_queries.h"
#include "slam/registration/internal/icp_registration.h"
#include "tests/support/room_clouds.h"

namespace slam {
namespace {

using test_support::RoomTourSlamMap;

constexpr double kDegree = M_PI / 180.0;

struct Errors {
  std::vector<double> positions;
  std::vector<double> angles;
  int failures = 0;

  void add(const RegistrationResult& result, const util::Transform& truth) {
    if (!result.success) {
      ++failures;
      return;
    }
    const auto [position, angle] = test_support::poseError(result.relativePose, truth);
    positions.push_back(position);
    angles.push_back(angle);
  }
  // Share of all trials (or of the accepted ones) that succeeded within the bounds.
  double shareWithin(double maxPosition, double maxAngle, bool ofAccepted = false) const {
    int good = 0;
    for (std::size_t i = 0; i < positions.size(); ++i) {
      good += positions[i] < maxPosition && angles[i] < maxAngle ? 1 : 0;
    }
    return static_cast<double>(good) /
           static_cast<double>(positions.size() + (ofAccepted ? 0 : failures));
  }
  static double quantile(std::vector<double> values, double q) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))];
  }
  void print(const char* name) const {
    std::cout << name << ": " << positions.size() << " accepted, " << failures << " rejected; "
              << "position error median " << quantile(positions, 0.5) * 1e3 << " mm, 95% "
              << quantile(positions, 0.95) * 1e3 << " mm, max " << quantile(positions, 1.0) * 1e3
              << " mm; angle error median " << quantile(angles, 0.5) / kDegree << " deg, 95% "
              << quantile(angles, 0.95) / kDegree << " deg, max " << quantile(angles, 1.0) / kDegree
              << " deg; within 1 cm and 0.3 deg: " << shareWithin(0.01, 0.3 * kDegree) << " of all, "
              << shareWithin(0.01, 0.3 * kDegree, true) << " of the accepted\n";
  }
};

// A perturbation of up to `maxShift` metres and `maxAngle` radians that turns the pose about
// `pivot` (world coordinates): yaw about world z only, or about a random axis.
util::Transform perturb(const util::Transform& pose, const Eigen::Vector3d& pivot, double maxShift,
                        double maxAngle, bool yawOnly, std::mt19937_64& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::normal_distribution<double> normal;
  const Eigen::Vector3d shiftDirection = Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
  const Eigen::Vector3d axis = yawOnly ? Eigen::Vector3d::UnitZ()
                                       : Eigen::Vector3d(normal(random), normal(random), normal(random)).normalized();
  const double angle = (2.0 * unit(random) - 1.0) * maxAngle;
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(angle, axis));
  return util::Transform::make(
      pivot + turn * (pose.translation - pivot) + unit(random) * maxShift * shiftDirection,
      (turn * pose.rotation).normalized());
}

// What a perturbation turns about. About the reading cloud's centre the cloud moves by the shift
// alone; about the key frame's origin (the camera) a turn of 5° also swings a cloud whose centre
// lies 3 to 4 m ahead by up to 26 to 35 cm more, which with the shift can pass the divergence
// bound.
enum class Pivot { kCloudCentre, kKeyFrameOrigin };

class IcpRoomTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_support::RoomTourMapOptions options;
    options.keyFrames = 72;
    options.landmarks = 50;
    options.relativePoseConstraints = true;
    room_ = new RoomTourSlamMap(test_support::buildRoomTourSlamMap(odometry::Parameters{}, options));
    test_support::addRoomClouds(*room_, test_support::roomScene(), {}, 7);
    wellPosed_ = new std::vector<std::int32_t>(wellPosedPairs());
  }
  static void TearDownTestSuite() {
    delete room_;
    room_ = nullptr;
    delete wellPosed_;
    wellPosed_ = nullptr;
  }

  SlamMap& map() { return *room_->map; }
  KeyFrame& keyFrame(std::int32_t id) { return room_->map->keyFrame(id, false); }
  const util::Transform& truth(std::int32_t id) { return room_->truePoses.at(id); }
  util::Transform trueRelative(std::int32_t first, std::int32_t second) {
    return util::Transform::inverse(truth(first)) * truth(second);
  }
  void resetPoses() {
    for (const auto& [id, pose] : room_->truePoses) keyFrame(id).pose = pose;
  }
  // The point key frame `id`'s perturbations turn about, in world coordinates.
  Eigen::Vector3d pivotOf(std::int32_t id, Pivot pivot) {
    if (pivot == Pivot::kKeyFrameOrigin) return truth(id).translation;
    return truth(id).translation +
           util::rotateByQuaternion(truth(id).rotation,
                                    Eigen::Vector3d(keyFrame(id).pointCloud->mean.cast<double>()));
  }

  // The pairs (k, k + 1) whose new key frame sees enough structure: they register at their true
  // poses with the default (point-to-plane) configuration. Along the tour the camera also sees a
  // single wall from half a metre or mostly the floor and ceiling; those views fail the
  // degeneracy test by design (see APlaneAndACorridorFailTheEigenvalueGate) and are no trials.
  static std::vector<std::int32_t> wellPosedPairs() {
    const auto queries = MapQueries::create();
    const odometry::Parameters parameters;
    IcpRegistration icp(parameters, queries.get());
    std::vector<std::int32_t> firsts;
    SlamMap& map = *room_->map;
    for (std::int32_t first = 1; first < static_cast<std::int32_t>(room_->truePoses.size()); ++first) {
      if (icp.refineVioTransform(map, map.keyFrame(first, false), map.keyFrame(first + 1, false))
              .success) {
        firsts.push_back(first);
      }
    }
    std::cout << firsts.size() << " of " << room_->truePoses.size() - 1
              << " pairs register at their true poses\n";
    return firsts;
  }

  // Refines well-posed pairs (k, k + 1) over `trials` perturbations of the new key frame's pose,
  // up to 10 cm and 5° times `spread` (0: every trial starts at the truth).
  Errors refineVio(const odometry::Parameters& parameters, int trials, bool yawOnly,
                   Pivot pivot = Pivot::kCloudCentre, double spread = 1.0) {
    const auto queries = MapQueries::create();
    IcpRegistration icp(parameters, queries.get());
    resetPoses();
    // Of those, the ones this configuration registers at the true poses.
    std::vector<std::int32_t> firsts;
    for (std::int32_t first : *wellPosed_) {
      if (icp.refineVioTransform(map(), keyFrame(first), keyFrame(first + 1)).success) {
        firsts.push_back(first);
      }
    }
    std::cout << firsts.size() << " of them with this configuration\n";
    EXPECT_GE(firsts.size(), 12u);
    std::mt19937_64 random(42);
    Errors errors;
    for (int trial = 0; trial < trials && !firsts.empty(); ++trial) {
      const std::int32_t first = firsts[static_cast<std::size_t>(trial) % firsts.size()];
      const std::int32_t second = first + 1;
      keyFrame(second).pose = perturb(truth(second), pivotOf(second, pivot), spread * 0.10,
                                      spread * 5.0 * kDegree, yawOnly, random);
      const RegistrationResult result = icp.refineVioTransform(map(), keyFrame(first), keyFrame(second));
      errors.add(result, trueRelative(first, second));
      if (result.success && parameters.slam.icpVioFourDof && parameters.slam.icpPointToPlane) {
        // The new key frame keeps its tilt exactly.
        const util::Transform refined = keyFrame(first).pose * result.relativePose;
        const Eigen::Vector3d up = Eigen::Vector3d::UnitZ();
        EXPECT_LT((util::rotateByQuaternion(refined.rotation.conjugate(), up) -
                   util::rotateByQuaternion(keyFrame(second).pose.rotation.conjugate(), up)).norm(),
                  1e-12);
      }
      keyFrame(second).pose = truth(second);
    }
    return errors;
  }

  static RoomTourSlamMap* room_;
  static std::vector<std::int32_t>* wellPosed_;
};

RoomTourSlamMap* IcpRoomTest::room_ = nullptr;
std::vector<std::int32_t>* IcpRoomTest::wellPosed_ = nullptr;

TEST_F(IcpRoomTest, VioRefinementRecoversYawAndTranslationInFourDof) {
  const Errors errors = refineVio(odometry::Parameters{}, 200, true);
  errors.print("refineVioTransform, 4 DoF, point to plane");
  EXPECT_GE(errors.shareWithin(0.01, 0.3 * kDegree), 0.95);
  // Turned about the camera, starts that swing the cloud beyond the divergence bound are turned
  // down; the accepted ones meet the bars.
  const Errors aboutCamera = refineVio(odometry::Parameters{}, 200, true, Pivot::kKeyFrameOrigin);
  aboutCamera.print("refineVioTransform, 4 DoF, point to plane, turned about the camera");
  EXPECT_GE(aboutCamera.shareWithin(0.01, 0.3 * kDegree, true), 0.95);
}

TEST_F(IcpRoomTest, VioRefinementRecoversAllAxesInSixDof) {
  odometry::Parameters parameters;
  parameters.slam.icpVioFourDof = false;
  const Errors errors = refineVio(parameters, 200, false);
  errors.print("refineVioTransform, 6 DoF, point to plane");
  EXPECT_GE(errors.shareWithin(0.01, 0.3 * kDegree), 0.95);
  const Errors aboutCamera = refineVio(parameters, 200, false, Pivot::kKeyFrameOrigin);
  aboutCamera.print("refineVioTransform, 6 DoF, point to plane, turned about the camera");
  EXPECT_GE(aboutCamera.shareWithin(0.01, 0.3 * kDegree, true), 0.95);
}

TEST_F(IcpRoomTest, PointToPointTypicallyStaysWithinTwoCentimetres) {
  odometry::Parameters parameters;
  parameters.slam.icpPointToPlane = false;
  const Errors errors = refineVio(parameters, 200, false);
  errors.print("refineVioTransform, point to point");
  std::cout << "within 2 cm and 0.5 deg: " << errors.shareWithin(0.02, 0.5 * kDegree) << "\n";
  // Point to point with these settings takes well under 95 % of the starts within 2 cm and 0.5°
  // (70 % of these 200). It moves the cloud along a direction only through the matches on
  // surfaces facing that direction, 6 to 26 % of the matches for the weakest direction of these
  // views; it closes that share of the offset per step and stops once a step is below 1 mm.
  // Its own minimum, reached from the truth without the change stop, lies 21 to 43 mm off on 3 of
  // the 23 pairs (12 % of the trials): matches of surfaces that the reference does not cover pull
  // along the planes there. The thinning is not the cause (without the grid 61 %), nor are the
  // iterations (400 without the change stop: 84 %).
  EXPECT_LT(Errors::quantile(errors.positions, 0.5), 0.02);
  EXPECT_LT(Errors::quantile(errors.angles, 0.5), 0.5 * kDegree);
  EXPECT_GE(errors.positions.size(), 180u);

  // Started at the truth, the 20 iterations slide towards those minima. The change stop, measured
  // at the reference's centre, sees steps of about 1 mm on the pair whose minimum lies 43 mm off,
  // which ends 21 mm off; every other pair stays within the bars.
  const Errors atTheTruth = refineVio(parameters, static_cast<int>(wellPosed_->size()), false,
                                      Pivot::kCloudCentre, 0.0);
  atTheTruth.print("refineVioTransform, point to point, started at the truth");
  EXPECT_GE(atTheTruth.shareWithin(0.02, 0.5 * kDegree), 0.95);
  EXPECT_LT(Errors::quantile(atTheTruth.angles, 1.0), 0.5 * kDegree);
}

TEST_F(IcpRoomTest, EstimatedNormalsMeetThePointToPlaneBars) {
  // The same clouds without their normals.
  std::map<std::int32_t, std::shared_ptr<KeyFramePointCloud>> kept;
  for (const auto& [id, pose] : room_->truePoses) {
    kept[id] = keyFrame(id).pointCloud;
    auto bare = std::make_shared<KeyFramePointCloud>(*kept[id]);
    bare->normals.clear();
    keyFrame(id).pointCloud = bare;
  }
  odometry::Parameters parameters;
  parameters.slam.icpEstimateNormals = true;
  const Errors errors = refineVio(parameters, 100, true);
  for (const auto& [id, cloud] : kept) keyFrame(id).pointCloud = cloud;
  errors.print("refineVioTransform, 4 DoF, estimated normals");
  // Normals from seven neighbours of the thinned cloud are noisier, so the gates turn down a few
  // more trials; what they accept meets the bars.
  EXPECT_GE(errors.shareWithin(0.01, 0.3 * kDegree, true), 0.95);
  EXPECT_GE(errors.shareWithin(0.01, 0.3 * kDegree), 0.85);
}

TEST_F(IcpRoomTest, MapOperationsReachTheSameAccuracy) {
  const auto queries = MapQueries::create();
  odometry::Parameters parameters;
  IcpRegistration icp(parameters, queries.get());
  std::mt19937_64 random(5);
  std::mt19937_64 aboutCameraRandom(6);
  Errors computed;
  Errors computedAboutCamera;
  Errors loops;
  resetPoses();
  // Each operation is tried on the pairs for which it passes its gates at the true poses.
  int computePairs = 0;
  int loopPairs = 0;
  for (std::int32_t first : *wellPosed_) {
    // The sub-module's call for a pair joined by a constraint, 6 DoF, from a perturbed pose.
    const KeyFrameConstraint& constraint = map().constraint(first, first + 1);
    const auto compute = [&] {
      return icp.compute(keyFrame(first), keyFrame(first + 1), constraint.relativePose.weights,
                         false, parameters.slam.icpComputeMinOverlap,
                         parameters.slam.icpComputeMinEigenRatio);
    };
    if (compute().success) {
      ++computePairs;
      for (int trial = 0; trial < 5; ++trial) {
        keyFrame(first + 1).pose = perturb(truth(first + 1), pivotOf(first + 1, Pivot::kCloudCentre),
                                           0.10, 5.0 * kDegree, false, random);
        const RegistrationResult result = compute();
        computed.add(result, trueRelative(first, first + 1));
        if (result.success) {
          EXPECT_EQ(result.weighting, constraint.relativePose.weights);
        }
        keyFrame(first + 1).pose =
            perturb(truth(first + 1), pivotOf(first + 1, Pivot::kKeyFrameOrigin), 0.10,
                    5.0 * kDegree, false, aboutCameraRandom);
        computedAboutCamera.add(compute(), trueRelative(first, first + 1));
      }
      keyFrame(first + 1).pose = truth(first + 1);
    }

    // A loop closure onto a key frame two steps back, from a guess 10 cm off.
    const std::int32_t current = first + 2;
    if (current > static_cast<std::int32_t>(room_->truePoses.size())) continue;
    const auto loop = [&](const util::Transform& guess) {
      return icp.refineLoopClosureTransform(map(), keyFrame(first), keyFrame(current), guess);
    };
    if (!loop(truth(current)).success) continue;
    ++loopPairs;
    for (int trial = 0; trial < 5; ++trial) {
      loops.add(loop(perturb(truth(current), truth(current).translation, 0.10, 0.0, false, random)),
                trueRelative(first, current));
    }
  }
  std::cout << computePairs << " pairs for compute, " << loopPairs << " for loop closures\n";
  EXPECT_GE(computePairs, 3);
  EXPECT_GE(loopPairs, 10);
  computed.print("compute, 6 DoF");
  computedAboutCamera.print("compute, 6 DoF, turned about the camera");
  loops.print("refineLoopClosureTransform, guess 10 cm off");
  EXPECT_GE(computed.shareWithin(0.01, 0.3 * kDegree), 0.95);
  EXPECT_GE(loops.shareWithin(0.01, 0.3 * kDegree), 0.9);

  // A revisit: a late key frame, its pose a little off, searches the key frames older than its
  // ten predecessors, finds the one whose cloud lies nearest and registers against it. The latest
  // key frame whose detection goes through at the true poses is the one tried. The camera sees
  // little more than a wall and the floor at a time, which the proximity gate's 0.25 turns down:
  // the trial takes the refinement's 0.1.
  parameters.slam.icpProximitySkipRecent = 10;
  parameters.slam.icpProximityMinEigenRatio = 0.1f;
  std::int32_t current = static_cast<std::int32_t>(room_->truePoses.size());
  // The map also holds the key frames after it, which a live map would not have yet: their clouds
  // are hidden from the search meanwhile.
  std::map<std::int32_t, std::shared_ptr<KeyFramePointCloud>> hidden;
  const auto hideAfter = [&](std::int32_t last) {
    for (std::int32_t id = last + 1; id <= static_cast<std::int32_t>(room_->truePoses.size()); ++id) {
      if (keyFrame(id).pointCloud) hidden[id] = std::move(keyFrame(id).pointCloud);
    }
  };
  for (; current > 40; --current) {
    hideAfter(current);
    KeyFrame* match = nullptr;
    if (IcpRegistration(parameters, queries.get()).proximityDetection(map(), match, keyFrame(current)).success) {
      break;
    }
  }
  ASSERT_GT(current, 40);
  Errors proximity;
  for (int trial = 0; trial < 5; ++trial) {
    keyFrame(current).pose =
        perturb(truth(current), truth(current).translation, 0.05, 2.0 * kDegree, true, random);
    KeyFrame* match = nullptr;
    IcpRegistration fresh(parameters, queries.get());  // each starts outside the time gate
    const RegistrationResult result = fresh.proximityDetection(map(), match, keyFrame(current));
    ASSERT_NE(match, nullptr);
    EXPECT_LT(match->id, current - 10);
    proximity.add(result, trueRelative(match->id, current));
    if (trial == 0) std::cout << "proximity: key frame " << current << " found " << match->id << "\n";
  }
  keyFrame(current).pose = truth(current);
  for (auto& [id, cloud] : hidden) keyFrame(id).pointCloud = std::move(cloud);
  proximity.print("proximityDetection");
  EXPECT_EQ(proximity.shareWithin(0.01, 0.3 * kDegree), 1.0);
}

// Clouds of one camera placed by lookAt, in that camera's coordinates.
std::shared_ptr<KeyFramePointCloud> viewCloud(const test_support::Scene& scene,
                                              const Eigen::Vector3d& eye,
                                              const Eigen::Vector3d& target, util::Transform& pose) {
  static const test_support::StereoRig rig = test_support::eurocStereoRig();
  const Eigen::Isometry3d cameraToWorld =
      test_support::lookAt(eye, target, Eigen::Vector3d(0, 0, -1));
  pose = util::Transform::make(cameraToWorld.translation(), Eigen::Quaterniond(cameraToWorld.linear()));
  std::mt19937_64 random(3);
  return test_support::renderRoomCloud(scene, *rig.cameras[0], util::Transform::identity(), pose,
                                       {}, random);
}

TEST(IcpDegeneracyTest, APlaneAndACorridorFailTheEigenvalueGate) {
  test_support::Scene plane;
  plane.addPlane({0, 0, 0}, {0, 0, 1});
  test_support::Scene corridor;
  corridor.addPlane({0, 0, 0}, {0, 0, 1});
  corridor.addPlane({0, 0, 2.5}, {0, 0, -1});
  corridor.addPlane({0, -1, 0}, {0, 1, 0});
  corridor.addPlane({0, 1, 0}, {0, -1, 0});
  test_support::Scene room = test_support::roomScene();
  struct Case {
    const char* name;
    const test_support::Scene* scene;
    Eigen::Vector3d eye;
    Eigen::Vector3d target;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"plane", &plane, {0, 0, 1.5}, {2, 0, 0}, false},
      {"corridor", &corridor, {0, 0, 1.2}, {5, 0, 1.2}, false},
      {"room corner", &room, {1, 1, 1.5}, {4, 4, 0.5}, true},
  };
  const auto queries = MapQueries::create();
  odometry::Parameters parameters;
  IcpRegistration icp(parameters, queries.get());
  std::int32_t id = 0;
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    KeyFrame first;
    KeyFrame second;
    first.id = ++id;
    second.id = ++id;
    first.pointCloud = viewCloud(*testCase.scene, testCase.eye, testCase.target, first.pose);
    second.pointCloud = viewCloud(*testCase.scene, testCase.eye + Eigen::Vector3d(0.05, 0.0, 0.0),
                                  testCase.target, second.pose);
    ASSERT_GT(first.pointCloud->points.size(), 1000u);
    EXPECT_EQ(icp.compute(first, second, {}, false, 0.3f, 0.1f).success, testCase.passes);
    // Without the gate the registration itself goes through.
    EXPECT_TRUE(icp.compute(first, second, {}, false, 0.3f, 0.0f).success);
  }
}

TEST(IcpOverlapTest, TwentyPercentOverlapFailsAMinimumOfThirtyPercent) {
  util::Transform pose;
  const auto whole = viewCloud(test_support::roomScene(), {-1, -1, 1.5}, {4, 3, 1.0}, pose);
  // Split the view by the horizontal image coordinate x/z into [0, 50 %) and [40 %, 90 %).
  std::vector<float> slopes;
  for (const auto& point : whole->points) slopes.push_back(point.x() / point.z());
  std::vector<float> sorted = slopes;
  std::sort(sorted.begin(), sorted.end());
  const auto at = [&](double q) { return sorted[static_cast<std::size_t>(q * (sorted.size() - 1))]; };
  auto left = std::make_shared<KeyFramePointCloud>();
  auto right = std::make_shared<KeyFramePointCloud>();
  for (std::size_t i = 0; i < slopes.size(); ++i) {
    if (slopes[i] < at(0.5)) {
      left->points.push_back(whole->points[i]);
      left->normals.push_back(whole->normals[i]);
    }
    if (slopes[i] >= at(0.4) && slopes[i] < at(0.9)) {
      right->points.push_back(whole->points[i]);
      right->normals.push_back(whole->normals[i]);
    }
  }
  KeyFrame first;
  KeyFrame second;
  first.id = 1;
  second.id = 2;
  first.pose = second.pose = pose;
  first.pointCloud = left;
  second.pointCloud = right;
  const auto queries = MapQueries::create();
  odometry::Parameters parameters;
  IcpRegistration icp(parameters, queries.get());
  EXPECT_FALSE(icp.compute(first, second, {}, false, 0.3f, 0.0f).success);
  EXPECT_TRUE(icp.compute(first, second, {}, false, 0.1f, 0.0f).success);
}

}  // namespace
}  // namespace slam
