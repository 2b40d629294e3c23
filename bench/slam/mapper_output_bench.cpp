// Mapper outputs: publishing an output of 200 key frames with stereo images and depth (what the
// SLAM thread pays per step once the map has grown), and an undistorted frame of a 752x480 EuRoC
// excerpt image through a frame set's cached undistorter against cv::remap with the maps of
// cv::initUndistortRectifyMap for the same lens and output camera, both single-threaded.
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "odometry/core/mapper_output_sink.h"
#include "quorlis/mapping.h"
#include "slam/map/slam_map.h"
#include "slam/outputs/mapper_output_builder.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/room_tour_key_frames.h"
#include "util/bitmap.h"

namespace {

using OutputPointer = std::shared_ptr<const quorlis::mapping::MapperOutput>;

// Keeps the last output; no mapper callback, so images are released at once.
class LastOutputSink : public odometry::MapperOutputSink {
 public:
  bool hasMapperCallback() const override { return false; }
  void addMapperOutput(std::shared_ptr<const odometry::MapperOutputDelivery>) override {}
};

// The scene, frame sets and builder are set up before the timing loop, so only publishOutput is
// measured. The library may call this function several times while it settles on an iteration
// count, and the setup is repeated on each call.
void BM_PublishOutput200StereoDepthKeyFrames(benchmark::State& state) {
  test_support::RoomTourKeyFrames scene(200);
  // One blank bitmap per camera is shared by the frame sets of all key frames, whereas a depth
  // bitmap is allocated for each key frame inside the loop.
  const std::shared_ptr<util::Bitmap> blank =
      util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
  const std::shared_ptr<util::Bitmap> blankRight =
      util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
  const auto depthCamera = scene.halfResolution(1);
  LastOutputSink sink;
  std::unique_ptr<mapping::MapperOutputBuilder> builder;
  for (const auto& [id, keyFrame] : scene.tour.map->keyFrames()) {
    // Depth has half the image size in each direction, 376x240 against 752x480, so it comes with
    // its own camera model. Only camera 0 gets depth; camera 1 is passed a null pointer.
    const auto depth = scene.depthFrame(
        util::Bitmap::createZeroed(376, 240, quorlis::ColorFormat::GRAY16),
        scene.tour.rig.cameras[0], depthCamera);
    const auto frameSet = scene.frameSet({{blank, 0, depth}, {blankRight, 1, nullptr}});
    // Creating the builder takes a frame set, so it waits for the first one; later key frames go
    // into the same builder.
    if (!builder) builder = mapping::MapperOutputBuilder::create(sink, nullptr, *frameSet);
    builder->addKeyFrame(*scene.tour.map, keyFrame, *frameSet);
  }
  // No key frame is added between iterations, so each publication starts from the same number of
  // key frames.
  for (auto _ : state) {
    builder->publishOutput(false);
  }
  state.counters["keyFrames"] = static_cast<double>(scene.tour.map->keyFrameCount());
}

// A frame set over the first EuRoC excerpt frame of cam0 with its calibrated lens.
struct EurocFrame {
  // Runs the whole path once: the calibrated model replaces the rig's camera 0, a frame set is
  // made around the image, and its key frame is added and published. The callback stores the
  // result in output, which frames() dereferences.
  EurocFrame() : scene(1) {
    const api::CameraCalibrations calibrations = test_support::readEurocCalibration();
    calibration = calibrations[0];
    model = tracker::createCamera(calibration, calibration.imageWidth, calibration.imageHeight);
    image = test_support::readGreyPng(test_support::eurocFramePath(0, "1403715273262142976.png"));
    scene.tour.rig.cameras[0] = model;
    const auto frameSet = scene.frameSet({{util::Bitmap::createFromMat(image), 0, nullptr}});
    builder = mapping::MapperOutputBuilder::create(
        sink, [this](OutputPointer out) { output = std::move(out); }, *frameSet);
    builder->addKeyFrame(*scene.tour.map, scene.tour.map->keyFrame(1, false), *frameSet);
    builder->publishOutput(false);
  }

  // The scene was built with one key frame, so begin() is the one just published. The reference is
  // valid while output holds that map, so the EurocFrame must outlive it.
  const quorlis::mapping::FrameSet& frames() const {
    return *output->map->keyFrames.begin()->second->frameSet;
  }

  test_support::RoomTourKeyFrames scene;
  api::CameraCalibration calibration;
  std::shared_ptr<const tracker::Camera> model;
  cv::Mat image;
  LastOutputSink sink;
  OutputPointer output;
  // Declared last and therefore destroyed first, while the sink and the output its callback writes
  // to still exist.
  std::unique_ptr<mapping::MapperOutputBuilder> builder;
};

void BM_GetUndistortedFrame(benchmark::State& state) {
  const EurocFrame euroc;
  const quorlis::mapping::FrameSet& frames = euroc.frames();
  frames.getUndistortedFrame(frames.primaryFrame);  // builds the cached undistorter
  for (auto _ : state) {
    std::shared_ptr<const quorlis::mapping::Frame> undistorted =
        frames.getUndistortedFrame(frames.primaryFrame);
    benchmark::DoNotOptimize(undistorted->image->getDataRO());
  }
}

void BM_OpenCvRemap(benchmark::State& state) {
  const EurocFrame euroc;
  const quorlis::mapping::FrameSet& frames = euroc.frames();
  // The intrinsics are read from the camera of the undistorted frame, so both benchmarks render
  // into the same output view.
  const quorlis::Matrix3d k =
      frames.getUndistortedFrame(frames.primaryFrame)->cameraPose.camera->getIntrinsicMatrix();
  const cv::Matx33d sourceMatrix(euroc.calibration.focalLengthX, 0, euroc.calibration.principalPointX,
                                 0, euroc.calibration.focalLengthY, euroc.calibration.principalPointY,
                                 0, 0, 1);
  const cv::Matx33d outputMatrix(k[0][0], 0, k[0][2], 0, k[1][1], k[1][2], 0, 0, 1);
  cv::Mat mapX, mapY;
  // With CV_16SC2 the maps are fixed-point: mapX holds integer x,y pairs and mapY the indices of
  // the interpolation weights, not separate x and y coordinates. The identity matrix means no
  // rectifying rotation.
  cv::initUndistortRectifyMap(sourceMatrix, euroc.calibration.distortionCoefficients,
                              cv::Matx33d::eye(), outputMatrix, euroc.image.size(), CV_16SC2, mapX,
                              mapY);
  // Kept outside the loop so that remap allocates the destination once and then reuses it, as size
  // and type stay the same.
  cv::Mat undistorted;
  for (auto _ : state) {
    cv::remap(euroc.image, undistorted, mapX, mapY, cv::INTER_LINEAR);
    benchmark::DoNotOptimize(undistorted.data);
  }
}

BENCHMARK(BM_PublishOutput200StereoDepthKeyFrames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GetUndistortedFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCvRemap)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // This setting is process-wide and must come before the benchmarks run, otherwise remap could
  // spread over OpenCV's threads.
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  return 0;
}
