#ifndef QUORLIS_API_VISUALIZATION_HELPER_H
#define QUORLIS_API_VISUALIZATION_HELPER_H

#include <memory>

#include <opencv2/core/mat.hpp>

#include "tracker/tracking/frame_set_debug_record.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class FrameSet;
}

namespace util {
class Bitmap;
}

namespace api {

// The visualisation record of a frame set; the helper fills its `image` and `regions`.
using FrameVisualization = tracker::FrameSetDebugRecord;

// Composes the camera input of one time step into one 8-bit picture for display, with the pixel
// rectangle of each camera's panel (regions use the helper's panel size). It composes and draws
// nothing: stereo pairs side by side or stacked (by `visualizationRotation`), RGB-D colour and
// depth as two panels, frame sets of up to nine cameras as a grid, depth as grey levels
// (value × depth scale × 63.75, so 4 m and more is white).
//
// Every operation returns a new record that owns its picture; the helper's buffers are reused
// between calls without ever changing a returned record. No lock: one call at a time.
class FrameVisualizationVisualizer {
 public:
  virtual ~FrameVisualizationVisualizer() {}
  // An uninitialised bitmap shaped like the latest composed picture; throws before the first
  // composition.
  virtual std::unique_ptr<util::Bitmap> createRenderTarget() = 0;
  // A copy of the frame; one region.
  virtual std::unique_ptr<FrameVisualization> visualizeMono(
      const std::shared_ptr<util::Bitmap>& bitmap) = 0;
  // The two frames side by side or stacked; regions of the first and the second camera.
  virtual std::unique_ptr<FrameVisualization> visualizeStereo(
      const std::shared_ptr<util::Bitmap>& first, const std::shared_ptr<util::Bitmap>& second) = 0;
  // The frames the tracker processes (or all frames when it has none) in a grid, converted to
  // 8-bit BGR: one region per listed frame, sized as that frame. Throws std::out_of_range for
  // no frame or more than nine.
  virtual std::unique_ptr<FrameVisualization> visualizeFrameSet(
      const tracker::FrameSet& frameSet) = 0;
};

class VisualizationHelper : public FrameVisualizationVisualizer {
 public:
  // Colour (8-bit BGR) and depth as two panels; the depth region is empty when `aligned`. Needs
  // `useStereo`.
  virtual std::unique_ptr<FrameVisualization> visualizeRgbd(const cv::Mat& color,
                                                            const cv::Mat& depth, bool aligned,
                                                            double depthScale) = 0;
  // For inputs that carry feature points: the depth (cropped to the panel size) beside a blank
  // panel with `useStereo`, plus the two grey camera images below it with `useSlam`; a single
  // panel otherwise. Either camera may be null.
  virtual std::unique_ptr<FrameVisualization> visualizeFeatures(const cv::Mat& depth, bool aligned,
                                                                const util::Bitmap* first,
                                                                const util::Bitmap* second,
                                                                double depthScale) = 0;
};

// A helper with panels of `width` x `height` that reads its switches from `parameters` at every
// call; `parameters` must outlive it.
std::unique_ptr<VisualizationHelper> makeVisualizationHelper(
    int width, int height, const odometry::Parameters* parameters);

}  // namespace api

#endif
