#ifndef QUORLIS_TESTS_SUPPORT_CALIBRATION_TARGET_RENDERER_H
#define QUORLIS_TESTS_SUPPORT_CALIBRATION_TARGET_RENDERER_H

// Printed calibration targets as painted rectangles of a Scene, with the exact board position of
// every corner, so that a rendered view gives the true pixel of each corner id.
//
// The board frame: x along the board's columns, y along its rows, z = 0 on the board; corner ids
// and positions are those of the calibration tool's layouts (checkerboard corner r x cols + c at
// (c, r) x spacing; AprilGrid corner 4t + k at tag t's lower left, lower right, upper right,
// upper left, tag "up" along +y; circle i x rows + j of the asymmetric grid).

#include <optional>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "tests/support/scene_renderer.h"

namespace test_support {

struct CalibrationBoard {
  // The printed area in board coordinates (the paint's white margin included).
  Eigen::Vector2d min;
  Eigen::Vector2d max;
  // Grey value at a board point inside [min, max].
  Scene::Paint paint;
  // Board position of every corner id.
  std::vector<Eigen::Vector2d> corners;
};

// Grey values of the print.
inline constexpr double kBoardBlack = 25.0;
inline constexpr double kBoardWhite = 225.0;

// tag36h11 tags (codes and bit layout of the AprilTag library) with a black border of two cells,
// `tagSize` the black square's edge, gaps of tagSpacing x tagSize with a black square at every
// gap crossing, one white gap around the grid.
CalibrationBoard aprilGridBoard(int tagCols, int tagRows, double tagSize, double tagSpacing);
// One tag36h11 marker as the AprilTag library lays it out (a black border of one cell, a white
// one around it), `size` the black square's edge, in the marker's own frame: centred, x along its
// columns, y down its rows (the library's homography coordinates times size / 2), so that a camera
// sees the printed side from the frame's -z side. Corners 0 to 3 are the library's: (-s/2, s/2),
// (s/2, s/2), (s/2, -s/2), (-s/2, -s/2).
CalibrationBoard aprilTagMarker(int tagId, double size);
// Inner corners `cols` x `rows` apart by `spacing`, one white square around the squares.
CalibrationBoard checkerboardBoard(int cols, int rows, double spacing);
// The asymmetric grid of the tool: `rows` points per detection row, `cols` detection rows,
// black discs of `radius` on white.
CalibrationBoard circleGridBoard(int rows, int cols, double distance, double radius);

// Adds `board` placed by `boardToWorld`; returns the surface index.
int addBoard(Scene& scene, const CalibrationBoard& board, const Eigen::Isometry3d& boardToWorld);

// The true pixel of every corner id of `board` in `view`; none where the camera cannot project
// the corner or it lies behind the camera.
std::vector<std::optional<Eigen::Vector2d>> boardCornerPixels(const CalibrationBoard& board,
                                                              const Eigen::Isometry3d& boardToWorld,
                                                              const View& view);

// The pixels that can show `board` placed by `boardToCamera` in `camera`: the bounding box of its
// printed outline with a margin of a few pixels, clipped to the image; the whole image when part
// of the outline does not project. A region for RenderOptions::region.
cv::Rect boardRegion(const CalibrationBoard& board, const tracker::Camera& camera,
                     const Eigen::Isometry3d& boardToCamera);

// A board pose seen by a camera at the origin looking along +z: a distance drawn from
// [minDistance, maxDistance], tilted by up to `maxTiltDegrees`, turned about its normal at
// random, its centre near the optical axis. The camera sees the printed side (the board's z axis
// points at the camera), the board's y axis roughly up in the image.
Eigen::Isometry3d randomBoardPose(std::mt19937& random, const CalibrationBoard& board,
                                  double minDistance, double maxDistance, double maxTiltDegrees);

}  // namespace test_support

#endif
