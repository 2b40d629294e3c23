/*
 * Tests camera pose estimation from 2D-3D correspondences at two levels: the robust estimator,
 * which has to find the inliers among false matches, and the DLS PnP solver, which returns
 * candidate poses for given points. Synthetic scenes supply the true pose and the true inliers to
 * compare with. Fixed seeds make runs repeatable, so several tests demand exactly equal results
 * instead of close ones. Failure paths are covered too: too few points, no acceptable model,
 * rejected settings and mismatched input.
 */
#include "tracker/geometry/absolute_pose_estimator.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/absolute_pose_scene.h"
#include "tests/support/error_text.h"

namespace {

using absolute_pose_scene::inlierQuality;
using absolute_pose_scene::makeScene;
using absolute_pose_scene::rotationError;
using absolute_pose_scene::Scene;
using absolute_pose_scene::SceneOptions;
using consensus::CalibratedAbsolutePose;
using consensus::RansacSummary;
using consensus::RansacType;
using consensus::ReusableCalibratedAbsolutePoseEstimator;

// The engine's default absolute-pose settings.
consensus::RansacParameters settings(std::uint32_t seed = 4649) {
  consensus::RansacParameters parameters;
  // Every call makes a new generator, so two estimators built from separate settings() calls start
  // from the same state and do not advance each other's. Copies of one parameters object would
  // share the generator through the pointer.
  parameters.rng = std::make_shared<consensus::RandomNumberGenerator>(seed);
  parameters.errorThreshold = 1e-4;
  parameters.failureProbability = 1e-4;
  parameters.maxIterations = 500;
  parameters.minIterations = 50;
  parameters.useMle = true;
  // A model needs a tenth of the points behind it, for example 10 out of 100. FailsWithoutModel
  // depends on this limit.
  parameters.minInlierRatio = 0.1;
  return parameters;
}

struct ConsensusCase {
  const char* name;
  RansacType type;
  int count;
  double outlierFraction;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const ConsensusCase& value, std::ostream* os) { *os << value.name; }

class AbsolutePoseConsensusTest : public ::testing::TestWithParam<ConsensusCase> {};

TEST_P(AbsolutePoseConsensusTest, FindsInliersAndPoseAtNoiseLevel) {
  const ConsensusCase& test = GetParam();
  // The seed drives both the scene and the sampling, so each round varies the data as well as the
  // order of the samples.
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    SceneOptions options;
    options.count = test.count;
    options.outlierFraction = test.outlierFraction;
    options.noise = 5e-4;
    options.seed = seed;
    const Scene scene = makeScene(options);

    auto estimator = ReusableCalibratedAbsolutePoseEstimator::build(settings(seed), test.type);
    CalibratedAbsolutePose pose;
    RansacSummary summary;
    ASSERT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
    const auto quality = inlierQuality(summary.inliers, scene);
    // Precision of 1 means that no outlier was accepted, while recall leaves room for a noisy
    // inlier to be missed. With 50 true inliers at least 48 must be found; with 6, all of them,
    // since 5 / 6 is only 0.83.
    EXPECT_EQ(quality.precision, 1.0);
    EXPECT_GE(quality.recall, 0.95);
    EXPECT_LT(rotationError(pose.rotation, scene.rotation), 0.02);
    // The estimate holds the camera's position in the world, not the translation of the
    // world-to-camera transform, so it is compared with the camera centre.
    EXPECT_LT((pose.position - scene.cameraCentre()).norm(), 0.05);
    EXPECT_EQ(summary.numInputDataPoints, test.count);
  }
}

// The last argument supplies the suffix of each test's name, so the names must be unique and free
// of spaces. The 220 samples for twelve points are the triples, 12 * 11 * 10 / 6, which fit within
// the 500 allowed iterations.
INSTANTIATE_TEST_SUITE_P(
    Types, AbsolutePoseConsensusTest,
    ::testing::Values(ConsensusCase{"RansacClean", RansacType::RANSAC, 100, 0.0},
                      ConsensusCase{"RansacQuarter", RansacType::RANSAC, 100, 0.25},
                      ConsensusCase{"RansacHalf", RansacType::RANSAC, 100, 0.5},
                      ConsensusCase{"ProsacClean", RansacType::PROSAC, 100, 0.0},
                      ConsensusCase{"ProsacHalf", RansacType::PROSAC, 100, 0.5},
                      // Twelve points: every one of the 220 samples is tried.
                      ConsensusCase{"ExhaustiveClean", RansacType::EXHAUSTIVE, 12, 0.0},
                      ConsensusCase{"ExhaustiveHalf", RansacType::EXHAUSTIVE, 12, 0.5}),
    [](const ::testing::TestParamInfo<ConsensusCase>& info) { return info.param.name; });

TEST(AbsolutePoseEstimatorTest, SameSeedRepeatsAndReuseKeepsWorking) {
  SceneOptions options;
  options.outlierFraction = 0.3;
  options.noise = 1e-3;
  const Scene scene = makeScene(options);

  auto first = ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType::RANSAC);
  auto second = ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType::RANSAC);
  // The two estimators run in step and only calls with the same number are compared. Later rounds
  // show that reuse leaves both in matching states, because any difference in generator use would
  // show up here.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    CalibratedAbsolutePose poseA, poseB;
    RansacSummary summaryA, summaryB;
    ASSERT_TRUE(first->estimate(scene.correspondences, &poseA, &summaryA));
    ASSERT_TRUE(second->estimate(scene.correspondences, &poseB, &summaryB));
    EXPECT_EQ(summaryA.inliers, summaryB.inliers);
    EXPECT_EQ(summaryA.numIterations, summaryB.numIterations);
    // Exact equality is intended: the same seed and input must lead through the same arithmetic.
    EXPECT_EQ(poseA.rotation, poseB.rotation);
    EXPECT_EQ(poseA.position, poseB.position);
    EXPECT_EQ(inlierQuality(summaryA.inliers, scene).precision, 1.0);
  }
}

TEST(AbsolutePoseEstimatorTest, UnknownTypesAndOneShotMatchReusableRansac) {
  SceneOptions options;
  options.outlierFraction = 0.4;
  options.noise = 1e-3;
  const Scene scene = makeScene(options);

  CalibratedAbsolutePose reference;
  RansacSummary referenceSummary;
  ASSERT_TRUE(ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType::RANSAC)
                  ->estimate(scene.correspondences, &reference, &referenceSummary));

  // Values that name no known type have to behave as plain RANSAC. Equal iteration counts show
  // that the same search was run, not just that a similar pose came out.
  for (int type : {2, 7, -1}) {
    SCOPED_TRACE(type);
    CalibratedAbsolutePose pose;
    RansacSummary summary;
    ASSERT_TRUE(ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType(type))
                    ->estimate(scene.correspondences, &pose, &summary));
    EXPECT_EQ(summary.inliers, referenceSummary.inliers);
    EXPECT_EQ(summary.numIterations, referenceSummary.numIterations);
    EXPECT_EQ(pose.rotation, reference.rotation);
  }

  CalibratedAbsolutePose pose;
  RansacSummary summary;
  // The one-shot function gets fresh settings as well, so it begins with the generator state that
  // the reference run had.
  ASSERT_TRUE(consensus::EstimateCalibratedAbsolutePose(settings(), RansacType::RANSAC,
                                                        scene.correspondences, &pose, &summary));
  EXPECT_EQ(summary.inliers, referenceSummary.inliers);
  EXPECT_EQ(pose.rotation, reference.rotation);
  EXPECT_EQ(pose.position, reference.position);
}

TEST(AbsolutePoseEstimatorTest, PointsBehindTheCameraAreNeverInliers) {
  SceneOptions options;
  options.count = 60;
  Scene scene = makeScene(options);
  // Mirroring a point through the camera centre keeps its projection but puts it behind.
  for (int i = 0; i < 20; ++i) {
    // Negates the camera coordinates and maps them back to the world by inverting camera =
    // rotation * world + translation. A camera point (1, 2, 4) becomes (-1, -2, -4), and both
    // project to (0.25, 0.5), so only a depth check can tell them apart.
    scene.correspondences[i].worldPoint =
        scene.rotation.transpose() * (-scene.cameraPoints[i] - scene.translation);
  }
  CalibratedAbsolutePose pose;
  RansacSummary summary;
  ASSERT_TRUE(ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType::RANSAC)
                  ->estimate(scene.correspondences, &pose, &summary));
  // Of the 60 points the first 20 were mirrored, which leaves 40 inliers, with index 20 at the
  // front of the list.
  ASSERT_EQ(summary.inliers.size(), 40u);
  EXPECT_EQ(summary.inliers.front(), 20);
  EXPECT_LT(rotationError(pose.rotation, scene.rotation), 1e-6);
}

TEST(AbsolutePoseEstimatorTest, FailsWithoutModel) {
  SceneOptions options;
  options.count = 40;
  const Scene scene = makeScene(options);
  auto estimator = ReusableCalibratedAbsolutePoseEstimator::build(settings(), RansacType::RANSAC);
  CalibratedAbsolutePose pose;
  // A recognisable position that no failed call may overwrite; it is checked after both failures
  // below.
  pose.position = Eigen::Vector3d(7, 7, 7);
  RansacSummary summary;

  const std::vector<consensus::FeatureCorrespondence2D3D> two(scene.correspondences.begin(),
                                                              scene.correspondences.begin() + 2);
  // Two correspondences are fewer than the three that a sample needs, so no model can be formed.
  EXPECT_FALSE(estimator->estimate(two, &pose, &summary));
  EXPECT_TRUE(summary.inliers.empty());

  // Every observation moved away: a sample explains itself and little else, so no model reaches
  // the minimum inlier ratio.
  options.count = 100;
  options.outlierFraction = 1.0;
  EXPECT_FALSE(estimator->estimate(makeScene(options).correspondences, &pose, &summary));
  EXPECT_TRUE(summary.inliers.empty());
  EXPECT_EQ(pose.position, Eigen::Vector3d(7, 7, 7));

  // The estimator still works afterwards.
  EXPECT_TRUE(estimator->estimate(scene.correspondences, &pose, &summary));
}

TEST(AbsolutePoseEstimatorTest, RejectedSettingsReportAndFailEveryEstimate) {
  SceneOptions options;
  options.count = 40;
  const Scene scene = makeScene(options);
  struct Case {
    const char* name;
    // Lambdas without captures convert to this plain function pointer. Each one breaks a single
    // setting of the copy it is given.
    void (*spoil)(consensus::RansacParameters&);
  };
  const Case cases[] = {
      {"no generator", [](consensus::RansacParameters& p) { p.rng.reset(); }},
      {"zero threshold", [](consensus::RansacParameters& p) { p.errorThreshold = 0.0; }},
      {"min above max", [](consensus::RansacParameters& p) { p.minIterations = 600; }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    consensus::RansacParameters parameters = settings();
    test.spoil(parameters);
    for (RansacType type : {RansacType::RANSAC, RansacType::PROSAC, RansacType::EXHAUSTIVE}) {
      ::testing::internal::CaptureStdout();
      // Rejected settings still yield an estimator object rather than null. The message comes from
      // build(), as the capture ends before estimate() is called.
      auto estimator = ReusableCalibratedAbsolutePoseEstimator::build(parameters, type);
      // Pushes out text still held in the C output buffer, which the captured output could
      // otherwise lack.
      std::fflush(stdout);
      EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                "Could not initialize ransac estimator for estimating two view reconstructions\n");
      CalibratedAbsolutePose pose;
      RansacSummary summary;
      EXPECT_FALSE(estimator->estimate(scene.correspondences, &pose, &summary));
      EXPECT_TRUE(summary.inliers.empty());
    }
  }
}

class DlsPnpTest : public ::testing::Test {
 protected:
  // Appends to both vectors in the same order, so that entry i of one belongs to entry i of the
  // other.
  static void split(const Scene& scene, std::vector<Eigen::Vector2d>& features,
                    std::vector<Eigen::Vector3d>& worldPoints) {
    for (const auto& correspondence : scene.correspondences) {
      features.push_back(correspondence.feature);
      worldPoints.push_back(correspondence.worldPoint);
    }
  }
};

TEST_F(DlsPnpTest, RecoversPoseAmongSolutions) {
  for (int count : {4, 6, 50}) {
    SCOPED_TRACE(count);
    SceneOptions options;
    options.count = count;
    options.seed = static_cast<std::uint32_t>(count);
    const Scene scene = makeScene(options);
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> worldPoints;
    split(scene, features, worldPoints);

    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    consensus::DlsPnpDeterministic(features, worldPoints, Eigen::Vector4d(0.1, -0.2, 0.3, -0.4),
                                   &rotations, &translations);
    ASSERT_EQ(rotations.size(), translations.size());
    // The start value is far above the limit, so an empty solution list fails the check below. The
    // smallest error counts because the solver may return several poses and the order of the true
    // one is not fixed.
    double bestError = 1e9;
    for (size_t i = 0; i < rotations.size(); ++i) {
      const double error = rotationError(rotations[i].toRotationMatrix(), scene.rotation) +
                           (translations[i] - scene.translation).norm();
      bestError = std::min(bestError, error);
    }
    EXPECT_LT(bestError, 1e-6);
  }
}

TEST_F(DlsPnpTest, SameInputsGiveIdenticalSolutionsAndAppend) {
  SceneOptions options;
  options.count = 30;
  options.noise = 2e-3;
  const Scene scene = makeScene(options);
  std::vector<Eigen::Vector2d> features;
  std::vector<Eigen::Vector3d> worldPoints;
  split(scene, features, worldPoints);

  const Eigen::Vector4d vector(0.5, 0.25, -0.75, 1.0);
  std::vector<Eigen::Quaterniond> rotationsA, rotationsB;
  std::vector<Eigen::Vector3d> translationsA, translationsB;
  consensus::DlsPnpDeterministic(features, worldPoints, vector, &rotationsA, &translationsA);
  consensus::DlsPnpDeterministic(features, worldPoints, vector, &rotationsB, &translationsB);
  // Without at least one solution the comparison loops would run zero times and prove nothing.
  ASSERT_FALSE(rotationsA.empty());
  ASSERT_EQ(rotationsA.size(), rotationsB.size());
  for (size_t i = 0; i < rotationsA.size(); ++i) {
    EXPECT_EQ(rotationsA[i].coeffs(), rotationsB[i].coeffs());
    EXPECT_EQ(translationsA[i], translationsB[i]);
  }

  // Solutions are appended; the vector does not change them, and neither does the C generator.
  const size_t count = rotationsA.size();
  consensus::DlsPnp(features, worldPoints, &rotationsA, &translationsA);
  ASSERT_EQ(rotationsA.size(), 2 * count);
  ASSERT_EQ(translationsA.size(), 2 * count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(rotationsA[count + i].coeffs(), rotationsB[i].coeffs());
    EXPECT_EQ(translationsA[count + i], translationsB[i]);
  }
}

TEST_F(DlsPnpTest, RejectsMismatchedOrTooFewPoints) {
  std::vector<Eigen::Quaterniond> rotations;
  std::vector<Eigen::Vector3d> translations;
  // Both counts reach the minimum of three, so only the mismatch can cause this error. The second
  // call has equal counts and so reaches the check for too few points.
  const std::vector<Eigen::Vector2d> features(4, Eigen::Vector2d(0.1, 0.2));
  const std::vector<Eigen::Vector3d> points(3, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>([&] {
              consensus::DlsPnpDeterministic(features, points, Eigen::Vector4d::Zero(), &rotations,
                                             &translations);
            }),
            "PnP needs one world point per feature, got 4 features and 3 world points.");
  const std::vector<Eigen::Vector2d> twoFeatures(2, Eigen::Vector2d(0.1, 0.2));
  const std::vector<Eigen::Vector3d> twoPoints(2, Eigen::Vector3d(1, 2, 3));
  EXPECT_EQ(test_support::errorOf<std::invalid_argument>(
                [&] { consensus::DlsPnp(twoFeatures, twoPoints, &rotations, &translations); }),
            "PnP needs at least 3 points, got 2.");
  // Refused input must leave the output list without partial solutions.
  EXPECT_TRUE(rotations.empty());
}

}  // namespace
