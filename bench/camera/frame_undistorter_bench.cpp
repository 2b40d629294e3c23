// Undistortion of a 752x480 grey frame of the EuRoC cam0 lens onto a pinhole camera of the same
// size: tracker::FrameUndistorter against cv::remap with OpenCV's own map for the same lens and
// target camera (cv::initUndistortRectifyMap), both single-threaded.
//
// The undistorter builds its map on the first frame; the steady-state benchmarks run after that,
// the map building is measured on its own.
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/camera_models.h"
#include "camera/frame_undistorter.h"
#include "parameters/parameters.h"
#include "util/bitmap.h"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;

tracker::CameraDescription eurocLens() {
  tracker::CameraDescription description;
  description.focalLengthX = 458.654;
  description.focalLengthY = 457.296;
  description.principalPointX = 367.215;
  description.principalPointY = 248.375;
  description.kind = tracker::CameraModelKind::BROWN_CONRADY;
  description.distortionCoefficients = {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05,
                                        0,           0,          0,          0};
  return description;
}

std::shared_ptr<const tracker::Camera> eurocCamera() {
  return tracker::createCamera(eurocLens(), kWidth, kHeight);
}

cv::Mat testFrame() {
  cv::Mat frame(kHeight, kWidth, CV_8UC1);
  cv::RNG(12345).fill(frame, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(frame, frame, cv::Size(5, 5), 1.5);
  return frame;
}

std::unique_ptr<tracker::FrameUndistorter> makeUndistorter(const tracker::Camera& camera) {
  odometry::TrackerParameters parameters;
  parameters.undistortEnabled = true;
  return tracker::FrameUndistorter::create(kWidth, kHeight, parameters, false,
                                           static_cast<float>(camera.getFocalLength()));
}

void BM_FrameUndistorter(benchmark::State& state) {
  const cv::Mat frame = testFrame();
  const std::unique_ptr<util::Bitmap> source = util::Bitmap::createFromMat(frame);
  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  const auto undistorter = makeUndistorter(*camera);
  undistorter->process(*source, camera);
  for (auto _ : state) {
    tracker::FrameUndistorter::Result result = undistorter->process(*source, camera);
    benchmark::DoNotOptimize(result.image->getDataRW());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

// The first frame: map building through both cameras' ray functions, then one pass.
void BM_FrameUndistorterFirstFrame(benchmark::State& state) {
  const cv::Mat frame = testFrame();
  const std::unique_ptr<util::Bitmap> source = util::Bitmap::createFromMat(frame);
  const std::shared_ptr<const tracker::Camera> camera = eurocCamera();
  for (auto _ : state) {
    const auto undistorter = makeUndistorter(*camera);
    tracker::FrameUndistorter::Result result = undistorter->process(*source, camera);
    benchmark::DoNotOptimize(result.image->getDataRW());
  }
}

// cv::remap with OpenCV's map of the same lens onto the undistorter's target camera.
void BM_Remap(benchmark::State& state, int mapType) {
  const cv::Mat frame = testFrame();
  const tracker::CameraDescription lens = eurocLens();
  const tracker::CameraDescription target =
      makeUndistorter(*eurocCamera())->getTargetCamera()->getDescription();
  const cv::Matx33d K(lens.focalLengthX, 0, lens.principalPointX, 0, lens.focalLengthY,
                      lens.principalPointY, 0, 0, 1);
  const cv::Matx33d targetK(target.focalLengthX, 0, target.principalPointX, 0, target.focalLengthY,
                            target.principalPointY, 0, 0, 1);
  const cv::Mat distortion(lens.distortionCoefficients, true);
  cv::Mat map1, map2, undistorted;
  cv::initUndistortRectifyMap(K, distortion.reshape(1, 1), cv::noArray(), targetK,
                              cv::Size(kWidth, kHeight), mapType, map1, map2);
  const int previousThreads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::remap(frame, undistorted, map1, map2, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(undistorted.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previousThreads);
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}

BENCHMARK(BM_FrameUndistorter)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Remap, fixed_point_maps, CV_16SC2)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Remap, float_maps, CV_32FC1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FrameUndistorterFirstFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
