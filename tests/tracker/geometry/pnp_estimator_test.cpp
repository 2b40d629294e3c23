/*
 * Checks the camera pose estimator on synthetic scenes whose true pose is known. A test fills
 * SceneOptions, makeScene turns them into 2D-3D correspondences with matching camera points, and
 * estimate runs a consensus search followed by the optional DLS refinement and 3D alignment. The
 * returned pose, flags and inliers are then compared with the scene. Settings are taken from the
 * fixture's parameters when an estimator is created, so each test changes them before calling
 * create.
 */
#include "tracker/geometry/pnp_estimator.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/support/absolute_pose_scene.h"
#include "tests/support/error_text.h"
#include "tracker/geometry/absolute_pose_estimator.h"

namespace {

using absolute_pose_scene::inlierQuality;
using absolute_pose_scene::makeScene;
using absolute_pose_scene::rotationError;
using absolute_pose_scene::Scene;
using absolute_pose_scene::SceneOptions;
using consensus::RansacType;
using tracker::PnpPoseEstimator;

// Inverts a rigid transform as R^T and -R^T * t. This holds only while the upper left block is a
// pure rotation, without scale or shear.
Eigen::Matrix4d inverse(const Eigen::Matrix4d& pose) {
  Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
  result.topLeftCorner<3, 3>() = pose.topLeftCorner<3, 3>().transpose();
  result.topRightCorner<3, 1>() =
      -pose.topLeftCorner<3, 3>().transpose() * pose.topRightCorner<3, 1>();
  return result;
}

double rotationErrorOf(const Eigen::Matrix4d& pose, const Scene& scene) {
  return rotationError(pose.topLeftCorner<3, 3>(), scene.rotation);
}

// Compares the translation columns of two world-to-camera poses, which is not the distance between
// camera centres unless the rotations agree too.
double translationErrorOf(const Eigen::Matrix4d& pose, const Scene& scene) {
  return (pose.topRightCorner<3, 1>() - scene.translation).norm();
}

// Uses exact equality with no tolerance, because its callers check that a result is reproduced,
// left untouched or reset, not that it is close.
bool sameResult(const PnpPoseEstimator::Result& a, const PnpPoseEstimator::Result& b) {
  return a.worldToCamera == b.worldToCamera && a.inliers == b.inliers &&
         a.refinedByDls == b.refinedByDls && a.alignedIn3d == b.alignedIn3d &&
         a.cameraToWorld == b.cameraToWorld && a.alignedCameraToWorld == b.alignedCameraToWorld;
}

class PnpPoseEstimatorTest : public ::testing::Test {
 protected:
  // Takes effect only for estimators created afterwards. Tests that never call it run with the
  // default parameters, which the noisy cases expect to mean DLS on and alignment off.
  void setRefinement(bool dls, bool alignment) {
    parameters_.odometry.pnpDlsRefinement = dls;
    parameters_.odometry.pnpPointCloudAlignment = alignment;
  }
  // Builds a new estimator on each call, so tests that need state to carry over between estimates
  // must keep the returned pointer.
  std::unique_ptr<PnpPoseEstimator> create(std::uint32_t minInliers = 10, bool loose = false) {
    return PnpPoseEstimator::create(parameters_, minInliers, loose);
  }

  odometry::Parameters parameters_;
};

struct NoisyCase {
  const char* name;
  RansacType type;
  double outlierFraction;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const NoisyCase& value, std::ostream* os) { *os << value.name; }

// Joins the shared fixture with the parameter interface, so that the parameterised cases can use
// create() and parameters_ as the plain tests do.
class PnpPoseEstimatorNoisyTest : public PnpPoseEstimatorTest,
                                  public ::testing::WithParamInterface<NoisyCase> {};

TEST_P(PnpPoseEstimatorNoisyTest, RefinesConsensusPoseWithDls) {
  const NoisyCase& test = GetParam();
  // Several seeds vary the scene, so that a pass does not hang on one lucky arrangement of points.
  for (std::uint32_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE(seed);
    SceneOptions options;
    options.outlierFraction = test.outlierFraction;
    options.noise = 1e-3;
    options.seed = seed;
    const Scene scene = makeScene(options);
    auto estimator = create();
    PnpPoseEstimator::Result result;
    // The owner's prediction: the true pose with the camera centre 10 cm off.
    Eigen::Matrix4d predicted = scene.worldToCamera();
    // The camera centre is -R^T * t, so adding R * d to the translation moves it by -d. Here d has
    // length sqrt(0.06^2 + 0.08^2) = 0.1, and the rotation stays true.
    predicted.topRightCorner<3, 1>() += scene.rotation * Eigen::Vector3d(0.06, -0.08, 0.0);
    ASSERT_TRUE(estimator->estimate(scene.correspondences, scene.cameraPoints, predicted, result,
                                    test.type));
    EXPECT_TRUE(result.refinedByDls);
    EXPECT_FALSE(result.alignedIn3d);
    const auto quality = inlierQuality(result.inliers, scene);
    // No outlier may slip in, since even one would pull on the refinement. A few true matches may
    // be lost because noise can push them over the inlier threshold.
    EXPECT_EQ(quality.precision, 1.0);
    EXPECT_GE(quality.recall, 0.95);
    // Noise of 1e-3 (half a pixel at a focal length of 500) gives errors of a few 1e-4.
    EXPECT_LT(rotationErrorOf(result.worldToCamera, scene), 3e-3);
    EXPECT_LT(translationErrorOf(result.worldToCamera, scene), 1.5e-2);
    // cameraToWorld keeps the consensus pose even after DLS has replaced worldToCamera. Its limit
    // is looser than that of the refined pose because it comes from a small sample of noisy
    // observations.
    const Eigen::Matrix4d consensusPose = inverse(result.cameraToWorld.cast<double>());
    EXPECT_LT(rotationErrorOf(consensusPose, scene), 2e-2);
    // The aligned pose keeps its identity default when no alignment has run, so alignedIn3d has to
    // be checked before using it.
    EXPECT_EQ(result.alignedCameraToWorld, Eigen::Matrix4f::Identity());
  }
}

INSTANTIATE_TEST_SUITE_P(Outliers, PnpPoseEstimatorNoisyTest,
                         ::testing::Values(NoisyCase{"RansacClean", RansacType::RANSAC, 0.0},
                                           NoisyCase{"RansacTenth", RansacType::RANSAC, 0.1},
                                           NoisyCase{"RansacThird", RansacType::RANSAC, 0.3},
                                           NoisyCase{"RansacHalf", RansacType::RANSAC, 0.5},
                                           NoisyCase{"ProsacThird", RansacType::PROSAC, 0.3},
                                           NoisyCase{"ProsacHalf", RansacType::PROSAC, 0.5}),
                         [](const ::testing::TestParamInfo<NoisyCase>& info) {
                           return info.param.name;
                         });

TEST_F(PnpPoseEstimatorTest, PredictionChoosesAmongDlsSolutionsInFront) {
  // Find a scene whose inliers give several PnP solutions with every point in front.
  std::vector<Eigen::Matrix4d> candidates;
  Scene scene;
  // The search stops at the first scene with two candidates. The scene is declared outside the
  // loop so that it still matches those candidates afterwards.
  for (std::uint32_t seed = 1; seed <= 300 && candidates.size() < 2; ++seed) {
    SceneOptions options;
    options.noise = 1e-3;
    options.seed = seed;
    scene = makeScene(options);
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> worldPoints;
    for (const auto& correspondence : scene.correspondences) {
      features.push_back(correspondence.feature);
      worldPoints.push_back(correspondence.worldPoint);
    }
    std::vector<Eigen::Quaterniond> rotations;
    std::vector<Eigen::Vector3d> translations;
    // Solving here with the full set of points yields the poses the estimator is expected to
    // choose from. The order of the points is kept, because the results are later compared
    // exactly.
    consensus::DlsPnpDeterministic(features, worldPoints, Eigen::Vector4d::Zero(), &rotations,
                                   &translations);
    // Drops the candidates of the previous seed, since poses from different scenes must not be
    // mixed.
    candidates.clear();
    for (size_t i = 0; i < rotations.size(); ++i) {
      Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
      pose.topLeftCorner<3, 3>() = rotations[i].toRotationMatrix();
      pose.topRightCorner<3, 1>() = translations[i];
      bool inFront = true;
      for (const Eigen::Vector3d& point : worldPoints) {
        // A solution counts only if no point lies behind the camera. Solutions that fail this are
        // left out, so the prediction has to decide among the remaining ones.
        inFront = inFront && (pose.topLeftCorner<3, 3>() * point + translations[i]).z() >= 0.0;
      }
      if (inFront) candidates.push_back(pose);
    }
  }
  ASSERT_GE(candidates.size(), 2u);

  // Each candidate serves once as the prediction and must come back itself. An estimator that
  // ignored the prediction would return the same pose every time and fail for at least one of
  // them.
  for (const Eigen::Matrix4d& candidate : candidates) {
    PnpPoseEstimator::Result result;
    ASSERT_TRUE(create()->estimate(scene.correspondences, scene.cameraPoints, candidate, result,
                                   RansacType::RANSAC));
    // The exact comparison below needs every correspondence to be an inlier. DLS on a subset would
    // give slightly different numbers from the candidates computed above.
    ASSERT_EQ(result.inliers.size(), scene.correspondences.size());
    EXPECT_TRUE(result.refinedByDls);
    EXPECT_EQ(result.worldToCamera, candidate);
  }
}

TEST_F(PnpPoseEstimatorTest, SameSeedGivesIdenticalResults) {
  SceneOptions options;
  options.outlierFraction = 0.3;
  options.noise = 1e-3;
  const Scene first = makeScene(options);
  options.seed = 2;
  const Scene second = makeScene(options);

  auto a = create();
  auto b = create();
  // Both estimators go through the same sequence, so any state kept between calls, such as a
  // random generator, has to advance alike. The repeated first scene is compared between the two
  // estimators only, not with its own earlier result.
  for (const Scene* scene : {&first, &second, &first}) {
    PnpPoseEstimator::Result resultA, resultB;
    ASSERT_TRUE(a->estimate(scene->correspondences, scene->cameraPoints, scene->worldToCamera(),
                            resultA, RansacType::RANSAC));
    ASSERT_TRUE(b->estimate(scene->correspondences, scene->cameraPoints, scene->worldToCamera(),
                            resultB, RansacType::RANSAC));
    EXPECT_TRUE(sameResult(resultA, resultB));
  }
}

TEST_F(PnpPoseEstimatorTest, ConsensusPoseStandsWithoutRefinement) {
  setRefinement(false, false);
  SceneOptions options;
  options.outlierFraction = 0.2;
  const Scene scene = makeScene(options);
  PnpPoseEstimator::Result result;
  ASSERT_TRUE(create()->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                                 result, RansacType::RANSAC));
  EXPECT_FALSE(result.refinedByDls);
  EXPECT_FALSE(result.alignedIn3d);
  EXPECT_LT(rotationErrorOf(result.worldToCamera, scene), 1e-6);
  EXPECT_LT(translationErrorOf(result.worldToCamera, scene), 1e-6);
  // Without refinement both fields describe the same consensus pose, in opposite directions. The
  // comparison is made in float because cameraToWorld is stored in single precision.
  EXPECT_TRUE(result.cameraToWorld.isApprox(inverse(result.worldToCamera).cast<float>(), 1e-6f));
  EXPECT_EQ(inlierQuality(result.inliers, scene).recall, 1.0);
}

TEST_F(PnpPoseEstimatorTest, AlignsInliersIn3dWithoutDls) {
  setRefinement(false, true);
  SceneOptions options;
  options.outlierFraction = 0.2;
  options.noise = 1e-3;
  const Scene scene = makeScene(options);
  PnpPoseEstimator::Result result;
  ASSERT_TRUE(create()->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                                 result, RansacType::RANSAC));
  EXPECT_TRUE(result.alignedIn3d);
  EXPECT_FALSE(result.refinedByDls);
  // The camera points are exact, so the alignment is too.
  EXPECT_LT(rotationErrorOf(result.worldToCamera, scene), 1e-9);
  EXPECT_LT(translationErrorOf(result.worldToCamera, scene), 1e-9);
  EXPECT_TRUE(
      result.alignedCameraToWorld.isApprox(inverse(scene.worldToCamera()).cast<float>(), 1e-6f));
  // The image noise affects the consensus pose but not the exact camera points, so the two poses
  // must differ. Equal ones would mean that the alignment had overwritten cameraToWorld or had not
  // changed anything.
  EXPECT_FALSE(result.cameraToWorld.isApprox(result.alignedCameraToWorld, 1e-7f));
}

TEST_F(PnpPoseEstimatorTest, ThreeInliersSkipDlsAndLeaveTheDecisionToTheAlignment) {
  SceneOptions options;
  options.count = 3;
  // World points and camera points at similar distances, within the alignment's distance limit.
  options.minDepth = 2.0;
  options.maxDepth = 2.5;
  options.cameraDistance = 0.0;
  const Scene scene = makeScene(options);
  // A camera point far beyond the distance limit leaves two points to align: too few for a
  // rotation, even for an owner that accepts two inliers.
  std::vector<Eigen::Vector3d> oneFar = scene.cameraPoints;
  // Scaling moves the third point from a depth of 2 to 2.5 out to 20 or more, while its image
  // observation and so the consensus stay as they were.
  oneFar[2] *= 10.0;
  struct Case {
    const char* name;
    bool alignment;
    std::uint32_t minInliers;
    const std::vector<Eigen::Vector3d>* cameraPoints;
    bool success;
  };
  // With DLS skipped, three inliers succeed only if the alignment confirms them. The second case
  // therefore fails although the minimum of three is met. The last one lowers the minimum to two,
  // so that its failure comes from the alignment and not from the inlier count.
  const Case cases[] = {
      {"aligned", true, 3, &scene.cameraPoints, true},
      {"alignment off", false, 3, &scene.cameraPoints, false},
      {"two left to align", true, 2, &oneFar, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    setRefinement(true, test.alignment);
    PnpPoseEstimator::Result result;
    EXPECT_EQ(create(test.minInliers)
                  ->estimate(scene.correspondences, *test.cameraPoints, scene.worldToCamera(),
                             result, RansacType::RANSAC),
              test.success);
    // The consensus inliers are reported in the failing cases too, so a caller must go by the
    // return value and not by a filled inlier list.
    EXPECT_EQ(result.inliers, (std::vector<int>{0, 1, 2}));
    EXPECT_FALSE(result.refinedByDls);
    EXPECT_EQ(result.alignedIn3d, test.success);
    if (test.success) {
      EXPECT_LT(rotationErrorOf(result.worldToCamera, scene), 1e-9);
    }
  }
}

TEST_F(PnpPoseEstimatorTest, PointNearOriginShrinksAlignmentDistanceLimit) {
  setRefinement(false, true);
  SceneOptions options;
  options.count = 20;
  options.minDepth = 2.0;
  options.maxDepth = 3.0;
  options.cameraDistance = 0.1;
  Scene scene = makeScene(options);
  PnpPoseEstimator::Result result;
  // This first run shows that the unmodified scene aligns, so the failure further down can only
  // come from the one point that is changed.
  EXPECT_TRUE(create(10)->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                                   result, RansacType::RANSAC));
  EXPECT_TRUE(result.alignedIn3d);

  // One world point 0.5 mm from the origin counts as 1 mm away: the limit drops to about 4 cm
  // and leaves too few points to align.
  scene.correspondences[0].worldPoint = Eigen::Vector3d(0.0005, 0.0, 0.0);
  EXPECT_FALSE(create(10)->estimate(scene.correspondences, scene.cameraPoints,
                                    scene.worldToCamera(), result, RansacType::RANSAC));
  // The result object is reused and held true from the first run, so this also checks that the
  // flag is reset.
  EXPECT_FALSE(result.alignedIn3d);
  // Enough inliers remain to meet the minimum of ten, which places the rejection in the alignment
  // and not in the consensus.
  EXPECT_GE(result.inliers.size(), 10u);
}

TEST_F(PnpPoseEstimatorTest, TooFewCorrespondences) {
  SceneOptions options;
  options.count = 5;
  const Scene scene = makeScene(options);
  PnpPoseEstimator::Result sentinel;
  // These values differ from a fresh Result, so that an untouched result can be told from one that
  // was reset.
  sentinel.worldToCamera(0, 3) = 42.0;
  sentinel.inliers = {7};
  sentinel.refinedByDls = true;

  // Fewer than minInliers: the result is left untouched.
  PnpPoseEstimator::Result result = sentinel;
  EXPECT_FALSE(create(6)->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                                   result, RansacType::RANSAC));
  EXPECT_TRUE(sameResult(result, sentinel));

  // Two correspondences: the result is reset, but there is nothing to estimate from.
  const std::vector<consensus::FeatureCorrespondence2D3D> two(scene.correspondences.begin(),
                                                              scene.correspondences.begin() + 2);
  const std::vector<Eigen::Vector3d> twoPoints(scene.cameraPoints.begin(),
                                               scene.cameraPoints.begin() + 2);
  // The result still holds the sentinel at this point, and two correspondences meet the minimum of
  // two. The call therefore gets past the early return that leaves the result alone, and the
  // comparison below proves the reset.
  EXPECT_FALSE(
      create(2)->estimate(two, twoPoints, scene.worldToCamera(), result, RansacType::RANSAC));
  EXPECT_TRUE(sameResult(result, PnpPoseEstimator::Result()));

  // Two of five observations moved away: the consensus finds three inliers, fewer than the five
  // asked for, and the result keeps them.
  options.outlierFraction = 0.4;
  const Scene noisy = makeScene(options);
  EXPECT_FALSE(create(5)->estimate(noisy.correspondences, noisy.cameraPoints, noisy.worldToCamera(),
                                   result, RansacType::RANSAC));
  EXPECT_EQ(result.inliers.size(), 3u);
}

TEST_F(PnpPoseEstimatorTest, LooseInlierRatioAcceptsSparseInliers) {
  // Six inliers among 100 correspondences: below the default ratio of 10% but above the loose 1%.
  // Exhaustive search over all 161700 samples is sure to find them.
  parameters_.tracker.absolutePoseRansacMaxIterations = 200000;
  SceneOptions options;
  options.outlierFraction = 0.94;
  const Scene scene = makeScene(options);
  for (const bool loose : {false, true}) {
    SCOPED_TRACE(loose);
    PnpPoseEstimator::Result result;
    // The minimum of five is below the six true inliers, so the inlier ratio alone decides between
    // success and failure.
    EXPECT_EQ(create(5, loose)->estimate(scene.correspondences, scene.cameraPoints,
                                         scene.worldToCamera(), result, RansacType::EXHAUSTIVE),
              loose);
    // A consensus rejected for its ratio leaves no inliers behind, unlike one that succeeds with
    // fewer than minInliers, which keeps them.
    EXPECT_EQ(result.inliers.size(), loose ? 6u : 0u);
  }
}

TEST_F(PnpPoseEstimatorTest, ConsensusTypeIsFixedByTheFirstCall) {
  // With 60 correspondences, 58 triples start with the first two, so 50 iterations of exhaustive
  // search never get past them. Random sampling avoids both in about 90% of its draws and finds a
  // good sample easily.
  parameters_.tracker.absolutePoseRansacMaxIterations = 50;
  SceneOptions options;
  options.count = 60;
  Scene scene = makeScene(options);
  // The first 50 samples of exhaustive search all hold the first two correspondences.
  for (int i = 0; i < 2; ++i) scene.correspondences[i].feature += Eigen::Vector2d(0.3, -0.2);

  auto exhaustive = create();
  auto ransac = create();
  PnpPoseEstimator::Result result;
  EXPECT_FALSE(exhaustive->estimate(scene.correspondences, scene.cameraPoints,
                                    scene.worldToCamera(), result, RansacType::EXHAUSTIVE));
  // Asking for RANSAC now changes nothing: the estimator stays with the exhaustive search of its
  // first call and fails again. The other estimator shows the reverse, still succeeding when asked
  // for the exhaustive search.
  EXPECT_FALSE(exhaustive->estimate(scene.correspondences, scene.cameraPoints,
                                    scene.worldToCamera(), result, RansacType::RANSAC));
  EXPECT_TRUE(ransac->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                               result, RansacType::RANSAC));
  EXPECT_TRUE(ransac->estimate(scene.correspondences, scene.cameraPoints, scene.worldToCamera(),
                               result, RansacType::EXHAUSTIVE));
}

TEST_F(PnpPoseEstimatorTest, RejectsCameraPointsOfAnotherLength) {
  SceneOptions options;
  options.count = 20;
  const Scene scene = makeScene(options);
  // One point fewer gives 19 against 20. The 20 correspondences are above the default minimum of
  // ten, so the quiet return for too few correspondences does not apply and the mismatch has to
  // raise the exception.
  const std::vector<Eigen::Vector3d> shorter(scene.cameraPoints.begin(),
                                             scene.cameraPoints.end() - 1);
  PnpPoseEstimator::Result result;
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              create()->estimate(scene.correspondences, shorter, scene.worldToCamera(), result,
                                 RansacType::RANSAC);
            }),
            "PnP needs one camera point per correspondence, got 19 camera points for 20 "
            "correspondences.");
}

}  // namespace
