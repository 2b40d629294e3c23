/*
 * Checks a solver that finds a pose from two model points and their image rays when the rotation
 * axis is known, then the estimator for the same problem, and finally that estimator under RANSAC.
 * Throughout, rotation * modelPoint + translation gives the point in the camera frame, which
 * should lie on imageRay. makeScene builds such data from a known pose, and the tests compare
 * results with that pose or measure how far predicted points are off their rays.
 */
#include "tracker/geometry/two_point_pose.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/random_draws.h"
#include "tracker/geometry/sample_consensus.h"

namespace {

using tracker::PartialRotationCorrespondence;
using tracker::PartialRotationPose;

// A pose with its rotation about `axis` and random points in front of the camera under it.
struct Scene {
  Eigen::Vector3d axis;
  Eigen::Matrix3d rotation;
  Eigen::Vector3d translation;
  std::vector<PartialRotationCorrespondence> correspondences;
};

// The rotation angle covers the full circle, -180 to 180 degrees. The engine is passed by
// reference, so each call continues its sequence and gives another scene.
Scene makeScene(std::mt19937& engine, const Eigen::Vector3d& axis, int points) {
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  Scene scene;
  scene.axis = axis.normalized();
  scene.rotation = Eigen::AngleAxisd(M_PI * uniform(engine), scene.axis).toRotationMatrix();
  scene.translation = test_support::drawVector<3>(uniform, engine);
  while (static_cast<int>(scene.correspondences.size()) < points) {
    // A point 2 to 8 m in front of the camera, expressed in the model frame.
    const Eigen::Vector3d u = test_support::drawVector<3>(uniform, engine);
    const Eigen::Vector3d inCamera(2 * u.x(), 2 * u.y(), 5 + 3 * u.z());
    PartialRotationCorrespondence correspondence;
    // Inverts the pose, so that applying it gives inCamera again; for a rotation the transpose is
    // the inverse.
    correspondence.modelPoint = scene.rotation.transpose() * (inCamera - scene.translation);
    // Rays of any length are accepted.
    correspondence.imageRay = inCamera * (0.5 + uniform(engine) * 0.25);
    scene.correspondences.push_back(correspondence);
  }
  return scene;
}

// atan2 stays accurate for tiny angles and needs no unit vectors. An arc cosine would not do for
// the 1e-9 limits here: cos(1e-9) = 1 - 5e-19 rounds to 1 in double.
double angleBetween(const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
  return std::atan2(a.cross(b).norm(), a.dot(b));
}

// The solver may return two poses; both have to satisfy the data, and at least one has to be the
// pose behind the scene. The third axis is passed without normalising it, so the solver must
// accept any length.
TEST(TwoPointPoseSolverTest, RecoversNoiseFreePosesExactlyAboutAnyAxis) {
  std::mt19937 engine(7);
  const Eigen::Vector3d axes[] = {Eigen::Vector3d::UnitZ(), Eigen::Vector3d::UnitY(),
                                  Eigen::Vector3d(0.3, -0.5, 2.0)};
  for (const Eigen::Vector3d& axis : axes) {
    for (int trial = 0; trial < 200; ++trial) {
      SCOPED_TRACE(::testing::Message() << "axis " << axis.transpose() << " trial " << trial);
      const Scene scene = makeScene(engine, axis, 2);
      const PartialRotationCorrespondence& first = scene.correspondences[0];
      const PartialRotationCorrespondence& second = scene.correspondences[1];
      Eigen::Quaterniond rotations[2];
      Eigen::Vector3d translations[2];
      const int count = tracker::twoPointPosePartialRotation(
          axis, first.modelPoint, second.modelPoint, first.imageRay, second.imageRay, rotations,
          translations);
      ASSERT_GE(count, 1);
      ASSERT_LE(count, 2);
      bool found = false;
      for (int i = 0; i < count; ++i) {
        // Every solution is a rotation about the axis that puts both points on their rays.
        const Eigen::AngleAxisd angleAxis(rotations[i]);
        // AngleAxisd reports a non-negative angle, so a negative turn about the axis shows up as a
        // positive one about its opposite, with a dot product of -1.
        EXPECT_NEAR(std::abs(angleAxis.axis().dot(scene.axis)), 1.0, 1e-9);
        for (const PartialRotationCorrespondence& datum : scene.correspondences) {
          const Eigen::Vector3d predicted = rotations[i] * datum.modelPoint + translations[i];
          EXPECT_LT(angleBetween(predicted, datum.imageRay), 1e-9);
          EXPECT_GT(predicted.dot(datum.imageRay), 0.0);
        }
        found = found || ((rotations[i].toRotationMatrix() - scene.rotation).norm() < 1e-9 &&
                          (translations[i] - scene.translation).norm() < 1e-9);
      }
      EXPECT_TRUE(found);
    }
  }
}

// In the fourth call the rays span a plane with normal (-1, -1, 1); turning the difference (0.01,
// 0, 5) about z keeps its dot product with that normal above 4.9, so it cannot lie in the plane.
// In the fifth, the difference (0, 0.1, 5) has to turn until y is 0 and x is 0.1 or -0.1, which
// puts the first point at a depth of about -2.5.
TEST(TwoPointPoseSolverTest, DegenerateConfigurationsHaveNoSolution) {
  Eigen::Quaterniond rotations[2];
  Eigen::Vector3d translations[2];
  const Eigen::Vector3d z = Eigen::Vector3d::UnitZ();
  const Eigen::Vector3d ray1(0.1, 0.2, 1.0);
  const Eigen::Vector3d ray2(-0.3, 0.1, 1.0);

  // Parallel rays.
  EXPECT_EQ(
      tracker::twoPointPosePartialRotation(z, Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(1, 0, 4),
                                           ray1, 3.0 * ray1, rotations, translations),
      0);
  // Points apart only along the axis: no rotation about it changes their difference.
  EXPECT_EQ(
      tracker::twoPointPosePartialRotation(z, Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0, 0, 6),
                                           ray1, ray2, rotations, translations),
      0);
  // A zero axis.
  EXPECT_EQ(tracker::twoPointPosePartialRotation(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, 4),
                                                 Eigen::Vector3d(1, 0, 4), ray1, ray2, rotations,
                                                 translations),
            0);
  // The points differ mostly along the axis, and no turn about it brings their difference into
  // the plane of the rays.
  EXPECT_EQ(tracker::twoPointPosePartialRotation(z, Eigen::Vector3d(0.01, 0, 5),
                                                 Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 0, 1),
                                                 Eigen::Vector3d(0, 1, 1), rotations, translations),
            0);
  // The only turns that fit put a point behind the camera.
  EXPECT_EQ(tracker::twoPointPosePartialRotation(
                z, Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0.1, 5), Eigen::Vector3d(1, 0, 1),
                Eigen::Vector3d(-1, 0, 1), rotations, translations),
            0);
}

// The error runs from 0 on the ray to 2 directly opposite, and is about half the square of a small
// angle. In the last case the predicted point (1, 0, 2) has length sqrt(5), so its cosine to (0,
// 0, 1) is 2 / sqrt(5) and the error about 0.106.
TEST(TwoPointPoseSolverTest, EstimatorErrorIsOneMinusTheCosineOfTheRayAngle) {
  const tracker::TwoPointPartialRotationEstimator estimator;
  EXPECT_EQ(estimator.SampleSize(), 2);

  PartialRotationPose pose;
  pose.rotation = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ());
  pose.translation = Eigen::Vector3d(0, 0, 2);
  PartialRotationCorrespondence datum;
  datum.modelPoint = Eigen::Vector3d(0, -1, 0);  // rotated to (1, 0, 0), moved to (1, 0, 2)
  struct Case {
    Eigen::Vector3d ray;
    double error;
  };
  const Case cases[] = {
      {Eigen::Vector3d(1, 0, 2), 0.0},    // on the ray
      {Eigen::Vector3d(3, 0, 6), 0.0},    // any ray length
      {Eigen::Vector3d(-2, 0, 1), 1.0},   // perpendicular
      {Eigen::Vector3d(-1, 0, -2), 2.0},  // behind
      {Eigen::Vector3d(0, 0, 1), 1.0 - 2.0 / std::sqrt(5.0)},
  };
  for (const Case& test : cases) {
    datum.imageRay = test.ray;
    EXPECT_NEAR(estimator.Error(datum, pose), test.error, 1e-12) << test.ray.transpose();
  }
}

TEST(TwoPointPoseSolverTest, EstimatorFitsMinimalAndNonminimalSamples) {
  std::mt19937 engine(3);
  const Scene scene = makeScene(engine, Eigen::Vector3d::UnitZ(), 6);
  const tracker::TwoPointPartialRotationEstimator estimator;
  for (const bool minimal : {true, false}) {
    std::vector<PartialRotationPose> models(5);  // replaced, not appended to
    std::vector<PartialRotationCorrespondence> data = scene.correspondences;
    if (minimal) data.resize(2);
    ASSERT_TRUE(minimal ? estimator.EstimateModel(data, &models)
                        : estimator.EstimateModelNonminimal(data, &models));
    ASSERT_GE(models.size(), 1u);
    ASSERT_LE(models.size(), 2u);
    // One of two models from a minimal sample may fit only its own two points, so each is judged
    // by its worst error over all six and just the best has to pass. The limit of 1e-12
    // corresponds to an angle of about 1.4e-6 radians.
    double best = std::numeric_limits<double>::infinity();
    for (const PartialRotationPose& model : models) {
      double worst = 0.0;
      for (const PartialRotationCorrespondence& datum : scene.correspondences) {
        worst = std::max(worst, estimator.Error(datum, model));
      }
      best = std::min(best, worst);
    }
    EXPECT_LT(best, 1e-12);
  }
  std::vector<PartialRotationPose> models;
  EXPECT_FALSE(estimator.EstimateModel({scene.correspondences[0]}, &models));
  EXPECT_TRUE(models.empty());
}

// The solver under RANSAC with the two-view estimator's default settings: noisy rays (about
// 0.5 px at a focal length of 400 px) and up to half of the data replaced by random rays.
TEST(TwoPointPoseSolverTest, RansacSeparatesInliersAndRecoversThePose) {
  // One standard deviation is 0.00125 in normalised image coordinates, about 0.07 degrees near the
  // image centre. The threshold of 0.2 degrees is then about 2.8 deviations, and roughly 2 percent
  // of true inliers there fall outside, which the recall limit of 0.95 leaves room for.
  constexpr double kNoise = 0.5 / 400;
  const double threshold = 1.0 - std::cos(0.2 / 180.0 * M_PI);
  for (const double outlierShare : {0.0, 0.2, 0.5}) {
    SCOPED_TRACE(::testing::Message() << "outliers " << outlierShare);
    std::mt19937 engine(11);
    std::normal_distribution<double> noise(0.0, kNoise);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    Scene scene = makeScene(engine, Eigen::Vector3d::UnitZ(), 200);
    std::vector<bool> isOutlier(scene.correspondences.size(), false);
    for (std::size_t i = 0; i < scene.correspondences.size(); ++i) {
      Eigen::Vector3d& ray = scene.correspondences[i].imageRay;
      // Outliers fill the front of the list, the first 100 of 200 at a share of 0.5. They keep
      // their model point, so the pair no longer fits, save by chance.
      if (i < outlierShare * scene.correspondences.size()) {
        ray = test_support::drawVector<2>(uniform, engine).homogeneous();
        isOutlier[i] = true;
      } else {
        ray = (ray.hnormalized() + test_support::drawVector<2>(noise, engine)).homogeneous();
      }
    }

    // A new generator with the same seed in each call is what makes the second run comparable. A
    // failed ASSERT leaves the lambda only.
    const auto runOnce = [&](std::vector<int>& inliers, PartialRotationPose& pose) {
      consensus::RansacParameters settings;
      settings.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
      settings.errorThreshold = threshold;
      settings.failureProbability = 0.0001;
      settings.minInlierRatio = 0.1;
      // With samples of two and an inlier ratio of 0.5, log(0.0001) / log(1 - 0.25) = 32.01 asks
      // for 33 iterations, so the minimum of 50 decides. A ratio of 0.1 would ask for 917, beyond
      // the maximum of 500.
      settings.minIterations = 50;
      settings.maxIterations = 500;
      settings.useMle = true;
      const tracker::TwoPointPartialRotationEstimator estimator;
      consensus::Ransac<tracker::TwoPointPartialRotationEstimator> ransac(settings, estimator);
      ASSERT_TRUE(ransac.Initialize());
      consensus::RansacSummary summary;
      ASSERT_TRUE(ransac.Estimate(scene.correspondences, &pose, &summary));
      inliers = summary.inliers;
    };
    std::vector<int> inliers;
    PartialRotationPose pose;
    runOnce(inliers, pose);

    int trueInliers = 0;
    for (int index : inliers) trueInliers += isOutlier[index] ? 0 : 1;
    const int inlierTotal = static_cast<int>(std::count(isOutlier.begin(), isOutlier.end(), false));
    EXPECT_GE(trueInliers, 0.95 * inlierTotal);                          // recall
    EXPECT_GE(trueInliers, 0.97 * static_cast<double>(inliers.size()));  // precision
    // The product is the rotation left between estimate and truth, so its angle is the error
    // whatever the axis.
    const double rotationError =
        Eigen::AngleAxisd(pose.rotation.toRotationMatrix().transpose() * scene.rotation).angle();
    EXPECT_LT(rotationError, 0.5 / 180 * M_PI);
    // Compares directions only; the length of the translation does not enter.
    EXPECT_LT(angleBetween(pose.translation, scene.translation), 2.0 / 180 * M_PI);

    // The same seed repeats the result exactly.
    std::vector<int> again;
    PartialRotationPose poseAgain;
    runOnce(again, poseAgain);
    EXPECT_EQ(again, inliers);
    EXPECT_EQ(poseAgain.rotation.coeffs(), pose.rotation.coeffs());
    EXPECT_EQ(poseAgain.translation, pose.translation);
  }
}

}  // namespace
