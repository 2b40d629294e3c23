#include "odometry/initialization/ekf_init.h"

#include <stdexcept>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "absl/container/flat_hash_map.h"
#include "camera/camera.h"
#include "odometry/ekf/ekf.h"
#include "odometry/ekf/ekf_state_layout.h"
#include "odometry/initialization/gyroscope_bias_from_rotations.h"
#include "odometry/modules/frame_trail_observations.h"
#include "odometry/modules/visualization_sink.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/geometry/pnp_estimator.h"
#include "util/errors.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Reference points needed to start measuring.
constexpr std::size_t kMinReferencePoints = 20;
// With this few matches the reference is given up.
constexpr std::size_t kMaxLostCorrespondences = 2;

// The rigid inverse [Rᵀ -Rᵀt; 0 1].
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d& transform) {
  Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
  inverse.topLeftCorner<3, 3>() = transform.topLeftCorner<3, 3>().transpose();
  inverse.topRightCorner<3, 1>() =
      -transform.topLeftCorner<3, 3>().transpose() * transform.topRightCorner<3, 1>();
  return inverse;
}

// [R(q) | -R(q) p] for a filter pose (p, q).
Eigen::Matrix4d worldToImu(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) {
  const Eigen::Matrix3d rotation = util::quaternionToRotation(orientation);
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform.topLeftCorner<3, 3>() = rotation;
  transform.topRightCorner<3, 1>() = -rotation * position;
  return transform;
}

class EkfInitImpl final : public EkfInit {
 public:
  explicit EkfInitImpl(const Parameters& parameters)
      : pnp_(tracker::PnpPoseEstimator::create(parameters, parameters.odometry.ekfInitMinPnpInliers,
                                               false)),
        parameters_(parameters) {}

  void setSharedObject(VisualizationSink* sink) override { sink_ = sink; }

  bool isDone() const override {
    return done_ || measurementCount_ >= parameters_.odometry.cameraTrailLength / 2;
  }

  void addGyroscopeSample(double time, const Eigen::Vector3d& gyroscope) override {
    gyroscopeBias_.addSample(time, gyroscope);
  }

  bool processFrame(Ekf& filter, FrameTrailObservations& trail, const tracker::Camera& camera,
                    const std::vector<tracker::Feature>& tracks,
                    const std::vector<tracker::CameraFrame*>& frames,
                    const tracker::FrameSet& frameSet) override {
    if (firstCall_) {
      firstCall_ = false;
      std::vector<tracker::OverlappingFramePair> pairs;
      tracker::collectOverlappingFramePairs(frames, pairs);
      if (pairs.empty()) {
        // Not a stereo rig: nothing to anchor with.
        done_ = true;
        return true;
      }
    }
    const int frameId = frameSet.sequenceNumber;
    const tracker::CameraFrame* first = frames.at(0);
    if (first == nullptr) {
      throw std::out_of_range("Quorlis error: EkfInit needs the first selected camera frame.");
    }
    imuToCamera_ = first->imuToCamera();
    if (!active_) {
      buildReference(filter, trail, tracks, frameId);
      return false;
    }
    return measure(filter, trail, camera, tracks);
  }

 private:
  Eigen::Matrix4d worldToCamera(const Eigen::Vector3d& position,
                                const Eigen::Vector4d& orientation) const {
    return imuToCamera_ * worldToImu(position, orientation);
  }

  // The stereo point of the feature in trail frame 0, when its first view is camera 0.
  static bool stereoPoint(const FrameTrailObservations& trail, int featureId,
                          Eigen::Vector3d& point) {
    std::size_t frameIndex = 0;
    int cameraIndex = -1;
    return trail.findObservationFrom(featureId, frameIndex, cameraIndex, point, 0, 1) &&
           cameraIndex == 0;
  }

  void buildReference(const Ekf& filter, const FrameTrailObservations& trail,
                      const std::vector<tracker::Feature>& tracks, int frameId) {
    referenceCameraToWorld_ = rigidInverse(worldToCamera(filter.position(), filter.orientation()));
    observerPoints_.clear();
    referencePoints_.clear();
    for (const tracker::Feature& track : tracks) {
      Eigen::Vector3d point;
      if (!stereoPoint(trail, track.id, point)) continue;
      referencePoints_[track.id] = (referenceCameraToWorld_ * point.homogeneous()).head<3>();
    }
    if (referencePoints_.size() >= kMinReferencePoints) {
      active_ = true;
      referenceFrameId_ = frameId;
      double time = 0.0;
      if (filter.time(time)) gyroscopeBias_.restart(time, filter.gyroscopeBias());
    }
  }

  bool measure(Ekf& filter, const FrameTrailObservations& trail, const tracker::Camera& camera,
               const std::vector<tracker::Feature>& tracks) {
    if (sink_ != nullptr) sink_->addEkfInitPoints(observerPoints_);
    correspondences_.clear();
    currentPoints_.clear();
    for (const tracker::Feature& track : tracks) {
      const auto reference = referencePoints_.find(track.id);
      if (reference == referencePoints_.end()) continue;
      float pixel[2];
      std::size_t frameIndex = 0;
      int cameraIndex = -1;
      if (!trail.findFirstFrameObservation(track.id, pixel, frameIndex, cameraIndex) ||
          frameIndex != 0 || cameraIndex != 0) {
        continue;
      }
      consensus::FeatureCorrespondence2D3D correspondence;
      if (!tracker::pixelToNormalized(camera, Eigen::Vector2d(pixel[0], pixel[1]),
                                      correspondence.feature)) {
        continue;
      }
      Eigen::Vector3d point;
      if (!stereoPoint(trail, track.id, point)) continue;
      correspondence.worldPoint = reference->second;
      correspondences_.push_back(correspondence);
      currentPoints_.push_back(point);
      if (sink_ != nullptr) observerPoints_.push_back(reference->second.cast<float>());
    }
    if (correspondences_.size() <= kMaxLostCorrespondences) {
      active_ = false;
      measurementCount_ = 0;
      return false;
    }
    const Eigen::Matrix4d guess = worldToCamera(filter.position(), filter.orientation());
    if (!pnp_->estimate(correspondences_, currentPoints_, guess, pnpResult_,
                        consensus::RansacType::RANSAC)) {
      return false;
    }
    const int k = trail.indexOfFrame(referenceFrameId_);
    // Frame 0 is the current frame, never the reference.
    if (k < 1) {
      active_ = false;
      return false;
    }
    // Trail frame k is the filter's camera pose k - 1 (-1: the current pose).
    const Eigen::Matrix4d referenceNow =
        worldToCamera(filter.cameraPosePosition(k - 1), filter.cameraPoseOrientation(k - 1));
    // The measured world-to-camera transform, relative to the filter's present estimate of the
    // reference pose.
    const Eigen::Matrix4d measured =
        pnpResult_.worldToCamera * referenceCameraToWorld_ * referenceNow;
    const Eigen::Matrix4d imuPose = rigidInverse(imuToCamera_) * measured;
    const Eigen::Matrix3d rotation = imuPose.topLeftCorner<3, 3>();
    const Eigen::Vector3d position = -rotation.transpose() * imuPose.topRightCorner<3, 1>();
    // The measured pose stands on the filter's present estimate of the reference pose: it
    // measures the current pose relative to that trail pose. Taken as the current pose alone it
    // held the reference's tilt, which a start levelled while moving gets wrong, and gravity
    // leaked into the horizontal acceleration.
    relativePoses_[0].position = filter.cameraPosePosition(k - 1);
    relativePoses_[0].orientation = filter.cameraPoseOrientation(k - 1);
    relativePoses_[0].poseIndex = k - 1;
    relativePoses_[1].position = position;
    relativePoses_[1].orientation = util::rotationToQuaternion(rotation);
    relativePoses_[1].poseIndex = -1;
    filter.updateRelativePoses(relativePoses_, true, parameters_.odometry.ekfInitPoseVariance);
    if (sink_ != nullptr) sink_->addEkfInitPose(rigidInverse(measured).cast<float>());
    // The IMU's rotation since the reference, as the camera saw it: C_refᵀ C_now for the
    // IMU-to-world rotations C, from the camera rotation reference -> now.
    const Eigen::Matrix3d cameraRotation = pnpResult_.worldToCamera.topLeftCorner<3, 3>() *
                                           referenceCameraToWorld_.topLeftCorner<3, 3>();
    const Eigen::Matrix3d imuToCameraRotation = imuToCamera_.topLeftCorner<3, 3>();
    gyroscopeBias_.addRelativeRotation(imuToCameraRotation.transpose() *
                                       cameraRotation.transpose() * imuToCameraRotation);
    ++measurementCount_;
    handOverGyroscopeBias(filter);
    return true;
  }

  // Only the mean moves: the filter keeps its bias variance and every cross-covariance.
  void handOverGyroscopeBias(Ekf& filter) const {
    Eigen::Vector3d bias;
    if (!gyroscopeBias_.estimate(bias)) return;
    Eigen::VectorXd state = filter.state();
    state.segment<3>(filter.layoutRef().BGA) = bias;
    filter.setState(state);
  }

  std::unique_ptr<tracker::PnpPoseEstimator> pnp_;
  const Parameters& parameters_;
  VisualizationSink* sink_ = nullptr;
  bool active_ = false;
  bool firstCall_ = true;
  bool done_ = false;
  int referenceFrameId_ = -1;
  Eigen::Matrix4d referenceCameraToWorld_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d imuToCamera_ = Eigen::Matrix4d::Identity();
  int measurementCount_ = 0;
  std::vector<Eigen::Vector3f> observerPoints_;
  absl::flat_hash_map<int, Eigen::Vector3d> referencePoints_;
  tracker::PnpPoseEstimator::Result pnpResult_;
  std::vector<consensus::FeatureCorrespondence2D3D> correspondences_;
  std::vector<Eigen::Vector3d> currentPoints_;
  // The reference frame's trail pose, then the measured current pose.
  std::vector<PoseMeasurement> relativePoses_ = std::vector<PoseMeasurement>(2);
  GyroscopeBiasFromRotations gyroscopeBias_;
};

}  // namespace

EkfInit::~EkfInit() = default;

std::unique_ptr<EkfInit> EkfInit::create(const Parameters& parameters) {
  if (!parameters.odometry.useStereoPoints) return nullptr;
  if (!parameters.tracker.useStereo) util::fail("EkfInit requires -useStereo.");
  return std::make_unique<EkfInitImpl>(parameters);
}

}  // namespace odometry
