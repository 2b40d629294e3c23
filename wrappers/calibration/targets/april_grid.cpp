// The AprilGrid target: tag36h11 tags in rows and columns, each tag's four corners on the board.

#include <cereal/archives/json.hpp>

#include "wrappers/calibration/targets/april_grid_tag_detector.h"
#include "wrappers/calibration/targets/internal/target_kinds.h"

namespace rigcal {
namespace {

// Corner numbering ties the methods together: corner k of tag t has id 4t + k in the board
// positions, the detections and the id rows alike.
class AprilGrid : public AbstractCalibrationPattern {
 public:
  // Reads the four members by name, then fills the pattern's corner list. The counts are tested
  // for being positive before their product is limited, because the product check has no lower
  // bound.
  AprilGrid(std::istream& stream, CalibrationPattern& pattern) {
    cereal::JSONInputArchive archive(stream);
    archive(cereal::make_nvp("tagCols", tagCols), cereal::make_nvp("tagRows", tagRows),
            cereal::make_nvp("tagSize", tagSize), cereal::make_nvp("tagSpacing", tagSpacing));
    internal::checkedCount("tagCols", tagCols);
    internal::checkedCount("tagRows", tagRows);
    Vec4dList& corners = pattern.corner_pos_3d;
    corners.resize(static_cast<std::size_t>(internal::checkedCornerCount(tagCols, tagRows, 4)));
    const double s = tagSize;
    // Pitch between neighbouring tags; the spacing is a fraction of the tag size. Size 0.08 and
    // spacing 0.3 give a pitch of 0.104, a gap of 0.024.
    const double step = s * (1.0 + tagSpacing);
    for (int r = 0; r < tagRows; ++r) {
      for (int c = 0; c < tagCols; ++c) {
        // With six columns, the tag at r = 1, c = 2 is number 8 and owns corners 32 to 35.
        const std::size_t first = 4 * static_cast<std::size_t>(r * tagCols + c);
        const double x = c * step;
        const double y = r * step;
        corners[first] = Eigen::Vector4d(x, y, 0.0, 1.0);
        corners[first + 1] = Eigen::Vector4d(x + s, y, 0.0, 1.0);
        corners[first + 2] = Eigen::Vector4d(x + s, y + s, 0.0, 1.0);
        corners[first + 3] = Eigen::Vector4d(x, y + s, 0.0, 1.0);
      }
    }
  }

  void detectCorners(const ImageData& image, CalibCornerData& good, CalibCornerData& bad,
                     std::int64_t, int) const override {
    // A detector is built for each call, so no detector state carries over between images. The tag
    // count makes ids beyond this board drop out, which keeps the reported corner ids within the
    // corner list.
    const AprilGridTagDetector detector(tagCols * tagRows);
    detector.detectGridCorners(*image.image, good, bad);
  }

  // The tags' lower edges row by row (corners 0 and 1 of every tag), then their upper edges
  // (corners 2 and 3).
  std::vector<std::vector<int>> getCornerIdRows() const override {
    // Gives 2 · tagRows rows of 2 · tagCols ids. A board of two tags in one row yields {0, 1, 4,
    // 5} and {2, 3, 6, 7}.
    std::vector<std::vector<int>> rows;
    for (int firstCorner : {0, 2}) {
      for (int r = 0; r < tagRows; ++r) {
        std::vector<int> row;
        for (int c = 0; c < tagCols; ++c) {
          const int t = r * tagCols + c;
          row.push_back(4 * t + firstCorner);
          row.push_back(4 * t + firstCorner + 1);
        }
        rows.push_back(std::move(row));
      }
    }
    return rows;
  }

 private:
  int tagCols = 0;
  int tagRows = 0;
  double tagSize = 0.0;
  double tagSpacing = 0.0;
};

}  // namespace

namespace internal {

// The returned object keeps its own copy of the dimensions and no reference to the stream or
// pattern.
std::unique_ptr<AbstractCalibrationPattern> makeAprilGrid(std::istream& stream,
                                                          CalibrationPattern& pattern) {
  return std::make_unique<AprilGrid>(stream, pattern);
}

}  // namespace internal
}  // namespace rigcal
