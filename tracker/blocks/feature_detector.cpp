#include "tracker/blocks/feature_detector.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include <opencv2/features2d.hpp>

#include "parameters/parameters.h"
#include "tracker/blocks/adaptive_threshold.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

// The half-open index range [max(center - radius, 0), min(center + radius, size - 1)), in 64 bits
// so that large radii cannot overflow.
cv::Range clearedRange(int center, int radius, int size) {
  const std::int64_t begin = std::max<std::int64_t>(std::int64_t{center} - radius, 0);
  const std::int64_t end = std::min<std::int64_t>(std::int64_t{center} + radius, size - 1);
  return cv::Range(static_cast<int>(begin), static_cast<int>(std::max(begin, end)));
}

class FastDetectorImpl : public FastDetector {
 public:
  static constexpr int kCircleRadius = 3;

  FastDetectorImpl(int width, int height, const odometry::TrackerParameters& parameters,
                   const cv::Mat* mask, std::size_t cameraIndex,
                   cv::Ptr<cv::FastFeatureDetector> fast)
      : FastDetector(width, height, parameters, mask, cameraIndex, fast),
        adaptiveThreshold_(parameters.adaptiveFastThreshold
                               ? AdaptiveThreshold::createForFast(parameters)
                               : nullptr),
        fast_(std::move(fast)) {
    fast_->setThreshold(parameters.fastThreshold);
    fast_->setNonmaxSuppression(true);
    // A FAST corner is decided by the circle of radius 3 around it and by the scores of its eight
    // neighbours, so 4 pixels of context suffice; no corner lies within 3 pixels of the edge.
    restrictToMaskBands(kCircleRadius + 1, kCircleRadius);
  }

 protected:
  void detectInMask(const cv::Mat& image, std::vector<cv::Point2f>& out,
                    std::vector<cv::Mat>* maskList) override {
    std::vector<cv::KeyPoint>& keypoints = runDetector(image, out, maskList);
    // Strongest first, so that thinning keeps the best corner of a close group.
    std::stable_sort(
        keypoints.begin(), keypoints.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    cv::KeyPoint::convert(keypoints, out);
    static const std::vector<cv::Point2f> kNoExcludedPoints;
    selectSpacedCorners(out, kNoExcludedPoints, radius(), parameters().maxFeaturesPerImage);
    if (adaptiveThreshold_) {
      const float threshold = adaptiveThreshold_->update(static_cast<float>(keypoints.size()));
      fast_->setThreshold(static_cast<int>(std::roundf(threshold)));
    }
  }

 private:
  std::unique_ptr<AdaptiveThreshold> adaptiveThreshold_;
  cv::Ptr<cv::FastFeatureDetector> fast_;
};

}  // namespace

void selectSpacedCorners(std::vector<cv::Point2f>& points, const std::vector<cv::Point2f>& excluded,
                         int radius, int maxCount) {
  const float minSquaredDistance = static_cast<float>(std::int64_t{radius} * std::int64_t{radius});
  const auto tooClose = [&](const cv::Point2f& point, const cv::Point2f& other) {
    const float dx = point.x - other.x;
    const float dy = point.y - other.y;
    return dx * dx + dy * dy < minSquaredDistance;
  };
  std::size_t kept = 0;
  for (std::size_t i = 0; i < points.size(); ++i) {
    const cv::Point2f point = points[i];
    const bool skipped =
        radius > 0 &&
        (std::any_of(excluded.begin(), excluded.end(),
                     [&](const cv::Point2f& other) { return tooClose(point, other); }) ||
         std::any_of(points.begin(), points.begin() + kept,
                     [&](const cv::Point2f& other) { return tooClose(point, other); }));
    if (!skipped) points[kept++] = point;
    if (static_cast<std::int64_t>(kept) >= maxCount) break;
  }
  points.resize(kept);
}

FeatureDetector::FeatureDetector(int width, int height,
                                 const odometry::TrackerParameters& parameters, const cv::Mat* mask,
                                 std::size_t cameraIndex, cv::Ptr<cv::Feature2D> detector)
    : parameters_(&parameters),
      baseMask_(mask != nullptr ? mask->clone() : cv::Mat(height, width, CV_8UC1, cv::Scalar(1))),
      detector_(std::move(detector)),
      cameraIndex_(cameraIndex),
      outputMask_(parameters.outputDetectionMasks) {
  baseMask_.copyTo(mask_);
}

FeatureDetector::~FeatureDetector() = default;

void FeatureDetector::detect(const MatImage& image, std::vector<cv::Point2f>& out,
                             const std::vector<cv::Point2f>& existing, int radius,
                             std::vector<cv::Mat>* maskList) {
  detectInMatrix(image.cvMat(), out, existing, radius, maskList);
}

void FeatureDetector::detectInBitmap(const util::Bitmap& image, std::vector<cv::Point2f>& out,
                                     const std::vector<cv::Point2f>& existing, int radius,
                                     std::vector<cv::Mat>* maskList) {
  detectInMatrix(image.getMatConst(), out, existing, radius, maskList);
}

void FeatureDetector::visualize(cv::Mat&) const {}

void FeatureDetector::detectInMatrix(const cv::Mat& image, std::vector<cv::Point2f>& out,
                                     const std::vector<cv::Point2f>& existing, int radius,
                                     std::vector<cv::Mat>* maskList) {
  radius_ = radius;
  baseMask_.copyTo(mask_);
  clearAroundPoints(mask_, existing, radius);
  detectInMask(image, out, maskList);
}

void FeatureDetector::clearAroundPoints(cv::Mat& mask, const std::vector<cv::Point2f>& points,
                                        int radius) {
  if (radius <= 0) return;
  const int rows = mask.rows;
  const int columns = mask.cols;
  for (const cv::Point2f& point : points) {
    // Also rejects NaN coordinates.
    if (!(point.x > 0.0f && point.x < static_cast<float>(columns) && point.y > 0.0f &&
          point.y < static_cast<float>(rows))) {
      continue;
    }
    const int x = static_cast<int>(point.x);
    const int y = static_cast<int>(point.y);
    // Row by row: far cheaper for a small square than a region's setTo.
    const cv::Range rowRange = clearedRange(y, radius, rows);
    const cv::Range columnRange = clearedRange(x, radius, columns);
    if (columnRange.size() <= 0) continue;
    const std::size_t offset = static_cast<std::size_t>(columnRange.start) * mask.elemSize();
    const std::size_t bytes = static_cast<std::size_t>(columnRange.size()) * mask.elemSize();
    for (int r = rowRange.start; r < rowRange.end; ++r) std::memset(mask.ptr(r) + offset, 0, bytes);
  }
}

void FeatureDetector::detectInMask(const cv::Mat& image, std::vector<cv::Point2f>& out,
                                   std::vector<cv::Mat>* maskList) {
  cv::KeyPoint::convert(runDetector(image, out, maskList), out);
}

std::vector<cv::KeyPoint>& FeatureDetector::runDetector(const cv::Mat& image,
                                                        std::vector<cv::Point2f>& out,
                                                        std::vector<cv::Mat>* maskList) {
  keypoints_.clear();
  out.clear();
  // A fresh matrix each time, so that earlier copies handed out stay as they were.
  if (maskList != nullptr && outputMask_) maskList->at(cameraIndex_) = mask_.clone();
  if (bands_.empty()) {
    detector_->detect(image, keypoints_, mask_);
    return keypoints_;
  }
  for (const MaskBand& band : bands_) {
    detector_->detect(image(band.area), bandKeypoints_, mask_(band.area));
    for (cv::KeyPoint keypoint : bandKeypoints_) {
      keypoint.pt.x += static_cast<float>(band.area.x);
      keypoint.pt.y += static_cast<float>(band.area.y);
      // The widened area overlaps the neighbouring bands: each row's corners come from its own.
      const int row = static_cast<int>(keypoint.pt.y);
      if (row >= band.firstRow && row < band.endRow) keypoints_.push_back(keypoint);
    }
  }
  return keypoints_;
}

void FeatureDetector::restrictToMaskBands(int margin, int border) {
  bands_.clear();
  const int rows = baseMask_.rows;
  const int columns = baseMask_.cols;
  const cv::Rect image(0, 0, columns, rows);
  std::vector<MaskBand> bands;
  long long covered = 0;
  int previousBegin = -1;
  int previousEnd = -1;
  for (int y = border; y < rows - border; ++y) {
    // The span of allowed columns in this row, outside the edge where no corner can be.
    const std::uint8_t* line = baseMask_.ptr<std::uint8_t>(y);
    int begin = -1;
    int end = -1;
    for (int x = border; x < columns - border; ++x) {
      if (line[x] == 0) continue;
      if (begin < 0) begin = x;
      end = x + 1;
    }
    if (begin < 0) {
      previousBegin = previousEnd = -1;
      continue;
    }
    if (begin == previousBegin && end == previousEnd && bands.back().endRow == y) {
      ++bands.back().endRow;
      continue;
    }
    bands.push_back({y, y + 1, cv::Rect()});
    previousBegin = begin;
    previousEnd = end;
    bands.back().area = cv::Rect(begin - margin, y - margin, end - begin + 2 * margin, 0);
  }
  for (MaskBand& band : bands) {
    band.area.height = band.endRow - band.firstRow + 2 * margin;
    band.area &= image;
    covered += band.area.area();
  }
  if (2 * covered < static_cast<long long>(rows) * columns) bands_ = std::move(bands);
}

std::unique_ptr<FeatureDetector> FeatureDetector::create(
    int width, int height, const odometry::TrackerParameters& parameters, const cv::Mat* mask,
    std::size_t cameraIndex) {
  const std::string& name = parameters.featureDetector;
  if (name == "FAST") return FastDetector::create(width, height, parameters, mask, cameraIndex);
  if (name == "GFTT") return GfttDetector::create(width, height, parameters, mask, cameraIndex);
  util::fail("invalid feature detector %s", name.c_str());
}

std::unique_ptr<FastDetector> FastDetector::create(int width, int height,
                                                   const odometry::TrackerParameters& parameters,
                                                   const cv::Mat* mask, std::size_t cameraIndex) {
  return std::make_unique<FastDetectorImpl>(
      width, height, parameters, mask, cameraIndex,
      cv::FastFeatureDetector::create(10, true, cv::FastFeatureDetector::TYPE_9_16));
}

std::unique_ptr<GfttDetector> GfttDetector::create(int width, int height,
                                                   const odometry::TrackerParameters& parameters,
                                                   const cv::Mat* mask, std::size_t cameraIndex) {
  cv::Ptr<cv::GFTTDetector> gftt = cv::GFTTDetector::create(1000, 0.01, 1, 3, false, 0.04);
  gftt->setMaxFeatures(parameters.maxFeaturesPerImage);
  gftt->setQualityLevel(parameters.gfttQualityLevel);
  gftt->setMinDistance(static_cast<double>(std::min(width, height)) / 720.0 *
                       parameters.gfttMinDistance);
  gftt->setBlockSize(parameters.gfttBlockSize);
  gftt->setHarrisDetector(false);
  gftt->setK(parameters.gfttHarrisK);
  return std::unique_ptr<GfttDetector>(
      new GfttDetector(width, height, parameters, mask, cameraIndex, std::move(gftt)));
}

}  // namespace tracker
