/*
 * Follows features of an image camera from frame to frame and derives each feature's second
 * observation from depth rather than by matching a second image. Tracking moves the previous
 * pixels into the current image with optical flow, while detection finds new corners away from the
 * existing ones. Both then pass their first-camera pixels through the same depth projection and
 * merge the two observations into the output tracks. The step's points and statuses sit in member
 * buffers matched by index, so the projection has to run after the first-camera pixels are final
 * and before the tracks are written.
 */
#include "tracker/tracking/depth_pair_tracking.h"

#include <utility>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <Eigen/LU>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/blocks/subpixel_refiner.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "tracker/tracking/multi_camera_tracking.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using PairFrames = std::pair<CameraFrame*, CameraFrame*>;

// One instance must not run two calls at once, because track and detect overwrite the same member
// buffers. No feature state passes between calls through these buffers; the caller supplies the
// previous tracks each time.
class DepthPairTrackingImpl : public DepthPairTracking {
 public:
  DepthPairTrackingImpl(const odometry::Parameters& parameters, bool useAlignedPair)
      : parameters_(parameters),
        opticalFlow_(OpticalFlow::create(parameters.tracker)),
        pyramidBuilder_(ImagePyramidBuilder::create(parameters.tracker)),
        useAlignedPair_(useAlignedPair) {
    // With zero iterations refiner_ stays null, and detect then keeps the corners as the detector
    // placed them.
    if (parameters.tracker.subPixelIterations > 0) {
      refiner_ = SubPixelRefiner::create(parameters.tracker);
    }
  }

  void track(const FeatureTrackerInput& input, const FrameSet* previousFrameSet,
             const std::vector<Feature>& previousTracks, std::vector<Feature>& currentTracks,
             FrameSetDebugRecord* debug) override {
    const odometry::TrackerParameters& parameters = parameters_.tracker;
    // previousFrameSet is dereferenced unchecked, so callers must pass a non-null set. Only its
    // image frame is used; the previous depth frame plays no part.
    CameraFrame& previousFrame = *pairFrames(*previousFrameSet).first;
    const PairFrames current = pairFrames(*input.frameSet);
    ensurePyramid(previousFrame, *pyramidBuilder_);
    ensurePyramid(*current.first, *pyramidBuilder_);

    trackIds_.clear();
    previousPoints_.clear();
    for (const Feature& track : previousTracks) {
      trackIds_.push_back(track.id);
      previousPoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
    }
    // The step only borrows pointers to member buffers and frames, so these must stay alive and in
    // place until trackFeaturePoints returns.
    TrackStep step;
    step.sourcePoints = &previousPoints_;
    step.targetPoints = &currentPoints_;
    step.trackIds = &trackIds_;
    step.statuses = &firstStatuses_;
    step.sourceFrame = &previousFrame;
    step.targetFrame = current.first;
    step.sourceAge = 1;
    step.targetAge = 0;
    step.opticalFlow = opticalFlow_.get();
    step.predictor = input.predictor;
    step.parameters = &parameters_;
    step.debugMapMode = odometry::TrackerDebugMode::TEMPORAL;
    step.debug = debug;
    trackFeaturePoints(step);

    // Every flow result is projected, whatever its first status, which keeps the second buffers
    // index-aligned with currentPoints_. The two status lists are reconciled only afterwards.
    projectThroughDepth(current, currentPoints_);
    if (parameters.allowMonoTracks) {
      pair_tracks::settleLateMatches(
          previousTracks, parameters.lateStereoMatches && parameters.lateStereoMatchesAccepted,
          firstStatuses_, secondStatuses_);
    } else {
      pair_tracks::dropSingleCameraTracks(firstStatuses_, secondStatuses_);
    }
    pair_tracks::writePairTracks(currentPoints_, &secondPoints_, firstStatuses_, secondStatuses_,
                                 currentTracks);
  }

  void detect(const FeatureTrackerInput& input, const std::vector<Feature>& previousTracks,
              std::vector<Feature>& newTracks, int minDistance,
              FrameSetDebugRecord* debug) override {
    // This runs before previousTracks is read, so the two arguments must be different vectors.
    newTracks.clear();
    const PairFrames current = pairFrames(*input.frameSet);
    const CameraFrame& frame = *current.first;
    std::vector<cv::Mat>* maskList = nullptr;
    if (debug != nullptr) {
      debug->detectionMasks.resize(2);
      maskList = &debug->detectionMasks;
    }
    // The detector needs the image size, so it is built at the first detection. That first frame's
    // width and height then stay in use for later calls.
    if (!detector_) {
      detector_ =
          FeatureDetector::create(frame.width(), frame.height(), parameters_.tracker, nullptr, 0);
    }
    // Only tracks with a valid first-camera status count as existing points; a lost track does not
    // keep its old position occupied.
    existingPoints_.clear();
    for (const Feature& track : previousTracks) {
      if (isValid(track.status[0])) {
        existingPoints_.emplace_back(track.pixel[0].x, track.pixel[0].y);
      }
    }
    detector_->detectInBitmap(*frame.bitmap, currentPoints_, existingPoints_, minDistance,
                              maskList);
    // Refinement has to come before the projection, because the depth lookup uses the pixel as it
    // stands at that point.
    if (refiner_) refiner_->refine(frame.bitmap->getMatConst(), currentPoints_);

    newTracks.resize(currentPoints_.size());
    firstStatuses_.assign(currentPoints_.size(), Feature::Status::TRACKED);
    projectThroughDepth(current, currentPoints_);
    const bool allowMonoTracks = parameters_.tracker.allowMonoTracks;
    for (std::size_t i = 0; i < newTracks.size(); ++i) {
      newTracks[i].pixel[1] = {secondPoints_[i].x, secondPoints_[i].y};
      // When single-camera tracks are not allowed, a corner without a valid second observation is
      // given up in the first camera too. If the second of three corners has no depth, its first
      // status becomes LOST while the other two stay TRACKED.
      if (!allowMonoTracks && !isValid(secondStatuses_[i])) {
        firstStatuses_[i] = Feature::Status::LOST;
      }
    }
    pair_tracks::writePairTracks(currentPoints_, &secondPoints_, firstStatuses_, secondStatuses_,
                                 newTracks);
  }

 private:
  // The image frame and the depth image frame of the pair; the frame set's accessors fail with
  // std::out_of_range when its layout has no such pair.
  PairFrames pairFrames(const FrameSet& frameSet) const {
    const std::pair<const CameraFrame*, const CameraFrame*> pair =
        useAlignedPair_ ? frameSet.getAlignedDepthPair() : frameSet.getDepthPair();
    // The frame set hands its frames out for attaching per-step results such as pyramids.
    return {mutableFrame(frameSet, pair.first), mutableFrame(frameSet, pair.second)};
  }

  // Searches the set for the owning pointer, which yields a non-const frame without a cast. The
  // result is non-owning and is null when the frame does not belong to the set.
  static CameraFrame* mutableFrame(const FrameSet& frameSet, const CameraFrame* frame) {
    for (const std::unique_ptr<CameraFrame>& candidate : frameSet.frames) {
      if (candidate.get() == frame) return candidate.get();
    }
    return nullptr;
  }

  // Second observations of `points` of the image frame: the depth frame's point at each pixel,
  // carried into the depth camera and projected. Points without depth, or whose projection the
  // depth camera refuses, get LOST and keep their first-frame pixel. A depth frame that came
  // without depth or camera gives no second observations.
  void projectThroughDepth(const PairFrames& frames, const std::vector<cv::Point2f>& points) {
    // `points` must not be secondPoints_, which is cleared below before the loop reads its input.
    const CameraFrame& first = *frames.first;
    const CameraFrame& second = *frames.second;
    const DepthFrame* depth = second.depthFrame.get();
    const Camera* camera = second.camera.get();
    // Goes from the first camera back to the IMU, then into the second camera. If the two
    // imuToCamera matrices only shift x by 0.1 and -0.1, the product shifts x by -0.2, so (0.5, 0,
    // 2) becomes (0.3, 0, 2).
    const Eigen::Matrix4d firstToSecond = second.imuToCamera() * first.imuToCamera().inverse();

    secondPoints_.clear();
    secondStatuses_.clear();
    Eigen::Vector3d point;
    Eigen::Vector2d pixel;
    for (const cv::Point2f& p : points) {
      cv::Point2f output = p;
      Feature::Status status = Feature::Status::LOST;
      // The null checks come first so that a missing depth frame or camera skips the lookup, and
      // each point still gets its LOST entry.
      if (depth != nullptr && camera != nullptr &&
          depth->pointAtPixel(Eigen::Vector2f(p.x, p.y), point) > 0) {
        const Eigen::Vector4d moved = firstToSecond * point.homogeneous();
        if (camera->rayToPixel(moved.head<3>() / moved.w(), pixel)) {
          status = Feature::Status::TRACKED;
          output = cv::Point2f(static_cast<float>(pixel.x()), static_cast<float>(pixel.y()));
        }
      }
      secondPoints_.push_back(output);
      secondStatuses_.push_back(status);
    }
  }

  // Held by reference and read again on later calls, so the parameters must outlive this object.
  const odometry::Parameters& parameters_;
  std::unique_ptr<OpticalFlow> opticalFlow_;
  std::unique_ptr<ImagePyramidBuilder> pyramidBuilder_;
  std::unique_ptr<SubPixelRefiner> refiner_;
  const bool useAlignedPair_;
  std::unique_ptr<FeatureDetector> detector_;

  // Buffers reused from call to call.
  std::vector<int> trackIds_;
  std::vector<cv::Point2f> previousPoints_;
  // Holds the flow targets during track and the detected corners during detect.
  std::vector<cv::Point2f> currentPoints_;
  std::vector<cv::Point2f> secondPoints_;
  std::vector<Feature::Status> firstStatuses_;
  std::vector<Feature::Status> secondStatuses_;
  std::vector<cv::Point2f> existingPoints_;
};

}  // namespace

// The returned tracker keeps a reference to `parameters`, and its choice between aligned and plain
// depth pair is fixed for life.
std::unique_ptr<DepthPairTracking> DepthPairTracking::create(const odometry::Parameters& parameters,
                                                             bool useAlignedPair) {
  return std::make_unique<DepthPairTrackingImpl>(parameters, useAlignedPair);
}

}  // namespace tracker
