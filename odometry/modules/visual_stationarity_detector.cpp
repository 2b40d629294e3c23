/*
 * Decides for each frame set whether its images differ enough from earlier ones to be worth
 * processing, and removes the data of cameras that froze while others kept changing. One of two
 * comparisons fills a changed flag per camera; the skip, refresh and frozen-camera decisions then
 * work on those flags alone. An empty flag list means that nothing was compared, and the frame set
 * is processed. The detector keeps the previous frame set, the reference pyramids and the change
 * times between calls, so frame sets must arrive in time order.
 */
#include "odometry/modules/visual_stationarity_detector.h"

#include <vector>

#include "odometry/modules/frame_trail_observations.h"
#include "parameters/parameters.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"
#include "tracker/tracking/multi_camera_tracking.h"

namespace odometry {
namespace {

class VisualStationarityDetectorImpl final : public VisualStationarityDetector {
 public:
  explicit VisualStationarityDetectorImpl(const Parameters& parameters)
      : parameters_(parameters),
        pyramidBuilder_(tracker::ImagePyramidBuilder::create(parameters.tracker)) {}

  bool processFrame(const std::shared_ptr<const tracker::FrameSet>& frameSet,
                    FrameTrailObservations& trail, TrackingStageControl& stage) override {
    const tracker::FrameSet& current = *frameSet;
    const double now = current.time;
    // Cleared before the early returns, so a frame set that is not compared never reports an
    // unchanged view.
    viewUnchanged_ = false;
    cameraChanged_.clear();
    // Camera frames are named only by the pyramid comparison of this frame set.
    cameraFrames_.clear();
    if (previousFrameSet_ && current.images[0]) {
      compareImages(current);
    } else {
      // Features or keypoints delivered with the frames leave no images to compare.
      if (current.hasFeatureCamera() || current.hasDepthFeatureCamera() ||
          current.hasDescriptorFrames()) {
        // Leaves previousFrameSet_ as it was, so a later comparison still refers to the last frame
        // set that got past this point.
        return true;
      }
      if (previousFrameSet_ && current.hasTrackedFrame() && !comparePyramids(current)) {
        // The number of tracked cameras changed: this frame set is not evaluated.
        return true;
      }
    }
    // Stored before the skip decision, so pre-built images are compared with the preceding frame
    // set even if that one was skipped.
    previousFrameSet_ = frameSet;
    if (cameraChanged_.empty()) return true;

    // A camera that was not there at the first evaluated frame starts as changed now.
    if (lastChangeTime_.size() < cameraChanged_.size()) {
      lastChangeTime_.resize(cameraChanged_.size(), now);
    }
    bool anyChanged = false;
    for (bool changed : cameraChanged_) anyChanged = anyChanged || changed;
    viewUnchanged_ = !anyChanged;
    if (!anyChanged) {
      const double refreshInterval = parameters_.tracker.visualStationarityRefreshInterval;
      // With an interval of 1 s and the last processed set at 10.0, an unchanged set at 10.5 is
      // skipped and one at 11.1 goes through. An interval of 0 or less turns refreshing off.
      if (!(refreshInterval > 0.0 && now - lastRefreshTime_ > refreshInterval)) return false;
      // On a refresh all cameras count as changed, so none is treated as frozen when the whole
      // view stands still.
      cameraChanged_.assign(cameraChanged_.size(), true);
    }

    const double frozenTime = parameters_.tracker.visualStationarityFrozenTime;
    // A negative time turns the handling of frozen cameras off. From here on at least one camera
    // counts as changed.
    if (!(frozenTime < 0.0)) {
      for (std::size_t c = 0; c < cameraChanged_.size(); ++c) {
        if (cameraChanged_[c]) {
          lastChangeTime_[c] = now;
        } else if (now - lastChangeTime_[c] > frozenTime) {
          handleFrozenCamera(current, c, trail, stage);
        }
      }
      // Cleared only after the loop, because handleFrozenCamera looks up each further camera in
      // this list.
      if (resetFramesOfFrozenCameras_) cameraFrames_.clear();
    }
    lastRefreshTime_ = now;
    return true;
  }

  bool lastViewUnchanged() const override { return viewUnchanged_; }

 private:
  // The pre-built images of cameras 0 and 1 against those of the previous frame set.
  void compareImages(const tracker::FrameSet& current) {
    const tracker::FrameSet& previous = *previousFrameSet_;
    // One flag when the previous set had no second image; the loop below then never reaches index
    // 1. An image missing from the current set leaves its camera marked as changed.
    cameraChanged_.assign(previous.images[1] ? 2 : 1, true);
    for (std::size_t c = 0; c < 2; ++c) {
      if (previous.images[c] && current.images[c]) {
        cameraChanged_[c] = current.images[c]->differsFrom(*previous.images[c]);
      }
    }
  }

  // The tracked frames against the reference pyramids; false, after resizing the references, when
  // the number of cameras changed.
  bool comparePyramids(const tracker::FrameSet& current) {
    const TrackerParameters& p = parameters_.tracker;
    resetFramesOfFrozenCameras_ = p.visualStationarityResetFrames;
    current.getTrackedFrames(cameraFrames_);
    if (cameraFrames_.size() != referencePyramids_.size()) {
      // Existing references stay and added ones are null; the next comparison fills those in and
      // counts their cameras as changed.
      referencePyramids_.resize(cameraFrames_.size());
      return false;
    }
    cameraChanged_.assign(cameraFrames_.size(), true);
    for (std::size_t j = 0; j < cameraFrames_.size(); ++j) {
      tracker::CameraFrame* frame = cameraFrames_[j];
      if (frame == nullptr || !frame->bitmap) continue;
      tracker::ensurePyramid(*frame, *pyramidBuilder_);
      std::shared_ptr<tracker::ImagePyramid>& reference = referencePyramids_[j];
      if (!reference) {
        reference = frame->pyramid;
        continue;
      }
      cameraChanged_[j] = tracker::ImagePyramid::compareWith(
          reference->levels(), frame->pyramid->levels(), p.visualStationarityTextureCheck,
          p.visualStationarityMaxMeanDifference, p.visualStationarityMinMeanGradient);
      if (cameraChanged_[j]) reference = frame->pyramid;
    }
    return true;
  }

  void handleFrozenCamera(const tracker::FrameSet& current, std::size_t c,
                          FrameTrailObservations& trail, TrackingStageControl& stage) {
    if (!resetFramesOfFrozenCameras_) {
      // Takes the camera out of the whole trail, not only the newest frame, and the motion
      // reference goes with it.
      trail.removeCameraObservations(static_cast<int>(c));
      stage.clearMotionReference();
      return;
    }
    if (c < cameraFrames_.size() && cameraFrames_[c] != nullptr) {
      current.frames.at(cameraFrames_[c]->position())->reset();
    }
  }

  const Parameters& parameters_;
  std::shared_ptr<const tracker::FrameSet> previousFrameSet_;
  std::vector<std::shared_ptr<tracker::ImagePyramid>> referencePyramids_;
  std::unique_ptr<tracker::ImagePyramidBuilder> pyramidBuilder_;
  // Time of the last frame set that ran to the end of processFrame, whether through a change or a
  // refresh.
  double lastRefreshTime_ = 0.0;
  bool resetFramesOfFrozenCameras_ = false;
  bool viewUnchanged_ = false;
  std::vector<bool> cameraChanged_;
  std::vector<double> lastChangeTime_;
  std::vector<tracker::CameraFrame*> cameraFrames_;
};

}  // namespace

VisualStationarityDetector::~VisualStationarityDetector() = default;

std::unique_ptr<VisualStationarityDetector> VisualStationarityDetector::create(
    const Parameters& parameters) {
  return std::make_unique<VisualStationarityDetectorImpl>(parameters);
}

}  // namespace odometry
