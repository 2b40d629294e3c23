// The AprilTag module per key frame against the AprilTag library's detection alone, on the same
// rendered images: four tag36h11 markers 1 to 3 m from the stereo rig of the map-building tests
// (752 x 480), defined by a file with their true poses. The module's time is detection plus the
// refinement (one small bundle adjustment per marker and image) and the storing; per path: one
// camera (the left image), two cameras (both images, refined together) and depth (the left image
// with rendered depth at the corners).
//
// The real AprilGrid frames of the shared data are run through the module too; their counters
// report what it finds there (detections and verified ones).

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>
#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "slam/markers/april_tag_module.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/marker_scene.h"
#include "tests/support/shared_data.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace {

using test_support::MarkerScene;
using test_support::RigFrames;

Eigen::Isometry3d rigPose() { return test_support::lookAt({0, 0, 1.5}, {0, 1, 1.5}, {0, 0, 1}); }

struct Rendered {
  odometry::Parameters parameters;
  test_support::TemporaryDirectory folder;
  std::unique_ptr<MarkerScene> scene;
  std::shared_ptr<tracker::FrameSet> frameSets[3];
};

const Rendered& rendered() {
  static const Rendered* instance = [] {
    auto* r = new Rendered;
    const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
    test_support::Scene wall(5);
    wall.addPlane({0, 4.5, 0}, {0, 1, 0});
    r->scene = std::make_unique<MarkerScene>(
        std::vector<test_support::PlacedMarker>{
            test_support::markerInView(0, *camera, rigPose(), {160, 140}, 1.0, 35, 30),
            test_support::markerInView(7, *camera, rigPose(), {590, 140}, 1.5, 40, 120),
            test_support::markerInView(23, *camera, rigPose(), {230, 350}, 2.0, 30, 210),
            test_support::markerInView(586, *camera, rigPose(), {520, 330}, 3.0, 35, 300)},
        wall);
    r->frameSets[0] = r->scene->frameSet(rigPose(), RigFrames::LEFT, r->parameters);
    r->frameSets[1] = r->scene->frameSet(rigPose(), RigFrames::STEREO, r->parameters);
    // Tracker images over both bitmaps take the two-camera path.
    test_support::addTrackerImages(*r->frameSets[1], test_support::TrackerImages::BOTH);
    r->frameSets[2] = r->scene->frameSet(rigPose(), RigFrames::STEREO_WITH_DEPTH, r->parameters);
    r->scene->writeDefinitions(r->folder / "markers.json");
    return r;
  }();
  return *instance;
}

odometry::Parameters moduleParameters(const std::string& definitions) {
  odometry::Parameters parameters;
  parameters.slam.aprilTagsEnabled = true;
  parameters.slam.aprilTagPath = definitions;
  parameters.slam.aprilTagFamily = "tag36h11";
  parameters.slam.aprilTagStoreDetections = true;
  return parameters;
}

const char* const kPathNames[] = {"one camera", "two cameras", "depth"};

// processKeyFrame on the key frame of each path.
void BM_AprilTagModule(benchmark::State& state) {
  const Rendered& r = rendered();
  const odometry::Parameters parameters = moduleParameters(r.folder / "markers.json");
  const std::unique_ptr<slam::AprilTagModule> module = slam::AprilTagModule::create(parameters);
  const tracker::FrameSet& frameSet = *r.frameSets[state.range(0)];
  const std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  MarkerScene::addMapCameras(*map, frameSet, parameters);
  map->beginKeyFrame(1);
  for (auto _ : state) module->processKeyFrame(frameSet, *map);
  int verified = 0;
  for (const slam::AprilTagDetection& detection : map->detectionsOf(1)) verified += detection.verified;
  state.SetLabel(kPathNames[state.range(0)]);
  state.counters["verified_detections"] = verified;
}
BENCHMARK(BM_AprilTagModule)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// The library's detection of the same left image (one thread, edge refinement, 2 bits corrected).
void BM_LibraryDetection(benchmark::State& state) {
  const cv::Mat& pixels = rendered().frameSets[0]->frames[0]->bitmap->getMatConst();
  apriltag_family_t* family = tag36h11_create();
  apriltag_detector_t* detector = apriltag_detector_create();
  apriltag_detector_add_family_bits(detector, family, 2);
  detector->nthreads = 1;
  detector->refine_edges = true;
  image_u8_t image{pixels.cols, pixels.rows, static_cast<std::int32_t>(pixels.step[0]),
                   const_cast<std::uint8_t*>(pixels.data)};
  int count = 0;
  for (auto _ : state) {
    zarray_t* detections = apriltag_detector_detect(detector, &image);
    count = zarray_size(detections);
    apriltag_detections_destroy(detections);
  }
  state.counters["detections"] = count;
  apriltag_detector_destroy(detector);
  tag36h11_destroy(family);
}
BENCHMARK(BM_LibraryDetection)->Unit(benchmark::kMillisecond);

// The real AprilGrid frames: the module's one-camera path with tag36h11 markers of 8.8 cm that
// define themselves, through a pinhole of the image's size (the EuRoC frame through the excerpt's
// cam0 calibration).
void BM_AprilGridFrames(benchmark::State& state) {
  const char* const files[] = {"EuRoC.png", "TUM_VI.png", "two_boards.png"};
  const std::string path = test_support::sharedDataPath("aprilgrid-frames/") + files[state.range(0)];
  if (!std::filesystem::exists(path)) {
    state.SkipWithError(("shared test data " + path + " not found").c_str());
    return;
  }
  cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
  if (image.depth() == CV_16U) image.convertTo(image, CV_8U, 1.0 / 256.0);
  if (image.channels() == 3) cv::cvtColor(image, image, cv::COLOR_BGR2GRAY);

  odometry::Parameters parameters = moduleParameters("");
  parameters.slam.aprilTagSize = 0.088f;
  std::shared_ptr<const tracker::Camera> camera;
  if (state.range(0) == 0) {
    const api::CameraCalibrations calibration = test_support::readEurocCalibration();
    camera = tracker::createCamera(calibration.at(0), image.cols, image.rows);
  } else {
    camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, image.cols, image.cols,
                                     image.cols / 2.0, image.rows / 2.0),
        image.cols, image.rows);
  }
  auto frameSet = std::make_shared<tracker::FrameSet>();
  const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  frameSet->reset(0, layout, 0.0);
  frameSet->resize(1);
  frameSet->frames[0]->setReady(true);
  frameSet->frames[0]->camera = camera;
  frameSet->frames[0]->bitmap = util::Bitmap::createFromMat(image);
  layout->rebuild(*frameSet, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
  const std::unique_ptr<slam::AprilTagModule> module = slam::AprilTagModule::create(parameters);
  const std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  MarkerScene::addMapCameras(*map, *frameSet, parameters);
  map->beginKeyFrame(1);
  for (auto _ : state) module->processKeyFrame(*frameSet, *map);
  const slam::AprilTagDetectionTable& found =
      module->detections(slam::AprilTagModule::Table::ONE_CAMERA);
  int verified = 0;
  for (const auto& entry : found) verified += entry.second.verified;
  state.SetLabel(files[state.range(0)]);
  state.counters["detections"] = static_cast<double>(found.size());
  state.counters["verified"] = verified;
}
BENCHMARK(BM_AprilGridFrames)->DenseRange(0, 2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
