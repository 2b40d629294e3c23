#ifndef QUORLIS_TESTS_SUPPORT_TRACKER_SESSION_H
#define QUORLIS_TESTS_SUPPORT_TRACKER_SESSION_H

// Drives a tracker::FeatureTracker the way the engine does: every time step becomes a pooled-style
// tracker::FrameSet on a fresh clone of the session's camera layout (rebuilt from the frames and
// kept when it changed), gets the input queue's sequence number, and is tracked with the camera
// pairs gathered from the first frame set and a predictor. Shared by the tracker tests and the
// tracker benchmark.

#include <cmath>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/camera_overlap.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "tracker/tracking/feature_tracker.h"
#include "util/bitmap.h"

namespace test_support {

class TrackerSession {
 public:
  // `imuToCamera` holds one matrix per camera of the rig.
  TrackerSession(const odometry::Parameters& parameters,
                 std::vector<std::shared_ptr<const tracker::Camera>> cameras,
                 tracker::Matrix4dList imuToCamera)
      : parameters_(&parameters),
        cameras_(std::move(cameras)),
        imuToCamera_(std::move(imuToCamera)),
        rollingShutters_(cameras_.size()),
        tracker_(tracker::FeatureTracker::create(parameters)) {
    for (std::size_t i = 0; i < cameras_.size(); ++i) frameToCamera_.push_back(i);
    predictor_ = [this](const std::vector<cv::Point2f>& points, const std::vector<int>&,
                        const tracker::CameraFrame* source, const tracker::CameraFrame* target,
                        int sourceAge, int targetAge, std::vector<cv::Point2f>& predicted) {
      predicted = points;
      if (sourceAge == targetAge) predictAcrossCameras(*source, *target, predicted);
    };
  }

  // A frame set of one grey image per camera (an empty matrix leaves that camera without a
  // usable frame), filled and laid out as the engine does it.
  std::shared_ptr<tracker::FrameSet> frameSet(const std::vector<cv::Mat>& images, double time) {
    return frameSet(time, images.size(), [&](tracker::FrameSet& frameSet) {
      for (std::size_t i = 0; i < images.size(); ++i) {
        if (images[i].empty()) continue;
        tracker::CameraFrame& frame = *frameSet.frames[i];
        frame.setReady(true);
        frame.bitmap = util::Bitmap::createFromMat(images[i]);
        frame.camera = cameras_.at(i);
      }
    });
  }

  // A frame set of `count` frames that `fill`(frame set) fills after the reset.
  template <typename Fill>
  std::shared_ptr<tracker::FrameSet> frameSet(double time, std::size_t count, Fill&& fill) {
    auto frameSet = std::make_shared<tracker::FrameSet>();
    std::shared_ptr<tracker::FrameSetConfig> layout = layout_->clone();
    frameSet->reset(number_++, layout, time);
    frameSet->resize(count);
    fill(*frameSet);
    layout->rebuild(*frameSet, frameToCamera_, imuToCamera_, rollingShutters_, *parameters_);
    if (!layout->equals(*layout_)) layout_ = layout;
    frameSet->sequenceNumber = sequence_++;
    return frameSet;
  }

  // Tracks one frame set; on the first one the camera pairs are gathered from its frames.
  const tracker::FeatureTracker::Output& track(std::shared_ptr<const tracker::FrameSet> frameSet) {
    if (!pairsGathered_) {
      std::vector<tracker::CameraFrame*> selected;
      frameSet->selectInputFrames(selected);
      std::vector<tracker::OverlappingFramePair> overlaps;
      tracker::collectOverlappingFramePairs(selected, overlaps);
      for (const tracker::OverlappingFramePair& overlap : overlaps) {
        cameraPairs_.push_back({overlap.firstIndex, overlap.secondIndex, overlap.x0, overlap.y0,
                                overlap.x1, overlap.y1});
      }
      pairsGathered_ = true;
    }
    tracker::FeatureTracker::Input input;
    input.frameSet = std::move(frameSet);
    input.cameraPairs = &cameraPairs_;
    input.predictor = &predictor_;
    output_.tracks.clear();
    tracker_->processFrameSet(input, output_);
    return output_;
  }

  tracker::FeatureTracker& tracker() { return *tracker_; }
  const std::shared_ptr<const tracker::Camera>& camera(std::size_t i) const {
    return cameras_.at(i);
  }
  const tracker::Matrix4dList& imuToCamera() const { return imuToCamera_; }
  const std::vector<tracker::CameraPair>& cameraPairs() const { return cameraPairs_; }
  // Depth at which points are carried into another camera of the rig for a starting guess.
  void setPredictionDepth(float depth) { predictionDepth_ = depth; }

 private:
  // Temporal steps start where the point was (no motion model here); steps across cameras start
  // where a point at the prediction depth would appear.
  void predictAcrossCameras(const tracker::CameraFrame& source, const tracker::CameraFrame& target,
                            std::vector<cv::Point2f>& predicted) const {
    for (cv::Point2f& point : predicted) {
      const double pixel[2] = {point.x, point.y};
      double out[2];
      tracker::projectPixelToCamera(pixel, out, source, target, predictionDepth_);
      if (std::isfinite(out[0]) && std::isfinite(out[1])) {
        point = cv::Point2f(static_cast<float>(out[0]), static_cast<float>(out[1]));
      }
    }
  }

  const odometry::Parameters* parameters_;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  tracker::Matrix4dList imuToCamera_;
  std::vector<tracker::RollingShutter> rollingShutters_;
  std::vector<std::size_t> frameToCamera_;
  std::shared_ptr<tracker::FrameSetConfig> layout_ = tracker::FrameSetConfig::create();
  std::unique_ptr<tracker::FeatureTracker> tracker_;
  std::vector<tracker::CameraPair> cameraPairs_;
  bool pairsGathered_ = false;
  tracker::TrackPredictor predictor_;
  float predictionDepth_ = 3.0f;
  std::int32_t number_ = 0;
  std::int32_t sequence_ = 0;
  tracker::FeatureTracker::Output output_;
};

}  // namespace test_support

#endif
