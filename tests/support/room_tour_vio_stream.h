#ifndef QUORLIS_TESTS_SUPPORT_ROOM_TOUR_VIO_STREAM_H
#define QUORLIS_TESTS_SUPPORT_ROOM_TOUR_VIO_STREAM_H

// The room tour (tests/support/room_tour.h) as the VIO mapper's input: the seeded IMU with the
// biases and white noise of the EKF demonstration, and at 20 Hz the landmarks that the EuRoC rig's
// cameras see (0.5 px noise) as feature tracks, one track per landmark, with a second-camera
// observation where the second camera sees it too. The same frames as stereo feature input feed
// the EKF odometry for a comparison on the same stream. Optionally the tour's loop instead, and
// the images of the textured room on every few frames (for the mapping job's visual tracking).

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "parameters/parameters.h"
#include "slam/vio/vio_mapper.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/room_tour.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/tracker_session.h"
#include "tracker/culling/track_culling.h"

namespace tracker {
class DepthFrontend;
}

namespace util {
class Bitmap;
}

namespace test_support {

class RoomTourVioStream {
 public:
  struct Options {
    bool stereo = true;
    double duration = 60.0;  // seconds
    RoomTourTrajectory::Path path = RoomTourTrajectory::Path::TOUR;
    // Frames k = n, 2n, ... (from 1, of those that began a key frame) carry images of the room
    // rendered through the rig's cameras; 0: none. The others carry blank images.
    int renderInterval = 0;
    // Where on the path the stream begins (s): a device switched on there.
    double start = 0.0;
  };

  // One frame of the stream: its frame set and its tracks.
  struct Frame {
    std::shared_ptr<tracker::FrameSet> frameSet;
    tracker::TrackCullingOutput tracks;

    // The mapper's input of the frame, pointing into it.
    slam::VioFrameInput input() const;
  };

  // `parameters` must outlive the stream.
  RoomTourVioStream(const odometry::Parameters& parameters, const Options& options);
  ~RoomTourVioStream();

  const RoomTourTrajectory& trajectory() const { return trajectory_; }
  const Options& options() const { return options_; }
  const std::vector<ImuSample>& samples() const { return samples_; }
  // Whether IMU sample k carries a frame.
  bool hasFrame(std::size_t k) const { return k % frameStride_ == 0; }
  std::vector<double> frameTimes() const;
  // The frame at `time` (draws the pixel noise; call in time order), with rendered images when
  // asked.
  Frame frame(double time, bool rendered = false);
  // The same landmarks as a frame set of stereo (or mono) feature input for the EKF odometry.
  std::shared_ptr<tracker::FrameSet> featureInputFrameSet(double time);

  // The mapper's IMU sample k (reset pose unset).
  slam::VioImuSample imuSample(std::size_t k) const;

 private:
  const odometry::Parameters* parameters_;
  Options options_;
  RoomTourTrajectory trajectory_;
  // The tracks of the landmarks in view at `time`.
  tracker::TrackCullingOutput observe(double time);

  std::vector<std::shared_ptr<const tracker::Camera>> cameras_;
  tracker::Matrix4dList imuToCamera_;
  std::vector<Eigen::Vector3d> landmarks_;
  CameraSimulator camera_;
  TrackerSession frames_;
  std::vector<ImuSample> samples_;
  std::size_t frameStride_ = 1;
  // The image of every frame that is not rendered: the mapper's tracks come with the frame, not
  // from its pixels.
  std::shared_ptr<util::Bitmap> blankImage_;
  // The walls, floor and ceiling of the room, textured.
  Scene room_;
  // The rays of each camera for the rendered frames, computed at the first of them.
  std::vector<std::unique_ptr<const CameraRays>> rays_;
  // Made on first use of the stereo feature input.
  std::unique_ptr<tracker::DepthFrontend> featureFrontend_;
};

// Positions and orientations of outputs, without their pooled buffers.
struct PoseRecord {
  double time = 0.0;
  std::int32_t status = 0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();  // w, x, y, z, world to IMU
};

// Error figures of a run against the room tour: the first output's position and yaw aligned to
// the truth.
struct RunError {
  double finalError = 0.0;  // metres
  double pathLength = 0.0;  // metres, from the first to the last output
  double firstTrackingTime = -1.0;
};

RunError judgeAgainstTruth(const RoomTourTrajectory& trajectory,
                           const std::vector<PoseRecord>& outputs);

// Runs the mapper over the whole stream; one record per output. `perFrame` (may be empty) is
// called after each update with the output.
std::vector<PoseRecord> runVioMapper(
    RoomTourVioStream& stream, slam::VioMapper& mapper,
    const std::function<void(const odometry::Output&)>& perFrame = {});

// Runs the back end that `makeBackend` makes over the stream's feature input through the sample
// synchroniser (on its processing thread with `vioThread`); one record per output.
std::vector<PoseRecord> runOdometry(RoomTourVioStream& stream,
                                    const odometry::Parameters& parameters,
                                    const OdometryHarness::BackendFactory& makeBackend);

// Runs the EKF odometry over the stream's feature input; one record per output.
std::vector<PoseRecord> runEkfOdometry(RoomTourVioStream& stream,
                                       const odometry::Parameters& parameters);

}  // namespace test_support

#endif
