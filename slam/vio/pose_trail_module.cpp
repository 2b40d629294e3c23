/*
 * Turns inertial samples and camera frames into key frames of a map. addImuSample opens a key
 * frame for a sample that carries a frame, predicting its pose by preintegration when inertial
 * factors are enabled, and addFrame then gives the pending key frame its cameras and tracks.
 * retrackNewestKeyFrame instead works on a key frame the map already holds; both paths meet in
 * trackingDue and track. The importer and the track module share the track-to-point maps and the
 * map-point id counter, and nothing here locks them, so calls must not overlap.
 */
#include "slam/vio/pose_trail_module.h"

#include <cmath>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "camera/slam_camera_model.h"
#include "odometry/initialization/vio_init.h"
#include "parameters/parameters.h"
#include "slam/backend/track_map_point_updater.h"
#include "slam/building/track_module.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/core/noise_weights.h"
#include "slam/optimization/inertial/imu_preintegrator.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/frame_set.h"
#include "util/geodesy.h"

namespace slam {
namespace {

// The shortest-arc rotation taking `from` onto `to` (unit vectors), in single precision; for
// nearly opposite vectors a half turn about the axis both are most nearly perpendicular to.
Eigen::Quaternionf shortestArc(const Eigen::Vector3f& from, const Eigen::Vector3f& to) {
  float c = from.dot(to);
  // Near -1 both the cross product and the divisor s below go to zero, so the axis comes from the
  // SVD instead: the last column of V is perpendicular to both rows. The clamp keeps the square
  // root real when rounding pushes c below -1. At c = -1, w is 0 and the result is a pure half
  // turn.
  if (c < -1.0f + 1e-5f) {
    c = std::max(c, -1.0f);
    Eigen::Matrix<float, 2, 3> rows;
    rows.row(0) = from.transpose();
    rows.row(1) = to.transpose();
    const Eigen::JacobiSVD<Eigen::Matrix<float, 2, 3>> svd(rows, Eigen::ComputeFullV);
    const Eigen::Vector3f axis = svd.matrixV().col(2);
    const float w = std::sqrt((1.0f + c) * 0.5f);
    const Eigen::Vector3f v = axis * std::sqrt(1.0f - w * w);
    return Eigen::Quaternionf(w, v.x(), v.y(), v.z());
  }
  // Half-angle form: s is twice the cosine of half the angle, so dividing the cross product by it
  // leaves the sine of half the angle along the axis. For perpendicular vectors c = 0, s is about
  // 1.414, and w and the length of v are both about 0.707, a quarter turn.
  const float s = std::sqrt((1.0f + c) * 2.0f);
  const Eigen::Vector3f v = from.cross(to) / s;
  return Eigen::Quaternionf(s * 0.5f, v.x(), v.y(), v.z());
}

class PoseTrailModuleImpl : public PoseTrailModule {
 public:
  PoseTrailModuleImpl(std::int32_t* nextMapPointId, const odometry::Parameters& parameters,
                      DebugSink* debugSink)
      : parameters_(&parameters),
        noiseWeights_(NoiseWeights::fromParameters(parameters)),
        levellingWindow_(parameters),
        trackImporter_(TrackMapPointUpdater::create(nextMapPointId, parameters)),
        debugSink_(debugSink),
        nextMapPointId_(nextMapPointId) {
    // With inertial factors disabled the pointer stays null, and the other methods test it to
    // choose between predicted and copied poses.
    if (!parameters.slam.imuFactorsDisabled) {
      preintegrator_ = createImuPreintegrator(noiseWeights_);
    }
  }

  bool addImuSample(SlamMap& map, const VioImuSample& sample) override {
    // For the very first sample this is measured from time zero, but it goes unused: nothing is
    // integrated until a key frame exists.
    const auto dt = static_cast<float>(sample.time - lastSampleTime_);
    lastSampleTime_ = sample.time;
    if (lastKeyFrameId_ < 0) {
      levellingWindow_.addSample(sample.time,
                                 Eigen::Vector3d(sample.accelerometer[0], sample.accelerometer[1],
                                                 sample.accelerometer[2]));
    }
    const bool justBegun = keyFrameJustBegun_;
    keyFrameJustBegun_ = false;

    if (preintegrator_ != nullptr && lastKeyFrameId_ >= 0) {
      // The start waits for the first sample after a key frame, so it picks up the pose and
      // inertial state the map holds by then, including changes made to them since the key frame
      // was begun.
      if (justBegun) {
        const KeyFrame& last = map.keyFrame(lastKeyFrameId_, true);
        preintegrator_->start(last.pose, map.inertialState(lastKeyFrameId_).values.data());
      }
      preintegrator_->addSample({sample.gyroscope, sample.accelerometer}, dt);
      // Without integrated data there is no factor to link a new key frame with, so none is begun
      // even if the sample carries a frame.
      if (!preintegrator_->hasData()) return false;
    }
    if (sample.hasFrame == 0) return false;

    keyFrameJustBegun_ = true;
    const std::int32_t id = nextKeyFrameId_++;
    KeyFrame& keyFrame = *map.beginKeyFrame(id);
    keyFrame.frameNumber = -1;
    keyFrame.time = sample.time;
    // The sample stores its quaternion as x, y, z, w, while Eigen's constructor takes w first.
    keyFrame.pose = util::Transform::make(
        Eigen::Vector3d(sample.position[0], sample.position[1], sample.position[2]),
        Eigen::Quaternionf(sample.orientation[3], sample.orientation[0], sample.orientation[1],
                           sample.orientation[2])
            .cast<double>());
    keyFrame.odometryPose = keyFrame.pose;
    KeyFrame* previous = map.findKeyFrame(lastKeyFrameId_, false);
    keyFrame.previous = previous;

    // Without preintegration the predecessor's pose is the starting guess; the first key frame
    // keeps the sample's pose.
    if (preintegrator_ == nullptr) {
      if (previous != nullptr) keyFrame.pose = previous->pose;
    } else {
      InertialState& state = map.addInertialState(id);
      state.values.fill(0.0);
      if (previous != nullptr) {
        KeyFrameConstraint constraint;
        // The factor linking the two key frames and the predicted pose and state come from the
        // same integration, so they agree with each other. The next sample restarts it from this
        // key frame.
        preintegrator_->nonLinearRecoveredFactor(constraint.imuPayload());
        constraint.kind = KeyFrameConstraint::IMU_FACTOR;
        KeyFrameConstraint::swap(map.addConstraint(previous->id, id), constraint);
        preintegrator_->currentState(keyFrame.pose, state.values.data());
      } else {
        // The start's velocity and gyroscope bias, which the initial prior holds; else rest.
        if (sample.hasMotion != 0) {
          // Velocity goes to entries 0 to 2 and gyroscope bias to 3 to 5; the others keep the
          // zeros filled in above.
          for (int i = 0; i < 3; ++i) {
            state.values[i] = sample.velocity[i];
            state.values[3 + i] = sample.gyroscopeBias[i];
          }
        } else {
          orientFromGravity(keyFrame, sample.time);
        }
        levellingWindow_.clear();
        map.appendPoseSource(id)->initKind4(state.values);
      }
    }
    // Taken again because the branches above may have replaced the pose by a copied, predicted or
    // levelled one.
    keyFrame.odometryPose = keyFrame.pose;
    lastKeyFrameId_ = id;
    return true;
  }

  void addFrame(SlamMap& map, const VioFrameInput& frameInput) override {
    // Dereferenced without a check, so a key frame must be pending: the one begun when
    // addImuSample returned true. Its time now becomes that of the frame set.
    KeyFrame& keyFrame = *map.pendingKeyFrame();
    const tracker::FrameSet& frameSet = *frameInput.frameSet;
    keyFrame.frameNumber = frameInput.frameNumber;
    keyFrame.time = frameSet.time;
    const odometry::SlamParameters& slam = parameters_->slam;
    if (slam.vioInertialStatePriors && frameInput.stationary != 0 && preintegrator_ != nullptr) {
      map.appendPoseSource(keyFrame.id)->initKind2();
    }
    frameSet.selectInputFrames(frames_);
    registerCameras(map);
    std::vector<TrackAssociation>& associations =
        tracker::initRecordKind2(map.addDescriptorIndex(keyFrame.id));
    if (!slam.importTracks) return;
    static const tracker::TrackCullingOutput noTracks;
    trackImporter_->update(map, keyFrame, trackToMapPoint_, mapPointToTrack_, associations, frames_,
                           frameInput.tracks != nullptr ? *frameInput.tracks : noTracks);
    // This test has to stay ahead of trackingDue, which counts its calls: frame sets with
    // descriptor frames do not advance the tracking interval.
    if (frameSet.hasDescriptorFrames()) return;
    if (!trackingDue(frameSet, slam.vioTrackingInterval)) return;
    track(map, keyFrame, frameSet,
          frameInput.tracks != nullptr ? &frameInput.tracks->features : nullptr);
  }

  bool retrackNewestKeyFrame(SlamMap& map, const tracker::FrameSet& frameSet) override {
    frameSet.selectInputFrames(frames_);
    // With a keypoint count set, the cameras are rebuilt from this frame set, since
    // registerCameras leaves existing ones alone. The map must hold at least one key frame, as the
    // newest is read without a check.
    if (parameters_->slam.slamKeypointCount != 0) {
      map.clearCameras();
      registerCameras(map);
    }
    const KeyFrame& keyFrame = map.keyFramesReversed().begin()->second;
    // The interval of 1 takes effect only if this call creates the track module; otherwise the one
    // fixed earlier applies.
    if (!trackingDue(frameSet, 1)) return false;
    return track(map, keyFrame, frameSet, nullptr) != 0;
  }

  bool isTrackedMapPoint(std::int32_t /*mapPointId*/) const override { return false; }

  std::int32_t trackOfMapPoint(std::int32_t mapPointId) const override {
    const auto found = mapPointToTrack_.find(mapPointId);
    return found != mapPointToTrack_.end() ? found->second : -1;
  }

 private:
  // The first key frame: tilt from the accelerometer, heading from the sample orientation. The
  // accelerometer is summed over the filter's levelling window: a single sample of a device in
  // motion is off the vertical by its acceleration (on a flying device several degrees), which
  // the window's first adjustments do not take out again.
  void orientFromGravity(KeyFrame& keyFrame, double time) {
    const float g = noiseWeights_.gravity;
    // The sign of gravity picks the direction, so a negative g gives (0, 0, -1). An all-zero
    // acceleration sum skips the normalisation, and shortestArc then yields a quaternion without a
    // vector part, whose matrix is the identity: no tilt is applied.
    const Eigen::Vector3f up(0.0f, 0.0f, g / std::abs(g));
    Eigen::Vector3f a = levellingWindow_.accelerationSum(time).cast<float>();
    if (a.squaredNorm() > 0.0f) a.normalize();
    const Eigen::Matrix3d tilt = shortestArc(up, a).cast<double>().toRotationMatrix();
    // tilt takes the vertical to the measured direction in the device frame, so the sample
    // rotation times tilt is the rotation of a levelled device, and its yaw is the heading.
    // Applying the transposed tilt first brings the measured direction back to the vertical, which
    // the heading then leaves in place.
    const Eigen::Matrix3d heading =
        util::yawOnlyRotation(keyFrame.pose.rotation.toRotationMatrix() * tilt);
    keyFrame.pose.rotation = Eigen::Quaterniond(heading * tilt.transpose());
  }

  void registerCameras(SlamMap& map) {
    for (std::size_t n = 0; n < frames_.size(); ++n) {
      const auto id = static_cast<std::int32_t>(n);
      // Camera ids are positions in frames_, so an empty slot leaves a gap: frames in slots 0 and
      // 2 become cameras 0 and 2.
      if (frames_[n] == nullptr || map.hasCamera(id)) continue;
      CameraRecord& record = map.addCamera(id);
      record.model = cameraModelFromTracker(*parameters_, frames_[n]->camera);
      record.transform = util::Transform::fromMatrix(frames_[n]->imuToCamera());
    }
  }

  // Makes the track module on first use (the first caller fixes the interval) and counts the
  // frames; whether this one is due.
  bool trackingDue(const tracker::FrameSet& frameSet, std::int32_t interval) {
    if (trackModule_ == nullptr) {
      trackingInterval_ = interval;
      trackModule_ = TrackModule::create(nextMapPointId_, frameSet, *parameters_, debugSink_);
      lastTrackedKeyFrameId_ = -1;
      trackedFrameCount_ = 0;
    }
    // The count is read before it rises, so the first frame is due: with an interval of 3, counts
    // 0, 3 and 6 are tracked. An interval of 0 turns tracking off.
    const std::int32_t count = trackedFrameCount_++;
    return trackingInterval_ != 0 && count % trackingInterval_ == 0;
  }

  std::int64_t track(SlamMap& map, const KeyFrame& keyFrame, const tracker::FrameSet& frameSet,
                     const std::vector<tracker::Feature>* tracks) {
    // The last tracked key frame can lie several key frames back when the interval is above 1. If
    // the map no longer holds it, the direct predecessor stands in.
    const KeyFrame* previous = map.findKeyFrame(lastTrackedKeyFrameId_, false);
    if (previous == nullptr) previous = keyFrame.previous;
    // Motion from the previous key frame's frame into this one's. With no rotation, a previous x
    // of 1 and a current x of 3 give -2.
    const util::Transform relative =
        previous != nullptr
            ? util::Transform::compose(util::Transform::inverse(keyFrame.pose), previous->pose)
            : util::Transform::identity();
    // Slot 0 of frames_ must hold a frame, because both the focal length and camera 0 depend on
    // it.
    const auto focal = static_cast<float>(frames_.at(0)->camera->getFocalLength());
    const std::int64_t result =
        trackModule_->process(focal, map, keyFrame, previous, frameSet, tracks, map.camera(0), 1,
                              trackToMapPoint_, mapPointToTrack_, relative, true, true);
    lastTrackedKeyFrameId_ = keyFrame.id;
    return result;
  }

  const odometry::Parameters* parameters_;
  NoiseWeights noiseWeights_;
  // The accelerometer until the first key frame, which it levels.
  odometry::InitAccelerometerWindow levellingWindow_;
  std::unique_ptr<ImuPreintegrator> preintegrator_;
  std::unique_ptr<TrackMapPointUpdater> trackImporter_;
  std::unique_ptr<TrackModule> trackModule_;
  std::int32_t trackingInterval_ = 0;
  std::int32_t lastTrackedKeyFrameId_ = -1;
  std::int32_t trackedFrameCount_ = 0;
  DebugSink* debugSink_;
  // Not owned, and kept because the track module is created from it only on first use; the counter
  // must still be alive then.
  std::int32_t* nextMapPointId_;
  std::int32_t nextKeyFrameId_ = 1;
  std::int32_t lastKeyFrameId_ = -1;
  double lastSampleTime_ = 0.0;
  bool keyFrameJustBegun_ = false;
  TrackMapPoints trackToMapPoint_;
  TrackMapPoints mapPointToTrack_;
  // Raw pointers that addFrame and retrackNewestKeyFrame refill from their frame set before
  // registerCameras or track reads them.
  std::vector<tracker::CameraFrame*> frames_;
};

}  // namespace

std::unique_ptr<PoseTrailModule> PoseTrailModule::create(std::int32_t* nextMapPointId,
                                                         const odometry::Parameters& parameters,
                                                         bool /*vioMode*/, DebugSink* debugSink) {
  return std::make_unique<PoseTrailModuleImpl>(nextMapPointId, parameters, debugSink);
}

}  // namespace slam
