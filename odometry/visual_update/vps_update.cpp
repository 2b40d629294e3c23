/*
 * Corrects the filter with camera rays that see known world points. The sample is matched to the
 * trail frame nearest in time, and its points are visited in shuffled order. A visited point is
 * linearised at the filter's current state, gated by the outlier test and, if it passes, applied
 * at once, so later points see the corrected state. The steps pass data through the members
 * observations_, measured_, H_ and predicted_, which the next point overwrites. Optional debug
 * entries are laid out before the loop and completed after it.
 */
#include <cmath>
#include <cstdio>

#include <Eigen/Geometry>

#include "camera/camera.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/internal/visual_update_impl.h"
#include "odometry/visual_update/track_measurement_model.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "util/rotation.h"

namespace odometry {
namespace {

// Largest distance in time (s) between a VPS sample and its trail frame.
constexpr double kMaxVpsFrameDistance = 0.2;

// World-to-camera matrix of every present camera frame at filter pose `poseIndex`.
std::vector<Eigen::Matrix4d> worldToCameras(const Ekf& filter, const CameraFrameList& frames,
                                            int poseIndex) {
  Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
  const Eigen::Matrix3d R = util::quaternionToRotation(filter.cameraPoseOrientation(poseIndex));
  worldToImu.topLeftCorner<3, 3>() = R;
  // A world point x maps to R * (x - p), so the translation column is -R * p.
  worldToImu.topRightCorner<3, 1>() = -R * filter.cameraPosePosition(poseIndex);
  std::vector<Eigen::Matrix4d> out(frames.size(), Eigen::Matrix4d::Identity());
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Absent frames keep the identity, so the result can still be indexed by camera index.
    if (frames[i] != nullptr) out[i] = frames[i]->imuToCamera() * worldToImu;
  }
  return out;
}

// Pixel of a point in camera coordinates; (-1, -1) when it does not project.
Eigen::Vector2f pixelOf(const tracker::Camera& camera, const Eigen::Vector3d& point) {
  Eigen::Vector2d pixel;
  if (!camera.rayToPixel(point, pixel)) return Eigen::Vector2f::Constant(-1);
  return pixel.cast<float>();
}

// Must match the skip conditions of the update loop in addVpsSample, because debug entries are
// paired with processed points by position.
bool isUsablePoint(const VpsPoint& point, const CameraFrameList& frames) {
  return point.cameraIndex >= 0 && point.cameraIndex < static_cast<int>(frames.size()) &&
         frames[point.cameraIndex] != nullptr && point.ray.z() > 0;
}

}  // namespace

// Linearises the observations already placed in observations_ against a fixed world point, leaving
// the results in H_ and predicted_. The rays are collected again from the filter on every call, so
// a call after a correction uses the corrected poses.
ProjectionStatus VisualUpdateImpl::linearizeKnownPoint(const Ekf& filter,
                                                       const CameraFrameList& frames,
                                                       const Eigen::Vector3d& point,
                                                       bool zeroDerivatives) {
  collectTrackRays(filter, frames, observations_, poses_);
  triangulation_.point = point;
  // With zeroDerivatives the model gets one zero Jacobian per observation; otherwise both lists
  // stay empty.
  const std::size_t derivatives = zeroDerivatives ? observations_.size() : 0;
  triangulation_.positionJacobians.assign(derivatives, Eigen::Matrix3d::Zero());
  triangulation_.orientationJacobians.assign(derivatives, Eigen::Matrix<double, 3, 4>::Zero());
  triangulation_.timeShiftJacobian.setZero();
  velocities_.assign(observations_.size(), Eigen::Vector2d::Zero());
  const TrackMeasurementModel model{triangulation_, velocities_, poses_,   observations_,
                                    filter.dimension(), true,      -1,      false};
  return TrackMeasurementModel::linearize(model, H_, predicted_, filter.layoutRef());
}

int VisualUpdateImpl::addVpsSample(Ekf& filter, FrameTrail& trail, const CameraFrameList& frames,
                                   const VpsSample& sample, VpsDebug* debug) {
  const OdometryParameters& p = parameters_->odometry;
  const int g = trail.closestFrameByTime(sample.time);
  const double diff = sample.time - trail.frameTime(g);
  const double age = trail.frameTime(0) - sample.time;
  // Tested before the time distance, so an empty sample returns 0 however far it is from the
  // frame.
  if (sample.points.empty()) {
    std::fprintf(stderr,
                 "Quorlis WARN: Discarding VPS sample that has no points (age %.2fs, diff to "
                 "frame %.5fs).\n",
                 age, std::abs(diff));
    return 0;
  }
  if (std::abs(diff) > kMaxVpsFrameDistance) {
    std::fprintf(stderr,
                 "Quorlis WARN: Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).\n",
                 age, std::abs(diff));
    return 2;
  }
  const tracker::CameraFrame* present = nullptr;
  for (const tracker::CameraFrame* frame : frames) {
    if (frame != nullptr) {
      present = frame;
      break;
    }
  }
  // An empty or all-null frame list ends here with a return code, where visualScale would throw.
  if (present == nullptr) return 3;
  // Pixel settings become normalised units through this one camera, also for points of other
  // cameras: 5 pixels at focal length 500 become 0.01.
  const double s = 1.0 / present->camera->getFocalLength();

  double threshold = p.vpsOutlierThreshold * s;
  const std::size_t n = sample.points.size();
  double noise = p.vpsNoise * s;
  // Scaling the standard deviation by sqrt(n / count) scales the variance by n / count. With a
  // full weight count of 50, 200 points get twice the noise, thus four times the variance, and
  // together weigh like 50.
  if (n > static_cast<std::size_t>(p.vpsFullWeightPointCount)) {
    // Many points of one sample count together like that many points.
    noise *= std::sqrt(static_cast<double>(n) / p.vpsFullWeightPointCount);
  }
  permutation_.resize(n);
  for (std::size_t i = 0; i < n; ++i) permutation_[i] = i;
  // The loop below may stop at vpsMaxPointsPerSample, so this order decides which points are
  // tried.
  shuffleByRawDraws(permutation_, random_);

  // Trail frame g is filter pose g - 1, so frame 0 gives -1.
  const int poseIndex = g - 1;
  const std::size_t debugStart = debug != nullptr ? debug->points.size() : 0;
  if (debug != nullptr) {
    const std::vector<Eigen::Matrix4d> worldToCamera = worldToCameras(filter, frames, poseIndex);
    // Entries are appended in the loop's order with unusable points left out; debugStart keeps
    // those of earlier samples apart.
    for (std::size_t index : permutation_) {
      const VpsPoint& point = sample.points[index];
      if (!isUsablePoint(point, frames)) continue;
      const tracker::Camera& camera = *frames[point.cameraIndex]->camera;
      VpsDebugPoint debugPoint;
      debugPoint.projected = pixelOf(
          camera, (worldToCamera[point.cameraIndex] * point.position.homogeneous()).head<3>());
      debugPoint.measured = pixelOf(camera, point.ray);
      debugPoint.updated = debugPoint.measured;
      debugPoint.status = VpsPointStatus::NOT_PROCESSED;
      debugPoint.cameraIndex = point.cameraIndex;
      debug->points.push_back(debugPoint);
    }
  }
  // Debug point k belongs to the k-th point that is processed.
  std::size_t k = 0;
  const auto setStatus = [&](VpsPointStatus status) {
    if (debug != nullptr) debug->points.at(debugStart + k).status = status;
  };

  int tested = 0;
  int accepted = 0;
  for (std::size_t index : permutation_) {
    // Failed linearisations and outliers use up this budget too, while skipped points do not.
    // Points beyond it keep the status NOT_PROCESSED.
    if (tested >= p.vpsMaxPointsPerSample) break;
    const VpsPoint& point = sample.points[index];
    if (point.cameraIndex < 0 || point.cameraIndex >= static_cast<int>(frames.size())) {
      std::fprintf(stderr, "Quorlis WARN: VPS per-sample camera index %d is not valid, skipping.\n",
                   point.cameraIndex);
      continue;
    }
    // A positive z is also what makes the division below valid.
    if (frames[point.cameraIndex] == nullptr || point.ray.z() <= 0) continue;
    observations_.assign(1, FrameCamera{g, point.cameraIndex});
    measured_.resize(2);
    measured_ << point.ray.x() / point.ray.z(), point.ray.y() / point.ray.z();
    const ProjectionStatus linearized = linearizeKnownPoint(filter, frames, point.position, false);
    ++tested;
    if (linearized != ProjectionStatus::SUCCESS) {
      setStatus(VpsPointStatus::LINEARIZATION_FAILED);
    } else if (filter.testWithIsotropicNoise(H_, predicted_, measured_, threshold, -1) !=
               UpdateTestResult::PASSED) {
      // The gate is scaled after an outlier and stays so for the rest of the sample: with a growth
      // of 1.5, two outliers leave it at 2.25 times its start. A failed linearisation does not
      // change it.
      threshold *= p.vpsThresholdGrowth;
      setStatus(VpsPointStatus::OUTLIER);
    } else {
      // The scale applies to the variance, hence the root: a scale of 4 doubles the noise.
      const double pointNoise =
          point.varianceScale >= 0 ? noise * std::sqrt(point.varianceScale) : noise;
      filter.updateWithIsotropicNoise(H_, predicted_, measured_, pointNoise);
      ++accepted;
      setStatus(VpsPointStatus::USED);
    }
    // Reached by processed points whatever their outcome; the skips above bypass it, which keeps k
    // in step with the debug entries.
    ++k;
  }
  filter.symmetrizeCovariance();

  if (debug != nullptr) {
    // The matrices are computed again because the corrections may have moved the pose.
    const std::vector<Eigen::Matrix4d> worldToCamera = worldToCameras(filter, frames, poseIndex);
    std::size_t j = debugStart;
    for (std::size_t index : permutation_) {
      const VpsPoint& point = sample.points[index];
      if (!isUsablePoint(point, frames)) continue;
      debug->points.at(j++).updated =
          pixelOf(*frames[point.cameraIndex]->camera,
                  (worldToCamera[point.cameraIndex] * point.position.homogeneous()).head<3>());
    }
  }
  // Also 1 when all points were skipped.
  return accepted == 0 ? 1 : 0;
}

}  // namespace odometry
