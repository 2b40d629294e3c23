// Bilinear resampling through util::ImageResampler against cv::remap with the same mapping.
//
// The mapping is a mild barrel distortion about the image centre, the kind of warp undistortion
// of a wide-angle lens uses; every target pixel maps inside the source, so both sides do the full
// work for every pixel (their results differ by at most 2, from the different weight precision).
// cv::remap runs on one thread unless the benchmark name says otherwise, since the resampler
// itself is single-threaded.
#include <array>
#include <cstdint>
#include <memory>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/image_resampler.h"

namespace {

std::array<float, 2> radialWarp(int width, int height, int x, int y) {
  const float cx = 0.5f * static_cast<float>(width - 1);
  const float cy = 0.5f * static_cast<float>(height - 1);
  const float focal = 0.6f * static_cast<float>(width);
  const float u = (static_cast<float>(x) - cx) / focal;
  const float v = (static_cast<float>(y) - cy) / focal;
  const float r2 = u * u + v * v;
  const float scale = 1.0f - 0.08f * r2 + 0.01f * r2 * r2;
  return {cx + focal * u * scale, cy + focal * v * scale};
}

cv::Mat testImage(int width, int height, int channels) {
  cv::Mat image(height, width, CV_8UC(channels));
  cv::RNG rng(12345);
  rng.fill(image, cv::RNG::UNIFORM, 0, 256);
  return image;
}

// The same mapping as separate float maps for cv::remap.
void floatMaps(int width, int height, cv::Mat& mapX, cv::Mat& mapY) {
  mapX.create(height, width, CV_32FC1);
  mapY.create(height, width, CV_32FC1);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<float, 2> source = radialWarp(width, height, x, y);
      mapX.at<float>(y, x) = source[0];
      mapY.at<float>(y, x) = source[1];
    }
  }
}

void BM_Resampler(benchmark::State& state, int width, int height, int channels) {
  const cv::Mat source = testImage(width, height, channels);
  cv::Mat target(height, width, source.type());
  const auto resampler = util::ImageResampler::create(
      width, height, width, height, [&](int x, int y) { return radialWarp(width, height, x, y); },
      true, false);
  for (auto _ : state) {
    resampler->resample(source.data, channels, 1, target.data, nullptr, nullptr);
    benchmark::DoNotOptimize(target.data);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * width * height);
}

// `threads` 0 keeps OpenCV's default thread count.
void BM_RemapFloatMaps(benchmark::State& state, int width, int height, int channels, int threads) {
  const cv::Mat source = testImage(width, height, channels);
  cv::Mat target(height, width, source.type());
  cv::Mat mapX, mapY;
  floatMaps(width, height, mapX, mapY);
  const int previousThreads = cv::getNumThreads();
  cv::setNumThreads(threads == 0 ? previousThreads : threads);
  for (auto _ : state) {
    cv::remap(source, target, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(target.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previousThreads);
  state.SetItemsProcessed(state.iterations() * width * height);
}

// cv::remap with its own fixed-point maps, converted once outside the loop (the fastest way to
// use it for a fixed warp); single-threaded.
void BM_RemapFixedPointMaps(benchmark::State& state, int width, int height, int channels) {
  const cv::Mat source = testImage(width, height, channels);
  cv::Mat target(height, width, source.type());
  cv::Mat mapX, mapY, fixedXY, fixedFraction;
  floatMaps(width, height, mapX, mapY);
  cv::convertMaps(mapX, mapY, fixedXY, fixedFraction, CV_16SC2);
  const int previousThreads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    cv::remap(source, target, fixedXY, fixedFraction, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    benchmark::DoNotOptimize(target.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(previousThreads);
  state.SetItemsProcessed(state.iterations() * width * height);
}

BENCHMARK_CAPTURE(BM_Resampler, grey_752x480, 752, 480, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFloatMaps, grey_752x480, 752, 480, 1, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFixedPointMaps, grey_752x480, 752, 480, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFloatMaps, grey_752x480_default_threads, 752, 480, 1, 0)
    ->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(BM_Resampler, rgb_1280x720, 1280, 720, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFloatMaps, rgb_1280x720, 1280, 720, 3, 1)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFixedPointMaps, rgb_1280x720, 1280, 720, 3)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_RemapFloatMaps, rgb_1280x720_default_threads, 1280, 720, 3, 0)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
