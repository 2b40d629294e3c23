// The visual update on a simulated stereo scene: a 20-frame trail along the rocking loop, landmarks
// 2-10 m away tracked with 0.5 px of noise and 10 % gross outliers, the current pose 10 cm and 1
// degree off with a covariance that says so. One frame's prepareTracks and update must pull the
// current pose back, keep every outlier out and leave a valid covariance.
//
// The parameters are the defaults except the update noise, which is told the tracks' true pixel
// noise. With the default 0.05 px the filter trusts the newest frame's stereo pair ten times too
// much: the pair fixes the current pose's range to the point with a spread of z² σ / (f b)
// (disparity σ, focal length f, baseline b), which at 0.5 px and 5-9 m is decimetres, and the gain
// passes it on to the position in full. Mono rows see no disparity and stay calm.

#include <cstdio>
#include <vector>

#include <Eigen/Eigenvalues>
#include <gtest/gtest.h>

#include "odometry/visual_update/track_measurement_model.h"
#include "odometry/visual_update/visual_update.h"
#include "parameters/parameters.h"
#include "tests/odometry/visual_update/visual_update_scene.h"
#include "tests/support/random_draws.h"

namespace visual_update_test {
namespace {

constexpr double kOffset = 0.1;                // m
constexpr double kAngle = 1.0 * M_PI / 180.0;  // rad

struct Outcome {
  double positionRatio = 0;
  double orientationRatio = 0;
  int examinedOutliers = 0;
};

Outcome runDemonstration(bool useStereo, std::uint64_t seed) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = useStereo;
  LandmarkOptions options;
  options.outlierShare = 0.1;
  parameters.odometry.visualUpdateNoise = options.pixelNoise;
  VisualUpdateScene scene(parameters, options, seed);
  scene.prepareTrail();

  std::mt19937_64 generator(seed + 1000);
  std::normal_distribution<double> normal;
  const Eigen::Vector3d direction = test_support::drawVector<3>(normal, generator).normalized();
  const Eigen::Vector3d axis = test_support::drawVector<3>(normal, generator).normalized();
  scene.perturbCurrentPose(kOffset * direction, axis, kAngle, kOffset, kAngle);
  const double positionBefore = scene.positionError();
  const double orientationBefore = scene.orientationError();
  EXPECT_NEAR(positionBefore, kOffset, 1e-9);
  EXPECT_NEAR(orientationBefore, kAngle, 1e-9);

  std::unique_ptr<odometry::VisualUpdate> update =
      odometry::VisualUpdate::create(scene.scene.parameters);
  odometry::VisualUpdateDebug debug;
  scene.prepareFrame(0, &debug);
  odometry::OutputFeatureList out;
  odometry::VisualUpdateCounts counts;
  update->update(*scene.scene.filter, scene.trail, scene.scene.cameraFrames, scene.tracks, {}, {},
                 out, true, true, odometry::TrackStacking::CONFIGURED, odometry::DistanceHint(),
                 scene.candidates, counts, &debug);

  Outcome outcome;
  outcome.positionRatio = scene.positionError() / positionBefore;
  outcome.orientationRatio = scene.orientationError() / orientationBefore;

  // No outlier is accepted; every outlier examined is an outlier of the test (code 4) and is
  // rejected for good.
  for (std::size_t candidate : counts.acceptedCandidates) {
    EXPECT_EQ(scene.outliers.count(scene.tracks.at(candidate).id), 0u)
        << "outlier track " << scene.tracks.at(candidate).id << " accepted";
  }
  for (const odometry::OutputFeature& entry : out) {
    if (scene.outliers.count(entry.id) == 0) continue;
    ++outcome.examinedOutliers;
    EXPECT_EQ(entry.code, static_cast<int>(odometry::OutputFeatureCode::OUTLIER)) << entry.id;
    EXPECT_TRUE(update->isRejected(entry.id)) << entry.id;
  }
  for (int id : counts.rejectedTrackIds) {
    if (scene.outliers.count(id) == 0) continue;
    bool reported = false;
    for (const odometry::OutputFeature& entry : out) reported = reported || entry.id == id;
    // Rejected before its point was formed, or by the last examined candidate: no output entry.
    if (!reported) ++outcome.examinedOutliers;
  }

  const Eigen::MatrixXd& P = scene.scene.filter->covarianceRef();
  EXPECT_EQ(P, P.transpose());
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(P);
  EXPECT_GE(eigen.eigenvalues().minCoeff(), -1e-12 * eigen.eigenvalues().maxCoeff());
  EXPECT_GT(counts.accepted, 0);
  return outcome;
}

struct DemonstrationCase {
  const char* name;
  bool useStereo;
  // Both errors must end at most at this fraction of their initial values.
  double maxRatio;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const DemonstrationCase& value, std::ostream* os) { *os << value.name; }

class VisualUpdateDemonstration : public ::testing::TestWithParam<DemonstrationCase> {};

TEST_P(VisualUpdateDemonstration, CorrectsAnOffsetPoseAndKeepsOutliersOut) {
  constexpr int kSeeds = 10;
  int examinedOutliers = 0;
  for (int seed = 1; seed <= kSeeds; ++seed) {
    SCOPED_TRACE(seed);
    const Outcome outcome = runDemonstration(GetParam().useStereo, seed);
    std::printf(
        "%s seed %d: position error x %.3f, orientation error x %.3f, outliers examined %d\n",
        GetParam().name, seed, outcome.positionRatio, outcome.orientationRatio,
        outcome.examinedOutliers);
    EXPECT_LE(outcome.positionRatio, GetParam().maxRatio);
    EXPECT_LE(outcome.orientationRatio, GetParam().maxRatio);
    examinedOutliers += outcome.examinedOutliers;
  }
  // The outlier checks were not vacuous.
  EXPECT_GT(examinedOutliers, 0);
}

INSTANTIATE_TEST_SUITE_P(Rigs, VisualUpdateDemonstration,
                         ::testing::Values(DemonstrationCase{"stereo", true, 1.0 / 3.0},
                                           DemonstrationCase{"mono", false, 0.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// The demonstration scene of a seed with the current pose perturbed and frame 0 prepared.
std::unique_ptr<VisualUpdateScene> preparedScene(bool useStereo, std::uint64_t seed) {
  odometry::Parameters parameters;
  parameters.tracker.useStereo = useStereo;
  LandmarkOptions options;
  options.outlierShare = 0.1;
  parameters.odometry.visualUpdateNoise = options.pixelNoise;
  auto scene = std::make_unique<VisualUpdateScene>(parameters, options, seed);
  scene->prepareTrail();
  scene->perturbCurrentPose(Eigen::Vector3d(0.06, -0.05, 0.05), Eigen::Vector3d(1, 2, 3), kAngle,
                            kOffset, kAngle);
  scene->prepareFrame(0);
  return scene;
}

struct FilterRun {
  Eigen::VectorXd state;
  Eigen::MatrixXd covariance;
  std::vector<odometry::UpdateTestResult> tests;
};

// How the rows reach the filter: the isotropic test and update with the sparse form or the dense
// matrix of the same rows, or the general test and update with an explicit noise matrix.
enum class Route { SPARSE, DENSE, GENERAL };

// Every candidate track of the scene in turn, as the update treats a new track: triangulated,
// linearised, tested with the start threshold and, when it passes, applied.
FilterRun applyTracks(VisualUpdateScene& scene, Route route) {
  odometry::Ekf& filter = *scene.scene.filter;
  const odometry::Parameters& parameters = scene.scene.parameters;
  const odometry::OdometryParameters& p = parameters.odometry;
  odometry::TrackTriangulator triangulator(parameters);
  std::vector<odometry::FrameCamera> observations;
  std::vector<Eigen::Vector2d> coordinates, velocities;
  std::vector<odometry::ObservationPose> poses;
  odometry::TriangulationResult result;
  odometry::FactoredRows rows;
  Eigen::VectorXd predicted, measured;
  std::mt19937 generator(p.randomSeed);
  const double g = odometry::visualScale(scene.scene.cameraFrames);
  FilterRun run;
  for (std::size_t c : scene.candidates) {
    const int id = scene.tracks.at(c).id;
    std::size_t frames = 0;
    const odometry::TrackLayout layout = scene.trail.selectTrackFrames(
        id, observations, p.trackFrameSelectionMode, generator, true, frames);
    scene.trail.stackTrackObservations(id, observations, coordinates, velocities, measured);
    odometry::collectTrackRays(filter, scene.scene.cameraFrames, observations, poses);
    const bool stereo = scene.trail.copyStereoTriangulation(id, observations, poses);
    if (triangulator.triangulate({observations, coordinates, velocities, poses, layout, stereo,
                                  true, p.estimateTimeShift},
                                 result) != odometry::TriangulationStatus::SUCCESS) {
      continue;
    }
    const odometry::TrackMeasurementModel model{
        result, velocities, poses, observations, filter.dimension(), true, -1,
        p.estimateTimeShift};
    if (odometry::TrackMeasurementModel::linearize(model, rows, predicted, filter.layoutRef()) !=
        odometry::ProjectionStatus::SUCCESS) {
      continue;
    }
    const double threshold = p.visualUpdateThresholdStart * g;
    const double noise = p.visualUpdateNoise * g;
    const auto isotropic = [&](double sigma) {
      const double scale = p.noiseScale * p.noiseScale;
      return Eigen::MatrixXd(sigma * sigma * scale *
                             Eigen::MatrixXd::Identity(rows.rows, rows.rows));
    };
    odometry::UpdateTestResult test;
    switch (route) {
      case Route::SPARSE:
        test = filter.testWithIsotropicNoise(rows, predicted, measured, threshold, -1);
        break;
      case Route::DENSE:
        test = filter.testWithIsotropicNoise(rows.dense(), predicted, measured, threshold, -1);
        break;
      case Route::GENERAL:
        test = filter.chiSquareTest(measured - predicted, rows.dense(), isotropic(threshold));
        break;
    }
    run.tests.push_back(test);
    if (test != odometry::UpdateTestResult::PASSED) continue;
    switch (route) {
      case Route::SPARSE:
        filter.updateWithIsotropicNoise(rows, predicted, measured, noise);
        break;
      case Route::DENSE:
        filter.updateWithIsotropicNoise(rows.dense(), predicted, measured, noise);
        break;
      case Route::GENERAL:
        filter.updateWithInnovation(measured - predicted, rows.dense(), isotropic(noise));
        filter.normalizeQuaternions(false);
        break;
    }
  }
  run.state = filter.state();
  run.covariance = filter.covarianceRef();
  return run;
}

double relativeDifference(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

// The sparse rows change only the summation order of H P and H P Hᵀ: every track meets the same
// test result and the filter ends within 1e-9 (relative to its largest entry) of the dense
// products' result and of the general test and update with the same noise, the same to the bit
// from run to run.
TEST(VisualUpdateSparseRows, GiveTheDenseProductsResults) {
  int passed = 0;
  int failed = 0;
  for (const bool useStereo : {true, false}) {
    for (int seed = 1; seed <= 10; ++seed) {
      SCOPED_TRACE(testing::Message() << (useStereo ? "stereo" : "mono") << " seed " << seed);
      const FilterRun dense = applyTracks(*preparedScene(useStereo, seed), Route::DENSE);
      const FilterRun sparse = applyTracks(*preparedScene(useStereo, seed), Route::SPARSE);
      const FilterRun again = applyTracks(*preparedScene(useStereo, seed), Route::SPARSE);
      const FilterRun general = applyTracks(*preparedScene(useStereo, seed), Route::GENERAL);
      EXPECT_EQ(sparse.tests, dense.tests);
      EXPECT_LE(relativeDifference(sparse.state, dense.state), 1e-9);
      EXPECT_LE(relativeDifference(sparse.covariance, dense.covariance), 1e-9);
      EXPECT_EQ(sparse.tests, general.tests);
      EXPECT_LE(relativeDifference(sparse.state, general.state), 1e-9);
      EXPECT_LE(relativeDifference(sparse.covariance, general.covariance), 1e-9);
      EXPECT_EQ(again.state, sparse.state);
      EXPECT_EQ(again.covariance, sparse.covariance);
      for (odometry::UpdateTestResult test : dense.tests) {
        (test == odometry::UpdateTestResult::PASSED ? passed : failed) += 1;
      }
    }
  }
  // Both outcomes were exercised, many times.
  EXPECT_GT(passed, 100);
  EXPECT_GT(failed, 10);
}

}  // namespace
}  // namespace visual_update_test
