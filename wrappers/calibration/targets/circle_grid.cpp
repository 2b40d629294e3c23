// The asymmetric circle-grid target: OpenCV's circle-grid finder with its own blob detector,
// rows turned so that an id always names the same physical circle.

#include <cfloat>
#include <vector>

#include <cereal/archives/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {
namespace {

constexpr double kDefaultCornerRadius = 2.0;

// Dark round blobs on a light board; the threshold step, the minimum area and the convexity
// bounds differ from OpenCV's defaults.
cv::Ptr<cv::SimpleBlobDetector> makeBlobDetector() {
  cv::SimpleBlobDetector::Params params;
  params.thresholdStep = 5;
  params.minThreshold = 50;
  params.maxThreshold = 220;
  params.minRepeatability = 2;
  params.minDistBetweenBlobs = 10;
  params.filterByColor = true;
  params.blobColor = 0;
  params.filterByArea = true;
  params.minArea = 10;
  params.maxArea = 5000;
  params.filterByCircularity = false;
  params.minCircularity = 0.8f;
  params.maxCircularity = FLT_MAX;
  params.filterByInertia = true;
  params.minInertiaRatio = 0.1f;
  params.maxInertiaRatio = FLT_MAX;
  params.filterByConvexity = true;
  params.minConvexity = 0.9f;
  params.maxConvexity = 1.0f;
  return cv::SimpleBlobDetector::create(params);
}

class CircleGrid : public AbstractCalibrationPattern {
 public:
  CircleGrid(std::istream& stream, CalibrationPattern& pattern) {
    int rows = 0;
    int cols = 0;
    cereal::JSONInputArchive archive(stream);
    archive(cereal::make_nvp("rows", rows), cereal::make_nvp("cols", cols),
            cereal::make_nvp("pointDistanceMeters", pointDistanceMeters));
    internal::checkedCount("rows", rows);
    internal::checkedCount("cols", cols);
    const double d = pointDistanceMeters;
    Vec4dList& points = pattern.corner_pos_3d;
    points.resize(static_cast<std::size_t>(internal::checkedCornerCount(rows, cols, 1)));
    for (int i = 0; i < cols; ++i) {
      const double shift = i % 2 == 0 ? 0.0 : d / 2;
      for (int j = 0; j < rows; ++j) {
        points[static_cast<std::size_t>(i * rows + j)] =
            Eigen::Vector4d(i * d / 2, j * d + shift, 0.0, 1.0);
      }
    }
    size = cv::Size(rows, cols);
    blobDetector = makeBlobDetector();
  }

  void detectCorners(const ImageData& image, CalibCornerData& good, CalibCornerData& bad,
                     std::int64_t, int) const override {
    good.clear();
    bad.clear();
    const cv::Mat grey = internal::mostSignificantBytes(*image.image);
    std::vector<cv::Point2f> centres;
    const cv::Ptr<cv::FeatureDetector> detector = blobDetector;
    if (!cv::findCirclesGrid(grey, size, centres, cv::CALIB_CB_ASYMMETRIC_GRID, detector,
                             finderParameters)) {
      return;
    }
    const int w = size.width;
    const int h = size.height;
    RIGCAL_ASSERT(centres.size() == static_cast<std::size_t>(w * h));
    const cv::Point2f p0 = centres[0];
    const cv::Point2f a = centres[static_cast<std::size_t>(w - 1)];
    const cv::Point2f b = centres[static_cast<std::size_t>(w * h - w)];
    const double orientation = (double(a.x) - p0.x) * (double(b.y) - p0.y) -
                               (double(a.y) - p0.y) * (double(b.x) - p0.x);
    for (int n = 0; n < w * h; ++n) {
      // A detection that comes out mirrored lists its rows from the other end.
      const int source = orientation < 0 ? n % w + (h - 1 - n / w) * w : n;
      const cv::Point2f& centre = centres[static_cast<std::size_t>(source)];
      good.append(Eigen::Vector2d(centre.x, centre.y), n, kDefaultCornerRadius);
    }
  }

  // Every second detection row at one position: the points on one straight line of the grid.
  std::vector<std::vector<int>> getCornerIdRows() const override {
    const int w = size.width;
    const int h = size.height;
    std::vector<std::vector<int>> rows;
    for (int r = 0; r < w; ++r) {
      std::vector<int> row;
      for (int k = 0; k < (h + 1) / 2; ++k) row.push_back(2 * k * w + r);
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  double pointDistanceMeters = 0.0;
  // Width: points per detection row (the file's "rows"); height: detection rows ("cols").
  cv::Size size;
  cv::Ptr<cv::SimpleBlobDetector> blobDetector;
  cv::CirclesGridFinderParameters finderParameters;
};

}  // namespace

namespace internal {

std::unique_ptr<AbstractCalibrationPattern> makeCircleGrid(std::istream& stream,
                                                           CalibrationPattern& pattern) {
  return std::make_unique<CircleGrid>(stream, pattern);
}

}  // namespace internal
}  // namespace rigcal
