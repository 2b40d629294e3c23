#ifndef QUORLIS_TESTS_SUPPORT_STEREO_PIPELINE_H
#define QUORLIS_TESTS_SUPPORT_STEREO_PIPELINE_H

// The stereo depth road of the tracker for tests: a frame set of two distorted cameras goes
// through undistortion and rectification (ImageUndistorter) and then block matching
// (StereoDepthModule), and the left rectified frame ends up with a depth frame.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/blocks/image_undistorter.h"
#include "tracker/blocks/stereo_depth.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"

namespace test_support {

// Runs the stereo depth road on one frame set of two cameras and keeps what it made.
class StereoPipeline {
 public:
  // Undistortion is switched on in `parameters`, which must outlive the pipeline.
  StereoPipeline(const StereoRig& rig, odometry::Parameters& parameters);

  // The left rectified frame, with its depth frame when matching succeeded.
  const tracker::CameraFrame& run(const std::vector<cv::Mat>& images);

 private:
  StereoRig rig_;
  odometry::Parameters& parameters_;
  tracker::FrameSet frameSet_;
  std::unique_ptr<tracker::ImageUndistorter> undistorter_;
  std::unique_ptr<tracker::FrameSetConfig> layout_;
  std::unique_ptr<tracker::StereoDepthModule> depth_;
};

}  // namespace test_support

#endif
