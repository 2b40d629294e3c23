#include "wrappers/calibration/targets/internal/checkerboard_extent.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace rigcal {
namespace internal {
namespace {

// Share of a side's corners that must have a corner beyond them for the grid to continue there.
constexpr double kContinuingShare = 0.6;
// A corner beyond the side counts when its crosswise contrast reaches this share of the contrast
// of the side's corner it continues.
constexpr double kContrastShare = 0.5;
// The four squares at a corner are sampled this far from it along both of their sides (a share
// of a square's sides): within the quarter of each square next to the corner, since a board's
// outer squares may be cut short by its edge.
constexpr float kSampleOffset = 0.25f;
// Each sample is the mean of 3 x 3 points this far apart, clear of the squares' edges.
constexpr float kSampleStep = 0.08f;

// The grey value at `point` interpolated between its four pixels; none outside the image.
std::optional<double> greyAt(const cv::Mat& grey, cv::Point2f point) {
  const int x = static_cast<int>(std::floor(point.x));
  const int y = static_cast<int>(std::floor(point.y));
  if (x < 0 || y < 0 || x + 1 >= grey.cols || y + 1 >= grey.rows) return std::nullopt;
  const double fx = point.x - static_cast<float>(x);
  const double fy = point.y - static_cast<float>(y);
  const auto at = [&](int row, int column) {
    return static_cast<double>(grey.at<unsigned char>(row, column));
  };
  return (1 - fy) * ((1 - fx) * at(y, x) + fx * at(y, x + 1)) +
         fy * ((1 - fx) * at(y + 1, x) + fx * at(y + 1, x + 1));
}

// The mean grey value of 3 x 3 points around `centre` on the grid of steps u and v.
std::optional<double> squareShade(const cv::Mat& grey, cv::Point2f centre, cv::Point2f u,
                                  cv::Point2f v) {
  double sum = 0;
  for (int i = -1; i <= 1; ++i) {
    for (int j = -1; j <= 1; ++j) {
      const std::optional<double> value = greyAt(
          grey, centre + kSampleStep * (static_cast<float>(i) * u + static_cast<float>(j) * v));
      if (!value) return std::nullopt;
      sum += *value;
    }
  }
  return sum / 9;
}

// How far apart the two diagonal pairs of the four squares that meet at `corner` are in shade
// (u and v the squares' sides): positive when one pair is darker than the other throughout, as
// at a checkerboard's corner; none when a square lies outside the image.
std::optional<double> crosswiseContrast(const cv::Mat& grey, cv::Point2f corner, cv::Point2f u,
                                        cv::Point2f v) {
  const std::optional<double> a = squareShade(grey, corner + kSampleOffset * (u + v), u, v);
  const std::optional<double> c = squareShade(grey, corner - kSampleOffset * (u + v), u, v);
  const std::optional<double> b = squareShade(grey, corner + kSampleOffset * (u - v), u, v);
  const std::optional<double> d = squareShade(grey, corner - kSampleOffset * (u - v), u, v);
  if (!a || !b || !c || !d) return std::nullopt;
  return std::max(std::min(*a, *c) - std::max(*b, *d), std::min(*b, *d) - std::max(*a, *c));
}

// One side of the grid: its corners are (column, row) = start + i along, i = 0 ... length - 1;
// the grid lies inward of it.
struct GridSide {
  int startColumn, startRow;
  int alongColumn, alongRow;
  int inwardColumn, inwardRow;
  int length;
};

}  // namespace

bool gridContinuesPastASide(const cv::Mat& grey, const std::vector<cv::Point2f>& corners,
                            int columns, int rows) {
  if (columns < 2 || rows < 2 ||
      corners.size() != static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows)) {
    return false;
  }
  const auto corner = [&](int column, int row) {
    return corners[static_cast<std::size_t>(row * columns + column)];
  };
  const GridSide sides[] = {
      {0, 0, 0, 1, 1, 0, rows},             // first column
      {columns - 1, 0, 0, 1, -1, 0, rows},  // last column
      {0, 0, 1, 0, 0, 1, columns},          // first row
      {0, rows - 1, 1, 0, 0, -1, columns},  // last row
  };
  for (const GridSide& side : sides) {
    int continuing = 0;
    for (int i = 0; i < side.length; ++i) {
      const int column = side.startColumn + i * side.alongColumn;
      const int row = side.startRow + i * side.alongRow;
      const cv::Point2f edge = corner(column, row);
      const cv::Point2f u = edge - corner(column + side.inwardColumn, row + side.inwardRow);
      const cv::Point2f v = i + 1 < side.length
                                ? corner(column + side.alongColumn, row + side.alongRow) - edge
                                : edge - corner(column - side.alongColumn, row - side.alongRow);
      const std::optional<double> own = crosswiseContrast(grey, edge, u, v);
      const std::optional<double> beyond = crosswiseContrast(grey, edge + u, u, v);
      if (own && beyond && *own > 0 && *beyond >= kContrastShare * *own) ++continuing;
    }
    if (continuing >= kContinuingShare * side.length) return true;
  }
  return false;
}

}  // namespace internal
}  // namespace rigcal
