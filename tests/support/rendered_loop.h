#ifndef QUORLIS_TESTS_SUPPORT_RENDERED_LOOP_H
#define QUORLIS_TESTS_SUPPORT_RENDERED_LOOP_H

// A stereo rig on a closed path through the textured room of the map-building tests (6 x 5 x 3 m
// with a box in it), and the SLAM key-frame requests an odometry with drift sends for it: frame
// sets rendered at the true poses, the odometry's feature tracks of landmarks on the surfaces,
// and pose trails of frames at 20 Hz placed by a drifting (or offset) odometry, with stated
// uncertainty terms. The path is periodic, so a later lap sees the same images at the same phase.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/slam.h"
#include "tests/support/landmark_tracks.h"
#include "tests/support/room_rig.h"
#include "tests/support/scene_renderer.h"
#include "util/transform.h"

namespace test_support {

// The room: a 6 x 5 x 3 m box about (0, 0, 1.5) seen from inside, and a 1 x 0.5 x 1 m box at
// (0.3, 1.4, 1.1) turned by 0.4 rad about z, with the seeded texture of seed 7.
Scene texturedRoom();

struct RenderedLoopOptions {
  // The rig: the room rig at `scale` of its size, the right camera `baseline` along x of the left
  // one.
  double scale = 1.0;
  double baseline = kRoomRigBaseline;
  int samplesPerAxis = 1;
  // The path: a circle of `radius` about (0, -0.6) at 1.5 m height, once round in `lapTime`
  // seconds from angle 0, the rig looking outward (towards the walls and the box).
  double radius = 0.9;
  double lapTime = 40.0;
  // Odometry frames come every `frameInterval` seconds from time 0; every `framesPerRequest`-th
  // is a key-frame request, whose trail reaches back `trailFrames` frames.
  double frameInterval = 0.05;
  int framesPerRequest = 5;
  int trailFrames = 10;
  // The odometry's drift (test_support::odometryDrift about the start) at the end of the first
  // lap; it grows in proportion to time.
  double yawDrift = 8.0 * M_PI / 180.0;
  double positionDrift = 0.8;
  // Uncertainty the odometry states for the motion of each frame from the one before: isotropic
  // rotation (rad²) and position (m²) variances. Over a lap of 800 frames they add up to about
  // 1.6° and 0.9 m: a gyroscope-driven odometry knows its turns far better than its path, and its
  // yaw drift is a bias, not noise.
  double rotationVariance = 1e-6;
  double translationVariance = 1e-3;
  // Landmarks of the tracks: where `landmarksPerView` random pixels of `landmarkViews` evenly
  // spaced views of the lap meet the room.
  int landmarkViews = 16;
  int landmarksPerView = 150;
};

class RenderedLoop {
 public:
  // An odometry: where it puts camera 0 (camera to world) at a time.
  using Odometry = std::function<util::Transform(double)>;

  explicit RenderedLoop(const RenderedLoopOptions& options = {});

  // Camera 0 (the body frame of the requests) to world at `time`.
  util::Transform truePose(double time) const;
  // The drifting odometry of the first lap.
  util::Transform driftedPose(double time) const;
  // An odometry that places the truth in a frame turned by `yaw` (rad) about world z and shifted
  // by `shift`.
  Odometry offsetOdometry(double yaw, const Eigen::Vector3d& shift) const;

  int requestsPerLap() const;
  double requestTime(int k) const;
  // The request of key frame k (frame k × framesPerRequest at requestTime(k)): the rendered
  // stereo frame set (black images and no tracks when `blank`), the tracks, and the trail of
  // `odometry` newest first, reaching back at most to the frame of request `sessionStart` (the
  // odometry's first).
  slam::Slam::Input request(int k, const Odometry& odometry, int sessionStart = 0,
                            bool blank = false) const;

  const RenderedLoopOptions& options() const { return options_; }
  const std::shared_ptr<const tracker::Camera>& camera() const { return camera_; }

 private:
  Eigen::Isometry3d leftToWorld(double time) const;
  // The two images at request k's phase, rendered once.
  const std::vector<cv::Mat>& images(int k) const;

  RenderedLoopOptions options_;
  odometry::Parameters parameters_;
  Scene scene_;
  std::shared_ptr<const tracker::Camera> camera_;
  std::unique_ptr<LandmarkTracks> tracks_;
  mutable std::mutex cacheMutex_;
  mutable std::map<int, std::vector<cv::Mat>> cache_;
};

}  // namespace test_support

#endif
