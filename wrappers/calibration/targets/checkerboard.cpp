// The checkerboard target: OpenCV's chessboard finder, refined with a window sized to the
// corner spacing. A grid that the board continues past one of its sides is set aside whole as
// rejected corners: the finder took some part of a larger board, and which part changes from
// image to image.

#include <algorithm>
#include <cmath>
#include <vector>

#include <cereal/archives/json.hpp>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/targets/internal/checkerboard_extent.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {
namespace {

// The closest adjacent corners decide the refinement window, capped at this spacing (pixels).
constexpr double kMaxWindowSpacing = 15.0;
// Radius reported with every corner of kinds that do not size it per corner.
constexpr double kDefaultCornerRadius = 2.0;

class Checkerboard : public AbstractCalibrationPattern {
 public:
  Checkerboard(std::istream& stream, CalibrationPattern& pattern) {
    cereal::JSONInputArchive archive(stream);
    archive(cereal::make_nvp("targetCols", targetCols), cereal::make_nvp("targetRows", targetRows),
            cereal::make_nvp("rowSpacingMeters", rowSpacingMeters),
            cereal::make_nvp("colSpacingMeters", colSpacingMeters));
    internal::checkedCount("targetCols", targetCols);
    internal::checkedCount("targetRows", targetRows);
    internal::layOutCheckerboard(targetCols, targetRows, rowSpacingMeters, colSpacingMeters,
                                 pattern.corner_pos_3d);
  }

  void detectCorners(const ImageData& image, CalibCornerData& good, CalibCornerData& bad,
                     std::int64_t, int) const override {
    good.clear();
    bad.clear();
    const cv::Mat grey = internal::mostSignificantBytes(*image.image);
    std::vector<cv::Point2f> corners;
    const bool found = cv::findChessboardCorners(
        grey, cv::Size(targetCols, targetRows), corners,
        cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE);
    if (!found) return;
    RIGCAL_ASSERT(corners.size() == static_cast<std::size_t>(targetCols * targetRows));

    const int halfWindow = refinementHalfWindow(corners);
    if (halfWindow > 1) {
      cv::cornerSubPix(grey, corners, cv::Size(halfWindow, halfWindow), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.1));
      RIGCAL_ASSERT(corners.size() == static_cast<std::size_t>(targetCols * targetRows));
    }
    CalibCornerData& kept =
        internal::gridContinuesPastASide(grey, corners, targetCols, targetRows) ? bad : good;
    for (std::size_t l = 0; l < corners.size(); ++l) {
      kept.append(Eigen::Vector2d(corners[l].x, corners[l].y), static_cast<int>(l),
                  kDefaultCornerRadius);
    }
  }

  std::vector<std::vector<int>> getCornerIdRows() const override {
    return internal::checkerboardRows(targetCols, targetRows);
  }

 private:
  // Half the smallest distance between horizontally adjacent corners, rounded, at most 8.
  int refinementHalfWindow(const std::vector<cv::Point2f>& corners) const {
    double smallestSquared = kMaxWindowSpacing * kMaxWindowSpacing;
    for (std::size_t k = 1; k < corners.size(); ++k) {
      if (k % static_cast<std::size_t>(targetCols) == 0) continue;  // first corner of a row
      const double dx = corners[k].x - corners[k - 1].x;
      const double dy = corners[k].y - corners[k - 1].y;
      smallestSquared = std::min(smallestSquared, dx * dx + dy * dy);
    }
    return static_cast<int>(std::sqrt(smallestSquared) * 0.5 + 0.5);
  }

  int targetCols = 0;
  int targetRows = 0;
  double rowSpacingMeters = 0.0;
  double colSpacingMeters = 0.0;
};

}  // namespace

namespace internal {

std::unique_ptr<AbstractCalibrationPattern> makeCheckerboard(std::istream& stream,
                                                             CalibrationPattern& pattern) {
  return std::make_unique<Checkerboard>(stream, pattern);
}

}  // namespace internal
}  // namespace rigcal
