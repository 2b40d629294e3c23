/*
 * Builds printed calibration targets as functions from a board point to a colour, with the
 * positions of their corners or circle centres, and puts them into a scene. Each builder fills the
 * board's bounds, paint and corners in one plane frame, which addBoard, boardCornerPixels and
 * boardRegion then carry through a pose. The paint and the corner list are computed separately
 * from the same dimensions, so a change of layout has to be made in both, or the expected pixels
 * no longer match the rendered picture.
 */
#include "tests/support/calibration_target_renderer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <apriltag/apriltag.h>
#include <apriltag/tag36h11.h>

#include "camera/camera.h"
#include "tests/support/random_draws.h"

namespace test_support {
namespace {

constexpr int kRegionMargin = 3;     // px around the board's outline
constexpr int kOutlineSamples = 24;  // per edge of the board's outline

// Whether the cells of every tag36h11 tag are white, row by row from the top of a square of
// `cells` x `cells` (the data cells inside a border of `borderCells`).
struct TagCells {
  int cells = 0;
  std::vector<std::vector<bool>> whiteByTag;
};

// Tags `firstTag` to firstTag + tagCount - 1.
TagCells tag36h11Cells(int borderCells, int firstTag, int tagCount) {
  apriltag_family_t* family = tag36h11_create();
  // The library's bit positions count from the outer edge of its own border, one cell wide for a
  // width of 8. Taking that border off and adding the requested one moves the data to the wanted
  // place: with borderCells 2, a bit at x = 1 goes to cell 2 of 10.
  const int libraryBorder = (family->width_at_border - 6) / 2;
  TagCells result;
  result.cells = 6 + 2 * borderCells;
  if (firstTag < 0 || firstTag + tagCount > static_cast<int>(family->ncodes)) {
    tag36h11_destroy(family);
    throw std::invalid_argument("more tags than the tag36h11 family holds");
  }
  for (int t = firstTag; t < firstTag + tagCount; ++t) {
    // Cells start black and only data bits are written, which leaves the border black.
    std::vector<bool> white(static_cast<std::size_t>(result.cells * result.cells), false);
    const std::uint64_t code = family->codes[t];
    for (std::uint32_t i = 0; i < family->nbits; ++i) {
      const int x = static_cast<int>(family->bit_x[i]) + borderCells - libraryBorder;
      const int y = static_cast<int>(family->bit_y[i]) + borderCells - libraryBorder;
      // The first bit position belongs to the code's most significant bit.
      white[static_cast<std::size_t>(y * result.cells + x)] =
          ((code >> (family->nbits - 1 - i)) & 1u) != 0;
    }
    result.whiteByTag.push_back(std::move(white));
  }
  tag36h11_destroy(family);
  return result;
}

}  // namespace

CalibrationBoard aprilGridBoard(int tagCols, int tagRows, double tagSize, double tagSpacing) {
  const double step = tagSize * (1 + tagSpacing);
  const double gap = tagSize * tagSpacing;
  // The paint function outlives this call and may be copied; the shared pointer keeps one table
  // alive for all copies.
  const auto cells = std::make_shared<TagCells>(tag36h11Cells(2, 0, tagCols * tagRows));
  CalibrationBoard board;
  // The outer crossing squares reach one gap beyond the tags, and one more gap of white surrounds
  // them. With tags of 0.088 and spacing 0.3, the gap is 0.0264 and the board starts at -0.0528.
  board.min = Eigen::Vector2d(-2 * gap, -2 * gap);
  board.max = Eigen::Vector2d(tagCols * step + gap, tagRows * step + gap);
  board.paint = [=](const Eigen::Vector2d& p) {
    // Gap crossings: the black squares just below and left of every tag origin.
    const double cx = p.x() + gap;
    const double cy = p.y() + gap;
    const int column = static_cast<int>(std::floor(cx / step));
    const int row = static_cast<int>(std::floor(cy / step));
    if (cx - column * step < gap && cy - row * step < gap && column >= 0 && row >= 0 &&
        column <= tagCols && row <= tagRows) {
      return kBoardBlack;
    }
    // floor, not a plain cast, sends points just left of or below the grid to -1; a cast would
    // round them to 0 and into the first tag.
    const int c = static_cast<int>(std::floor(p.x() / step));
    const int r = static_cast<int>(std::floor(p.y() / step));
    if (c < 0 || r < 0 || c >= tagCols || r >= tagRows) return kBoardWhite;
    const double u = (p.x() - c * step) / tagSize;
    const double v = (p.y() - r * step) / tagSize;
    if (u >= 1 || v >= 1) return kBoardWhite;
    const int n = cells->cells;
    // The min keeps the index in the row should the product round up to n. With n = 10, u = 0.35
    // falls in cell 3.
    const int cellX = std::min(n - 1, static_cast<int>(u * n));
    // The tag's top row is at the board's larger y.
    const int cellY = n - 1 - std::min(n - 1, static_cast<int>(v * n));
    const std::vector<bool>& white = cells->whiteByTag[static_cast<std::size_t>(r * tagCols + c)];
    return white[static_cast<std::size_t>(cellY * n + cellX)] ? kBoardWhite : kBoardBlack;
  };
  for (int r = 0; r < tagRows; ++r) {
    for (int c = 0; c < tagCols; ++c) {
      const Eigen::Vector2d origin(c * step, r * step);
      // Lower left first, then counter-clockwise, with tags row by row: corner i of tag k is entry
      // 4 k + i, as in aprilGridCorners().
      board.corners.push_back(origin);
      board.corners.push_back(origin + Eigen::Vector2d(tagSize, 0));
      board.corners.push_back(origin + Eigen::Vector2d(tagSize, tagSize));
      board.corners.push_back(origin + Eigen::Vector2d(0, tagSize));
    }
  }
  return board;
}

CalibrationBoard aprilTagMarker(int tagId, double size) {
  // The library's layout: one black border cell around the data, one white cell around that.
  const auto cells = std::make_shared<TagCells>(tag36h11Cells(1, tagId, 1));
  const int n = cells->cells;
  const double half = 0.5 * size;
  // `size` spans the black border, 8 cells in all; the white rim lies outside it.
  const double cell = size / n;
  CalibrationBoard board;
  board.min = Eigen::Vector2d(-half - cell, -half - cell);
  board.max = Eigen::Vector2d(half + cell, half + cell);
  board.paint = [=](const Eigen::Vector2d& p) {
    const int cellX = static_cast<int>(std::floor((p.x() + half) / cell));
    // Here y runs down the tag, opposite to aprilGridBoard: the smallest y is the tag's top row,
    // so no flip is needed. For size 0.16, y = -0.07 gives row 0.
    const int cellY = static_cast<int>(std::floor((p.y() + half) / cell));
    if (cellX < 0 || cellY < 0 || cellX >= n || cellY >= n) return kBoardWhite;
    return cells->whiteByTag.front()[static_cast<std::size_t>(cellY * n + cellX)] ? kBoardWhite
                                                                                 : kBoardBlack;
  };
  // With y pointing down, this begins at the lower left and goes on to lower right, upper right
  // and upper left.
  board.corners = {{-half, half}, {half, half}, {half, -half}, {-half, -half}};
  return board;
}

// `cols` and `rows` count inner corners, so there is one more square each way. The origin is the
// first inner corner, where four squares meet.
CalibrationBoard checkerboardBoard(int cols, int rows, double spacing) {
  CalibrationBoard board;
  // The squares run from -spacing to cols x spacing; one white square around them.
  board.min = Eigen::Vector2d(-2 * spacing, -2 * spacing);
  board.max = Eigen::Vector2d((cols + 1) * spacing, (rows + 1) * spacing);
  board.paint = [=](const Eigen::Vector2d& p) {
    const int c = static_cast<int>(std::floor(p.x() / spacing));
    const int r = static_cast<int>(std::floor(p.y() / spacing));
    if (c < -1 || r < -1 || c >= cols || r >= rows) return kBoardWhite;
    // Comparing with 0 also works for negative sums, where the remainder can be -1: square (-1,
    // -1) is black and (-1, 0) white.
    return (c + r) % 2 == 0 ? kBoardBlack : kBoardWhite;
  };
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) board.corners.emplace_back(c * spacing, r * spacing);
  }
  return board;
}

// An asymmetric grid: columns are half a `distance` apart and odd ones are shifted up by half a
// `distance`. Centres are listed column by column, so circle j of column i is entry i * rows + j.
// The radius must not exceed distance / 2, because the paint function looks only at the nearest
// circle in the two columns beside a point.
CalibrationBoard circleGridBoard(int rows, int cols, double distance, double radius) {
  CalibrationBoard board;
  for (int i = 0; i < cols; ++i) {
    for (int j = 0; j < rows; ++j) {
      board.corners.emplace_back(i * distance / 2, j * distance + (i % 2 == 0 ? 0 : distance / 2));
    }
  }
  board.min = Eigen::Vector2d(-distance, -distance);
  board.max = Eigen::Vector2d((cols - 1) * distance / 2 + distance, rows * distance + distance);
  board.paint = [=](const Eigen::Vector2d& p) {
    // The nearest point of the column of points just left and just right of p.
    const int first = static_cast<int>(std::floor(p.x() / (distance / 2)));
    for (int i = std::max(0, first); i <= std::min(cols - 1, first + 1); ++i) {
      const double shift = i % 2 == 0 ? 0.0 : distance / 2;
      // For distance 0.04 and an odd column, y = 0.07 gives (0.07 - 0.02) / 0.04 = 1.25, so circle
      // 1, centred at y = 0.06.
      const int j = static_cast<int>(std::lround((p.y() - shift) / distance));
      if (j < 0 || j >= rows) continue;
      const Eigen::Vector2d centre(i * distance / 2, j * distance + shift);
      if ((p - centre).squaredNorm() <= radius * radius) return kBoardBlack;
    }
    return kBoardWhite;
  };
  return board;
}

int addBoard(Scene& scene, const CalibrationBoard& board, const Eigen::Isometry3d& boardToWorld) {
  const Eigen::Vector2d centre = 0.5 * (board.min + board.max);
  const Eigen::Vector2d half = 0.5 * (board.max - board.min);
  const Eigen::Matrix3d rotation = boardToWorld.linear();
  const Scene::Paint paint = board.paint;
  // The rectangle is placed by its centre, while the board's origin lies elsewhere for most
  // layouts; adding the centre back turns rectangle coordinates into board coordinates.
  return scene.addPaintedRectangle(
      boardToWorld * Eigen::Vector3d(centre.x(), centre.y(), 0), rotation.col(0), rotation.col(1),
      half.x(), half.y(),
      [paint, centre](const Eigen::Vector2d& uv) { return paint(uv + centre); });
}

// The result has one entry per board corner, in the same order, empty where the corner is behind
// the camera or does not project. Occlusion by other objects is not considered.
std::vector<std::optional<Eigen::Vector2d>> boardCornerPixels(const CalibrationBoard& board,
                                                              const Eigen::Isometry3d& boardToWorld,
                                                              const View& view) {
  const Eigen::Isometry3d boardToCamera = view.cameraToWorld.inverse() * boardToWorld;
  std::vector<std::optional<Eigen::Vector2d>> pixels;
  for (const Eigen::Vector2d& corner : board.corners) {
    const Eigen::Vector3d point = boardToCamera * Eigen::Vector3d(corner.x(), corner.y(), 0);
    Eigen::Vector2d pixel;
    if (point.z() > 0 && view.camera.rayToPixel(point, pixel)) {
      pixels.emplace_back(pixel);
    } else {
      pixels.emplace_back();
    }
  }
  return pixels;
}

// Bounds the part of the image the board can cover by projecting its outline. Edges are sampled
// along their length because lens distortion can bend them outside the box of the four corners.
cv::Rect boardRegion(const CalibrationBoard& board, const tracker::Camera& camera,
                     const Eigen::Isometry3d& boardToCamera) {
  int width = 0, height = 0;
  camera.getImageSize(width, height);
  const cv::Rect image(0, 0, width, height);
  const Eigen::Vector2d corners[4] = {
      board.min, {board.max.x(), board.min.y()}, board.max, {board.min.x(), board.max.y()}};
  double x0 = width, y0 = height, x1 = 0, y1 = 0;
  for (int edge = 0; edge < 4; ++edge) {
    for (int s = 0; s < kOutlineSamples; ++s) {
      const Eigen::Vector2d p =
          corners[edge] + (corners[(edge + 1) % 4] - corners[edge]) * s / kOutlineSamples;
      const Eigen::Vector3d inCamera = boardToCamera * Eigen::Vector3d(p.x(), p.y(), 0);
      Eigen::Vector2d pixel;
      // A sample without a projection leaves the outline's extent unknown, so the whole image is
      // taken.
      if (inCamera.z() <= 0 || !camera.rayToPixel(inCamera, pixel)) return image;
      x0 = std::min(x0, pixel.x());
      y0 = std::min(y0, pixel.y());
      x1 = std::max(x1, pixel.x());
      y1 = std::max(y1, pixel.y());
    }
  }
  // A cv::Rect excludes its second point, hence the + 1. For x from 100.4 to 200.2 the box covers
  // columns 97 to 204.
  const cv::Rect box(cv::Point(static_cast<int>(std::floor(x0)) - kRegionMargin,
                               static_cast<int>(std::floor(y0)) - kRegionMargin),
                     cv::Point(static_cast<int>(std::ceil(x1)) + kRegionMargin + 1,
                               static_cast<int>(std::ceil(y1)) + kRegionMargin + 1));
  const cv::Rect clipped = box & image;
  // An empty region would trace the whole image; one background pixel traces (almost) nothing.
  return clipped.empty() ? cv::Rect(0, 0, 1, 1) : clipped;
}

// Draws a pose in front of a viewer at the world origin looking along +z. Reordering, adding or
// removing a draw changes the poses a given seed produces.
Eigen::Isometry3d randomBoardPose(std::mt19937& random, const CalibrationBoard& board,
                                  double minDistance, double maxDistance, double maxTiltDegrees) {
  // One draw per statement: the order of draws among a call's arguments is the compiler's.
  const double distance = uniformDraw(random, minDistance, maxDistance);
  const double tilt = maxTiltDegrees * M_PI / 180.0 * unitDraw(random);
  const double tiltAxis = uniformDraw(random, 0, 2 * M_PI);
  const double spin = uniformDraw(random, -M_PI / 6, M_PI / 6);
  // Read from the right: a half turn about x makes the board face the viewer with its y axis up in
  // the image, the spin turns it by up to 30 degrees in its plane, and the tilt leans it about an
  // axis in the x-y plane.
  const Eigen::Matrix3d rotation =
      Eigen::AngleAxisd(tilt, Eigen::Vector3d(std::cos(tiltAxis), std::sin(tiltAxis), 0)).matrix() *
      Eigen::AngleAxisd(spin, Eigen::Vector3d::UnitZ()).matrix() *
      Eigen::Vector3d(1, -1, -1).asDiagonal();
  const Eigen::Vector2d centre = 0.5 * (board.min + board.max);
  Eigen::Isometry3d boardToWorld = Eigen::Isometry3d::Identity();
  boardToWorld.linear() = rotation;
  // Sideways shifts grow with distance, so the board's centre stays within about 3 degrees of the
  // axis in each direction.
  const double offsetX = uniformDraw(random, -0.05, 0.05) * distance;
  const double offsetY = uniformDraw(random, -0.05, 0.05) * distance;
  const Eigen::Vector3d offset(offsetX, offsetY, distance);
  // Solves rotation * centre + translation = offset, so the board turns about its centre and not
  // about its origin.
  boardToWorld.translation() = offset - rotation * Eigen::Vector3d(centre.x(), centre.y(), 0);
  return boardToWorld;
}

}  // namespace test_support
