/*
 * Follows image features from frame set to frame set and judges from their viewing rays whether
 * the cameras moved. One track call lists the input frames, runs the tracker that fits their
 * descriptor kind with a FeaturePredictor at hand, copies the tracks out, turns them into rays per
 * camera and compares these with previousRays_. The order matters: rays are collected before
 * classifyMotion reads them, and the reference is replaced only after the comparison. Trackers,
 * camera pairs, reference rays and times persist between calls, so frame sets must arrive one
 * after another in time order.
 */
#include "odometry/modules/feature_tracking_stage.h"

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include <Eigen/Dense>
#include <absl/container/flat_hash_map.h>

#include "camera/camera.h"
#include "odometry/modules/pose_trail.h"
#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/feature_tracker.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace odometry {
namespace {

using RayMap = absl::flat_hash_map<int, Eigen::Vector3f>;

// Maps that grew beyond this many slots give their storage back when cleared.
constexpr std::size_t kKeptMapCapacity = 128;

// Empties the map either way; only the fate of its storage differs. A table of 127 slots is
// cleared in place for reuse, one of 255 is released.
void clearKeepingSmallStorage(RayMap& map) {
  if (map.capacity() < kKeptMapCapacity) {
    map.clear();
  } else {
    // The swap hands the big table to an empty temporary, which frees it at the end of the
    // statement.
    RayMap().swap(map);
  }
}

// Callers pass an uninitialised ray, so it may be read only when this returns true.
bool unprojectPixel(const tracker::Camera& camera, const cv::Point2f& pixel, Eigen::Vector3d& ray) {
  return camera.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray);
}

// Rotates, then translates. The bottom row of the matrix is ignored, so it must be a rigid or
// affine transform, not a projection.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& point) {
  return matrix.topLeftCorner<3, 3>() * point + matrix.topRightCorner<3, 1>();
}

// The projection, or the input pixel where there is none.
cv::Point2f projectOr(const tracker::Camera& camera, const Eigen::Vector3d& point,
                      const cv::Point2f& fallback) {
  Eigen::Vector2d pixel;
  if (!camera.rayToPixel(point, pixel)) return fallback;
  return cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
}

class FeatureTrackingStageImpl : public FeatureTrackingStage {
 public:
  explicit FeatureTrackingStageImpl(const Parameters& parameters) : parameters_(parameters) {}

  void track(const TrackingPrior& prior, const std::shared_ptr<const tracker::FrameSet>& frameSet,
             const std::optional<double>& depthHint, TrackingResult& out) override {
    out.tracks.clear();
    out.descriptors = tracker::TrackDescriptors();
    out.noTrackContinued = false;
    // Refills frames_, which the camera pairs, both tracker branches and collectCurrentRays index
    // by camera, so this has to come before all of them.
    frameSet->selectInputFrames(frames_);
    // Runs once. An empty list of pairs still sets the pointer, so a rig without overlaps is not
    // searched again on each frame set.
    if (!cameraPairs_) collectCameraPairs();

    const FeaturePredictor predictorObject(parameters_, prior, depthHint);
    // The function object only refers to predictorObject on this stack frame, so it may be used
    // during this call but not kept by a tracker.
    const tracker::TrackPredictor predictor = std::cref(predictorObject);
    tracker::FrameSetDebugRecord* debug = frameSet->debugRecord.get();

    const tracker::FrameDescriptorKind kind = frameSet->frameDescriptorKind();
    if (kind != tracker::FrameDescriptorKind::NONE) {
      if (!layoutTracker_) {
        // Built with the descriptor kind and camera pairs known at this moment, then reused for
        // the later frame sets that carry descriptors.
        layoutTracker_ = tracker::TrackCulling::create(kind, true, *cameraPairs_, parameters_);
      }
      layoutResult_.features.clear();
      layoutResult_.descriptors = tracker::TrackDescriptors();
      layoutTracker_->processFrame(frames_, predictor, frameSet->sequenceNumber, layoutResult_,
                                   debug);
      out.tracks = layoutResult_.features;
      out.descriptors = layoutResult_.descriptors;
    } else {
      Eigen::Matrix4d poses[2];
      tracker::FeatureTracker::Input input;
      if (parameters_.tracker.predictTrackerPoses) {
        const Eigen::Matrix4d imuToCamera = frames_.at(0)->imuToCamera();
        poses[0] = prior.previousPose(imuToCamera);
        poses[1] = prior.latestPose(imuToCamera);
        // Points at the local array, previous pose first and latest second, both for camera 0; the
        // pointer is valid only until this block ends.
        input.cameraOrientations = poses;
      }
      if (!featureTracker_) featureTracker_ = tracker::FeatureTracker::create(parameters_);
      input.frameSet = frameSet;
      input.cameraPairs = cameraPairs_.get();
      input.predictor = &predictor;
      trackerOutput_.tracks.clear();
      featureTracker_->processFrameSet(input, trackerOutput_);
      out.tracks = trackerOutput_.tracks;
      out.noTrackContinued = trackerOutput_.noTrackContinued;
    }
    if (debug != nullptr) {
      debug->deliveredFeatures.insert(debug->deliveredFeatures.end(), out.tracks.begin(),
                                      out.tracks.end());
    }

    // Must precede classifyMotion, which reads currentRays_ and would otherwise judge the previous
    // frame set again.
    collectCurrentRays(out.tracks);
    out.motionClass = classifyMotion();
    // NO_REFERENCE also lands here, so the first frame set, or one with too few matches, becomes
    // the new reference. While frames stay STATIONARY the reference is left alone, so slow drift
    // adds up against it instead of vanishing between neighbouring frames.
    if (out.motionClass != MotionClass::STATIONARY) {
      referenceTime_ = frameSet->time;
      previousRays_ = currentRays_;
    }
    // Right after the reference moved the difference is 0. With a duration of 2 s and a reference
    // at 10.0 s, frame sets classified stationary from 12.0 s on give true.
    out.stationaryLong = frameSet->time - referenceTime_ >=
                         static_cast<double>(parameters_.odometry.visualStationaryDuration);
    out.frameInterval = firstFrame_ ? 0.0 : frameSet->frameTime - lastTimestamp_;
    firstFrame_ = false;
    lastTimestamp_ = frameSet->frameTime;
  }

  void rejectTrack(int trackId) override {
    if (featureTracker_) featureTracker_->forgetTrack(trackId);
  }

  // Empty previousRays_ makes classifyMotion return NO_REFERENCE, and track then adopts that frame
  // set as reference and restarts the stationary time.
  void clearMotionReference() override { previousRays_.clear(); }

  void setVisualizationSink(VisualizationSink* sink) override { sink_ = sink; }

 private:
  void collectCameraPairs() {
    std::vector<tracker::OverlappingFramePair> overlaps;
    tracker::collectOverlappingFramePairs(frames_, overlaps);
    cameraPairs_ = std::make_shared<std::vector<tracker::CameraPair>>();
    for (const tracker::OverlappingFramePair& overlap : overlaps) {
      cameraPairs_->push_back({overlap.firstIndex, overlap.secondIndex, overlap.x0, overlap.y0,
                               overlap.x1, overlap.y1});
    }
  }

  // Builds one map per camera from track id to ray, using only the first view of each feature.
  // Features with an invalid status, a null frame or no ray are left out, so they count neither as
  // matched nor as still.
  void collectCurrentRays(const std::vector<tracker::Feature>& tracks) {
    currentRays_.resize(frames_.size());
    for (RayMap& map : currentRays_) clearKeepingSmallStorage(map);
    for (const tracker::Feature& feature : tracks) {
      if (!tracker::isValid(feature.status[0])) continue;
      const std::size_t camera = static_cast<std::size_t>(feature.cameraIndex[0]);
      const tracker::CameraFrame* frame = frames_.at(camera);
      if (frame == nullptr) continue;
      Eigen::Vector3d ray;
      if (frame->camera->pixelToRay(Eigen::Vector2d(feature.pixel[0].x, feature.pixel[0].y), ray)) {
        currentRays_[camera][feature.id] = ray.cast<float>();
      }
    }
  }

  // Counts the tracks present in both current and reference rays of the same camera, and among
  // them those whose direction stayed within the angle. The order of the checks ensures that the
  // ratio is formed only from a sufficient, non-zero number of matches.
  MotionClass classifyMotion() const {
    const auto isEmpty = [](const std::vector<RayMap>& maps) {
      for (const RayMap& map : maps) {
        if (!map.empty()) return false;
      }
      return true;
    };
    if (previousRays_.empty() || isEmpty(currentRays_)) return MotionClass::NO_REFERENCE;
    const OdometryParameters& odometry = parameters_.odometry;
    const TrackerParameters& trackerParameters = parameters_.tracker;
    // Comparing dot products with the cosine avoids an arc cosine per track, but holds only for
    // unit rays. For a limit of 60 degrees the cosine is 0.5, and a dot product of 0.6 counts as
    // still.
    const float cosine =
        std::cos(static_cast<float>(M_PI * trackerParameters.visualMotionAngleDegrees / 180.0));
    int matched = 0;
    int still = 0;
    for (std::size_t k = 0; k < currentRays_.size(); ++k) {
      if (currentRays_[k].empty()) continue;
      const RayMap& previous = previousRays_.at(k);
      for (const auto& [id, ray] : currentRays_[k]) {
        const auto found = previous.find(id);
        if (found == previous.end()) continue;
        ++matched;
        if (ray.dot(found->second) >= cosine) ++still;
      }
    }
    // Needed even with the minimum below: if that were 0, the ratio would become 0 / 0.
    if (matched == 0) return MotionClass::NO_REFERENCE;
    // With 20 minimum tracks and a fraction of 0.5 the limit is 10: nine matches give no verdict,
    // ten do.
    if (static_cast<float>(matched) < static_cast<float>(odometry.visualMotionMinTracks) *
                                          trackerParameters.visualMotionTrackFraction) {
      return MotionClass::NO_REFERENCE;
    }
    const float ratio = static_cast<float>(still) / static_cast<float>(matched);
    return ratio >= trackerParameters.visualStationaryRatio ? MotionClass::STATIONARY
                                                            : MotionClass::MOVING;
  }

  const Parameters& parameters_;
  VisualizationSink* sink_ = nullptr;
  std::unique_ptr<tracker::FeatureTracker> featureTracker_;
  std::unique_ptr<tracker::TrackCulling> layoutTracker_;
  std::shared_ptr<std::vector<tracker::CameraPair>> cameraPairs_;
  std::vector<RayMap> previousRays_;
  bool firstFrame_ = true;
  double lastTimestamp_ = 0.0;
  double referenceTime_ = std::numeric_limits<double>::infinity();
  tracker::TrackCullingOutput layoutResult_;
  tracker::FeatureTracker::Output trackerOutput_;
  std::vector<tracker::CameraFrame*> frames_;
  std::vector<RayMap> currentRays_;
};

}  // namespace

FeatureTrackingStage::~FeatureTrackingStage() = default;

// Each point takes exactly one push_back on whichever path it follows, which keeps the result
// aligned with the input. The result must be a different vector from the points, because it is
// emptied before they are read.
void FeaturePredictor::operator()(const std::vector<cv::Point2f>& points,
                                  const std::vector<int>& trackIds,
                                  const tracker::CameraFrame* source,
                                  const tracker::CameraFrame* destination, int sourcePrevious,
                                  int destinationPrevious, std::vector<cv::Point2f>& result) const {
  const Eigen::Matrix4d sourceMatrix = source->imuToCamera();
  const Eigen::Matrix4d destinationMatrix = destination->imuToCamera();
  result.clear();
  const double depth = depthHint_ ? *depthHint_ : parameters_.tracker.defaultFeatureDepth;
  const tracker::Camera& sourceCamera = *source->camera;
  const tracker::Camera& destinationCamera = *destination->camera;

  if (prior_.isValid()) {
    const Eigen::Matrix4d sourcePose =
        sourcePrevious != 0 ? prior_.previousPose(sourceMatrix) : prior_.latestPose(sourceMatrix);
    // Source and destination choose their pose independently, so the same code serves prediction
    // over time and between cameras of one frame set.
    const Eigen::Matrix4d worldToDestination = destinationPrevious != 0
                                                   ? previousPoseInverse(prior_, destinationMatrix)
                                                   : latestPoseInverse(prior_, destinationMatrix);
    const Eigen::Matrix4d sourceToDestination = worldToDestination * sourcePose;
    for (std::size_t n = 0; n < points.size(); ++n) {
      const cv::Point2f& pixel = points[n];
      Eigen::Vector3d ray;
      Eigen::Vector3d destinationPoint;
      if (depthHint_) {
        if (!unprojectPixel(sourceCamera, pixel, ray)) {
          result.push_back(pixel);
          continue;
        }
        // Points on rays that look downwards in the world lie `depth` below the camera.
        const double z = sourcePose.block<1, 3>(2, 0).dot(ray);
        // Scales the ray so that its world z component is -1. With z = -0.5 and depth 1.5 the ray
        // doubles and the point ends 1.5 below the camera. Level or upward rays keep their length,
        // since the division would fail or flip them.
        if (z < 0.0) ray /= -z;
        destinationPoint = transformPoint(sourceToDestination, depth * ray);
      } else {
        Eigen::Vector3d world;
        // Only this branch reads trackIds, and at() throws if there are fewer ids than points.
        if (prior_.featurePosition(trackIds.at(n), !parameters_.tracker.stereoOnlyFeatureDepth,
                                   world, parameters_.odometry.minFeatureDistance, -1.0, -1.0)) {
          // This point is already in world coordinates, so the source pose must not be applied to
          // it.
          destinationPoint = transformPoint(worldToDestination, world);
        } else if (unprojectPixel(sourceCamera, pixel, ray)) {
          destinationPoint = transformPoint(sourceToDestination, depth * ray);
        } else {
          result.push_back(pixel);
          continue;
        }
      }
      result.push_back(projectOr(destinationCamera, destinationPoint, pixel));
    }
    return;
  }

  // Without a pose the motion between frame sets is unknown. One set flag is enough to keep the
  // pixels unchanged.
  if (sourcePrevious != 0 || destinationPrevious != 0) {
    result = points;
    return;
  }
  // Goes from the source camera back to the IMU and on to the destination camera; for equal
  // matrices this is the identity.
  const Eigen::Matrix4d sourceToDestination = destinationMatrix * sourceMatrix.inverse();
  for (const cv::Point2f& pixel : points) {
    Eigen::Vector3d ray;
    if (!unprojectPixel(sourceCamera, pixel, ray)) {
      result.push_back(pixel);
      continue;
    }
    // Here depth is a plain factor on the ray, even when it comes from the hint, because no world
    // vertical is known.
    result.push_back(
        projectOr(destinationCamera, transformPoint(sourceToDestination, depth * ray), pixel));
  }
}

std::unique_ptr<FeatureTrackingStage> FeatureTrackingStage::create(const Parameters& parameters) {
  return std::make_unique<FeatureTrackingStageImpl>(parameters);
}

}  // namespace odometry
