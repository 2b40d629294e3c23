/*
 * Turns a scene in metres into a picture of two panels. drawTopView first derives one frame per
 * panel from the box of what the panel must hold, and every later step goes from ground to pixels
 * through that frame's pixelOf. A panel is painted through a submatrix that shares the picture's
 * pixels, so its own coordinates are the picture's less the corner of its area. Later strokes
 * cover earlier ones, which fixes the order: dots, true path, estimated path, then the frame of
 * the enlarged part, the legend and the scale bars. Nothing is kept between calls.
 */
#include "demo/top_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include <Eigen/Geometry>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace demo {
namespace {

// Share of a panel's side left free on each side around what it holds.
constexpr double kMargin = 0.08;
// The map points the map panel holds: those between these quantiles in x and in y.
constexpr double kLowQuantile = 0.1;
constexpr double kHighQuantile = 0.9;
// A box smaller than this (m) is shown as if it were this large.
constexpr double kLeastExtent = 0.1;

constexpr int kPathThickness = 2;
constexpr int kStartRingRadius = 7;
constexpr int kMapPointRadius = 1;
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.55;
constexpr int kFontThickness = 1;
constexpr int kTextDrop = 5;  // from a line's middle to the text's baseline (px)
constexpr int kPadding = 10;
constexpr int kLineHeight = 24;
constexpr int kSwatchLength = 30;
// The scale bar: a round length (1, 2 or 5 times a power of ten) of at most this share of the
// panel's width.
constexpr double kScaleBarShare = 0.25;
constexpr int kScaleBarTick = 5;
// Sub-pixel positions: OpenCV's fixed-point coordinates with this many fractional bits.
constexpr int kShift = 4;
// One pixel is 16 units: 10.3 px becomes 165 units and is drawn at 10.3125 px.
constexpr double kFixedPointOne = 1 << kShift;

// Empty when default-constructed.
using Box = Eigen::AlignedBox2d;

Box pathBox(const TopViewScene& scene) {
  Box box;
  std::vector<const Path*> paths = {&scene.estimatedPath};
  for (const Path& piece : scene.truePath) paths.push_back(&piece);
  for (const Path* path : paths) {
    for (const Eigen::Vector3d& p : *path) box.extend(p.head<2>());
  }
  // Without this check an empty box would go on to frameAround, where its centre and size mean
  // nothing.
  if (box.isEmpty()) throw std::invalid_argument("top view: no path to draw");
  return box;
}

// Takes the values by copy because nth_element reorders them. They must not be empty, or size() -
// 1 would wrap around; bulkOf returns early for that reason. With 11 values, q = 0.1 picks rank 1
// and q = 0.9 picks rank 9, counted from 0.
double quantileOf(std::vector<double> values, double q) {
  const auto rank =
      static_cast<std::size_t>(std::lround(q * static_cast<double>(values.size() - 1)));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                   values.end());
  return values[rank];
}

// The box of the points between the quantiles in x and in y; empty without points.
Box bulkOf(const std::vector<Eigen::Vector3d>& points) {
  Box box;
  if (points.empty()) return box;
  // Each axis is ranked on its own, so a corner of the box need not be a map point.
  for (int axis = 0; axis < 2; ++axis) {
    std::vector<double> values;
    for (const Eigen::Vector3d& p : points) values.push_back(p[axis]);
    box.min()[axis] = quantileOf(values, kLowQuantile);
    box.max()[axis] = quantileOf(values, kHighQuantile);
  }
  return box;
}

// The frame that shows the box as large as the margins let it be, centred.
TopViewFrame frameAround(const Box& box, const cv::Rect& area) {
  TopViewFrame frame;
  frame.area = area;
  frame.centre = box.center();
  // A path that stands still has a box of size zero; the least extent keeps metresPerPixel above
  // zero, and pixelOf divides by it.
  const Eigen::Vector2d size = box.sizes().cwiseMax(kLeastExtent);
  const double share = 1 - 2 * kMargin;
  // The axis that needs more metres per pixel decides, so both fit and the scale is the same in x
  // and y. In a 700 px square panel 588 px are usable: a box of 5.88 m by 2 m gives 0.01 m per
  // pixel.
  frame.metresPerPixel =
      std::max(size.x() / (share * area.width), size.y() / (share * area.height));
  return frame;
}

cv::Scalar scalar(const cv::Vec3b& colour) { return cv::Scalar(colour[0], colour[1], colour[2]); }

cv::Point fixedPoint(const cv::Point2d& pixel) {
  return {static_cast<int>(std::lround(pixel.x * kFixedPointOne)),
          static_cast<int>(std::lround(pixel.y * kFixedPointOne))};
}

void drawPath(cv::Mat& panel, const TopViewFrame& frame, const std::vector<Path>& pieces,
              const cv::Vec3b& colour) {
  const cv::Point2d offset(frame.area.x, frame.area.y);
  std::vector<std::vector<cv::Point>> lines;
  for (const Path& piece : pieces) {
    // An empty piece would leave an empty line at the front, and the ring below reads the first
    // point of the first line.
    if (piece.empty()) continue;
    lines.emplace_back();
    for (const Eigen::Vector3d& p : piece) {
      lines.back().push_back(fixedPoint(frame.pixelOf(p) - offset));
    }
  }
  if (lines.empty()) return;
  // The false leaves the lines open, so the end of a path is not joined to its start. All pieces
  // go in as separate lines, which keeps the gaps between them.
  cv::polylines(panel, lines, false, scalar(colour), kPathThickness, cv::LINE_AA, kShift);
  cv::circle(panel, lines.front().front(), kStartRingRadius << kShift, scalar(colour),
             kPathThickness, cv::LINE_AA, kShift);
}

void drawText(cv::Mat& image, const std::string& text, cv::Point place) {
  cv::putText(image, text, place, kFont, kFontScale, scalar(kTextColour), kFontThickness,
              cv::LINE_AA);
}

int textWidth(const std::string& text) {
  int baseline = 0;
  return cv::getTextSize(text, kFont, kFontScale, kFontThickness, &baseline).width;
}

struct LegendEntry {
  std::string text;
  cv::Vec3b colour;
  bool dot;  // a dot, not a line
};

// Below the panel's title, at its left.
void drawLegend(cv::Mat& panel, const std::vector<LegendEntry>& entries) {
  int widest = 0;
  for (const LegendEntry& entry : entries) widest = std::max(widest, textWidth(entry.text));
  // Three paddings in width: left of the swatch, between swatch and text, and right of the text.
  // Three entries make the box 10 + 3 * 24 = 82 px high.
  const cv::Rect box(kPadding, kPadding + kLineHeight, 3 * kPadding + kSwatchLength + widest,
                     kPadding + kLineHeight * static_cast<int>(entries.size()));
  cv::rectangle(panel, box, scalar(kBackgroundColour), cv::FILLED);
  cv::rectangle(panel, box, scalar(kTextColour), 1);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The middle of row i, with half a padding above the first row and half below the last: the
    // box starts at 34, so the rows lie at 51, 75 and 99.
    const int y = box.y + kPadding / 2 + kLineHeight * static_cast<int>(i) + kLineHeight / 2;
    const int x = box.x + kPadding;
    if (entries[i].dot) {
      cv::circle(panel, {x + kSwatchLength / 2, y}, 2 * kMapPointRadius + 1,
                 scalar(entries[i].colour), cv::FILLED);
    } else {
      cv::line(panel, {x, y}, {x + kSwatchLength, y}, scalar(entries[i].colour),
               kPathThickness + 1);
    }
    drawText(panel, entries[i].text, {x + kSwatchLength + kPadding, y + kTextDrop});
  }
}

// The longest of 1, 2, 5 times a power of ten (m) not over `most`.
double roundLength(double most) {
  // The power of ten at or below `most`, which must be positive for the logarithm. For 1.75 the
  // power is 1 and neither 5 nor 2 fits, so the result is 1; for 0.25 the power is 0.1 and the
  // result is 0.2.
  const double power = std::pow(10.0, std::floor(std::log10(most)));
  for (const double step : {5.0, 2.0}) {
    if (step * power <= most) return step * power;
  }
  return power;
}

std::string lengthText(double metres) {
  char text[32];
  if (metres >= 1) {
    std::snprintf(text, sizeof(text), "%g m", metres);
  } else {
    std::snprintf(text, sizeof(text), "%g cm", metres * 100);
  }
  return text;
}

// At the panel's bottom left; returns its length (m).
double drawScaleBar(cv::Mat& panel, const TopViewFrame& frame) {
  // At 0.01 m per pixel a quarter of 700 px is 1.75 m, so the bar stands for 1 m and is 100 px
  // long.
  const double metres = roundLength(kScaleBarShare * frame.area.width * frame.metresPerPixel);
  const int length = static_cast<int>(std::lround(metres / frame.metresPerPixel));
  const int y = panel.rows - 2 * kPadding;
  const int x = 2 * kPadding;
  const cv::Scalar colour = scalar(kTextColour);
  cv::line(panel, {x, y}, {x + length, y}, colour, kPathThickness);
  for (const int end : {x, x + length}) {
    cv::line(panel, {end, y - kScaleBarTick}, {end, y + kScaleBarTick}, colour, kPathThickness);
  }
  drawText(panel, lengthText(metres), {x + length + kPadding, y + kTextDrop});
  return metres;
}

void drawPanel(cv::Mat& image, const TopViewFrame& frame, const TopViewScene& scene,
               const std::string& title) {
  // A view, not a copy: drawing into it changes the picture, and whatever lies outside the panel
  // is clipped instead of running into its neighbour.
  cv::Mat panel = image(frame.area);
  const cv::Point2d offset(frame.area.x, frame.area.y);
  for (const Eigen::Vector3d& point : scene.mapPoints) {
    cv::circle(panel, fixedPoint(frame.pixelOf(point) - offset), kMapPointRadius << kShift,
               scalar(kMapPointColour), cv::FILLED, cv::LINE_8, kShift);
  }
  drawPath(panel, frame, scene.truePath, kTruePathColour);
  drawPath(panel, frame, {scene.estimatedPath}, kEstimatedPathColour);
  drawText(panel, title, {kPadding, kPadding + kLineHeight / 2 + kTextDrop});
}

}  // namespace

// The result includes the corner of the area, so code that draws into a panel's submatrix has to
// subtract that corner first.
cv::Point2d TopViewFrame::pixelOf(const Eigen::Vector3d& point) const {
  const Eigen::Vector2d offset = (point.head<2>() - centre) / metresPerPixel;
  // Image rows grow downwards, y upwards.
  return {area.x + area.width / 2.0 + offset.x(), area.y + area.height / 2.0 - offset.y()};
}

// The low corner is the panel's bottom left on the picture, because y grows upwards on the ground.
Eigen::Vector2d TopViewFrame::lowCorner() const {
  return centre - metresPerPixel * Eigen::Vector2d(area.width, area.height) / 2;
}

Eigen::Vector2d TopViewFrame::highCorner() const {
  return centre + metresPerPixel * Eigen::Vector2d(area.width, area.height) / 2;
}

std::vector<Path> truthAtMoments(const std::vector<double>& times, const Path& alignedEstimate,
                                 const std::vector<Eigen::Vector3d>& residuals,
                                 double longestStep) {
  if (alignedEstimate.size() != times.size() || residuals.size() != times.size()) {
    throw std::invalid_argument("top view: moments, estimates and residuals differ in number");
  }
  std::vector<Path> pieces;
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The first moment opens a piece, so back() is valid below. A step of exactly longestStep does
    // not break the path: moments 0, 0.5 and 1.2 with a longest step of 0.5 give pieces of two
    // points and one.
    if (i == 0 || times[i] - times[i - 1] > longestStep) pieces.emplace_back();
    pieces.back().push_back(alignedEstimate[i] - residuals[i]);
  }
  return pieces;
}

TopViewFrame mapFrame(const TopViewScene& scene, const cv::Rect& area) {
  Box box = pathBox(scene);
  // Without map points the added box is empty and leaves the box of the paths as it is.
  box.extend(bulkOf(scene.mapPoints));
  return frameAround(box, area);
}

TopViewFrame pathFrame(const TopViewScene& scene, const cv::Rect& area) {
  return frameAround(pathBox(scene), area);
}

TopView drawTopView(const TopViewScene& scene, int panelSize) {
  // pathBox accepts a scene that has only a true path, so the missing estimate has to be caught
  // here.
  if (scene.estimatedPath.empty()) throw std::invalid_argument("top view: no estimated path");
  TopView view;
  view.map = mapFrame(scene, cv::Rect(0, 0, panelSize, panelSize));
  view.paths = pathFrame(scene, cv::Rect(panelSize, 0, panelSize, panelSize));
  view.image = cv::Mat(panelSize, 2 * panelSize, CV_8UC3, scalar(kBackgroundColour));
  drawPanel(view.image, view.map, scene, "the map and the paths");
  drawPanel(view.image, view.paths, scene, "the paths, enlarged");

  // Where the second panel lies in the first.
  auto onGround = [](const Eigen::Vector2d& p) { return Eigen::Vector3d(p.x(), p.y(), 0); };
  // The low corner gives the left column and the bottom row, the high corner the right column and
  // the top row; the rectangle below therefore mixes them. No offset is subtracted because the map
  // panel starts at the picture's pixel (0, 0).
  const cv::Point2d low = view.map.pixelOf(onGround(view.paths.lowCorner()));
  const cv::Point2d high = view.map.pixelOf(onGround(view.paths.highCorner()));
  cv::Mat mapPanel = view.image(view.map.area);
  cv::rectangle(mapPanel, fixedPoint({low.x, high.y}), fixedPoint({high.x, low.y}),
                scalar(kTextColour), 1, cv::LINE_AA, kShift);
  cv::line(view.image, {panelSize, 0}, {panelSize, panelSize - 1}, scalar(kTextColour), 1);

  std::vector<LegendEntry> legend;
  if (!scene.truePath.empty()) legend.push_back({"true path", kTruePathColour, false});
  legend.push_back({scene.truePath.empty() ? "estimated path" : "estimated path, aligned",
                    kEstimatedPathColour, false});
  if (!scene.mapPoints.empty()) legend.push_back({"map points", kMapPointColour, true});
  // Comes after the paths and the frame, since its filled background must cover whatever runs
  // beneath it.
  drawLegend(mapPanel, legend);
  cv::Mat pathPanel = view.image(view.paths.area);
  // The bar lengths are kept so that the caption names the same lengths as the picture.
  const double mapBar = drawScaleBar(mapPanel, view.map);
  const double pathBar = drawScaleBar(pathPanel, view.paths);

  char caption[320];
  std::snprintf(caption, sizeof(caption),
                "%d x %d px seen from above (x right, y up): the map %.1f m across (scale bar %s), "
                "the paths %.2f m across (scale bar %s); %sestimated path orange, map points "
                "grey, rings at the starts",
                view.image.cols, view.image.rows, panelSize * view.map.metresPerPixel,
                lengthText(mapBar).c_str(), panelSize * view.paths.metresPerPixel,
                lengthText(pathBar).c_str(), scene.truePath.empty() ? "" : "true path blue, ");
  view.caption = caption;
  return view;
}

void writePng(const std::filesystem::path& path, const cv::Mat& image) {
  bool written = false;
  // imwrite can fail in two ways, by an exception, as for a file extension it has no encoder for,
  // or by returning false. Both end as a runtime_error that names the file.
  try {
    written = cv::imwrite(path.string(), image);
  } catch (const cv::Exception& error) {
    throw std::runtime_error(path.string() + ": cannot write the picture (" + error.what() + ")");
  }
  if (!written) throw std::runtime_error(path.string() + ": cannot write the picture");
}

}  // namespace demo
