// The VIO mapper with asynchronous mapping on the room tour: its default settings (the job on its
// own thread, collected whenever ready), the threaded and the inline job giving the same outputs
// on the rendered loop, with what the job's loop closing and merges do to the newest key frame,
// the final adjustment and the saves when the mapper is destroyed, and the online calibration's
// result file.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/files/map_files.h"
#include "slam/map/debug_sink.h"
#include "slam/map/slam_map.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_tour_vio_stream.h"
#include "tests/support/temporary_directory.h"

namespace {

using test_support::PoseRecord;
using test_support::RoomTourTrajectory;
using test_support::RoomTourVioStream;

// The camera-0 poses a back end publishes, by key frame: the first one published (the estimate
// while the key frame was the newest) and, per debug map, the newest key frame's; and the status
// codes.
class PoseLog : public slam::DebugSink {
 public:
  void beginMap() override { newestId = -1; }
  void publishKeyFrame(std::int32_t id, const Matrix4& cameraToWorld, std::uint64_t&,
                       double time) override {
    if (id < 0) return;
    firstPoses.emplace(id, cameraToWorld);
    times[id] = time;
    if (id > newestId) {
      newestId = id;
      newestPose = cameraToWorld;
    }
  }
  void endMap() override {
    if (newestId >= 0) newestPoses[newestId] = newestPose;
  }
  void reportStatus(std::int32_t code) override { ++statuses[code]; }

  std::map<std::int32_t, Matrix4> firstPoses;
  std::map<std::int32_t, Matrix4> newestPoses;
  std::map<std::int32_t, double> times;
  std::map<std::int32_t, int> statuses;
  std::int32_t newestId = -1;
  Matrix4 newestPose = Matrix4::Identity();
};

class Hub : public slam::DebugHub {
 public:
  slam::DebugSink* debugSink(std::int32_t index) override {
    return index == MAPPING_JOB ? &job : &vio;
  }
  PoseLog vio;
  PoseLog job;
};

struct MapperRun {
  std::vector<PoseRecord> outputs;
  test_support::RunError error;
};

MapperRun runMapper(const odometry::Parameters& parameters,
                    const RoomTourVioStream::Options& options, slam::DebugHub* hub = nullptr) {
  RoomTourVioStream stream(parameters, options);
  MapperRun run;
  {
    const std::unique_ptr<slam::VioMapper> mapper = slam::createVioMapper(parameters, nullptr, hub);
    run.outputs = test_support::runVioMapper(stream, *mapper);
  }
  run.error = test_support::judgeAgainstTruth(stream.trajectory(), run.outputs);
  return run;
}

void expectTracking(const std::vector<PoseRecord>& outputs) {
  ASSERT_FALSE(outputs.empty());
  bool tracking = false;
  for (const PoseRecord& output : outputs) {
    EXPECT_TRUE(output.status == (tracking ? 2 : output.status) && output.status != 3)
        << "status " << output.status << " at " << output.time;
    tracking = tracking || output.status == 2;
  }
  EXPECT_TRUE(tracking);
}

// The job on its own thread, one slot (the default count of 0), taking whatever result is ready:
// every step gives an output and none fails. Reported next to the mapper without the job: the
// merged key frame is held at the job's estimate, which with the default settings (no local
// adjustment in the job) is the estimate it had when it was submitted.
TEST(VioMapperAsync, DefaultSettingsTrackTheRoomTour) {
  odometry::Parameters parameters;
  parameters.slam.asyncMapping = true;
  const MapperRun run = runMapper(parameters, {true, 20.0});
  odometry::Parameters plain;
  const MapperRun reference = runMapper(plain, {true, 20.0});
  std::printf(
      "Room tour 20 s: final error %.3f m of %.1f m with asynchronous mapping, %.3f m "
      "without\n",
      run.error.finalError, run.error.pathLength, reference.error.finalError);
  expectTracking(run.outputs);
  EXPECT_EQ(run.outputs.size(), reference.outputs.size());
  EXPECT_TRUE(std::isfinite(run.error.finalError));
}

// Camera 0's position error (m) of a pose, after the yaw and position of key frame 1 are aligned
// to the truth.
class TruthFrame {
 public:
  TruthFrame(const RoomTourVioStream& stream, const PoseLog& log) : stream_(stream) {
    const auto& [id, first] = *log.firstPoses.begin();
    const Eigen::Isometry3d truth = cameraToWorld(log.times.at(id));
    const Eigen::Matrix3d turn = truth.linear() * first.topLeftCorner<3, 3>().transpose();
    const double yaw = std::atan2(turn(1, 0) - turn(0, 1), turn(0, 0) + turn(1, 1));
    rotation_ = Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    translation_ = truth.translation() - rotation_ * first.topRightCorner<3, 1>();
  }

  double error(const slam::DebugSink::Matrix4& pose, double time) const {
    const Eigen::Vector3d estimate = rotation_ * pose.topRightCorner<3, 1>() + translation_;
    return (estimate - cameraToWorld(time).translation()).norm();
  }

 private:
  Eigen::Isometry3d cameraToWorld(double time) const {
    const test_support::TrajectoryPoint point = stream_.trajectory().at(time);
    Eigen::Isometry3d imuToWorld = Eigen::Isometry3d::Identity();
    imuToWorld.linear() = point.imuToWorld;
    imuToWorld.translation() = point.position;
    const Eigen::Matrix4d cameraToImu = test_support::eurocStereoRig().imuToCamera[0].inverse();
    return imuToWorld * Eigen::Isometry3d(cameraToImu);
  }

  const RoomTourVioStream& stream_;
  Eigen::Matrix3d rotation_;
  Eigen::Vector3d translation_;
};

// A round of the loop and a bit with the room's images on the key frames the mapper submits: the
// job's place recognition sees the start again. Blocking collection makes the threaded job's
// results arrive at the same steps as the inline job's, so the outputs are the same bit for bit.
// Destroying the mapper runs the final adjustment after the last job and then saves the map.
TEST(VioMapperAsync, ThreadedAndInlineJobsAgreeOnTheRenderedLoop) {
  test_support::TemporaryDirectory folder;
  const RoomTourVioStream::Options options{true, 13.5, RoomTourTrajectory::Path::LOOP, 8};
  std::vector<MapperRun> runs;
  for (const bool threaded : {false, true}) {
    odometry::Parameters parameters;
    parameters.slam.asyncMapping = true;
    parameters.slam.slamWorkerThread = threaded;
    parameters.slam.slamJobSlotsSet = false;
    parameters.slam.finalGlobalBa = true;
    parameters.slam.mapSavePath = folder / (threaded ? "threaded.bin" : "inline.bin");
    Hub hub;
    RoomTourVioStream stream(parameters, options);
    MapperRun run;
    {
      const std::unique_ptr<slam::VioMapper> mapper =
          slam::createVioMapper(parameters, nullptr, &hub);
      run.outputs = test_support::runVioMapper(stream, *mapper);
    }
    run.error = test_support::judgeAgainstTruth(stream.trajectory(), run.outputs);
    expectTracking(run.outputs);

    // Each job's newest key frame: as the mapper had it when it was submitted, and as the job
    // hands it back to be merged.
    const TruthFrame truth(stream, hub.vio);
    double before = 0.0;
    double after = 0.0;
    double largestChange = 0.0;
    for (const auto& [id, pose] : hub.job.newestPoses) {
      const double submitted = truth.error(hub.vio.firstPoses.at(id), hub.vio.times.at(id));
      const double merged = truth.error(pose, hub.vio.times.at(id));
      before += submitted;
      after += merged;
      largestChange = std::max(largestChange, std::abs(merged - submitted));
    }
    const double jobs = static_cast<double>(hub.job.newestPoses.size());
    std::printf(
        "%s job on the rendered loop: %zu jobs, place recognition %d times, loops closed %d, "
        "rejected %d; newest key frame %.3f m off before the merge, %.3f m after (means; largest "
        "change %.4f m); final output error %.3f m of %.1f m\n",
        threaded ? "threaded" : "inline", hub.job.newestPoses.size(), hub.job.statuses[0],
        hub.job.statuses[7], hub.job.statuses[6], before / jobs, after / jobs, largestChange,
        run.error.finalError, run.error.pathLength);

    // The job's map, finally adjusted, holds the last submitted key frame.
    std::unique_ptr<slam::SlamMap> saved = slam::SlamMap::create();
    slam::loadMap(*saved, parameters.slam.mapSavePath, false);
    ASSERT_GT(saved->keyFrameCount(), 0u);
    if (!threaded) {
      const std::int32_t keyFrames = static_cast<std::int32_t>(run.outputs.size());
      EXPECT_EQ(saved->keyFramesReversed().begin()->first, keyFrames - keyFrames % 8);
    }
    runs.push_back(run);
  }
  const MapperRun alone = runMapper(odometry::Parameters(), options);
  std::printf("the mapper alone on the same stream: final output error %.3f m\n",
              alone.error.finalError);
  ASSERT_EQ(runs[0].outputs.size(), runs[1].outputs.size());
  for (std::size_t i = 0; i < runs[0].outputs.size(); ++i) {
    EXPECT_EQ(runs[0].outputs[i].status, runs[1].outputs[i].status) << "output " << i;
    EXPECT_EQ(runs[0].outputs[i].position, runs[1].outputs[i].position) << "output " << i;
    EXPECT_EQ(runs[0].outputs[i].orientation, runs[1].outputs[i].orientation) << "output " << i;
  }
}

// Adjustments that estimate camera 1's extrinsic: destroying the mapper writes the calibration
// result, or with asynchronous mapping the job does (whose map takes no adjustment here, hence
// no data).
TEST(VioMapperAsync, DestroyingTheMapperWritesTheCalibrationResult) {
  test_support::TemporaryDirectory folder;
  for (const bool async : {false, true}) {
    odometry::Parameters parameters;
    parameters.slam.asyncMapping = async;
    parameters.slam.calibrationOutputPath = folder / (async ? "async.json" : "mapper.json");
    parameters.calibrationJson = "{}";
    parameters.slam.slamEstimateExtrinsicTranslation = true;
    parameters.slam.slamEstimateExtrinsicRotation = true;
    runMapper(parameters, {true, 12.0});
    std::ifstream in(parameters.slam.calibrationOutputPath);
    ASSERT_TRUE(in) << "no result file";
    const nlohmann::json result = nlohmann::json::parse(in);
    const nlohmann::json& summary = result.at("calibrationResult");
    std::printf("%s: %s\n", async ? "with asynchronous mapping" : "VIO mapper",
                result.dump().substr(0, 200).c_str());
    if (async) {
      EXPECT_EQ(summary.at("error"), "No data for calibration");
      continue;
    }
    ASSERT_EQ(summary.at("status"), "SUCCESS");
    ASSERT_EQ(result.at("cameras").size(), 2u);
    Eigen::Matrix4d estimate;
    for (int r = 0; r < 4; ++r) {
      for (int c = 0; c < 4; ++c) estimate(r, c) = result["cameras"][1]["imuToCamera"][r][c];
    }
    const Eigen::Matrix4d truth = test_support::eurocStereoRig().imuToCamera[1];
    std::printf("camera 1 estimated %.2f mm and %.3f deg from the truth\n",
                1000.0 * (estimate.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm(),
                Eigen::AngleAxisd(Eigen::Matrix3d(estimate.topLeftCorner<3, 3>().transpose() *
                                                  truth.topLeftCorner<3, 3>()))
                        .angle() *
                    180.0 / M_PI);
  }
}

}  // namespace
