/*
 * Turns lidar scans, depth frames and triangulated features into coloured point clouds, and hands
 * them to a visualisation sink when one is set. Frame-based depth comes from the attached depth
 * image if the frame set has one, and otherwise from the depth frame of a chosen camera. Each
 * colouring path projects a point into an image and appends one colour entry per point, so points
 * and colours stay parallel. The paths share one scratch cloud and a few work lists that are
 * overwritten on every use, so the calls must not overlap. Stereo depth has to be computed before
 * anything reads it from the camera frames.
 */
#include "odometry/core/lidar_input.h"

#include <cstdint>
#include <optional>

#include <Eigen/Geometry>
#include <opencv2/core/mat.hpp>

#include "camera/camera.h"
#include "odometry/core/ekf_pose_trail.h"
#include "odometry/core/internal/lidar_scan_compensation.h"
#include "odometry/modules/pose_trail.h"
#include "odometry/modules/visualization_sink.h"
#include "odometry/visual_update/frame_trail.h"
#include "odometry/visual_update/slam_records.h"
#include "parameters/parameters.h"
#include "tracker/blocks/stereo_depth.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace odometry {
namespace {

// Channel counts of the 8-bit images that colour points.
enum class ImageChannels : int { GRAY = 1, COLOR = 3, COLOR_ALPHA = 4 };

// A feature point collected from a depth-less observation.
constexpr std::int32_t kTriangulatedFeature = 1;

bool hasDepthCloud(tracker::DepthFrame* depth) {
  return depth != nullptr && depth->hasImage() && !depth->getPointCloud().points.empty();
}

// Prefers the colour bitmap over the plain one. The result points into the bitmap and is valid
// only while the frame keeps it; null means the frame has neither.
const cv::Mat* imageOf(const tracker::CameraFrame& frame) {
  const std::shared_ptr<util::Bitmap>& bitmap =
      frame.colorBitmap ? frame.colorBitmap : frame.bitmap;
  return bitmap ? &bitmap->getMatConst() : nullptr;
}

// Rejects other layouts, such as two channels, because the caller reads either one byte or three
// bytes at a pixel.
void checkChannels(const cv::Mat& image) {
  const int channels = image.channels();
  if (channels != static_cast<int>(ImageChannels::GRAY) &&
      channels != static_cast<int>(ImageChannels::COLOR) &&
      channels != static_cast<int>(ImageChannels::COLOR_ALPHA)) {
    util::fail("invalid number of channels");
  }
}

// Appends the colour of the pixel that `point` (camera coordinates) projects to: one grey byte
// for a 1-channel image, else three bytes (the first three channels, optionally with the first and
// third swapped); black where the point does not project into the image.
void pushPointColor(const tracker::Camera& camera, const cv::Mat& image,
                    const Eigen::Vector3d& point, bool swapRedBlue,
                    util::PointAttributeBuffer& colors) {
  checkChannels(image);
  const bool gray = image.channels() == static_cast<int>(ImageChannels::GRAY);
  Eigen::Vector2d pixel;
  std::uint32_t value = 0;
  if (camera.rayToPixel(point, pixel)) {
    const int x = static_cast<int>(pixel.x());
    const int y = static_cast<int>(pixel.y());
    // The projection can succeed for a pixel beyond the image edge, so the bounds are tested
    // before the raw row access below.
    if (x >= 0 && y >= 0 && x < image.cols && y < image.rows) {
      const std::uint8_t* p = image.ptr<std::uint8_t>(y) + x * image.channels();
      // The first channel lands in the low byte. Channel bytes 10, 20, 30 pack to 0x1E140A, and to
      // 0x0A141E when swapped. A fourth channel is never read.
      value = gray ? p[0]
                   : (swapRedBlue ? (p[2] | (p[1] << 8) | (p[0] << 16))
                                  : (p[0] | (p[1] << 8) | (p[2] << 16)));
    }
  }
  // Reached for every point, projected or not: exactly one entry is appended, with value still 0
  // for a miss. Skipping misses would shift the colours of all later points.
  if (gray) {
    colors.pushByte(static_cast<std::uint8_t>(value));
  } else {
    colors.pushRgb(value);
  }
}

// The depth frame that came with the input (the depth of an image-and-depth pair, which looks at
// the pair's image camera) and that camera's frame. This camera layout has at most one.
struct InputDepth {
  // Both pointers are borrowed from the frame set and must not be kept beyond it.
  tracker::DepthFrame* depth = nullptr;
  const tracker::CameraFrame* imageFrame = nullptr;
};

// The aligned pair wins over the plain depth pair. In either, the second member carries the depth
// and the first the image. If the depth is missing both fields stay null, so callers never get an
// image frame without its depth.
InputDepth inputDepthOf(const tracker::FrameSet& frameSet) {
  std::pair<const tracker::CameraFrame*, const tracker::CameraFrame*> pair(nullptr, nullptr);
  if (frameSet.hasAlignedDepthPair()) {
    pair = frameSet.getAlignedDepthPair();
  } else if (frameSet.hasDepthPair()) {
    pair = frameSet.getDepthPair();
  }
  if (pair.second == nullptr || !pair.second->depthFrame) return {};
  return {pair.second->depthFrame.get(), pair.first};
}

class LidarInputImpl : public LidarInput {
 public:
  explicit LidarInputImpl(const Parameters& parameters) : parameters_(&parameters) {}

  void processScan(const PoseTrail& trail, std::vector<std::shared_ptr<util::LidarSample>>& scans,
                   PointCloudRecord& out, int id, const Eigen::Matrix4d& transform,
                   double time) override {
    // Cleared ahead of the early return, so a call that finds nothing to do leaves an empty cloud
    // and not the previous scan's.
    out.points.clear();
    out.normals.clear();
    out.colors.clear();
    trimQueue(scans, time);
    if (scans.empty() || scans.front()->points.empty() || trail.count() <= 0) return;
    const util::LidarSample& scan = *scans.front();
    const LidarCalibration* calibration = nullptr;
    // The first entry with the scan's model wins; later duplicates are ignored.
    for (const LidarCalibration& entry : parameters_->lidars) {
      if (entry.model == scan.model) {
        calibration = &entry;
        break;
      }
    }
    if (calibration == nullptr) {
      util::fail("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.",
                 scan.model);
    }
    // The mapped array is read as 16 doubles in column-major order, Eigen's default, so a
    // row-major calibration would arrive transposed.
    const Eigen::Matrix4d imuToLidar =
        Eigen::Map<const Eigen::Matrix4d>(calibration->imuToLidar.data());
    // Runs before the scan is erased, so an exception thrown in here leaves the scan at the front
    // of the queue.
    compensateLidarScan(scan, transform, out, imuToLidar, trail, *parameters_, work_);
    if (sink_ != nullptr) {
      sink_->addPointCloud(id, out, out.colors, false);
      publishRawScan(trail, scan, id, transform, imuToLidar, time);
    }
    // Must stay last: `scan` refers to the object this queue entry holds, and the entry may be its
    // only owner.
    scans.erase(scans.begin());
  }

  void computeStereoDepth(const tracker::FrameSet& frameSet) override {
    frameSet.selectInputFrames(stereoFrames_);
    // Created on first use and then kept, so setups that never ask for stereo depth don't build
    // the module.
    if (!stereoDepth_) stereoDepth_ = tracker::StereoDepthModule::create(*parameters_);
    stereoDepth_->process(stereoFrames_);
  }

  void addFeatureDepths(const tracker::FrameSet& frameSet,
                        const std::vector<tracker::CameraFrame*>& cameras,
                        std::vector<tracker::Feature>& tracks) override {
    if (!parameters_->odometry.stereoDepthFeatures || cameras.size() < 2) return;
    if (!parameters_->tracker.computeStereoPointCloud && !parameters_->tracker.computeStereoDepth) {
      return;
    }
    computeStereoDepth(frameSet);
    // Depth is looked for in order: the input's own depth frame, then the first frame of the
    // stereo pair, then camera 0. This follows the stereo computation, which may have just
    // attached the depth the last two read.
    const tracker::DepthFrame* depth = inputDepthOf(frameSet).depth;
    if (depth == nullptr && frameSet.hasStereoPair()) {
      depth = frameSet.getStereoPair().first->depthFrame.get();
    } else if (depth == nullptr && cameras[0] != nullptr) {
      depth = cameras[0]->depthFrame.get();
    }
    if (depth == nullptr) return;
    for (tracker::Feature& track : tracks) {
      // Tracks first seen by another camera keep whatever depth they had, since their pixel does
      // not belong to this depth image.
      if (track.cameraIndex[0] != 0) continue;
      const float distance =
          depth->distanceAtPixel(Eigen::Vector2f(track.pixel[0].x, track.pixel[0].y));
      // The depth lookup answers 0 or less for no point; a track marks that with a negative depth.
      track.depth = distance > 0.0f ? distance : -1.0f;
    }
  }

  void colourDepthPointCloud(const tracker::FrameSet& frameSet,
                             const std::vector<tracker::CameraFrame*>& cameras) override {
    if (!parameters_->slam.colorPointClouds) return;
    const tracker::CameraFrame* first = cameras.at(0);
    util::checkConsistency(first != nullptr && first->camera != nullptr, 4101);
    const tracker::Camera& camera = *first->camera;

    tracker::DepthFrame* depth = nullptr;
    const cv::Mat* image = nullptr;
    const InputDepth input = inputDepthOf(frameSet);
    // With input depth the image is left null here and filled in below from the pair's image
    // camera; the other branch takes depth and image from the same frame.
    if (input.depth != nullptr) {
      depth = input.depth;
    } else {
      const tracker::CameraFrame* frame = nullptr;
      if (frameSet.hasStereoPair()) {
        frame = frameSet.getStereoPair().first;
      } else {
        frameSet.selectInputFrames(colourFrames_);
        frame = colourFrames_.empty() ? nullptr : colourFrames_.front();
      }
      if (frame != nullptr) {
        depth = frame->depthFrame.get();
        image = imageOf(*frame);
      }
    }
    if (input.imageFrame != nullptr) image = imageOf(*input.imageFrame);
    cloud_.points.clear();
    cloud_.normals.clear();
    cloud_.colors.clear();
    cloud_.mean.setZero();
    // The sink still receives a cloud, an empty one, under this sequence number. The depth frame's
    // colours are left untouched.
    if (!hasDepthCloud(depth) || image == nullptr) {
      if (sink_ != nullptr)
        sink_->addPointCloud(frameSet.sequenceNumber, cloud_, cloud_.colors, false);
      return;
    }
    // Works on a copy. Its colours are dropped first because the loop appends, and colours from an
    // earlier pass would otherwise precede the new ones.
    cloud_ = depth->getPointCloud();
    cloud_.colors.clear();
    for (const Eigen::Vector3f& point : cloud_.points) {
      pushPointColor(camera, *image, point.cast<double>(), false, cloud_.colors);
    }
    depth->setPointCloudColors(cloud_.colors);
    if (sink_ != nullptr)
      sink_->addPointCloud(frameSet.sequenceNumber, cloud_, cloud_.colors, false);
  }

  void collectFeaturePoints(EkfPoseTrail& poseTrail, const FrameTrail& frameTrail,
                            const std::vector<tracker::CameraFrame*>& cameras,
                            const tracker::FrameSet& frameSet, OutputFeatureList& points) override {
    // Done before any position is computed, because the triangulation below works from this trail.
    poseTrail.updateObservationPoses(cameras);
    points.clear();
    featureCameras_.clear();
    const FrameTrail::Frame* newest = frameTrail.frameAt(0);
    if (newest == nullptr) return;
    for (std::size_t c = 0; c < cameras.size(); ++c) {
      const tracker::CameraFrame* frame = cameras[c];
      if (frame == nullptr) continue;
      const Eigen::Matrix4d worldToCamera = latestPoseInverse(poseTrail, frame->imuToCamera());
      for (const auto& [trackId, observation] : newest->observations) {
        // An observation is handled only in the pass of its first camera, so a track seen by both
        // cameras of a stereo pair yields one point, not two. If that camera is null, the track
        // yields none.
        if (observation.cameraIndex[0] != static_cast<int>(c)) continue;
        const Eigen::Vector2d pixel = observation.camera[0].pixel;
        Eigen::Vector3d ray;
        // Only the success of the conversion matters; the ray itself is not used. Pixels the
        // camera model cannot unproject are dropped.
        if (!frame->camera->pixelToRay(pixel, ray)) continue;
        Eigen::Vector3d world;
        if (!featurePositionFor(poseTrail, trackId, true, *parameters_, world)) continue;
        const Eigen::Vector3d inCamera = (worldToCamera * world.homogeneous()).head<3>();
        // A point exactly at the camera centre has no viewing direction and cannot be projected.
        if (inCamera.squaredNorm() == 0.0) continue;
        OutputFeature feature;
        feature.id = trackId;
        feature.code = kTriangulatedFeature;
        feature.pixelX = static_cast<float>(pixel.x());
        feature.pixelY = static_cast<float>(pixel.y());
        feature.position = world;
        points.push_back(feature);
        // Grows in step with `points`, but only while a sink is set. publishFeatureCloud indexes
        // it by point number, and it runs under the same sink condition.
        if (sink_ != nullptr) featureCameras_.push_back(static_cast<int>(c));
      }
    }
    if (sink_ != nullptr && frameSet.debugRecord) {
      publishFeatureCloud(poseTrail, cameras, frameSet, points);
    }
  }

  void setVisualizationSink(VisualizationSink* sink) override { sink_ = sink; }

 private:
  // Drops scans from the front and always leaves at least one. With end times 1, 2 and 3, time 1.5
  // leaves the scans ending at 2 and 3, time 2 does the same because the comparison is strict, and
  // time 9 leaves only the last. A negative time goes straight to the last.
  static void trimQueue(std::vector<std::shared_ptr<util::LidarSample>>& scans, double time) {
    if (scans.size() <= 1) return;
    std::size_t drop = 0;
    if (time < 0.0) {
      drop = scans.size() - 1;
    } else {
      while (scans.size() - drop > 1 && time > scans[drop]->endTime) ++drop;
    }
    scans.erase(scans.begin(), scans.begin() + static_cast<std::ptrdiff_t>(drop));
  }

  // Every return of the scan, unfiltered, with the pose of the trail entry nearest to `time`.
  void publishRawScan(const PoseTrail& trail, const util::LidarSample& scan, int id,
                      const Eigen::Matrix4d& transform, const Eigen::Matrix4d& imuToLidar,
                      double time) {
    // Zero or negative times use trail entry 0. For a positive time the lookup may find no entry,
    // and then nothing is published.
    std::optional<int> index = 0;
    if (time > 0.0) index = trail.nearestIndex(time, 0.0);
    if (!index) return;
    // Read from right to left: lidar to IMU, IMU to world by the trail pose, world to output
    // coordinates. The product is formed in double and rounded to float once. A single pose serves
    // the whole scan, so motion during the scan stays visible, unlike in the compensated cloud.
    const Eigen::Matrix4f map =
        (transform * trail.pose(*index, Eigen::Matrix4d::Identity()) * imuToLidar.inverse())
            .cast<float>();
    cloud_.points.clear();
    cloud_.normals.clear();
    cloud_.colors.clear();
    const bool intensity = parameters_->slam.lidarIntensityAttribute;
    for (const util::LidarPoint& p : scan.points) {
      cloud_.points.push_back(map.topLeftCorner<3, 3>() * Eigen::Vector3f(p.x, p.y, p.z) +
                              map.topRightCorner<3, 1>());
      if (intensity) {
        // The fraction is cut off and the low eight bits are kept, so 97.8 is stored as 97.
        cloud_.colors.pushByte(static_cast<std::uint8_t>(static_cast<int>(p.intensity) & 0xFF));
      }
    }
    sink_->addPointCloud(id, cloud_, cloud_.colors, true);
  }

  // The collected points in the first camera's coordinates, coloured from the camera that saw them.
  void publishFeatureCloud(const PoseTrail& trail,
                           const std::vector<tracker::CameraFrame*>& cameras,
                           const tracker::FrameSet& frameSet, const OutputFeatureList& points) {
    cloud_.points.clear();
    cloud_.normals.clear();
    cloud_.colors.clear();
    if (cameras.empty() || cameras[0] == nullptr) return;
    const Eigen::Matrix4d worldToFirst = latestPoseInverse(trail, cameras[0]->imuToCamera());
    const tracker::FrameSetDebugRecord& debug = *frameSet.debugRecord;
    const InputDepth input = inputDepthOf(frameSet);
    for (std::size_t n = 0; n < cameras.size(); ++n) {
      const tracker::CameraFrame* frame = cameras[n];
      if (frame == nullptr) continue;
      // Needs a debug region for each present camera; `at` throws if the list is shorter.
      cv::Mat image = debug.image(debug.regions.at(n));
      // The attached colour image keeps its channels in the opposite order of the debug picture.
      bool swap = false;
      if (n == 0 && input.imageFrame != nullptr) {
        if (const cv::Mat* colour = imageOf(*input.imageFrame)) {
          image = *colour;
          swap = true;
        }
      }
      const Eigen::Matrix4d worldToCamera = latestPoseInverse(trail, frame->imuToCamera());
      for (std::size_t k = 0; k < points.size(); ++k) {
        // Each pass takes only the points collected from camera n. Collection went through the
        // cameras in ascending order, so the output keeps the order of `points`.
        if (featureCameras_[k] != static_cast<int>(n)) continue;
        const Eigen::Vector4d world = points[k].position.homogeneous();
        // The same world point is used twice: in camera 0's coordinates as the published position,
        // and in camera n's to find its colour.
        cloud_.points.push_back((worldToFirst * world).head<3>().cast<float>());
        pushPointColor(*frame->camera, image, (worldToCamera * world).head<3>(), swap,
                       cloud_.colors);
      }
    }
    sink_->addPointCloud(frameSet.sequenceNumber, cloud_, cloud_.colors, false);
  }

  const Parameters* parameters_;
  std::unique_ptr<tracker::StereoDepthModule> stereoDepth_;
  VisualizationSink* sink_ = nullptr;
  // Scratch for the raw scan, depth and feature clouds. Each user clears it first; its contents
  // mean nothing between calls.
  PointCloudRecord cloud_;
  std::vector<LidarWorkEntry> work_;
  std::vector<tracker::CameraFrame*> stereoFrames_;
  std::vector<tracker::CameraFrame*> colourFrames_;
  // Camera index of each collected point, parallel to the output list of collectFeaturePoints.
  std::vector<int> featureCameras_;
};

}  // namespace

LidarInput::~LidarInput() = default;

std::unique_ptr<LidarInput> LidarInput::create(const Parameters& parameters) {
  return std::make_unique<LidarInputImpl>(parameters);
}

void projectPointsToCameras(const TrackingPrior& prior,
                            const std::vector<tracker::CameraFrame*>& cameras,
                            const std::vector<SlamPoint>& points,
                            std::vector<std::vector<VisualUpdateDebug::Pixel>>& pixels) {
  // Discards earlier contents and sizes the outer list, so an absent camera keeps its slot and the
  // indices still match `cameras`.
  pixels.assign(cameras.size(), {});
  for (std::size_t c = 0; c < cameras.size(); ++c) {
    const tracker::CameraFrame* frame = cameras[c];
    if (frame == nullptr) continue;
    const Eigen::Matrix4d worldToCamera = latestPoseInverse(prior, frame->imuToCamera());
    for (const SlamPoint& point : points) {
      const Eigen::Vector3d inCamera = (worldToCamera * point.position.homogeneous()).head<3>();
      Eigen::Vector2d pixel;
      VisualUpdateDebug::Pixel out;
      // Preset so that a failed projection still adds an entry: element k of a present camera's
      // list always belongs to points[k]. A successful projection is stored without a check
      // against the image size, so callers may see pixels outside the picture.
      out.x = -1.0f;
      out.y = -1.0f;
      if (frame->camera->rayToPixel(inCamera, pixel)) {
        out.x = static_cast<float>(pixel.x());
        out.y = static_cast<float>(pixel.y());
      }
      pixels[c].push_back(out);
    }
  }
}

}  // namespace odometry
