#ifndef QUORLIS_ODOMETRY_MODULES_VISUAL_STATIONARITY_DETECTOR_H
#define QUORLIS_ODOMETRY_MODULES_VISUAL_STATIONARITY_DETECTOR_H

#include <memory>

namespace tracker {
class FrameSet;
}

namespace odometry {

struct Parameters;
class FrameTrailObservations;

// What the detector asks of the odometry's feature-tracking stage.
class TrackingStageControl {
 public:
  // Forget the frame that the next frame's motion is classified against.
  virtual void clearMotionReference() = 0;

 protected:
  ~TrackingStageControl() = default;
};

// Looks at the images of each frame set before the odometry processes it. A frame set in which no
// camera's image changed is skipped, except one per `visualStationarityRefreshInterval`; a camera
// whose image stopped changing while another's still changes is frozen, and its data is removed
// (its observations from the frame trail, or with `visualStationarityResetFrames` its frame from
// the frame set).
//
// Frame sets with pre-built tracker images are compared image by image with the previous frame
// set. Otherwise the tracked cameras' frames are compared through their pyramids with a reference
// pyramid per camera, which is replaced only when a change is seen, so slow drifts add up. Frame
// sets whose input is features or keypoints delivered with the frames are always processed.
class VisualStationarityDetector {
 public:
  // Keeps a reference to `parameters`, which must outlive the detector.
  static std::unique_ptr<VisualStationarityDetector> create(const Parameters& parameters);
  virtual ~VisualStationarityDetector();

  // False when the frame set is to be skipped.
  virtual bool processFrame(const std::shared_ptr<const tracker::FrameSet>& frameSet,
                            FrameTrailObservations& trail, TrackingStageControl& stage) = 0;
  // No camera's image changed in the last frame set (whether it is to be skipped or refreshes the
  // view). A real camera's sensor noise changes every image: one that does not is frozen (or not a
  // camera), and what the frame set shows adds nothing to the frames before it.
  virtual bool lastViewUnchanged() const = 0;
};

}  // namespace odometry

#endif
