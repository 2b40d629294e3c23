/*
 * Offers one synthetic stereo map to the online calibration again and again and checks the JSON
 * result it writes. A test sets parameters, calls start(), offers the map with shifted key-frame
 * times and a chosen camera-1 extrinsic, then calls finish() and compares the result with the
 * extrinsic the map was built with. As the observations stay the same unless a test edits them,
 * the stereo match count in the result tells how many snapshots were used. The tests cover when a
 * snapshot is taken, how many are needed and kept, how the oldest is replaced and how the rest are
 * combined.
 */
#include "slam/backend/online_calibration.h"

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/room_tour_slam_map.h"
#include "tests/support/temporary_directory.h"

namespace slam {
namespace {

using CombinationMode = odometry::CalibrationCombinationMode;

nlohmann::json readResult(const std::string& path) {
  // A missing file makes parse throw on empty input, so a result that was not written fails the
  // test here.
  std::ifstream in(path);
  return nlohmann::json::parse(in);
}

// Stereo entries of a map: the entries of every observation with two or more.
std::int64_t stereoEntries(const SlamMap& map) {
  std::int64_t total = 0;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const Observation& observation : map.observationsOf(id)) {
      if (observation.entries.size() >= 2)
        total += static_cast<std::int64_t>(observation.entries.size());
    }
  }
  return total;
}

Eigen::Matrix4d matrixOf(const nlohmann::json& rows) {
  Eigen::Matrix4d matrix;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) matrix(r, c) = rows.at(r).at(c).get<double>();
  }
  return matrix;
}

// Camera 1's extrinsic turned by `degrees` about `axis` and moved by `offset` (m).
util::Transform moved(const util::Transform& extrinsic, double degrees, const Eigen::Vector3d& axis,
                      const Eigen::Vector3d& offset) {
  util::Transform result = extrinsic;
  // The turn is applied after the extrinsic's own rotation, and the translation is not turned with
  // it, so `offset` is exactly the difference in translation. The axis may have any length but
  // zero, because AngleAxisd needs a unit vector and gets the normalized one.
  result.rotation =
      Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized())) *
      extrinsic.rotation;
  result.translation += offset;
  return result;
}

double angleDegrees(const Eigen::Matrix3d& a, const Eigen::Matrix3d& b) {
  // The angle of the rotation that leads from a to b; it does not depend on their order or on the
  // axis.
  return Eigen::AngleAxisd(a.transpose() * b).angle() * 180.0 / M_PI;
}

// The room tour's stereo map (the EuRoC rig, moving at about 1 m/s) and an online calibration
// over it; each snapshot is offered at a chosen key-frame time with a chosen camera-1 extrinsic.
class OnlineCalibrationTest : public ::testing::Test {
 protected:
  OnlineCalibrationTest() {
    parameters.slam.calibrationOutputPath = folder / "calibration.json";
    parameters.slam.slamEstimateExtrinsicTranslation = true;
    parameters.slam.slamEstimateExtrinsicRotation = true;
    test_support::RoomTourMapOptions options;
    options.keyFrames = 10;
    options.landmarks = 1500;
    room = test_support::buildRoomTourSlamMap(parameters, options);
    // Taken before any offer, because offer() overwrites camera 1's transform in the map and
    // leaves it there.
    truth = room.map->camera(1).transform;
    entries = stereoEntries(*room.map);
  }

  // Replaces any earlier calibration, so each case of a loop begins without snapshots.
  void start() { calibration = OnlineCalibration::create(parameters); }

  // Moves the key-frame times so that the newest is `time` and gives camera 1 (when there is one)
  // `extrinsic`.
  void offer(double time, const util::Transform& extrinsic) {
    SlamMap& map = *room.map;
    // All key frames move by the same amount, forwards or backwards, so their spacing stays. With
    // the newest at 4.5 and `time` 0.5, each time drops by 4.
    const double shift = time - map.keyFramesReversed().begin()->second.time;
    for (auto& [id, keyFrame] : map.keyFrames()) keyFrame.time += shift;
    if (map.hasCamera(1)) map.camera(1).transform = extrinsic;
    calibration->collect(map);
  }

  // Snapshot k (from 0) is offered half a second after the one before.
  void offerAll(const std::vector<util::Transform>& extrinsics) {
    for (const util::Transform& extrinsic : extrinsics) offer(0.5 * offered++, extrinsic);
  }

  // Only for runs that leave a result file, which includes those that fail for lack of data: they
  // write an error and the status FAILED.
  nlohmann::json finish(bool expected) {
    EXPECT_EQ(calibration->finish(), expected);
    return readResult(parameters.slam.calibrationOutputPath);
  }

  // The snapshots behind a result: every snapshot holds all of the map's stereo entries.
  std::int64_t snapshotsIn(const nlohmann::json& result) const {
    // stereoMatches is half the entries summed over the snapshots used: 7 snapshots of E entries
    // give 7E/2, and 2 * (7E/2) / E = 7. This holds only while the map's entries are unchanged
    // since the constructor.
    return 2 * result.at("calibrationResult").at("stereoMatches").get<std::int64_t>() / entries;
  }

  Eigen::Matrix4d camera1(const nlohmann::json& result) const {
    return matrixOf(result.at("cameras").at(1).at("imuToCamera"));
  }

  test_support::TemporaryDirectory folder;
  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
  util::Transform truth;
  std::int64_t entries = 0;
  // Declared after `parameters`, so it is destroyed before them; the tests rely on it seeing
  // changes made to them after start().
  std::unique_ptr<OnlineCalibration> calibration;
  int offered = 0;
};

TEST_F(OnlineCalibrationTest, TheFixtureHasEnoughStereoEntriesForSnapshots) {
  // Halved for the two cameras, then divided by the 10 key frames: at least 1400 entries in all.
  // 70 is also the minimum the time test sets for offers that should pass.
  EXPECT_GE(entries / 2 / static_cast<std::int64_t>(room.map->keyFrameCount()), 70)
      << "stereo entries per key frame and camera";
}

TEST_F(OnlineCalibrationTest, ASingleCameraRigGivesNoData) {
  SlamMap& map = *room.map;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (Observation& observation : map.observationsOf(id)) observation.entries.resize(1);
  }
  CameraRecord first;
  // Camera 0 is copied out first, since clearing the cameras removes the record it is copied from.
  map.camera(0).copyTo(first);
  map.clearCameras();
  first.copyTo(map.addCamera(0));
  start();
  // Twelve offers are more than the ten that suffice with two cameras, so the missing stereo
  // entries are what leaves the calibration without data.
  for (int k = 0; k < 12; ++k) {
    offer(0.5 * k, truth);
  }
  EXPECT_EQ(finish(false),
            nlohmann::json::parse(R"({"calibrationResult":{"error":"No data for calibration",)"
                                  R"("status":"FAILED"}})"));
}

TEST_F(OnlineCalibrationTest, TheTimeTestSpacesSnapshots) {
  // One snapshot must be enough for a result, and the share must be 1.0, because a smaller one
  // would round a single snapshot down to none.
  parameters.slam.calibrationMinSnapshots = 1;
  parameters.slam.calibrationKeepShare = 1.0;
  struct Case {
    const char* what;
    std::vector<double> times;
    // Offers that a later test refuses (by an impossible stereo minimum).
    std::vector<bool> refused;
    std::int64_t snapshots;
  };
  // The interval is 0.5 s. After -0.2, the time 0.1 is only 0.3 s later and is not stored, so 0.3
  // passes as 0.5 s after -0.2. After a refused offer at 0.0, 0.4 comes too early and 0.5 passes.
  const std::vector<Case> cases = {
      {"the first time of 0 or more passes", {0.0}, {}, 1},
      {"a negative time is stored and takes none", {-0.2, 0.1, 0.2}, {}, 0},
      {"the interval runs from the stored negative time", {-0.2, 0.1, 0.3}, {}, 1},
      {"a refused snapshot still restarts the interval", {0.0, 0.3, 0.4}, {true}, 0},
      {"a full interval after the refused one", {0.0, 0.3, 0.5}, {true}, 1},
  };
  for (const Case& c : cases) {
    start();
    for (std::size_t k = 0; k < c.times.size(); ++k) {
      const bool refuse = k < c.refused.size() && c.refused[k];
      // Set after start() and before each offer, so the calibration has to read the minimum at
      // collect time.
      parameters.slam.calibrationMinStereoEntries = refuse ? 1000000 : 70;
      offer(c.times[k], truth);
    }
    const nlohmann::json result = finish(c.snapshots > 0);
    if (c.snapshots == 0) {
      EXPECT_EQ(result.at("calibrationResult").at("error"), "No data for calibration") << c.what;
    } else {
      EXPECT_EQ(snapshotsIn(result), c.snapshots) << c.what;
    }
  }
}

TEST_F(OnlineCalibrationTest, TheMinimumAndTheKeptShare) {
  struct Case {
    int snapshots;
    double keepShare;
    std::int64_t kept;  // 0: not enough good data
  };
  // The minimum of 10 applies to the snapshots taken, not to those kept: 10 * 0.75 = 7.5 keeps 7
  // and succeeds, while 9 snapshots fail. 10 * 0.05 = 0.5 keeps none, which fails too.
  for (const Case& c :
       {Case{10, 0.75, 7}, Case{9, 0.75, 0}, Case{10, 0.05, 0}, Case{10, 1.0, 10}}) {
    parameters.slam.calibrationKeepShare = c.keepShare;
    start();
    offered = 0;
    offerAll(std::vector<util::Transform>(c.snapshots, truth));
    const nlohmann::json result = finish(c.kept > 0);
    if (c.kept == 0) {
      EXPECT_EQ(result.at("calibrationResult").at("error"), "Not enough good data for calibration");
      EXPECT_EQ(result.at("calibrationResult").at("status"), "FAILED");
    } else {
      EXPECT_EQ(snapshotsIn(result), c.kept) << c.snapshots << " snapshots, share " << c.keepShare;
      EXPECT_EQ(result.at("calibrationResult").at("status"), "SUCCESS");
    }
  }
}

// Snapshot 1 (camera 1 turned 20 degrees, fewer stereo entries) leaves the full ring when the
// 201st arrives; the 201st (moved 5 cm, more entries) is counted with its own transform.
TEST_F(OnlineCalibrationTest, TheSnapshotAfterAFullRingReplacesTheOldest) {
  // With a smaller share the turned or the moved snapshot could be dropped for its score, which
  // would hide whether the ring had replaced it.
  parameters.slam.calibrationKeepShare = 1.0;
  start();
  SlamMap& map = *room.map;
  const std::int32_t firstKeyFrame = map.keyFrames().begin()->first;
  const std::int64_t full = entries;
  // Without the first key frame's stereo observations.
  std::vector<Observation> saved;
  for (const Observation& observation : map.observationsOf(firstKeyFrame))
    saved.push_back(observation);
  for (Observation& observation : map.observationsOf(firstKeyFrame)) observation.entries.resize(1);
  const std::int64_t fewer = stereoEntries(map);
  offerAll({moved(truth, 20.0, Eigen::Vector3d::UnitY(), Eigen::Vector3d::Zero())});
  for (std::size_t i = 0; i < saved.size(); ++i) {
    map.observation(firstKeyFrame, saved[i].mapPointId).entries = saved[i].entries;
  }
  offerAll(std::vector<util::Transform>(199, truth));
  // One more key frame's stereo observations doubled.
  const std::int32_t newest = map.keyFramesReversed().begin()->first;
  for (Observation& observation : map.observationsOf(newest)) {
    if (observation.entries.size() >= 2) {
      // A copy is needed because inserting a vector's own range into itself is undefined: the
      // insertion may move the elements it reads from.
      const std::vector<ObservationEntry> copy = observation.entries;
      observation.entries.insert(observation.entries.end(), copy.begin(), copy.end());
    }
  }
  const std::int64_t more = stereoEntries(map);
  ASSERT_LT(fewer, full);
  ASSERT_GT(more, full);
  const Eigen::Vector3d offset(0.05, 0.0, 0.0);
  offerAll({moved(truth, 0.0, Eigen::Vector3d::UnitY(), offset)});

  const nlohmann::json result = finish(true);
  // Had snapshot 1 stayed, its `fewer` entries would be in this sum. In the rotation check below,
  // its 20 degrees would pull the average by about 20 / 200 = 0.1 degrees, far above the
  // tolerance.
  EXPECT_EQ(result.at("calibrationResult").at("stereoMatches").get<std::int64_t>(),
            (199 * full + more) / 2);
  ASSERT_EQ(result.at("cameras").size(), 2u);
  const Eigen::Matrix4d estimate = camera1(result);
  // Camera 1's weight: half of a snapshot's stereo entries.
  const double weight201 = static_cast<double>(more / 2);
  const double weightOthers = static_cast<double>(full / 2);
  // Weighted mean of 199 unmoved snapshots and one moved by 5 cm; with equal weights it would lie
  // 50 / 200 = 0.25 mm from the truth.
  const Eigen::Vector3d expected =
      truth.translation + offset * weight201 / (weight201 + 199.0 * weightOthers);
  EXPECT_LT((estimate.topRightCorner<3, 1>() - expected).norm(), 1e-9);
  EXPECT_LT(angleDegrees(estimate.topLeftCorner<3, 3>(), truth.rotation.toRotationMatrix()), 1e-6);
}

// Scores: snapshot k against every later one (the newest against the earlier ones), over both
// cameras: A (10 degrees) 4.875, B (0) 0.25, C (0.5 degrees) 2.5.
TEST_F(OnlineCalibrationTest, TheBestSnapshotIsTheLowestScoredOneUnchanged) {
  parameters.slam.calibrationMinSnapshots = 3;
  parameters.slam.calibrationKeepShare = 1.0;
  parameters.slam.calibrationCombinationMode = CombinationMode::BEST_SNAPSHOT;
  start();
  // With one common axis the angle between two snapshots is the difference of their turns. A: (10
  // + 9.5) / 2 = 9.75, halved over the cameras as camera 0 adds 0, gives 4.875. B: 0.5 gives 0.25.
  // C: (9.5 + 0.5) / 2 = 5 gives 2.5. The 3 mm offset of B does not enter its score.
  const Eigen::Vector3d axis = Eigen::Vector3d::UnitZ();
  const util::Transform best = moved(truth, 0.0, axis, {0.003, 0.0, 0.0});
  offerAll({moved(truth, 10.0, axis, Eigen::Vector3d::Zero()), best,
            moved(truth, 0.5, axis, Eigen::Vector3d::Zero())});
  const nlohmann::json result = finish(true);
  // Compared exactly, since the chosen snapshot must come back without any averaging or rounding.
  EXPECT_EQ(camera1(result), util::Transform::toMatrix(best));
  const std::vector<double> scores = {4.875, 0.25, 2.5};
  double sum = 0.0;
  double squares = 0.0;
  for (const double score : scores) {
    sum += score;
    squares += score * score;
  }
  EXPECT_NEAR(result.at("calibrationResult").at("mae").get<double>(), sum / 3.0, 1e-9);
  EXPECT_NEAR(result.at("calibrationResult").at("rmse").get<double>(), std::sqrt(squares / 3.0),
              1e-9);
}

TEST_F(OnlineCalibrationTest, IdenticalSnapshotsGiveTheirTransformInEveryMode) {
  for (const CombinationMode mode :
       {CombinationMode::BEST_SNAPSHOT, CombinationMode::WEIGHTED_AVERAGE}) {
    parameters.slam.calibrationCombinationMode = mode;
    start();
    offered = 0;
    offerAll(std::vector<util::Transform>(10, truth));
    const nlohmann::json result = finish(true);
    EXPECT_LT((camera1(result) - util::Transform::toMatrix(truth)).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_NEAR(result.at("calibrationResult").at("mae").get<double>(), 0.0, 1e-9);
  }
}

// Camera 1's extrinsic scatters within 1 cm per axis and 0.5 degrees about the truth; the
// observations are those of the truth. The average, and the re-estimations from the scattered
// extrinsics, land within 2 mm and 0.1 degrees.
TEST_F(OnlineCalibrationTest, ScatteredSnapshotsAreCombinedNearTheTruth) {
  struct Case {
    CombinationMode mode;
    int snapshots;
  };
  // Averaging needs many snapshots: a uniform spread of 1 cm either way has a standard deviation
  // of 5.8 mm per axis, which shrinks to about 0.4 mm over 200 snapshots but only to 1.8 mm over
  // 10. The other two modes use the observations, so 10 are enough.
  for (const Case& c :
       {Case{CombinationMode::WEIGHTED_AVERAGE, 200},
        Case{CombinationMode::STEREO_OBSERVATIONS, 10}, Case{CombinationMode::MERGED_MAPS, 10}}) {
    parameters.slam.calibrationCombinationMode = c.mode;
    start();
    offered = 0;
    // Seeded afresh for each mode, so both 10-snapshot cases get the same extrinsics.
    std::mt19937_64 generator(5);
    std::uniform_real_distribution<double> centimetre(-0.01, 0.01);
    std::uniform_real_distribution<double> angle(-0.5, 0.5);
    std::normal_distribution<double> normal;
    std::vector<util::Transform> extrinsics;
    for (int k = 0; k < c.snapshots; ++k) {
      const Eigen::Vector3d axis(normal(generator), normal(generator), normal(generator));
      const Eigen::Vector3d offset(centimetre(generator), centimetre(generator),
                                   centimetre(generator));
      extrinsics.push_back(moved(truth, angle(generator), axis, offset));
    }
    offerAll(extrinsics);
    const nlohmann::json result = finish(true);
    const Eigen::Matrix4d estimate = camera1(result);
    const double translationError = (estimate.topRightCorner<3, 1>() - truth.translation).norm();
    const double rotationError =
        angleDegrees(estimate.topLeftCorner<3, 3>(), truth.rotation.toRotationMatrix());
    std::printf("combination mode %d, %d snapshots: camera 1 off by %.2f mm and %.4f deg\n",
                static_cast<int>(c.mode), c.snapshots, 1000.0 * translationError, rotationError);
    EXPECT_LT(translationError, 0.002);
    EXPECT_LT(rotationError, 0.1);
    EXPECT_LT((matrixOf(result.at("cameras").at(0).at("imuToCamera")) -
               util::Transform::toMatrix(room.map->camera(0).transform))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-12)
        << "camera 0 is held";
  }
}

TEST_F(OnlineCalibrationTest, AFailedReestimationWritesNothing) {
  parameters.slam.calibrationCombinationMode = CombinationMode::MERGED_MAPS;
  const std::string earlier = R"({"earlier":true})";
  // The temporary stream closes at the end of this statement, so the text is on disk before
  // finish() runs.
  std::ofstream(parameters.slam.calibrationOutputPath) << earlier;
  start();
  // One coordinate that is not a number makes the re-estimation fail. Unlike a run without enough
  // data, this failure must leave the earlier file as it was.
  room.map->mapPoints().begin()->second.position.x() = std::nan("");
  offerAll(std::vector<util::Transform>(10, truth));
  EXPECT_FALSE(calibration->finish());
  EXPECT_EQ(readResult(parameters.slam.calibrationOutputPath), nlohmann::json::parse(earlier));
}

// Needs no map, as creation itself must throw; reaching the line after create() is the failure.
TEST(OnlineCalibration, ACapacityOfZeroIsRefused) {
  odometry::Parameters parameters;
  parameters.slam.calibrationSnapshotCapacity = 0;
  try {
    OnlineCalibration::create(parameters);
    ADD_FAILURE() << "created";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "Quorlis error: calibrationSnapshotCapacity must be at least 1");
  }
}

}  // namespace
}  // namespace slam
