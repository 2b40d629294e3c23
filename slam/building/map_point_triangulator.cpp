/*
 * Creates map points for a key frame, either from keypoint pairs across two key frames or from one
 * stereo frame. Both paths reduce each keypoint to a unit bearing, obtain a point in the key
 * frame's camera frame, test it against the error or distance limits, and only then call
 * createMapPoint and fill the observation it returns. The stereo path first collects parallel
 * lists of left points, keypoint indices and statuses, which optical flow or the depth image then
 * completes. The member containers are scratch space reset by each call, so one instance must not
 * run two calls at once.
 */
#include "slam/building/map_point_triangulator.h"

#include <algorithm>
#include <optional>

#include <absl/container/flat_hash_set.h>
#include <opencv2/core/types.hpp>

#include "parameters/parameters.h"
#include "slam/building/depth_hypothesis_matcher.h"
#include "slam/building/map_point_creation.h"
#include "slam/frames/frame_set_access.h"
#include "slam/map/slam_map.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/image.h"

namespace slam {
namespace {

using Status = tracker::Feature::Status;

// Below this squared length the two key frames' cameras coincide.
constexpr double kMinSquaredBaseline = 1e-12;
// Temporal triangulation takes any distance in front of both cameras.
constexpr double kUnlimitedDistance = 1e100;

// The stereo overlap: the part of the left image that the right camera also sees.
struct Region {
  float x0, y0, x1, y1;
  // Half-open on both axes: with x0 = 0 and x1 = 640, x = 0 is inside and x = 640 is outside.
  bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

Eigen::Vector3d unitOrZero(const Eigen::Vector3d& v) {
  const double norm = v.norm();
  return norm > 0.0 ? Eigen::Vector3d(v / norm) : v;
}

// Looks for the pair with first index 1 and second index 0, among the tracked frames if there are
// any and otherwise among the selected input frames. An empty result means that no region test is
// applied later, not that every keypoint is excluded.
std::optional<Region> stereoOverlap(const tracker::FrameSet& frameSet) {
  std::vector<tracker::CameraFrame*> frames;
  if (frameSet.hasTrackedFrame()) {
    frameSet.getTrackedFrames(frames);
  } else {
    frameSet.selectInputFrames(frames);
  }
  std::vector<tracker::OverlappingFramePair> pairs;
  tracker::collectOverlappingFramePairs(frames, pairs);
  for (const tracker::OverlappingFramePair& pair : pairs) {
    if (pair.firstIndex == 1 && pair.secondIndex == 0) {
      return Region{pair.x0, pair.y0, pair.x1, pair.y1};
    }
  }
  return std::nullopt;
}

// The frame's pyramid, built on first use and kept in the frame.
const tracker::ImagePyramid& framePyramid(tracker::CameraFrame& frame,
                                          tracker::ImagePyramidBuilder& builder) {
  if (frame.pyramid == nullptr) frame.pyramid = builder.build(*frame.bitmap);
  return *frame.pyramid;
}

class MapPointTriangulatorImpl : public MapPointTriangulator {
 public:
  // The overlap, the pyramid builder and the optical flow are set up once here, whereas the SLAM
  // and odometry limits are read through parameters_ on each call. The id counter is shared with
  // the owner, so points made here continue its numbering.
  MapPointTriangulatorImpl(const tracker::FrameSet& frameSet, std::int32_t* nextMapPointId,
                           const odometry::Parameters& parameters)
      : parameters_(&parameters),
        nextMapPointId_(nextMapPointId),
        pyramidBuilder_(tracker::ImagePyramidBuilder::create(parameters.tracker)),
        opticalFlow_(tracker::OpticalFlow::create(parameters.tracker)),
        regionOfInterest_(stereoOverlap(frameSet)),
        matcher_(parameters) {}

  std::int64_t triangulateWithPrevious(SlamMap& map, const CameraRecord& camera,
                                       std::int32_t previousKeyFrameId, std::int32_t keyFrameId,
                                       const tracker::KeypointDescriptors& previousKeypoints,
                                       const tracker::KeypointDescriptors& keypoints,
                                       const util::Transform& relativePose,
                                       float focalLength) override {
    const double maxError = squaredMaxError();
    const util::Transform& extrinsic = camera.transform;
    // Previous camera frame into the key frame's camera frame, and back.
    const util::Transform previousToCurrent = util::Transform::compose(
        util::Transform::compose(extrinsic, relativePose), util::Transform::inverse(extrinsic));
    const util::Transform currentToPrevious = util::Transform::inverse(previousToCurrent);
    const KeyFrame& keyFrame = map.keyFrame(keyFrameId, true);
    // The threshold is on the squared length, so it corresponds to a baseline of 1e-6. With
    // coinciding camera centres the two rays carry no depth information, so the matcher is not
    // even run.
    if (previousToCurrent.translation.squaredNorm() < kMinSquaredBaseline) return 0;

    candidates_ = matcher_.match(map, keyFrameId, previousKeypoints, keypoints, camera, focalLength,
                                 relativePose);
    // Sorting by descriptor distance lets the loop below assign pairs greedily, best first. The
    // stable sort keeps equal distances in the matcher's order, so the outcome is repeatable.
    std::stable_sort(
        candidates_.begin(), candidates_.end(),
        [](const DescriptorMatch& a, const DescriptorMatch& b) { return a.distance < b.distance; });
    usedPrevious_.clear();
    usedCurrent_.clear();

    std::int64_t count = 0;
    for (const DescriptorMatch& candidate : candidates_) {
      const std::int32_t current = candidate.query;
      // Here mapPointId serves as an index into previousKeypoints, and query as an index into
      // keypoints; neither is an id in the map.
      const std::int32_t previous = candidate.mapPointId;
      if (usedPrevious_.contains(previous) || usedCurrent_.contains(current)) continue;
      // Both keypoints are claimed before the geometric tests, so a pair that fails them still
      // blocks weaker pairs. For pairs (1,5), (1,6), (2,5) in order of distance, only (1,5) is
      // tried, even if it then gives no point.
      usedPrevious_.insert(previous);
      usedCurrent_.insert(current);

      Eigen::Vector3d previousBearing, currentBearing;
      Eigen::Vector2f previousMeasurement, currentMeasurement;
      // bearingOf also returns false when the camera has no model, which is why the projections
      // further down can use camera.model without a test of their own.
      if (!bearingOf(camera, previousKeypoints, previous, previousBearing, previousMeasurement) ||
          !bearingOf(camera, keypoints, current, currentBearing, currentMeasurement)) {
        continue;
      }
      Eigen::Vector3d x;
      // The current bearing is passed first so that x comes out in the current camera's frame, as
      // createMapPoint needs below. Swapping the bearings would also require the inverse
      // transform.
      if (!triangulateRays(currentBearing, previousBearing, previousToCurrent, 0.0,
                           kUnlimitedDistance, x)) {
        continue;
      }
      const Eigen::Vector3d y = util::transformPoint(currentToPrevious, x);
      Eigen::Vector2f pixel;
      // Only the success of the projections matters; the pixel is overwritten and never read. The
      // point must be projectable in both views.
      if (!camera.model->projectToPixel(y, pixel) || !camera.model->projectToPixel(x, pixel)) {
        continue;
      }
      // The error is the worse of the two views, measured as a squared offset on the plane z = 1
      // rather than in pixels. Offsets of 0.003 and 0.004 give 2.5e-5, which passes a limit of
      // 0.01, squared to 1e-4.
      const double error = std::max(
          (previousBearing.head<2>() / previousBearing.z() - y.head<2>() / y.z()).squaredNorm(),
          (currentBearing.head<2>() / currentBearing.z() - x.head<2>() / x.z()).squaredNorm());
      if (error > maxError) continue;

      // Only the current keypoint's descriptors are stored; the previous keypoint contributes its
      // measurement alone.
      Observation& observation = createMapPoint(map, *nextMapPointId_, scaleFactor(), keyFrame,
                                                extrinsic, x, focalLength, keypoints, current);
      observation.distanceFixed = false;
      observation.distance = static_cast<float>(x.norm());
      observation.entries.push_back({camera.id, currentMeasurement.x(), currentMeasurement.y()});
      // The earlier observation stores the distance from the previous camera, taken from y, since
      // x is expressed in the current camera's frame.
      if (previousKeyFrameId >= 0) {
        Observation& seenBefore = map.addObservation(previousKeyFrameId, observation.mapPointId);
        seenBefore.distanceFixed = false;
        seenBefore.distance = static_cast<float>(y.norm());
        seenBefore.entries.push_back({camera.id, previousMeasurement.x(), previousMeasurement.y()});
      }
      ++count;
    }
    return count;
  }

  std::int64_t triangulateStereo(SlamMap& map, const tracker::FrameSet& frameSet,
                                 const CameraRecord& camera, const CameraRecord& camera2,
                                 const tracker::KeypointDescriptors& keypoints, float focalLength,
                                 tracker::KeypointDescriptors& freeKeypoints,
                                 std::vector<std::int32_t>& keypointMapPoints,
                                 const KeyFrame& keyFrame) override {
    const odometry::SlamParameters& slam = parameters_->slam;
    const double maxError = squaredMaxError();
    const double minDistance = parameters_->odometry.triangulationMinDistance;
    const double maxDistance = parameters_->odometry.triangulationMaxDistance;
    // Left camera frame into the right camera frame, and back.
    const util::Transform leftToRight =
        util::Transform::compose(camera2.transform, util::Transform::inverse(camera.transform));
    const util::Transform rightToLeft = util::Transform::inverse(leftToRight);
    // An empty depth image selects the optical flow path, so stereoFlowOverDepth forces flow even
    // when the frame set carries depth.
    const SlamImage depthImage =
        slam.stereoFlowOverDepth ? SlamImage() : slamImage(frameSet, scratchFrames_);
    const bool useDepth = static_cast<bool>(depthImage);
    // In these modes, keypoints that have no depth, or lie outside the overlap when flow is used,
    // are handed back through freeKeypoints. Otherwise they stay in the lists and have to pass the
    // later tests.
    const bool restricted =
        slam.stereoLocalMapAssociation || slam.stereoPreviousKeyFrameTriangulation;

    freeKeypoints.clear();
    // Entries stay -1 for keypoints that are skipped or rejected anywhere below, so the result can
    // be indexed by any keypoint index.
    keypointMapPoints.assign(keypoints.size(), -1);
    leftPoints_.clear();
    leftKeypoints_.clear();
    rightPoints_.clear();
    status_.clear();

    for (std::size_t i = 0; i < keypoints.size(); ++i) {
      const tracker::KeypointDescriptors::Keypoint& keypoint = keypoints.keypointAt(i);
      const Eigen::Vector2f pixel(keypoint.x, keypoint.y);
      // The negated comparison treats a NaN depth like a missing one.
      if (restricted && useDepth && !(depthImage.depthAt(pixel) > 0.0f)) {
        freeKeypoints.appendFrom(keypoints, i);
        continue;
      }
      if (restricted && !useDepth && regionOfInterest_ &&
          !regionOfInterest_->contains(pixel.x(), pixel.y())) {
        freeKeypoints.appendFrom(keypoints, i);
        continue;
      }
      // The starting guess for the flow places the keypoint at featurePredictionDepth along its
      // left bearing and projects it into the right camera. A keypoint whose prediction fails is
      // dropped before anything is appended, and it does not go to freeKeypoints. That keeps
      // rightPoints_ either empty or exactly parallel to leftPoints_.
      if (!useDepth && slam.stereoPredictRightPoints) {
        Eigen::Vector3d bearing;
        Eigen::Vector2f predicted;
        if (!camera.model->cameraPixelToBearing(pixel, bearing) ||
            !camera2.model->projectToPixel(
                util::transformPoint(leftToRight,
                                     parameters_->tracker.featurePredictionDepth * bearing),
                predicted)) {
          continue;
        }
        rightPoints_.emplace_back(predicted.x(), predicted.y());
      }
      leftPoints_.emplace_back(pixel.x(), pixel.y());
      leftKeypoints_.push_back(static_cast<std::int32_t>(i));
      // Depth needs no tracking, so those points are marked TRACKED at once to pass the filter
      // below. Flow points start as NONE and are skipped unless the tracker changes that.
      status_.push_back(useDepth ? Status::TRACKED : Status::NONE);
    }

    if (useDepth) {
      // The copy only gives rightPoints_ the length that the loop below runs over; its coordinates
      // are not read on the depth path.
      rightPoints_ = leftPoints_;
    } else {
      trackIntoRightImage(frameSet);
    }

    std::int64_t count = 0;
    for (std::size_t n = 0; n < rightPoints_.size(); ++n) {
      if (status_[n] != Status::TRACKED) continue;
      Eigen::Vector3d leftBearing;
      Eigen::Vector2f leftMeasurement;
      const Eigen::Vector2f leftPixel(leftPoints_[n].x, leftPoints_[n].y);
      if (!camera.model->cameraPixelToBearing(leftPixel, leftBearing, &leftMeasurement)) continue;

      Eigen::Vector3d x;
      Eigen::Vector2f rightMeasurement;
      if (useDepth) {
        const double depth = depthImage.depthAt(leftPixel);
        if (!(minDistance < depth && depth <= maxDistance)) continue;
        // The depth is applied along the unit bearing, so it acts as the distance from the camera,
        // not as the z coordinate. A bearing of length 1 and a depth of 3 give |x| = 3.
        x = depth * leftBearing;
      } else {
        Eigen::Vector3d rightBearing;
        if (!camera2.model->cameraPixelToBearing(
                Eigen::Vector2f(rightPoints_[n].x, rightPoints_[n].y), rightBearing,
                &rightMeasurement) ||
            !triangulateRays(leftBearing, rightBearing, rightToLeft, minDistance, maxDistance, x)) {
          continue;
        }
        const Eigen::Vector3d y = util::transformPoint(leftToRight, x);
        // Unlike the temporal path, the error here is the squared difference between unit
        // bearings. For small angles it is close to the squared angle: 0.01 rad gives about 1e-4.
        const double error = std::max((unitOrZero(y / y.z()) - rightBearing).squaredNorm(),
                                      (unitOrZero(x) - leftBearing).squaredNorm());
        if (error > maxError) continue;
      }

      const std::int32_t keypoint = leftKeypoints_[n];
      Observation& observation =
          createMapPoint(map, *nextMapPointId_, scaleFactor(), keyFrame, camera.transform, x,
                         focalLength, keypoints, static_cast<std::size_t>(keypoint));
      observation.distance = static_cast<float>(x.norm());
      observation.entries.push_back({camera.id, leftMeasurement.x(), leftMeasurement.y()});
      // The right measurement is stored, and the distance left adjustable, only when flow was
      // chosen through stereoFlowOverDepth. Points from depth, and flow points made merely because
      // no depth image exists, get a fixed distance and the left measurement alone.
      if (!useDepth && slam.stereoFlowOverDepth) {
        observation.distanceFixed = false;
        observation.entries.push_back({camera2.id, rightMeasurement.x(), rightMeasurement.y()});
      } else {
        observation.distanceFixed = true;
      }
      keypointMapPoints[keypoint] = observation.mapPointId;
      ++count;
    }
    return count;
  }

  cv::Mat debugImage(const cv::Mat& image, const cv::Mat&) const override { return image; }

 private:
  // Squared once per call so that the loops can compare squared norms without taking roots.
  double squaredMaxError() const {
    const double limit = parameters_->slam.mapPointMaxTriangulationError;
    return limit * limit;
  }

  float scaleFactor() const { return parameters_->slam.descriptorPyramidScale; }

  static bool bearingOf(const CameraRecord& camera, const tracker::KeypointDescriptors& keypoints,
                        std::int32_t index, Eigen::Vector3d& bearing,
                        Eigen::Vector2f& measurement) {
    const tracker::KeypointDescriptors::Keypoint& keypoint = keypoints.keypointAt(index);
    return camera.model != nullptr &&
           camera.model->cameraPixelToBearing(Eigen::Vector2f(keypoint.x, keypoint.y), bearing,
                                              &measurement);
  }

  // Follows the left points into the right image by optical flow, from the host's two images or
  // the stereo pair's frames. Without a second image nothing is tracked.
  void trackIntoRightImage(const tracker::FrameSet& frameSet) {
    // These own the pyramids built from the host's images; they must live until track returns,
    // because left and right are plain pointers into them. Pyramids of tracked frames are owned by
    // the frames and reused from there.
    std::shared_ptr<tracker::ImagePyramid> ownLeft, ownRight;
    const tracker::ImagePyramid* left = nullptr;
    const tracker::ImagePyramid* right = nullptr;
    if (frameSet.images[0] != nullptr && frameSet.images[1] != nullptr) {
      ownLeft = pyramidBuilder_->build(frameSet.images[0]->getBitmap());
      ownRight = pyramidBuilder_->build(frameSet.images[1]->getBitmap());
      left = ownLeft.get();
      right = ownRight.get();
    } else {
      frameSet.getTrackedFrames(flowFrames_);
      if (flowFrames_.size() < 2 || flowFrames_[0] == nullptr || flowFrames_[1] == nullptr) {
        // Returning early leaves every status at NONE, so the caller makes no points even if
        // predictions have already filled rightPoints_.
        return;
      }
      left = &framePyramid(*flowFrames_[0], *pyramidBuilder_);
      right = &framePyramid(*flowFrames_[1], *pyramidBuilder_);
    }
    // rightPoints_ holds entries at this point only if predictions were made, so its being
    // non-empty tells the tracker to start from them.
    const bool guessed = !rightPoints_.empty();
    opticalFlow_->track(*left, *right, leftPoints_, rightPoints_, status_, guessed, -1);
  }

  const odometry::Parameters* parameters_;
  std::int32_t* nextMapPointId_;
  std::unique_ptr<tracker::ImagePyramidBuilder> pyramidBuilder_;
  std::unique_ptr<tracker::OpticalFlow> opticalFlow_;
  std::vector<tracker::CameraFrame*> flowFrames_;
  std::optional<Region> regionOfInterest_;
  DepthHypothesisMatcher matcher_;
  std::vector<DescriptorMatch> candidates_;
  absl::flat_hash_set<std::int32_t> usedPrevious_;
  absl::flat_hash_set<std::int32_t> usedCurrent_;
  std::vector<cv::Point2f> leftPoints_;
  std::vector<std::int32_t> leftKeypoints_;
  std::vector<cv::Point2f> rightPoints_;
  std::vector<Status> status_;
  std::vector<tracker::CameraFrame*> scratchFrames_;
};

}  // namespace

std::unique_ptr<MapPointTriangulator> MapPointTriangulator::create(
    const tracker::FrameSet& frameSet, std::int32_t* nextMapPointId,
    const odometry::Parameters& parameters) {
  return std::make_unique<MapPointTriangulatorImpl>(frameSet, nextMapPointId, parameters);
}

}  // namespace slam
