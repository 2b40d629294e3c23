#ifndef QUORLIS_TESTS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_SCENE_H
#define QUORLIS_TESTS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_SCENE_H

// A frame trail filled the way the EKF odometry fills it, for the visual update's tests and
// benchmark: landmarks seen by both cameras of the EuRoC rig in every frame of the track scene
// (tests/odometry/visual_update/track_scene.h), turned into the tracker's feature records frame
// by frame (oldest first) and prepared into the trail. Some landmarks can be gross outliers: in a
// share of their frames, one or both pixels are moved by 15 to 25 px.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "odometry/ekf/ekf.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/visual_update.h"
#include "tests/odometry/visual_update/track_scene.h"
#include "tests/support/random_draws.h"
#include "tracker/frames/feature.h"
#include "util/rotation.h"

namespace visual_update_test {

struct LandmarkOptions {
  int count = 60;
  double minDepth = 2;
  double maxDepth = 10;
  // Pixel noise per axis of every observation.
  double pixelNoise = 0.5;
  // Share of landmarks that are gross outliers (rounded to whole landmarks), and the share of
  // their frames that are moved.
  double outlierShare = 0;
  double outlierFrameShare = 0.3;
  double minOutlierPixels = 15;
  double maxOutlierPixels = 25;
  // Track ids are the landmark index plus this.
  int firstId = 1;
};

class VisualUpdateScene {
 public:
  // The trail holds `frames` frames; landmarks stay in view of both cameras in all of them.
  VisualUpdateScene(const odometry::Parameters& base, const LandmarkOptions& options,
                    std::uint64_t seed, int frames = 20)
      : scene(0, seed, base), trail(scene.parameters), frameCount(frames), generator(seed) {
    std::vector<int> ids;
    for (int i = 0; i < options.count; ++i) {
      landmarks.push_back(visiblePoint(options));
      ids.push_back(i + options.firstId);
    }
    std::shuffle(ids.begin(), ids.end(), generator);
    const auto outlierCount =
        static_cast<std::size_t>(std::lround(options.outlierShare * options.count));
    outliers.insert(ids.begin(), ids.begin() + outlierCount);
    drawObservations(options);
  }

  // Prepares frames frameCount - 1 .. 1 into the trail, leaving frame 0 (the current frame) as
  // the trail's newest frame, not yet prepared.
  void prepareTrail() {
    for (int f = frameCount - 1; f >= 1; --f) {
      prepareFrame(f);
      trail.addFrame(frameCount - f, TrackScene::frameTime(f - 1), TrackScene::frameTime(f - 1));
    }
  }

  // The current frame's tracks prepared into the trail's newest frame.
  void prepareFrame(int f, odometry::VisualUpdateDebug* debug = nullptr) {
    trail.setNewestFrame(frameCount - 1 - f, TrackScene::frameTime(f), TrackScene::frameTime(f));
    tracks = frameTracks[f];
    odometry::VisualUpdate::prepareTracks(trail, tracks, focalLength, candidates,
                                          scene.cameraFrames, scene.parameters, debug);
  }

  // Moves the filter's current pose by `offset` (m) and rotates it by `angle` (rad) about `axis`,
  // and gives the filter a covariance that matches: `positionSigma` and `angleSigma` per axis for
  // the current pose, the trail poses exact to 1 mm and 0.01 degrees, the rest as constructed.
  void perturbCurrentPose(const Eigen::Vector3d& offset, const Eigen::Vector3d& axis, double angle,
                          double positionSigma, double angleSigma) {
    odometry::Ekf& filter = *scene.filter;
    const odometry::EkfStateLayout& layout = filter.layoutRef();
    Eigen::VectorXd x = filter.state();
    x.segment<3>(layout.positionIndex(-1)) += offset;
    const Eigen::Matrix3d R = util::quaternionToRotation(x.segment<4>(layout.orientationIndex(-1)));
    // The IMU frame turns by `angle` about `axis` (world): world-to-IMU picks up the inverse.
    const Eigen::Matrix3d turned =
        R * Eigen::AngleAxisd(angle, axis.normalized()).toRotationMatrix().transpose();
    x.segment<4>(layout.orientationIndex(-1)) = util::rotationToQuaternion(turned);
    filter.setState(x);

    const double s = scene.parameters.odometry.noiseScale * scene.parameters.odometry.noiseScale;
    Eigen::MatrixXd P = filter.covarianceRef();
    for (int k = -1; k < filter.cameraPoseCount(); ++k) {
      const int p = layout.positionIndex(k);
      const int q = layout.orientationIndex(k);
      const double positionDeviation = k < 0 ? positionSigma : 1e-3;
      const double angleDeviation = k < 0 ? angleSigma : 0.01 * M_PI / 180;
      P.middleRows(p, 3).setZero();
      P.middleCols(p, 3).setZero();
      P.middleRows(q, 4).setZero();
      P.middleCols(q, 4).setZero();
      P.block<3, 3>(p, p) = s * positionDeviation * positionDeviation * Eigen::Matrix3d::Identity();
      const Eigen::Matrix<double, 4, 3> J = quaternionByAngle(x.segment<4>(q));
      P.block<4, 4>(q, q) = s * angleDeviation * angleDeviation * J * J.transpose();
    }
    filter.setCovariance(P);
  }

  // Errors of the filter's current pose against the truth: position (m) and angle (rad).
  double positionError() const {
    return (scene.filter->position() - scene.trajectory.at(TrackScene::frameTime(0)).position)
        .norm();
  }
  double orientationError() const {
    const Eigen::Matrix3d estimated = util::quaternionToRotation(scene.filter->orientation());
    const Eigen::Matrix3d truth =
        util::quaternionToRotation(scene.trajectory.worldToImuQuaternion(TrackScene::frameTime(0)));
    return Eigen::AngleAxisd(estimated * truth.transpose()).angle();
  }

  TrackScene scene;
  odometry::FrameTrail trail;
  const int frameCount;
  std::mt19937_64 generator;
  std::vector<Eigen::Vector3d> landmarks;
  // Ids of the outlier tracks.
  std::set<int> outliers;
  // Per frame (newest first) the tracker's records of every landmark.
  std::vector<std::vector<tracker::Feature>> frameTracks;
  // The tracks and candidates of the latest prepared frame.
  std::vector<tracker::Feature> tracks;
  std::vector<std::size_t> candidates;
  float focalLength = 0;

 private:
  // ∂q/∂θ of a small rotation θ of the IMU frame applied to q (world-to-IMU).
  static Eigen::Matrix<double, 4, 3> quaternionByAngle(const Eigen::Vector4d& q) {
    Eigen::Matrix<double, 4, 3> J;
    const double w = q(0);
    const Eigen::Vector3d v = q.tail<3>();
    J.row(0) = -0.5 * v.transpose();
    Eigen::Matrix3d cross;
    cross << 0, -v.z(), v.y(), v.z(), 0, -v.x(), -v.y(), v.x(), 0;
    J.bottomRows<3>() = 0.5 * (w * Eigen::Matrix3d::Identity() + cross);
    return J;
  }

  Eigen::Vector3d visiblePoint(const LandmarkOptions& options) {
    for (;;) {
      const Eigen::Vector3d point = scene.cameras.randomVisiblePoint(
          0, TrackScene::frameTime(frameCount / 2), options.minDepth, options.maxDepth, 40);
      bool visible = true;
      for (int f = 0; f < frameCount && visible; ++f) {
        for (int c = 0; c < 2 && visible; ++c) {
          visible = scene.cameras.observe(c, TrackScene::frameTime(f), point, 30).has_value();
        }
      }
      if (visible) return point;
    }
  }

  void drawObservations(const LandmarkOptions& options) {
    std::normal_distribution<double> normal;
    std::uniform_real_distribution<double> uniform;
    frameTracks.assign(frameCount, {});
    for (std::size_t i = 0; i < landmarks.size(); ++i) {
      const int id = static_cast<int>(i) + options.firstId;
      const bool outlier = outliers.count(id) > 0;
      for (int f = 0; f < frameCount; ++f) {
        tracker::Feature feature;
        feature.id = id;
        feature.cameraIndex = {0, 1};
        feature.status = {tracker::Feature::Status::TRACKED, tracker::Feature::Status::TRACKED};
        const bool moved = outlier && uniform(generator) < options.outlierFrameShare;
        for (int c = 0; c < 2; ++c) {
          Eigen::Vector2d pixel =
              scene.cameras.observe(c, TrackScene::frameTime(f), landmarks[i])->pixel;
          pixel += options.pixelNoise * test_support::drawVector<2>(normal, generator);
          if (moved && (c == 0 || uniform(generator) < 0.5)) {
            const double size =
                options.minOutlierPixels +
                (options.maxOutlierPixels - options.minOutlierPixels) * uniform(generator);
            const double direction = 2 * M_PI * uniform(generator);
            pixel += size * Eigen::Vector2d(std::cos(direction), std::sin(direction));
          }
          feature.pixel[c] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
        }
        frameTracks[f].push_back(feature);
      }
    }
  }
};

}  // namespace visual_update_test

#endif
