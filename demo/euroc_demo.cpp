// euroc_demo DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]
//
// Runs the VIO with SLAM on a EuRoC / ASL recording through the public API, as euroc_run feeds it
// (tools/runner/euroc_runner.h), and writes what a newcomer looks at into OUTPUT_DIR:
//   trajectory.txt   "time tx ty tz qx qy qz qw" per output (and frame_times.txt, as euroc_run)
//   map_points.ply   the final SLAM map's points, in the frame of the trajectory
//   mesh.obj         the dense mesh of the last mapper output that had one (with a texturing
//                    configuration also mesh.mtl and its texture image)
//   top_view.png     the paths seen from above over the map points
// With a prism track beside the recording (leica0/ beside cam0/) it prints the ATE by the prism
// protocol (euroc::alignedPrismError: the prism's place on the body, the Leica clock 0.14 s
// late, a position and yaw alignment), and the picture shows the estimated path aligned so onto
// the track, the map points moved alike, both paths over the moments the ATE compares.
// `-name=value` arguments replace the YAML file's entries; `-recordingPath=FOLDER` records the
// run into FOLDER. The mesh and the map come only with a configuration that turns SLAM and the
// dense reconstruction on (config/euroc_slam_mesh.yaml).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "api/output_json.h"
#include "demo/point_cloud_ply.h"
#include "demo/top_view.h"
#include "quorlis/mapping.h"
#include "tools/runner/euroc_runner.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsageStatus = 2;

const char* kUsage =
    "usage: euroc_demo DATASET CALIBRATION_JSON OUTPUT_DIR [PARAMETERS.yaml] [-name=value ...]\n";

// The mapper outputs the demo keeps: the last one (the final map) and the last mesh.
struct MapperOutputs {
  std::mutex mutex;
  std::shared_ptr<const quorlis::mapping::MapperOutput> last;
  std::shared_ptr<const quorlis::mapping::Mesh> mesh;

  void add(std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
    std::lock_guard<std::mutex> lock(mutex);
    if (output->mesh && !output->mesh->empty()) mesh = output->mesh;
    last = std::move(output);
  }
};

std::vector<Eigen::Vector3d> mapPointsOf(const MapperOutputs& outputs) {
  std::vector<Eigen::Vector3d> points;
  if (!outputs.last || !outputs.last->map) return points;
  for (const auto& [id, p] : outputs.last->map->mapPoints) points.emplace_back(p.x, p.y, p.z);
  return points;
}

std::vector<Eigen::Vector3d> transformed(const Eigen::Matrix4d& transform,
                                         const std::vector<Eigen::Vector3d>& points) {
  std::vector<Eigen::Vector3d> moved;
  for (const Eigen::Vector3d& p : points) moved.push_back((transform * p.homogeneous()).head<3>());
  return moved;
}

// The estimated prism positions of the outputs compared with the track, aligned onto it, and the
// track at the same moments: both paths start at the first compared moment.
void addPrismPaths(const euroc::RunResult& result, const euroc::PrismTrack& track,
                   const euroc::TrajectoryError& error, demo::TopViewScene& scene) {
  // The error compares the tracked outputs that fall on the track, in their order.
  std::vector<Eigen::Vector3d> prism;
  for (const euroc::BodyPose& pose : euroc::trackedBodyPoses(result)) {
    if (prism.size() < error.times.size() && pose.time == error.times[prism.size()]) {
      prism.push_back(euroc::prismPosition(pose, track.prismInBody));
    }
  }
  scene.estimatedPath = transformed(error.alignment, prism);
  scene.truePath = demo::truthAtMoments(error.times, scene.estimatedPath, error.residuals,
                                        euroc::kPrismTrackGapSeconds);
}

void printRun(const euroc::RunResult& result) {
  std::printf("frames: %zu %s, %zu IMU rows, %zu outputs\n", result.frameTimes.size(),
              result.stereo ? "stereo pairs" : "frames (cam0)", result.imuRows,
              result.outputs.size());
  const std::vector<euroc::StatusChange> timeline = euroc::statusTimeline(result);
  std::printf("status:");
  for (const euroc::StatusChange& change : timeline) {
    std::printf(" %s from %.2f s", api::trackingStatusName(change.status),
                change.time - result.frameTimes.front());
  }
  std::printf(" (after the first frame)\n");
}

int runProgram(int argc, char** argv) {
  euroc::CommandLine arguments = euroc::parseCommandLine(argc, argv);
  if (arguments.positional.size() < 3 || arguments.positional.size() > 4) {
    std::fputs(kUsage, stderr);
    return kUsageStatus;
  }
  euroc::RunOptions options;
  options.dataset = arguments.positional[0];
  options.calibrationJson = euroc::readCalibrationFile(arguments.positional[1]);
  const fs::path output = arguments.positional[2];
  // The recording folder is the builder's, not a parameter of the configuration; the last one
  // given counts.
  std::vector<std::pair<std::string, std::string>> overrides = arguments.overrides;
  const std::vector<std::string> recordingFolders = euroc::takeEntries(overrides, "recordingPath");
  if (!recordingFolders.empty()) options.recordingFolder = recordingFolders.back();
  const std::string yaml =
      arguments.positional.size() == 4 ? euroc::readParameterFile(arguments.positional[3]) : "";
  options.configurationYaml = euroc::mergeConfiguration(yaml, overrides);
  MapperOutputs mapper;
  options.mapperObserver = [&](std::shared_ptr<const quorlis::mapping::MapperOutput> output) {
    mapper.add(std::move(output));
  };

  const euroc::RunResult result = euroc::run(options);
  printRun(result);
  const std::vector<Eigen::Vector3d> mapPoints = mapPointsOf(mapper);
  std::printf("SLAM: final map of %zu key frames and %zu map points\n",
              mapper.last && mapper.last->map ? mapper.last->map->keyFrames.size() : 0,
              mapPoints.size());

  demo::TopViewScene scene;
  const fs::path trackFolder = euroc::prismTrackFolder(options.dataset);
  if (fs::exists(trackFolder / "data.csv")) {
    const euroc::PrismTrack track = euroc::readPrismTrack(trackFolder);
    const euroc::TrajectoryError error = euroc::alignedPrismError(result, track);
    std::printf(
        "ATE RMSE %.4f m over %zu frames: the prism positions against leica0 after a position "
        "and yaw alignment, the track %.2f s later\n",
        error.rmse, error.errors.size(), euroc::kLeicaClockShiftSeconds);
    addPrismPaths(result, track, error, scene);
    scene.mapPoints = transformed(error.alignment, mapPoints);
    constexpr double kMillimetresPerMetre = 1000;
    std::printf(
        "top view: both start rings at the first compared output, %.2f s after the first frame, "
        "%.0f mm apart seen from above (the error there)\n",
        error.times.front() - result.frameTimes.front(),
        kMillimetresPerMetre * error.residuals.front().head<2>().norm());
  } else {
    std::printf("ATE: none (no prism track %s)\n", (trackFolder / "data.csv").c_str());
    for (const euroc::BodyPose& pose : euroc::trackedBodyPoses(result)) {
      scene.estimatedPath.push_back(pose.position);
    }
    scene.mapPoints = mapPoints;
  }

  euroc::writeRunFiles(result, output);
  std::printf("wrote %s: %zu poses (TUM: time tx ty tz qx qy qz qw)\n",
              (output / "trajectory.txt").c_str(), result.outputs.size());
  demo::writePointsPly(output / "map_points.ply", mapPoints);
  std::printf("wrote %s: %zu map points\n", (output / "map_points.ply").c_str(), mapPoints.size());
  if (mapper.mesh) {
    mapper.mesh->saveObj(output / "mesh.obj");
    std::printf("wrote %s: %zu vertices, %zu faces\n", (output / "mesh.obj").c_str(),
                mapper.mesh->vertexCount(), mapper.mesh->faceCount());
  } else {
    std::printf("no mesh: no mapper output carried one (config/euroc_slam_mesh.yaml makes one)\n");
  }
  const demo::TopView view = demo::drawTopView(scene);
  demo::writePng(output / "top_view.png", view.image);
  std::printf("wrote %s: %s\n", (output / "top_view.png").c_str(), view.caption.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return euroc::runGuarded("euroc_demo", runProgram, argc, argv); }
