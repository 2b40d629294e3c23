// Cost of the multi-level binary descriptor computer (descriptor type 0) on one 752x480 grey
// frame with a budget of 500 keypoints, against OpenCV's ORB describing the same keypoints.
//
//   pyramid_orb/detect_and_describe  the computer as the extractor makes it: its own 8-level
//                                    pyramid, FAST corners per level with the level budgets and
//                                    spacing, orientation, blur and 256 binary tests per corner.
//   opencv_orb/compute               cv::ORB::compute on the computer's keypoints (each with its
//                                    level as octave and its angle; edge threshold 19 so that
//                                    none is dropped): ORB's own padded pyramid, blur and binary
//                                    tests, no detection and no orientation.
//   opencv_orb/detect_and_compute    cv::ORB::detectAndCompute with 500 features, for scale: the
//                                    whole ORB pipeline including its Harris ranking.
//
// The frame is the first left image of the EuRoC excerpt when the shared data is present, else
// a synthetic texture of blurred noise of the same size. OpenCV runs on one thread. Compare
// medians of repetitions, pinned to one CPU, e.g.
//   taskset -c 2 descriptor_bench --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptor_extractor.h"
#include "tracker/descriptors/keypoint_descriptors.h"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr int kMaxFeatures = 500;

cv::Mat loadFrame() {
  const std::string path = std::string(QUORLIS_SHARED_DATA_DIR) +
                           "/euroc-v101-excerpt/mav0/cam0/data/1403715273262142976.png";
  std::vector<unsigned char> pixels;
  unsigned width = 0;
  unsigned height = 0;
  if (std::filesystem::exists(path) &&
      lodepng::decode(pixels, width, height, path, LCT_GREY, 8) == 0 && width == kWidth &&
      height == kHeight) {
    std::printf("frame: %s\n", path.c_str());
    return cv::Mat(kHeight, kWidth, CV_8UC1, pixels.data()).clone();
  }
  std::printf("frame: synthetic texture (shared data not found)\n");
  cv::Mat noise(kHeight, kWidth, CV_8UC1);
  cv::RNG rng(7);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
  cv::Mat texture;
  cv::GaussianBlur(noise, texture, cv::Size(0, 0), 3.0);
  cv::normalize(texture, texture, 0, 255, cv::NORM_MINMAX);
  return texture;
}

struct Fixture {
  odometry::Parameters parameters;
  cv::Mat frame = loadFrame();
  std::unique_ptr<tracker::DescriptorComputer> computer =
      tracker::DescriptorExtractor::create(parameters)
          ->createInstance(kWidth, kHeight, kMaxFeatures, parameters, 0.0f);
  tracker::KeypointDescriptors descriptors;
  // The computer's keypoints as OpenCV keypoints, one per row (a row's level is its octave).
  std::vector<cv::KeyPoint> keypoints;
  // ORB as descriptor type 1 makes it, and the same with the computer's border of 19 pixels, so
  // that compute keeps every keypoint of the computer.
  cv::Ptr<cv::ORB> orb = makeOrb(31);
  cv::Ptr<cv::ORB> orbForComputerKeypoints = makeOrb(19);

  cv::Ptr<cv::ORB> makeOrb(int edgeThreshold) const {
    return cv::ORB::create(kMaxFeatures, parameters.slam.descriptorPyramidScale,
                           static_cast<int>(parameters.slam.descriptorPyramidLevels), edgeThreshold,
                           0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
  }

  Fixture() {
    computer->detectAndDescribe(frame, descriptors, nullptr);
    for (std::size_t n = 0; n < descriptors.size(); ++n) {
      const auto range = descriptors.descriptorAt(n);
      for (auto it = range.first; it != range.second; ++it) {
        const auto row = tracker::KeypointDescriptors::makeView(it);
        keypoints.emplace_back(descriptors.keypointAt(n).x, descriptors.keypointAt(n).y, 31.0f,
                               row.angle, 0.0f, row.octave);
      }
    }
    std::printf("keypoints: %zu\n", keypoints.size());
  }
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

void pyramidOrbDetectAndDescribe(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    f.computer->detectAndDescribe(f.frame, f.descriptors, nullptr);
    benchmark::DoNotOptimize(f.descriptors.bytes.data());
  }
  state.counters["keypoints"] = static_cast<double>(f.descriptors.size());
}
BENCHMARK(pyramidOrbDetectAndDescribe)
    ->Name("pyramid_orb/detect_and_describe")
    ->Unit(benchmark::kMicrosecond);

void openCvOrbCompute(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  for (auto _ : state) {
    // compute may drop keypoints from its argument: start from the full list every time.
    keypoints = f.keypoints;
    f.orbForComputerKeypoints->compute(f.frame, keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(openCvOrbCompute)->Name("opencv_orb/compute")->Unit(benchmark::kMicrosecond);

void openCvOrbDetectAndCompute(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<cv::KeyPoint> keypoints;
  cv::Mat descriptors;
  for (auto _ : state) {
    f.orb->detectAndCompute(f.frame, cv::noArray(), keypoints, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["keypoints"] = static_cast<double>(keypoints.size());
}
BENCHMARK(openCvOrbDetectAndCompute)
    ->Name("opencv_orb/detect_and_compute")
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  cv::setNumThreads(1);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  fixture();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
