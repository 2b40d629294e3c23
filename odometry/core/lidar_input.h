#ifndef QUORLIS_ODOMETRY_CORE_LIDAR_INPUT_H
#define QUORLIS_ODOMETRY_CORE_LIDAR_INPUT_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "odometry/visual_update/visual_update_debug.h"
#include "tracker/frames/feature.h"
#include "util/lidar_sample.h"

namespace tracker {
class CameraFrame;
class FrameSet;
}  // namespace tracker

namespace odometry {

struct Parameters;
class EkfPoseTrail;
class FrameTrail;
class PoseTrail;
class TrackingPrior;
class VisualizationSink;
struct SlamPoint;

// A point cloud made from lidar scans or depth images (world or lidar coordinates, as produced).
struct PointCloudRecord {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;
  std::vector<unsigned char> attributes;
  float trailing[3] = {0.0f, 0.0f, 0.0f};
};

// The odometry's extra depth sources: lidar scans, stereo depth and camera colours. This engine
// does not process them yet: every operation leaves its outputs as they are (no feature depths, no
// extra feature points, no cloud).
class LidarInput {
 public:
  // Keeps a pointer to the parameters, which must outlive the module.
  static std::unique_ptr<LidarInput> create(const Parameters& parameters);
  virtual ~LidarInput();

  // Motion-compensates the next queued scan into `out`.
  virtual void processScan(const PoseTrail& trail,
                           std::vector<std::shared_ptr<util::LidarSample>>& scans,
                           PointCloudRecord& out, int id, const Eigen::Matrix4d& transform,
                           double time) = 0;
  virtual void colourDepthPointCloud(const tracker::FrameSet& frameSet,
                                     const std::vector<tracker::CameraFrame*>& cameras) = 0;
  virtual void computeStereoDepth(const tracker::FrameSet& frameSet) = 0;
  // Appends the frame's 3-D feature points to `points`.
  virtual void collectFeaturePoints(const EkfPoseTrail& poseTrail, const FrameTrail& frameTrail,
                                    const std::vector<tracker::CameraFrame*>& cameras,
                                    const tracker::FrameSet& frameSet,
                                    OutputFeatureList& points) = 0;
  // Gives tracks of camera 0 the depth of a stereo depth image.
  virtual void addFeatureDepths(const tracker::FrameSet& frameSet,
                                const std::vector<tracker::CameraFrame*>& cameras,
                                std::vector<tracker::Feature>& tracks) = 0;
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;
};

// One list of pixels per camera with the projections of the points at the prior's current pose.
// Not computed by this engine yet: every list is left empty.
void projectPointsToCameras(const TrackingPrior& prior,
                            const std::vector<tracker::CameraFrame*>& cameras,
                            const std::vector<SlamPoint>& points,
                            std::vector<std::vector<VisualUpdateDebug::Pixel>>& pixels);

}  // namespace odometry

#endif
