#ifndef QUORLIS_TESTS_ODOMETRY_VISUAL_UPDATE_TRACK_SCENE_H
#define QUORLIS_TESTS_ODOMETRY_VISUAL_UPDATE_TRACK_SCENE_H

// Feature tracks with exact ground truth for the triangulation and measurement-model tests and
// the benchmark: the EuRoC stereo rig (non-identity extrinsics) rides the rocking loop, a frame
// every 50 ms, frame 0 the newest. A filter holds the true poses: its current pose is frame 0's,
// trail pose k is frame k + 1's, so a 20-pose trail reaches back 1 s along a curved path.

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/observation_pose.h"
#include "odometry/visual_update/track_triangulator.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/camera_simulator.h"
#include "tests/support/inertial_simulator.h"
#include "tests/support/random_draws.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"

namespace visual_update_test {

// The observations of one feature, with everything the triangulator and the measurement model
// read. The poses come from the filter; stereo frames carry their stereo points.
struct Track {
  Eigen::Vector3d point = Eigen::Vector3d::Zero();
  std::vector<odometry::FrameCamera> observations;
  // As measured (with the scene's pixel noise) and exact.
  std::vector<Eigen::Vector2d> coordinates;
  std::vector<Eigen::Vector2d> trueCoordinates;
  std::vector<Eigen::Vector2d> velocities;
  std::vector<odometry::ObservationPose> poses;
  odometry::TrackLayout layout = odometry::TrackLayout::FIRST_CAMERA;
  bool stereo = false;

  odometry::TriangulationInput input(bool computeJacobians, bool timeShift) const {
    return {observations, coordinates, velocities,       poses,
            layout,       stereo,      computeJacobians, timeShift};
  }
};

class TrackScene {
 public:
  static constexpr double kNewestTime = 5.3;
  static constexpr double kFrameInterval = 0.05;

  explicit TrackScene(double pixelNoise = 0, std::uint64_t seed = 1,
                      const odometry::Parameters& base = odometry::Parameters())
      : parameters(withTrail(base)),
        rig(test_support::eurocStereoRig()),
        cameras(trajectory, {rig.cameras[0], rig.cameras[1]}, rig.imuToCamera, pixelNoise, seed),
        filter(odometry::Ekf::create(parameters)) {
    setTruePoses();
    frameSet.reset(0, layout, kNewestTime);
    frameSet.resize(2);
    for (int c = 0; c < 2; ++c) {
      tracker::CameraFrame& frame = *frameSet.frames[c];
      frame.setReady(true);
      frame.setWidth(752);
      frame.setHeight(480);
      frame.camera = rig.cameras[c];
      cameraFrames.push_back(&frame);
    }
    layout->rebuild(frameSet, {0, 1}, rig.imuToCamera, {{}, {}}, parameters);
  }

  static double frameTime(int frame) { return kNewestTime - frame * kFrameInterval; }

  // Puts the true pose of every frame into the filter state.
  void setTruePoses() {
    Eigen::VectorXd x = filter->state();
    const odometry::EkfStateLayout& stateLayout = filter->layoutRef();
    for (int k = -1; k < filter->cameraPoseCount(); ++k) {
      const double t = frameTime(k + 1);
      x.segment<3>(stateLayout.positionIndex(k)) = trajectory.at(t).position;
      x.segment<4>(stateLayout.orientationIndex(k)) = trajectory.worldToImuQuaternion(t);
    }
    filter->setState(x);
  }

  // A point at a depth in [minDepth, maxDepth] in the first camera of the middle frame, seen by
  // the first camera (and with `stereo` also the second) in frames 0 .. frames - 1; frames are
  // listed newest first, in the stereo layout first-camera observations then second-camera ones.
  // Redraws until every observation lies at least 5 pixels inside the image.
  Track makeTrack(int frames, bool stereo, double minDepth = 2, double maxDepth = 6) {
    Track track;
    track.stereo = stereo;
    track.layout = stereo ? odometry::TrackLayout::STEREO : odometry::TrackLayout::FIRST_CAMERA;
    const int cameraCount = stereo ? 2 : 1;
    for (;;) {
      track.point = cameras.randomVisiblePoint(0, frameTime(frames / 2), minDepth, maxDepth, 60);
      track.observations.clear();
      track.coordinates.clear();
      track.trueCoordinates.clear();
      track.velocities.clear();
      bool visible = true;
      for (int c = 0; c < cameraCount && visible; ++c) {
        for (int f = 0; f < frames && visible; ++f) {
          const auto seen = cameras.observe(c, frameTime(f), track.point, 5);
          visible = seen.has_value();
          if (!visible) break;
          track.observations.push_back({f, c});
          track.coordinates.push_back(seen->normalized);
          track.trueCoordinates.push_back(seen->trueNormalized);
          track.velocities.push_back(cameras.normalizedVelocity(c, frameTime(f), track.point));
        }
      }
      if (visible) break;
    }
    collectPoses(track);
    return track;
  }

  // Replaces the track's coordinates by its exact ones plus white noise of `pixels` pixels per
  // axis of an ideal pinhole camera of the observing camera's focal length, and recollects the
  // poses and stereo points.
  void setNormalizedNoise(Track& track, double pixels, std::mt19937_64& generator) const {
    std::normal_distribution<double> normal;
    for (std::size_t i = 0; i < track.coordinates.size(); ++i) {
      const double focalLength = rig.cameras[track.observations[i].cameraIndex]->getFocalLength();
      track.coordinates[i] = track.trueCoordinates[i] +
                             pixels / focalLength * test_support::drawVector<2>(normal, generator);
    }
    collectPoses(track);
  }

  // The poses of the track's observations from the filter, with the stereo points of its frames
  // triangulated from the coordinates.
  void collectPoses(Track& track) const {
    odometry::collectTrackRays(*filter, cameraFrames, track.observations, track.poses);
    if (!track.stereo) return;
    const Eigen::Matrix4d secondToFirst = rig.imuToCamera[0] * rig.imuToCamera[1].inverse();
    const std::size_t frames = track.observations.size() / 2;
    for (std::size_t i = 0; i < frames; ++i) {
      odometry::ObservationPose& pose = track.poses[i];
      pose.stereo = odometry::triangulateTrack(track.coordinates[i], track.coordinates[frames + i],
                                               secondToFirst, pose.stereoPoint,
                                               &pose.stereoCovariance, &pose.stereoJacobian);
    }
  }

  // Central differences of f with respect to the filter pose of every frame 0 .. frames - 1 (7
  // columns per frame: position, quaternion w, x, y, z) and, in the last column, the time shift,
  // which moves every coordinate by its velocity and every stereo point along its Jacobian by the
  // velocities of its pair (its covariance stays).
  Eigen::MatrixXd numericDerivative(const Track& track, int frames,
                                    const std::function<Eigen::VectorXd(const Track&)>& f,
                                    double h = 1e-6) {
    const Eigen::VectorXd state = filter->state();
    const odometry::EkfStateLayout& stateLayout = filter->layoutRef();
    Eigen::MatrixXd derivative;
    Track moved = track;
    const auto difference = [&](const std::function<void(double)>& move) {
      move(h);
      const Eigen::VectorXd plus = f(moved);
      move(-h);
      const Eigen::VectorXd minus = f(moved);
      return Eigen::VectorXd((plus - minus) / (2 * h));
    };
    for (int frame = 0; frame < frames; ++frame) {
      for (int entry = 0; entry < 7; ++entry) {
        const int index = entry < 3 ? stateLayout.positionIndex(frame - 1) + entry
                                    : stateLayout.orientationIndex(frame - 1) + entry - 3;
        const Eigen::VectorXd column = difference([&](double step) {
          Eigen::VectorXd x = state;
          x(index) += step;
          filter->setState(x);
          collectPoses(moved);
        });
        if (derivative.size() == 0) derivative.resize(column.size(), 7 * frames + 1);
        derivative.col(7 * frame + entry) = column;
      }
    }
    filter->setState(state);
    moved = track;
    const std::size_t pairs = track.observations.size() / 2;
    derivative.col(7 * frames) = difference([&](double step) {
      for (std::size_t i = 0; i < track.coordinates.size(); ++i) {
        moved.coordinates[i] = track.coordinates[i] + step * track.velocities[i];
      }
      if (!track.stereo) return;
      for (std::size_t i = 0; i < pairs; ++i) {
        Eigen::Vector4d velocity;
        velocity << track.velocities[i], track.velocities[pairs + i];
        moved.poses[i].stereoPoint =
            track.poses[i].stereoPoint + step * track.poses[i].stereoJacobian * velocity;
      }
    });
    return derivative;
  }

  // The result's blocks as one matrix laid out like numericDerivative: observations of one frame
  // add into that frame's columns.
  static Eigen::MatrixXd analyticDerivative(const Track& track, int frames,
                                            const odometry::TriangulationResult& result) {
    Eigen::MatrixXd derivative = Eigen::MatrixXd::Zero(3, 7 * frames + 1);
    for (std::size_t i = 0; i < result.positionJacobians.size(); ++i) {
      const int frame = track.observations[i].frameIndex;
      derivative.middleCols<3>(7 * frame) += result.positionJacobians[i];
      derivative.middleCols<4>(7 * frame + 3) += result.orientationJacobians[i];
    }
    derivative.col(7 * frames) = result.timeShiftJacobian;
    return derivative;
  }

  const odometry::Parameters parameters;
  const test_support::RockingLoopTrajectory trajectory;
  const test_support::StereoRig rig;
  test_support::CameraSimulator cameras;
  std::unique_ptr<odometry::Ekf> filter;
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  tracker::FrameSet frameSet;
  odometry::CameraFrameList cameraFrames;

 private:
  static odometry::Parameters withTrail(odometry::Parameters parameters) {
    parameters.odometry.cameraTrailLength = 20;
    return parameters;
  }
};

}  // namespace visual_update_test

#endif
