// Calibration-target corner detection against OpenCV run directly, per image: the checkerboard
// target against findChessboardCorners + cornerSubPix on the real chessboard pairs, and the
// AprilGrid detection against OpenCV's ArUco detector (tag36h11, two-cell border) + cornerSubPix
// on the real AprilGrid frames (0 to 2: EuRoC, TUM VI, two boards; 3 to 5: the same frames turned
// by 45 degrees). Counters give the corners or tags each finds. Then the throughput of
// detectAllCorners (the checkerboard target on its ten workers) over the chessboard pairs as a
// stereo dataset, against BM_CheckerboardOpenCv's serial loop over the same images: compare
// items_per_second (images per second).

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/aruco.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "tests/support/shared_data.h"
#include "tests/wrappers/calibration/memory_dataset.h"
#include "tests/wrappers/calibration/targets/target_images.h"
#include "wrappers/calibration/targets/april_grid_tag_detector.h"
#include "wrappers/calibration/targets/calibration_pattern.h"
#include "wrappers/calibration/targets/corner_detection.h"

namespace {

std::vector<cv::Mat> chessboardImages() {
  std::vector<cv::Mat> images;
  for (const char* side : {"left", "right"}) {
    for (int number : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14}) {
      char name[32];
      std::snprintf(name, sizeof(name), "%s%02d.jpg", side, number);
      const cv::Mat grey = cv::imread(
          test_support::sharedDataPath("chessboard-stereo-640x480/") + name, cv::IMREAD_GRAYSCALE);
      if (!grey.empty()) images.push_back(grey);
    }
  }
  return images;
}

// The real AprilGrid frames, then the same frames turned by 45 degrees in the image.
std::vector<cv::Mat> aprilGridImages() {
  std::vector<cv::Mat> images;
  for (const char* name : {"EuRoC.png", "TUM_VI.png", "two_boards.png"}) {
    const cv::Mat grey = cv::imread(test_support::sharedDataPath("aprilgrid-frames/") + name,
                                    cv::IMREAD_GRAYSCALE);
    if (!grey.empty()) images.push_back(grey);
  }
  const std::size_t frames = images.size();
  for (std::size_t i = 0; i < frames; ++i) {
    images.push_back(test_support::turnedCopy(images[i], 45));
  }
  return images;
}

void BM_CheckerboardTarget(benchmark::State& state) {
  const std::vector<cv::Mat> images = chessboardImages();
  std::vector<rigcal::ImageData> data;
  for (const cv::Mat& image : images) data.push_back(test_support::datasetImage(image));
  rigcal::CalibrationPattern pattern(R"({"kind": "checkerboard", "targetCols": 9,
      "targetRows": 6, "rowSpacingMeters": 0.025, "colSpacingMeters": 0.025})");
  const auto target = rigcal::makeCalibrationPattern(pattern);
  rigcal::CalibCornerData good, bad;
  double corners = 0;
  for (auto _ : state) {
    corners = 0;
    for (const rigcal::ImageData& image : data) {
      target->detectCorners(image, good, bad, 0, 0);
      corners += good.corners.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(data.size()));
  state.counters["corners"] = corners;
}
BENCHMARK(BM_CheckerboardTarget)->Unit(benchmark::kMillisecond);

void BM_CheckerboardOpenCv(benchmark::State& state) {
  const std::vector<cv::Mat> images = chessboardImages();
  double corners = 0;
  for (auto _ : state) {
    corners = 0;
    for (const cv::Mat& image : images) {
      std::vector<cv::Point2f> found;
      if (!cv::findChessboardCorners(image, cv::Size(9, 6), found,
                                     cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
        continue;
      }
      cv::cornerSubPix(image, found, cv::Size(8, 8), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
      corners += found.size();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(images.size()));
  state.counters["corners"] = corners;
}
BENCHMARK(BM_CheckerboardOpenCv)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AprilGridDetection(benchmark::State& state) {
  const cv::Mat image = aprilGridImages().at(static_cast<std::size_t>(state.range(0)));
  const rigcal::ImageData data = test_support::datasetImage(image);
  rigcal::CalibCornerData good, bad;
  for (auto _ : state) {
    const rigcal::AprilGridTagDetector detector(36);
    detector.detectGridCorners(*data.image, good, bad);
  }
  state.counters["tags"] = (good.corners.size() + bad.corners.size()) / 4.0;
  state.counters["accepted"] = static_cast<double>(good.corners.size());
}
BENCHMARK(BM_AprilGridDetection)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_ArucoAprilTag(benchmark::State& state) {
  const cv::Mat image = aprilGridImages().at(static_cast<std::size_t>(state.range(0)));
  const cv::Ptr<cv::aruco::Dictionary> dictionary =
      cv::aruco::getPredefinedDictionary(cv::aruco::DICT_APRILTAG_36h11);
  const cv::Ptr<cv::aruco::DetectorParameters> parameters =
      cv::aruco::DetectorParameters::create();
  parameters->markerBorderBits = 2;
  std::size_t tags = 0;
  for (auto _ : state) {
    std::vector<std::vector<cv::Point2f>> corners;
    std::vector<int> ids;
    cv::aruco::detectMarkers(image, dictionary, corners, ids, parameters);
    for (std::vector<cv::Point2f>& tag : corners) {
      cv::cornerSubPix(image, tag, cv::Size(3, 3), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 100, 0.01));
    }
    tags = ids.size();
  }
  state.counters["tags"] = static_cast<double>(tags);
}
BENCHMARK(BM_ArucoAprilTag)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

void BM_DetectAllCornersThroughput(benchmark::State& state) {
  const std::vector<cv::Mat> images = chessboardImages();
  // chessboardImages() gives the left images, then the right ones of the same pairs; the pairs
  // are played four times, so that ten workers have more than a round of work.
  const std::size_t pairs = images.size() / 2;
  std::vector<std::int64_t> frames;
  std::vector<std::vector<rigcal::ImageData>> frameImages;
  for (std::size_t i = 0; i < 4 * pairs; ++i) {
    frames.push_back(static_cast<std::int64_t>(i) * 50000000);
    frameImages.push_back({test_support::datasetImage(images[i % pairs]),
                           test_support::datasetImage(images[pairs + i % pairs])});
  }
  test_support::MemoryDataset dataset(2, frames, frameImages, images.at(0).cols,
                                      images.at(0).rows);
  rigcal::CalibrationPattern pattern(R"({"kind": "checkerboard", "targetCols": 9,
      "targetRows": 6, "rowSpacingMeters": 0.025, "colSpacingMeters": 0.025})");
  rigcal::CalibCornerMap detected, rejected;
  for (auto _ : state) rigcal::detectAllCorners(dataset, pattern, detected, rejected);
  double corners = 0;
  for (const auto& entry : detected) corners += entry.second.corners.size();
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * frames.size()));
  state.counters["corners"] = corners;
}
BENCHMARK(BM_DetectAllCornersThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
