#ifndef QUORLIS_TESTS_SUPPORT_EUROC_EXCERPT_FRAMES_H
#define QUORLIS_TESTS_SUPPORT_EUROC_EXCERPT_FRAMES_H

// The EuRoC excerpt as SLAM requests: its stereo frames and calibration, and the request of a key
// frame on the excerpt's still pose trail with the odometry's tracks, each given the range that
// the odometry would take from its two camera observations.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "slam/slam.h"

namespace test_support {

struct EurocExcerptFrames {
  // Reads the calibration and the frame list; `names` stays empty without the excerpt.
  EurocExcerptFrames();

  // The grey images of cameras 0 and 1 at a frame.
  std::vector<cv::Mat> images(std::size_t frame) const;
  // The request of frame `frame`: its tracks with stereo ranges (-1 where the two cameras do not
  // both see a track), and trail entries for the frame and, with `back` > 0, for frame - back, all
  // at the rig's resting pose.
  slam::Slam::Input request(std::size_t frame, std::shared_ptr<const tracker::FrameSet> frameSet,
                            std::vector<tracker::Feature> tracks, int back) const;

  std::vector<std::string> names;  // image file names, in frame order
  std::vector<std::shared_ptr<const tracker::Camera>> cameras;
  tracker::Matrix4dList imuToCamera;
};

}  // namespace test_support

#endif
