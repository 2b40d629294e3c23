#ifndef QUORLIS_ODOMETRY_CORE_LIDAR_INPUT_H
#define QUORLIS_ODOMETRY_CORE_LIDAR_INPUT_H

#include <memory>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "odometry/modules/point_cloud_record.h"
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

// The odometry's extra depth sources turned into point clouds: lidar scans (motion-compensated
// along the pose trail) and, from the cameras, stereo depth, feature depths and coloured depth
// clouds. Every cloud it builds is also offered to the visualisation sink when one is set.
//
// Transforms named T or W are world-to-camera matrices as `latestPoseInverse` gives them.
// Processing thread only.
class LidarInput {
 public:
  // Keeps a pointer to the parameters, which must outlive the module.
  static std::unique_ptr<LidarInput> create(const Parameters& parameters);
  virtual ~LidarInput();

  // Motion-compensates the next queued scan into `out` (in the coordinates `transform` maps the
  // world to) and removes it from the queue. The queue is first trimmed from the front: with a
  // negative time to its newest scan, otherwise of the scans that ended before `time`; one scan
  // always stays. Nothing happens for an empty queue or trail or a scan without points. Throws
  // std::runtime_error when the calibration has no `imuToLidar` for the scan's model, or when
  // normals are asked for a scan of another model than the 32-ring Hesai (the scan then stays
  // queued); returns after a warning, the scan removed, when its returns outrun the trail.
  virtual void processScan(const PoseTrail& trail,
                           std::vector<std::shared_ptr<util::LidarSample>>& scans,
                           PointCloudRecord& out, int id, const Eigen::Matrix4d& transform,
                           double time) = 0;
  // Colours the frame's depth cloud from the camera image (with `colorPointClouds`), writes the
  // colours back into the depth frame and publishes the cloud. `cameras` must not be empty.
  virtual void colourDepthPointCloud(const tracker::FrameSet& frameSet,
                                     const std::vector<tracker::CameraFrame*>& cameras) = 0;
  // Attaches stereo depth to the first of the frame set's selected input frames (a rectified
  // stereo pair).
  virtual void computeStereoDepth(const tracker::FrameSet& frameSet) = 0;
  // Replaces `points` with the world points of the newest trail frame's observations that the
  // present cameras saw first.
  virtual void collectFeaturePoints(EkfPoseTrail& poseTrail, const FrameTrail& frameTrail,
                                    const std::vector<tracker::CameraFrame*>& cameras,
                                    const tracker::FrameSet& frameSet,
                                    OutputFeatureList& points) = 0;
  // Gives the tracks first seen by camera 0 the distance of the frame's depth at their pixel
  // (with `stereoDepthFeatures`, two cameras and one of the stereo-depth sources on).
  virtual void addFeatureDepths(const tracker::FrameSet& frameSet,
                                const std::vector<tracker::CameraFrame*>& cameras,
                                std::vector<tracker::Feature>& tracks) = 0;
  virtual void setVisualizationSink(VisualizationSink* sink) = 0;
};

// One list of pixels per camera with the projections of the points at the prior's current pose;
// (-1, -1) where a point does not project, an empty list for an absent camera.
void projectPointsToCameras(const TrackingPrior& prior,
                            const std::vector<tracker::CameraFrame*>& cameras,
                            const std::vector<SlamPoint>& points,
                            std::vector<std::vector<VisualUpdateDebug::Pixel>>& pixels);

}  // namespace odometry

#endif
