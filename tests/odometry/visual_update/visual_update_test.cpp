// Track preparation and the visual update step: what prepareTracks stores in the trail and lists
// as candidates, and what update does with them (limits, thresholds, gates, the rejected set,
// statistics, output entries and the debug record).

#include "odometry/visual_update/visual_update.h"

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "tests/odometry/ekf/ekf_test_support.h"
#include "tests/odometry/visual_update/visual_update_scene.h"
#include "tests/support/error_text.h"
#include "util/chi_square.h"

namespace visual_update_test {
namespace {

using odometry::FrameTrail;
using odometry::OutputFeatureCode;
using odometry::VisualUpdateCategory;
using Status = tracker::Feature::Status;

// --- prepareTracks ---

class PrepareTracks : public ::testing::Test {
 protected:
  // The scene is built first and the trail from scene.parameters rather than from base, so both
  // work with the parameters the scene ended up with. Derived fixtures pass in changed parameters
  // through base, because the trail takes them at construction.
  explicit PrepareTracks(odometry::Parameters base = odometry::Parameters())
      : scene(0, 1, base), trail(scene.parameters) {}

  // A track of one landmark in frame 0 through both cameras, exact pixels.
  tracker::Feature stereoTrack(int id, const Eigen::Vector3d& point) {
    // The point must be visible to both cameras at frame 0, since the result of observe is
    // dereferenced without a check. Pixels are narrowed to float, so they are exact only up to
    // float rounding.
    tracker::Feature t;
    t.id = id;
    t.cameraIndex = {0, 1};
    t.status = {Status::TRACKED, Status::TRACKED};
    for (int c = 0; c < 2; ++c) {
      const Eigen::Vector2d pixel =
          scene.cameras.observe(c, TrackScene::frameTime(0), point)->pixel;
      t.pixel[c] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    }
    return t;
  }

  // The point at `depth` (m) straight ahead of camera 0 at frame 0, moved sideways by `side` (m).
  Eigen::Vector3d pointAhead(double depth, double side = 0) const {
    // The point is set up in camera 0's coordinates and carried to the world by the inverse
    // transform. Its y is fixed at 0.1 m, so even with side 0 it lies slightly off the optical
    // axis: depth 4 gives a distance of sqrt(16 + 0.01), about 4.001 m.
    return scene.cameras.worldToCamera(0, TrackScene::frameTime(0)).inverse() *
           Eigen::Vector3d(side, 0.1, depth);
  }

  // The tracks go in by non-const reference because preparation writes back to them: the tests
  // below read the depth, status and second camera index it leaves there.
  void prepare(std::vector<tracker::Feature>& tracks,
               odometry::VisualUpdateDebug* debug = nullptr) {
    odometry::VisualUpdate::prepareTracks(trail, tracks, focalLength, candidates,
                                          scene.cameraFrames, scene.parameters, debug);
  }

  // Looks the id up with find, so asking for a dropped track inserts nothing into the trail. A
  // null result means the track was not stored in frame 0, so tests assert on it before
  // dereferencing.
  const FrameTrail::Observation* stored(int id) const {
    const auto& observations = trail.frameAt(0)->observations;
    const auto found = observations.find(id);
    return found == observations.end() ? nullptr : &found->second;
  }

  // Must stay declared before the trail: members are initialised in declaration order, and the
  // trail's initialiser reads scene.parameters.
  TrackScene scene;
  FrameTrail trail;
  // A value no real camera has, so a test can tell a focal length that was written from one left
  // untouched.
  float focalLength = -7;
  std::vector<std::size_t> candidates;
};

// Four tracks cover the three outcomes: 10 and 13 are stored as stereo, 11 as mono, and 12 is
// dropped from both the trail and the candidates.
TEST_F(PrepareTracks, KeepsMonoAndStereoTracksAndDropsFailedTriangulations) {
  std::vector<tracker::Feature> tracks;
  tracks.push_back(stereoTrack(10, pointAhead(4)));
  // Mono: the second status is not valid, so only part 0 is filled.
  tracks.push_back(stereoTrack(11, pointAhead(5, 0.5)));
  // Only the status changes; the track's camera index for part 1 is still 1. The -1 expected in
  // the stored observation therefore has to come from the status check.
  tracks.back().status[1] = Status::LOST;
  // The second camera's pixel far to the right of the first: the rays meet behind the cameras.
  tracks.push_back(stereoTrack(12, pointAhead(3, -0.3)));
  tracks.back().pixel[1].x = tracks.back().pixel[0].x + 60;
  tracks.push_back(stereoTrack(13, pointAhead(6, 0.2)));
  prepare(tracks);

  // Candidates are positions in the tracks vector, not track ids: position 2 is missing because
  // track 12 failed to triangulate.
  EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1, 3}));
  EXPECT_EQ(focalLength, static_cast<float>(scene.rig.cameras[0]->getFocalLength()));
  ASSERT_NE(stored(11), nullptr);
  EXPECT_EQ(stored(11)->cameraIndex, (std::array<int, 2>{0, -1}));
  EXPECT_EQ(stored(11)->camera[1].pixel, Eigen::Vector2d(-1, -1));
  EXPECT_FALSE(stored(11)->stereoValid);
  EXPECT_EQ(stored(12), nullptr);
  for (int id : {10, 13}) {
    ASSERT_NE(stored(id), nullptr);
    EXPECT_TRUE(stored(id)->stereoValid);
    EXPECT_EQ(stored(id)->cameraIndex, (std::array<int, 2>{0, 1}));
  }
  // The triangulated distance becomes the track's depth.
  const Eigen::Vector3d inCamera =
      scene.cameras.worldToCamera(0, TrackScene::frameTime(0)) * pointAhead(4);
  // Depth here is the distance from the camera, not the z coordinate, hence the norm. The
  // tolerance is 1 %, about 4 cm at 4 m.
  EXPECT_NEAR(tracks[0].depth, inCamera.norm(), 0.01 * inCamera.norm());
  // The mono track has no triangulated point, and its depth reads -1.
  EXPECT_EQ(tracks[1].depth, -1.0f);
}

TEST_F(PrepareTracks, KeepsTheTriangulationsCovarianceAtScaleOne) {
  std::vector<tracker::Feature> tracks = {stereoTrack(3, pointAhead(5))};
  prepare(tracks);
  const FrameTrail::Observation& o = *stored(3);
  Eigen::Vector3d point;
  Eigen::Matrix3d covariance;
  Eigen::Matrix<double, 3, 4> jacobian;
  // Repeats the triangulation from the stored normalised pixels. The transform product goes from
  // camera 1 through the IMU frame to camera 0, so the point is expressed relative to camera 0.
  ASSERT_TRUE(
      odometry::triangulateTrack(o.camera[0].normalized, o.camera[1].normalized,
                                 scene.rig.imuToCamera[0] * scene.rig.imuToCamera[1].inverse(),
                                 point, &covariance, &jacobian));
  // The comparison is exact on purpose of the same computation: it holds while prepareTracks
  // passes the same doubles and forms the transform in the same order. Regrouping that product
  // could change the last bits and fail here.
  EXPECT_EQ(o.stereoPoint, point);
  EXPECT_EQ(o.stereoCovariance, covariance);
}

class PrepareTracksScaled : public PrepareTracks {
 protected:
  static odometry::Parameters scaled() {
    odometry::Parameters p;
    // This scales the deviation, so the variance along the ray is expected to grow by 3² = 9.
    p.odometry.depthErrorScale = 3.0f;
    return p;
  }
  PrepareTracksScaled() : PrepareTracks(scaled()) {}
};

// The variance along the viewing ray grows by k², the spread across it stays.
TEST_F(PrepareTracksScaled, ScalesTheDepthVarianceAlongTheRay) {
  std::vector<tracker::Feature> tracks = {stereoTrack(3, pointAhead(5, 0.4))};
  prepare(tracks);
  const FrameTrail::Observation& o = *stored(3);
  Eigen::Vector3d point;
  Eigen::Matrix3d original;
  Eigen::Matrix<double, 3, 4> jacobian;
  ASSERT_TRUE(odometry::triangulateTrack(
      o.camera[0].normalized, o.camera[1].normalized,
      scene.rig.imuToCamera[0] * scene.rig.imuToCamera[1].inverse(), point, &original, &jacobian));
  EXPECT_EQ(o.stereoPoint, point);
  // The stored point and covariance are in inverse-depth coordinates, where a direction in metres
  // has no direct meaning. The covariance is carried to Cartesian coordinates to first order as J
  // c Jᵀ, with J taken at the triangulated point; X is a required output that is not used.
  const auto cartesian = [&](const Eigen::Matrix3d& c) {
    Eigen::Vector3d X;
    Eigen::Matrix3d J;
    odometry::toInverseDepth(point, X, &J);
    return Eigen::Matrix3d(J * c * J.transpose());
  };
  // The ray is the normalised pixel with a 1 appended, scaled to unit length. It points mostly
  // along z, so its cross product with the x axis is well away from zero and gives a direction
  // perpendicular to it.
  const Eigen::Vector3d ray = o.camera[0].normalized.homogeneous().normalized();
  const Eigen::Vector3d across = ray.cross(Eigen::Vector3d::UnitX()).normalized();
  const Eigen::Matrix3d before = cartesian(original), after = cartesian(o.stereoCovariance);
  // Dividing the variance after by the variance before cancels the size of the covariance itself,
  // leaving the factor alone: 9 along the ray and 1 across it, the latter with a looser tolerance.
  EXPECT_NEAR(ray.dot(after * ray) / ray.dot(before * ray), 9.0, 1e-4);
  EXPECT_NEAR(across.dot(after * across) / across.dot(before * across), 1.0, 1e-2);
}

class PrepareTracksWithSwitches : public PrepareTracks {
 protected:
  static odometry::Parameters switches() {
    odometry::Parameters p;
    // The limit lies between the two test tracks: at 20 m, the one at 40 m loses its stereo part
    // and the one at 8 m keeps it.
    p.odometry.limitStereoDistance = true;
    p.odometry.maxStereoDistance = 20.0f;
    return p;
  }
  PrepareTracksWithSwitches() : PrepareTracks(switches()) {}
};

TEST_F(PrepareTracksWithSwitches, FarStereoTracksContinueAsMono) {
  std::vector<tracker::Feature> tracks = {stereoTrack(1, pointAhead(40)),
                                          stereoTrack(2, pointAhead(8))};
  prepare(tracks);
  // Being too far is not a failure: the track stays a candidate, unlike one whose triangulation
  // fails.
  EXPECT_EQ(candidates, (std::vector<std::size_t>{0, 1}));
  // The tracker's own record is rewritten as well as the stored observation, so later users of the
  // tracks also see a mono track.
  EXPECT_EQ(tracks[0].cameraIndex[1], -1);
  EXPECT_EQ(tracks[0].depth, -1.0f);
  EXPECT_EQ(tracks[0].status[1], Status::NONE);
  EXPECT_EQ(stored(1)->cameraIndex[1], -1);
  EXPECT_FALSE(stored(1)->stereoValid);
  EXPECT_EQ(tracks[1].cameraIndex[1], 1);
  EXPECT_GT(tracks[1].depth, 7.0f);
  EXPECT_TRUE(stored(2)->stereoValid);
}

class PrepareTracksDepthFromTrack : public PrepareTracks {
 protected:
  static odometry::Parameters depthFromTrack() {
    odometry::Parameters p;
    p.odometry.depthFromTrack = true;
    return p;
  }
  PrepareTracksDepthFromTrack() : PrepareTracks(depthFromTrack()) {}
};

TEST_F(PrepareTracksDepthFromTrack, PlacesThePointAtTheTracksDepth) {
  // The principal ray: normalised coordinates (0, 0).
  Eigen::Vector2d principal;
  // Asks the camera model for the pixel of the optical axis, so the expected x and y of the stored
  // point are zero whatever the intrinsics are.
  ASSERT_TRUE(scene.rig.cameras[0]->rayToPixel(Eigen::Vector3d(0, 0, 1), principal));
  tracker::Feature t = stereoTrack(5, pointAhead(2));
  // Replaces the pixel of pointAhead, which is off the axis by its 0.1 m in y. The depth of 2 m
  // set next is then the only thing that places the point.
  t.pixel[0] = {static_cast<float>(principal.x()), static_cast<float>(principal.y())};
  t.depth = 2.0f;
  std::vector<tracker::Feature> tracks = {t};
  prepare(tracks);
  const FrameTrail::Observation& o = *stored(5);
  // The track came in with two valid cameras, yet in this mode the second one is not stored.
  EXPECT_EQ(o.cameraIndex[1], -1);
  EXPECT_NEAR(o.stereoPoint.x(), 0, 1e-6);
  EXPECT_NEAR(o.stereoPoint.y(), 0, 1e-6);
  // The third coordinate is the inverse depth: 1 / 2 m = 0.5.
  EXPECT_NEAR(o.stereoPoint.z(), 0.5, 1e-9);
}

TEST_F(PrepareTracks, RangeErrorsAndAnAbsentFrameZero) {
  std::vector<tracker::Feature> tracks = {stereoTrack(1, pointAhead(4))};
  odometry::CameraFrameList none;
  // With an empty frame list the lookup of frame 0 throws. The expected text is that of
  // libstdc++'s vector::at, so this check depends on that standard library.
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] {
              odometry::VisualUpdate::prepareTracks(trail, tracks, focalLength, candidates, none,
                                                    scene.parameters, nullptr);
            }),
            "vector::_M_range_check: __n (which is 0) >= this->size() (which is 0)");
  // The throw comes before the focal length is written, so the starting value is still there.
  EXPECT_EQ(focalLength, -7.0f);

  tracks.push_back(stereoTrack(2, pointAhead(5)));
  // The rig has cameras 0 and 1, so index 2 is just past the end of the frame list.
  tracks.back().cameraIndex[1] = 2;
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { prepare(tracks); }),
            "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  // Tracks are handled in order and nothing is rolled back: track 1 was stored before track 2
  // threw.
  EXPECT_NE(stored(1), nullptr);

  // Frame 0 absent: a track of camera 1 alone is still prepared; the focal length stays and the
  // velocities of the debug record keep their units.
  focalLength = -7;
  tracker::Feature second = stereoTrack(3, pointAhead(4));
  second.cameraIndex = {1, -1};
  second.status = {Status::TRACKED, Status::NONE};
  // Part 0 of this track now belongs to camera 1, so it needs the pixel that camera 1 saw.
  second.pixel[0] = second.pixel[1];
  std::vector<tracker::Feature> secondOnly = {second};
  // The null entry keeps camera 1 at index 1; leaving it out would shift the list and make the
  // track's camera index run past the end.
  odometry::CameraFrameList withoutFirst = {nullptr, scene.cameraFrames[1]};
  odometry::VisualUpdateDebug debug;
  debug.velocities.push_back(
      {Eigen::Vector2d(0.1, 0), Eigen::Vector2d(0.1, 0), Eigen::Vector2d(2, 3)});
  odometry::VisualUpdate::prepareTracks(trail, secondOnly, focalLength, candidates, withoutFirst,
                                        scene.parameters, &debug);
  EXPECT_EQ(focalLength, -7.0f);
  EXPECT_EQ(candidates, (std::vector<std::size_t>{0}));
  ASSERT_FALSE(debug.velocities.empty());
  EXPECT_EQ(debug.velocities.front().velocity, Eigen::Vector2d(2, 3));
}

// --- update ---

// A prepared 20-frame trail of exact stereo tracks, the filter on the true poses with a small
// covariance, and one module.
class Update : public ::testing::Test {
 protected:
  // With no pixel noise and the default outlier share of 0, the tracks agree with the true poses
  // up to float rounding, so a rejection in these tests comes from the parameter under test.
  static LandmarkOptions exact(int count = 40) {
    LandmarkOptions options;
    options.count = count;
    options.pixelNoise = 0;
    return options;
  }

  // The order matters. The trail is filled from the oldest frame to frame 1 first, and frame 0 is
  // prepared last because the scene's tracks and candidates hold the latest prepared frame, which
  // is what run passes on. The perturbation has zero offset and angle: it serves to set the
  // covariance, 1 cm and 0.1 degrees for the current pose. Calling build again replaces the scene
  // and the module, with its rejected set and totals.
  void build(const odometry::Parameters& parameters, const LandmarkOptions& options,
             int frames = 20) {
    scene = std::make_unique<VisualUpdateScene>(parameters, options, 3, frames);
    scene->prepareTrail();
    scene->perturbCurrentPose(Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitZ(), 0, 0.01,
                              0.1 * M_PI / 180);
    scene->prepareFrame(0);
    moduleParameters = scene->scene.parameters;
    module = odometry::VisualUpdate::create(moduleParameters);
  }

  void run(bool allowNewTracks = true, odometry::VisualUpdateDebug* debug = nullptr,
           const std::vector<odometry::SlamPoint>& slamPoints = {},
           const odometry::TrackToSlamPoint& table = {}) {
    run(scene->candidates, allowNewTracks, debug, slamPoints, table);
  }
  void run(const std::vector<std::size_t>& candidates, bool allowNewTracks = true,
           odometry::VisualUpdateDebug* debug = nullptr,
           const std::vector<odometry::SlamPoint>& slamPoints = {},
           const odometry::TrackToSlamPoint& table = {}) {
    // The counts start afresh on each run, while the module keeps its rejected ids and statistics
    // totals. Tests that run twice therefore see per-run values here and accumulated ones in the
    // module.
    counts = odometry::VisualUpdateCounts();
    module->update(*scene->scene.filter, scene->trail, scene->scene.cameraFrames, scene->tracks,
                   slamPoints, table, out, allowNewTracks, false,
                   odometry::TrackStacking::CONFIGURED, odometry::DistanceHint(), candidates,
                   counts, debug);
  }

  int countOf(VisualUpdateCategory category) const {
    // A category missing from the totals throws rather than reading as 0, so an expectation of 0
    // also requires the category to be present.
    return module->statisticsTotals().at(static_cast<int>(category));
  }

  std::unique_ptr<VisualUpdateScene> scene;
  // The module's own copy, so that a test can change what only the update reads.
  odometry::Parameters moduleParameters;
  std::unique_ptr<odometry::VisualUpdate> module;
  odometry::OutputFeatureList out;
  odometry::VisualUpdateCounts counts;
};

TEST_F(Update, StopsAtTheFifthAcceptedTrackWithoutItsOutputEntry) {
  build(odometry::Parameters(), exact());
  odometry::VisualUpdateDebug debug;
  run(true, &debug);
  // The default limit on accepted tracks ends the loop here, well before the 40 candidates run
  // out. The loop stops before the last accepted track gets its output entry, which is why there
  // are 5 records but 4 entries.
  EXPECT_EQ(counts.accepted, 5);
  EXPECT_EQ(counts.tested, 5);
  EXPECT_EQ(debug.trackRecords.size(), 5u);
  ASSERT_EQ(out.size(), 4u);
  for (const odometry::OutputFeature& entry : out) {
    EXPECT_EQ(entry.code, static_cast<int>(OutputFeatureCode::TRIANGULATED));
    // Ids start at 1 by default, so the landmark of a track is at its id minus 1.
    EXPECT_LT((entry.position - scene->landmarks.at(entry.id - 1)).norm(), 1e-3);
  }
  // The four reported tracks and the fifth one are the accepted candidates, in order.
  ASSERT_EQ(counts.acceptedCandidates.size(), 5u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(scene->tracks.at(counts.acceptedCandidates[i]).id, out[i].id);
  }
  const odometry::VisualUpdateDebug::TrackRecord& record = debug.trackRecords.front();
  EXPECT_TRUE(record.passed);
  EXPECT_FALSE(record.recordedRejected);
  EXPECT_EQ(record.triangulationStatus, 0);
  EXPECT_EQ(record.selectionResult, static_cast<int>(odometry::TrackLayout::STEREO));
  EXPECT_EQ(record.cameraIndex, (std::array<int, 2>{0, 1}));
  // 20 frames: pixels at entries 2f, 2f + 1 of frames 0 .. 19, both cameras.
  ASSERT_EQ(record.measuredPixelsFirst.size(), 40);
  const tracker::Feature& first = scene->tracks.at(counts.acceptedCandidates[0]);
  // Entry 0 is the x pixel of frame 0 in the first camera, and entry 1 in the next check is the y
  // pixel of frame 0 in the second camera. Five tested and five accepted means the first record
  // and the first accepted candidate are the same track.
  EXPECT_NEAR(record.measuredPixelsFirst(0), first.pixel[0].x, 1e-3);
  EXPECT_NEAR(record.measuredPixelsOther(1), first.pixel[1].y, 1e-3);
  EXPECT_LT((record.predictedPixelsFirst - record.measuredPixelsFirst).cwiseAbs().maxCoeff(), 0.05);
}

TEST_F(Update, StopsAfterTenTriangulationAttempts) {
  odometry::Parameters parameters;
  // Zero switches the limit on accepted tracks off, leaving the limit of ten attempts to end the
  // loop.
  parameters.odometry.maxSuccessfulVisualUpdates = 0;
  build(parameters, exact());
  run();
  EXPECT_EQ(counts.tested, 10);
  EXPECT_EQ(counts.accepted, 10);
  // The tenth track is accepted but ends the loop, so it has no output entry, as with the fifth
  // one above.
  EXPECT_EQ(out.size(), 9u);
}

// Thresholds grow by the growth factor with every outlier of the update. Identical tracks whose
// chi-square statistic is c times the 0.95 quantile fail until the threshold has grown past √c.
struct GrowthCase {
  // The ratio of the statistic to its 0.95 quantile at the starting threshold: above 1 the first
  // track fails.
  double c;
  double growth;
  // For c 1.3 and growth 1.1, the ratio is 1.3 at first, 1.3 / 1.21 = 1.07 after one outlier and
  // 1.3 / 1.46 = 0.89 after two, so the third track passes and two are outliers.
  int expectedOutliers;
};

// Listed by its fields: GoogleTest would name the case by its raw bytes.
void PrintTo(const GrowthCase& c, std::ostream* os) {
  *os << "c " << c.c << ", growth " << c.growth;
}

class ThresholdGrowth : public Update, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(ThresholdGrowth, OutliersWidenTheThresholdForTheRestOfTheUpdate) {
  odometry::Parameters parameters;
  parameters.odometry.visualUpdateThresholdGrowth = GetParam().growth;
  parameters.slam.useSlamMapPointTracks = true;
  parameters.slam.slamCouplingMode = odometry::SlamCouplingMode::MAP_POINT_TRACKS;
  LandmarkOptions options = exact(1);
  build(parameters, options);
  // Four tracks of the same landmark, all matched to one map point 5 cm beside it: identical
  // residuals. A zero covariance leaves the statistic |y|² / σ².
  const tracker::Feature copy = scene->tracks.at(0);
  // The copies need ids of their own, as the trail, the map point table and the rejected set are
  // all keyed by track id. Ids 101 to 103 cannot clash with the single landmark's id 1.
  for (int k = 1; k < 4; ++k) {
    scene->tracks.push_back(copy);
    scene->tracks.back().id = 100 + k;
  }
  for (int f = 0; f < scene->frameCount; ++f) {
    auto& observations = scene->trail.frameAt(f)->observations;
    // Copied out first: inserting may rehash the map under a reference into it.
    const auto observation = observations.at(copy.id);
    for (int k = 1; k < 4; ++k) observations[100 + k] = observation;
  }
  const std::vector<std::size_t> candidates = {0, 1, 2, 3};
  odometry::Ekf& filter = *scene->scene.filter;
  // It also makes the Kalman gain zero, so a passed track cannot shift the pose and change the
  // residuals of the others.
  filter.setCovariance(Eigen::MatrixXd::Zero(filter.dimension(), filter.dimension()));
  const Eigen::Vector3d mapPoint = scene->landmarks[0] + Eigen::Vector3d(0.05, 0, 0);
  odometry::TrackToSlamPoint table;
  for (const tracker::Feature& t : scene->tracks) table[t.id] = 0;

  // |y|² over every observation of the selection (both cameras, all frames).
  double squared = 0;
  // Ends at 20 frames x 2 cameras x 2 coordinates = 80, the degrees of freedom for the quantile.
  int rows = 0;
  for (int f = 0; f < scene->frameCount; ++f) {
    const FrameTrail::Observation& o = scene->trail.frameAt(f)->observations.at(copy.id);
    for (int c = 0; c < 2; ++c) {
      const Eigen::Vector3d p =
          scene->scene.cameras.worldToCamera(c, TrackScene::frameTime(f)) * mapPoint;
      // The residual is taken in normalised image coordinates: the stored pixel direction minus
      // the map point divided by its z in that camera.
      squared += (o.camera[c].normalized - p.head<2>() / p.z()).squaredNorm();
      rows += 2;
    }
  }
  const double quantile = chiSquare95Quantiles.at(rows);
  const double g = odometry::visualScale(scene->scene.cameraFrames);
  // σ = threshold g with |y|² / σ² = c quantile.
  const double threshold = std::sqrt(squared / (GetParam().c * quantile)) / g;
  // The threshold depends on the built scene, so it is set after build, and the module is created
  // again to start from it.
  moduleParameters.odometry.visualUpdateThresholdStart = threshold;
  module = odometry::VisualUpdate::create(moduleParameters);

  run(candidates, true, nullptr, {{0, -1, mapPoint}}, table);
  int outliers = 0, passed = 0;
  for (const odometry::OutputFeature& entry : out) {
    if (entry.code == static_cast<int>(OutputFeatureCode::OUTLIER)) {
      // The tracks are identical and the threshold does not shrink within an update, so once one
      // passes the rest must pass too.
      EXPECT_EQ(passed, 0) << "an outlier after a passed track";
      ++outliers;
    } else {
      EXPECT_EQ(entry.code, static_cast<int>(OutputFeatureCode::SLAM_MAP_POINT));
      EXPECT_EQ(entry.position, mapPoint);
      ++passed;
    }
  }
  EXPECT_EQ(outliers, GetParam().expectedOutliers);
  EXPECT_EQ(static_cast<int>(counts.rejectedTrackIds.size()), GetParam().expectedOutliers);
  // Four tracks stay below the limit of five accepted ones, so the loop is not cut short and each
  // track has its entry.
  EXPECT_EQ(outliers + passed, 4);
}

INSTANTIATE_TEST_SUITE_P(Factors, ThresholdGrowth,
                         ::testing::Values(GrowthCase{0.9, 1.1, 0},    // passes at once
                                           GrowthCase{1.15, 1.1, 1},   // passes after x1.1
                                           GrowthCase{1.3, 1.1, 2},    // passes after x1.1²
                                           GrowthCase{1.3, 1.0, 4}));  // no growth: all fail

// A new track whose point lies outside the distance range gets status 6: no output entry,
// category 3, rejected.
struct GateCase {
  const char* name;
  double minDistance;
  double maxDistance;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const GateCase& value, std::ostream* os) { *os << value.name; }

class DistanceGate : public Update, public ::testing::WithParamInterface<GateCase> {};

TEST_P(DistanceGate, RejectsPointsOutsideTheRange) {
  odometry::Parameters parameters;
  parameters.odometry.triangulationMinDistance = GetParam().minDistance;
  parameters.odometry.triangulationMaxDistance = GetParam().maxDistance;
  // Needed for the category totals read through countOf and totalCandidates.
  parameters.odometry.visualUpdateStatistics = true;
  build(parameters, exact(12));
  odometry::VisualUpdateDebug debug;
  run(true, &debug);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(counts.accepted, 0);
  // Failed attempts count towards the limit of ten, so two of the twelve candidates are not
  // reached.
  EXPECT_EQ(counts.tested, 10);
  ASSERT_EQ(debug.trackRecords.size(), 10u);
  for (const auto& record : debug.trackRecords) {
    EXPECT_EQ(record.triangulationStatus, 6);
    EXPECT_TRUE(record.recordedRejected);
    EXPECT_FALSE(record.passed);
  }
  EXPECT_EQ(counts.rejectedTrackIds.size(), 10u);
  for (int id : counts.rejectedTrackIds) EXPECT_TRUE(module->isRejected(id));
  EXPECT_EQ(countOf(VisualUpdateCategory::TRIANGULATION_FAILED), 10);
  // Candidates left over when the loop stops are not counted: 10, not 12.
  EXPECT_EQ(module->totalCandidates(), 10);

  // The next update skips them (category 2) and examines the rest.
  run();
  // The ten skipped tracks use up no attempts, so the remaining two are tested and fail: 10 + 2 =
  // 12 failures, and 10 + 12 = 22 candidates over both runs.
  EXPECT_EQ(countOf(VisualUpdateCategory::REJECTED_BEFORE), 10);
  EXPECT_EQ(countOf(VisualUpdateCategory::TRIANGULATION_FAILED), 12);
  EXPECT_EQ(module->totalCandidates(), 22);
}

// The landmarks are drawn 2 to 10 m deep as seen from the middle frame, so a minimum of 12 m and a
// maximum of 1.5 m each exclude them all.
INSTANTIATE_TEST_SUITE_P(Ranges, DistanceGate,
                         ::testing::Values(GateCase{"TooNear", 12, 1e6},
                                           GateCase{"TooFar", 0.25, 1.5}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Update, EmptiesTheRejectedSetWhenItExceedsAThousandIds) {
  odometry::Parameters parameters;
  // Beyond the landmarks' largest depth of 10 m, so each examined track is rejected.
  parameters.odometry.triangulationMinDistance = 50;
  // Zero lifts the limit on attempts, which lets a single run reject a thousand tracks.
  parameters.odometry.maxTriangulationAttempts = 0;
  LandmarkOptions options = exact(1001);
  build(parameters, options, 4);
  // Holds back the last candidate, so the first run ends at exactly 1000 ids, which does not yet
  // empty the set.
  std::vector<std::size_t> first(scene->candidates.begin(), scene->candidates.end() - 1);
  run(first);
  EXPECT_EQ(module->rejectedCount(), 1000u);
  run();
  // The 1000 known ids are skipped and the one held back is rejected. That makes 1001, above the
  // limit, and the whole set is emptied, including the id just added.
  EXPECT_EQ(counts.tested, 1);
  EXPECT_EQ(counts.rejectedTrackIds.size(), 1u);
  EXPECT_EQ(module->rejectedCount(), 0u);
  // Candidate 0 was rejected in the first run; that it is tested again shows the ids are really
  // forgotten.
  run(std::vector<std::size_t>{0});
  EXPECT_EQ(counts.tested, 1);
}

TEST_F(Update, SkipsShortTracksUnlessScoredByBaseline) {
  for (const auto method :
       {odometry::TrackScoringMethod::TRACK_TRAVEL, odometry::TrackScoringMethod::BASELINE}) {
    odometry::Parameters parameters;
    parameters.odometry.visualUpdateStatistics = true;
    parameters.odometry.trackScoringMethod = method;
    // Three frames are too few for scoring by track travel but not for scoring by baseline.
    // Building inside the loop gives each method a new module with totals from zero.
    build(parameters, exact(6), 3);
    run();
    if (method == odometry::TrackScoringMethod::BASELINE) {
      EXPECT_GT(counts.tested, 0);
      EXPECT_EQ(countOf(VisualUpdateCategory::TOO_FEW_FRAMES), 0);
    } else {
      EXPECT_EQ(counts.tested, 0);
      EXPECT_EQ(countOf(VisualUpdateCategory::TOO_FEW_FRAMES), 6);
    }
    // The categories must add up to the candidates seen; one counted twice or left out would break
    // the sum.
    int sum = 0;
    for (const auto& [category, total] : module->statisticsTotals()) sum += total;
    EXPECT_EQ(sum, module->totalCandidates());
  }
}

TEST_F(Update, WithoutNewTracksOnlyKnownPointsAreUsed) {
  odometry::Parameters parameters;
  parameters.slam.useSlamMapPointTracks = true;
  parameters.slam.slamCouplingMode = odometry::SlamCouplingMode::MAP_POINT_TRACKS;
  build(parameters, exact(10));
  const int known = scene->tracks.at(4).id;
  const ekf_test::Snapshot before(*scene->scene.filter);
  // New tracks are not allowed, and the table links one of the ten tracks to a map point placed at
  // its true landmark, so that track alone can be used.
  run(false, nullptr, {{0, -1, scene->landmarks.at(known - 1)}}, {{known, 0}});
  EXPECT_EQ(counts.tested, 1);
  EXPECT_EQ(counts.accepted, 1);
  // The track counts as accepted but is not listed here, unlike the new tracks in the first update
  // test.
  EXPECT_TRUE(counts.acceptedCandidates.empty());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].id, known);
  EXPECT_EQ(out[0].code, static_cast<int>(OutputFeatureCode::SLAM_MAP_POINT));
  // The stacked update was applied after the loop.
  EXPECT_FALSE(before.unchangedIn(*scene->scene.filter));
}

TEST_F(Update, NeedsAPresentFrame) {
  build(odometry::Parameters(), exact(4));
  // A leftover entry, to show that update empties the output list before it throws.
  out.push_back({});
  // Two null entries: the list has its usual size but no frame to take a scale from.
  const odometry::CameraFrameList none = {nullptr, nullptr};
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              module->update(*scene->scene.filter, scene->trail, none, scene->tracks, {}, {}, out,
                             true, false, odometry::TrackStacking::CONFIGURED,
                             odometry::DistanceHint(), scene->candidates, counts, nullptr);
            }),
            "Quorlis error: No frames to compute visual scaling factor.");
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace visual_update_test
