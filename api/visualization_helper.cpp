#include "api/visualization_helper.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/strings.h"

namespace api {
namespace {

// Grey level per metre of depth: 4 m and more is white.
constexpr double kGreyPerMetre = 63.75;

// Layout of two panels chosen by `visualizationRotation` (modulo 4).
enum class StereoLayout : int {
  FIRST_LEFT = 0,
  SECOND_ABOVE = 1,
  SECOND_LEFT = 2,
  FIRST_ABOVE = 3,
};

// The image buffers kept between calls.
enum Buffer : int {
  COMPOSED = 0,      // the latest composed picture; shapes the render target
  DEPTH_GREY = 1,    // depth as 8-bit grey
  CONVERTED = 2,     // colour as BGRA (RGB-D), grey depth as BGR (features)
  PADDED_COLOR = 3,  // colour padded to the common size (RGB-D)
  DEPTH_BGRA = 4,    // grey depth as BGRA (RGB-D)
  BLANK = 5,         // black panel (features)
  CAMERA_ROW = 6,    // the two camera images as BGR (features with SLAM)
  DEPTH_ROW = 7,     // depth and blank panel side by side (features with SLAM)
  CAMERAS_GREY = 8,  // the two camera images side by side (features with SLAM)
  BUFFER_COUNT = 9,
};

// The frame-set grid: columns and rows by frame count (1 to 9), and the cell of each frame.
struct GridSize {
  int columns;
  int rows;
};
constexpr std::array<GridSize, 9> kGridSizes = {
    {{1, 1}, {2, 1}, {2, 2}, {2, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}}};
// The first four fill a 2 x 2 block, the next two add a third column, the last three a third row.
struct GridCell {
  int column;
  int row;
};
constexpr std::array<GridCell, 9> kGridCells = {
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

void depthToGrey(const cv::Mat& depth, cv::Mat& grey, double depthScale) {
  depth.convertTo(grey, CV_8U, depthScale * kGreyPerMetre);
}

class VisualizationHelperImplementation : public VisualizationHelper {
 public:
  VisualizationHelperImplementation(int width, int height, const odometry::Parameters* parameters)
      : parameters_(parameters), width_(width), height_(height) {}

  std::unique_ptr<util::Bitmap> createRenderTarget() override {
    if (buffers_[COMPOSED].empty()) {
      util::fail(
          "The VIDEO visualization render target must not be created before first output from "
          "VIO API.");
    }
    return util::Bitmap::createLike(buffers_[COMPOSED]);
  }

  std::unique_ptr<FrameVisualization> visualizeMono(
      const std::shared_ptr<util::Bitmap>& bitmap) override {
    const cv::Mat& image = bitmap->getMatConst();
    if (buffers_[COMPOSED].empty()) buffers_[COMPOSED].create(image.rows, image.cols, CV_8UC4);
    auto record = std::make_unique<FrameVisualization>();
    record->regions = {panel(0, 0)};
    record->image = image.clone();
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeStereo(
      const std::shared_ptr<util::Bitmap>& first,
      const std::shared_ptr<util::Bitmap>& second) override {
    const cv::Mat a = first->getMatConst().clone();
    const cv::Mat b = second->getMatConst().clone();
    auto record = std::make_unique<FrameVisualization>();
    cv::Mat& composed = composeInto();
    switch (static_cast<StereoLayout>(
        util::positiveModulo(parameters_->odometry.visualizationRotation, 4))) {
      case StereoLayout::FIRST_LEFT:
        cv::hconcat(a, b, composed);
        record->regions = {panel(0, 0), panel(1, 0)};
        break;
      case StereoLayout::SECOND_ABOVE:
        cv::vconcat(b, a, composed);
        record->regions = {panel(0, 1), panel(0, 0)};
        break;
      case StereoLayout::SECOND_LEFT:
        cv::hconcat(b, a, composed);
        record->regions = {panel(1, 0), panel(0, 0)};
        break;
      case StereoLayout::FIRST_ABOVE:
        cv::vconcat(a, b, composed);
        record->regions = {panel(0, 0), panel(0, 1)};
        break;
    }
    record->image = composed.clone();
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeFrameSet(
      const tracker::FrameSet& frameSet) override {
    std::vector<tracker::CameraFrame*> frames;
    if (frameSet.hasUsableInput()) {
      frameSet.selectInputFrames(frames);
    } else {
      for (const auto& frame : frameSet.frames) frames.push_back(frame.get());
    }
    // Each cell takes its picture, size and depth settings from the same listed frame.
    std::vector<cv::Mat> pictures;
    std::vector<cv::Size> sizes;
    int maxWidth = 0, maxHeight = 0;
    for (const tracker::CameraFrame* frame : frames) {
      pictures.push_back(frame ? pictureOf(*frame) : cv::Mat());
      sizes.push_back(frame ? sizeOf(*frame, pictures.back()) : cv::Size());
      maxWidth = std::max(maxWidth, sizes.back().width);
      maxHeight = std::max(maxHeight, sizes.back().height);
    }
    // No frame, or more than the grid holds, fails the lookup.
    const GridSize grid = kGridSizes.at(frames.size() - 1);
    auto record = std::make_unique<FrameVisualization>();
    record->image = cv::Mat::zeros(maxHeight * grid.rows, maxWidth * grid.columns, CV_8UC3);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const cv::Point corner(maxWidth * kGridCells[i].column, maxHeight * kGridCells[i].row);
      if (!frames[i]) {
        record->regions.emplace_back(corner.x, corner.y, maxWidth, maxHeight);
        continue;
      }
      const cv::Rect cell(corner, sizes[i]);
      if (!pictures[i].empty()) {
        cv::Mat target = record->image(cell);
        toBgr(*frames[i], pictures[i]).copyTo(target);
      }
      record->regions.push_back(cell);
    }
    buffers_[COMPOSED] = record->image;
    composedShared_ = true;
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeRgbd(const cv::Mat& color, const cv::Mat& depth,
                                                    bool aligned, double depthScale) override {
    util::checkConsistency(parameters_->tracker.useStereo, 189);
    util::checkConsistency(!color.empty(), 190);
    util::checkConsistency(!depth.empty(), 191);
    cv::Mat colorImage = color;
    if (aligned && color.size() == depth.size()) {
      depthToGrey(depth, buffers_[DEPTH_GREY], depthScale);
    } else {
      // Both panels are padded with black to the larger size.
      const cv::Size common(std::max(color.cols, depth.cols), std::max(color.rows, depth.rows));
      cv::Mat& grey = buffers_[DEPTH_GREY];
      if (grey.empty()) grey.create(common, CV_8UC1);
      grey.setTo(0);
      cv::Mat greyPart = grey(cv::Rect(0, 0, depth.cols, depth.rows));
      depthToGrey(depth, greyPart, depthScale);
      cv::Mat& padded = buffers_[PADDED_COLOR];
      if (padded.empty()) padded.create(common, CV_8UC3);
      padded.setTo(0);
      cv::Mat colorPart = padded(cv::Rect(0, 0, color.cols, color.rows));
      color.copyTo(colorPart);
      colorImage = padded;
    }
    cv::cvtColor(colorImage, buffers_[CONVERTED], cv::COLOR_BGR2BGRA);
    cv::cvtColor(buffers_[DEPTH_GREY], buffers_[DEPTH_BGRA], cv::COLOR_GRAY2BGRA);
    std::unique_ptr<FrameVisualization> record =
        visualizeStereo(util::Bitmap::createFromMat(buffers_[CONVERTED]),
                        util::Bitmap::createFromMat(buffers_[DEPTH_BGRA]));
    // Registered depth has no panel of its own.
    if (aligned) record->regions[1] = cv::Rect(0, 0, 0, 0);
    return record;
  }

  std::unique_ptr<FrameVisualization> visualizeFeatures(const cv::Mat& depth, bool aligned,
                                                        const util::Bitmap* first,
                                                        const util::Bitmap* second,
                                                        double depthScale) override {
    cv::Mat& blank = buffers_[BLANK];
    if (blank.empty()) blank = cv::Mat::zeros(height_, width_, CV_8UC3);
    auto record = std::make_unique<FrameVisualization>();
    if (!depth.empty()) {
      depthPanel(depth, aligned, depthScale);
      if (parameters_->tracker.useStereo) {
        cv::cvtColor(buffers_[DEPTH_GREY], buffers_[CONVERTED], cv::COLOR_GRAY2BGR);
        record->regions = {panel(0, 0), panel(1, 0)};
        if (!parameters_->slam.useSlam) {
          cv::hconcat(buffers_[CONVERTED], blank, composeInto());
          record->image = buffers_[COMPOSED].clone();
          return record;
        }
        cv::hconcat(buffers_[CONVERTED], blank, buffers_[DEPTH_ROW]);
        record->regions.push_back(panel(0, 1));
        record->regions.push_back(panel(1, 1));
        cv::Mat& cameraRow = buffers_[CAMERA_ROW];
        if (cameraRow.empty()) cameraRow = cv::Mat::zeros(height_, 2 * width_, CV_8UC3);
        if (first && second) {
          cv::hconcat(first->getMatConst(), second->getMatConst(), buffers_[CAMERAS_GREY]);
          cv::cvtColor(buffers_[CAMERAS_GREY], cameraRow, cv::COLOR_GRAY2BGR);
        }
        cv::Mat& composed = composeInto();
        cv::vconcat(buffers_[DEPTH_ROW], cameraRow, composed);
        record->image = composed.clone();
        return record;
      }
    }
    // A single panel: the depth, or black without one.
    if (depth.empty()) {
      record->image = blank.clone();
    } else {
      cv::cvtColor(buffers_[DEPTH_GREY], record->image, cv::COLOR_GRAY2BGR);
    }
    buffers_[COMPOSED] = blank;
    composedShared_ = true;
    record->regions = {panel(0, 0)};
    return record;
  }

 private:
  // The panel at (column, row) of the helper's panel grid.
  cv::Rect panel(int column, int row) const {
    return cv::Rect(column * width_, row * height_, width_, height_);
  }

  // Buffer 0, to be composed into: its memory is reused when it fits, unless a returned record or
  // the blank panel shares it.
  cv::Mat& composeInto() {
    if (composedShared_) {
      buffers_[COMPOSED] = cv::Mat();
      composedShared_ = false;
    }
    return buffers_[COMPOSED];
  }

  // The depth as grey in buffer 1: as a whole when registered at the panel size, else its
  // top-left part on black, cropped to the panel.
  void depthPanel(const cv::Mat& depth, bool aligned, double depthScale) {
    cv::Mat& grey = buffers_[DEPTH_GREY];
    if (aligned && depth.rows == height_ && depth.cols == width_) {
      depthToGrey(depth, grey, depthScale);
      return;
    }
    const cv::Rect part(0, 0, std::min(depth.cols, width_), std::min(depth.rows, height_));
    if (grey.empty()) {
      if (depth.rows > height_ || depth.cols > width_) {
        std::fputs("Quorlis WARN: NOTE: depth image is cropped in visualization\n", stderr);
      }
      grey.create(height_, width_, CV_8UC1);
    }
    grey.setTo(0);
    cv::Mat target = grey(part);
    depthToGrey(depth(part), target, depthScale);
  }

  // The frame's colour copy, else its bitmap, else nothing.
  static cv::Mat pictureOf(const tracker::CameraFrame& frame) {
    for (const std::shared_ptr<util::Bitmap>& bitmap : {frame.colorBitmap, frame.bitmap}) {
      if (bitmap && !bitmap->isEmpty()) return bitmap->getMatConst();
    }
    return cv::Mat();
  }

  // The size of the frame's picture, or the size given with a frame that has none.
  static cv::Size sizeOf(const tracker::CameraFrame& frame, const cv::Mat& picture) {
    if (!picture.empty()) return picture.size();
    return cv::Size(std::max(frame.givenWidth(), 0), std::max(frame.givenHeight(), 0));
  }

  // A frame's picture as 8-bit BGR (other layouts are taken as they are).
  static cv::Mat toBgr(const tracker::CameraFrame& frame, const cv::Mat& picture) {
    cv::Mat converted;
    if (frame.isDepth()) {
      cv::Mat grey;
      depthToGrey(picture, grey, frame.depthScale());
      cv::cvtColor(grey, converted, cv::COLOR_GRAY2BGR);
    } else if (picture.channels() == 1) {
      cv::cvtColor(picture, converted, cv::COLOR_GRAY2BGR);
    } else if (picture.channels() == 4) {
      cv::cvtColor(picture, converted, cv::COLOR_BGRA2BGR);
    } else {
      converted = picture;
    }
    return converted;
  }

  const odometry::Parameters* parameters_;
  const int width_;
  const int height_;
  std::array<cv::Mat, BUFFER_COUNT> buffers_;
  // Buffer 0 shares its pixels with a returned record or the blank panel.
  bool composedShared_ = false;
};

}  // namespace

std::unique_ptr<VisualizationHelper> makeVisualizationHelper(
    int width, int height, const odometry::Parameters* parameters) {
  return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

}  // namespace api
