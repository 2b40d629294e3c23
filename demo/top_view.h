#ifndef QUORLIS_DEMO_TOP_VIEW_H
#define QUORLIS_DEMO_TOP_VIEW_H

// A picture of a run seen from above: the true path, the estimated path and the map points on the
// ground plane (x to the right, y up; z, the vertical, is dropped). Two panels side by side: the
// map with the paths in it, and the paths enlarged over the map points near them (a map spans
// metres, a hand-carried path a few decimetres). Each panel has a scale bar; the first has the
// legend and a frame around the part the second enlarges.

#include <filesystem>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core/mat.hpp>
#include <opencv2/core/types.hpp>

namespace demo {

// Colours of the picture, blue-green-red as OpenCV stores them.
inline const cv::Vec3b kBackgroundColour(255, 255, 255);
inline const cv::Vec3b kTruePathColour(180, 100, 20);      // blue
inline const cv::Vec3b kEstimatedPathColour(0, 120, 240);  // orange
inline const cv::Vec3b kMapPointColour(150, 150, 150);     // grey
inline const cv::Vec3b kTextColour(40, 40, 40);            // also the frame and the scale bars

using Path = std::vector<Eigen::Vector3d>;

// What the picture shows, all in one world frame whose z axis is the vertical.
struct TopViewScene {
  // In pieces, so that the gaps of a track are not drawn as straight lines; no pieces: no ground
  // truth.
  std::vector<Path> truePath;
  Path estimatedPath;  // aligned onto the true path's frame
  std::vector<Eigen::Vector3d> mapPoints;
};

// The true path of a run compared with ground truth at the moments `times` (seconds, ascending):
// the truth at each moment, the aligned estimate there less its residual (aligned estimate minus
// truth), broken where two moments lie more than `longestStep` seconds apart. With the estimated
// path drawn over the same moments, both paths start, and have their rings, at one moment.
// Throws std::invalid_argument when the three lists differ in length.
std::vector<Path> truthAtMoments(const std::vector<double>& times, const Path& alignedEstimate,
                                 const std::vector<Eigen::Vector3d>& residuals, double longestStep);

// How a panel maps the ground plane onto its part of the picture.
struct TopViewFrame {
  cv::Rect area;                                     // the panel's pixels in the picture
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();  // m, at the panel's centre
  double metresPerPixel = 1;

  // The picture's pixel (column, row) of a point's place on the ground plane.
  cv::Point2d pixelOf(const Eigen::Vector3d& point) const;
  // The ground-plane box the panel shows: low and high corners (m).
  Eigen::Vector2d lowCorner() const;
  Eigen::Vector2d highCorner() const;
};

// The map panel over `area`: both paths and the bulk of the map points (those between the 10th
// and the 90th percentile in x and in y; a few far points would shrink the rest to a speck).
TopViewFrame mapFrame(const TopViewScene& scene, const cv::Rect& area);
// The path panel over `area`: both paths whole, as large as the margins let them be.
TopViewFrame pathFrame(const TopViewScene& scene, const cv::Rect& area);

struct TopView {
  cv::Mat image;  // 8-bit, blue-green-red
  TopViewFrame map;
  TopViewFrame paths;
  // One line on what the picture shows: its size, the panels' widths in metres, the colours.
  std::string caption;
};

inline constexpr int kTopViewPanelSize = 700;

// Draws each panel: the map points as dots, then the true path, then the estimated path over it,
// each path with a ring at its start (the true path's: at its first piece's). The legend names only
// what the scene has. Throws std::invalid_argument for a scene without an estimated path.
TopView drawTopView(const TopViewScene& scene, int panelSize = kTopViewPanelSize);

// Writes the image as a PNG file; throws std::runtime_error naming the file when it cannot.
void writePng(const std::filesystem::path& path, const cv::Mat& image);

}  // namespace demo

#endif
