#ifndef QUORLIS_SLAM_SLAM_H
#define QUORLIS_SLAM_SLAM_H

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/global_pose_matching.h"
#include "odometry/modules/point_cloud_record.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/feature.h"

namespace mapping {
// The dense reconstruction's mesh.
struct MeshData;
}  // namespace mapping

namespace tracker {
class FrameSet;
}

namespace slam {

class DebugSink;

// The SLAM object the odometry drives: one request per selected frame goes in through `submit`,
// and each comes back as a future of the step's result, in submission order. Made by
// createAsyncSlam (slam/entry/async_slam.h).
class Slam {
 public:
  // A recent camera pose of the odometry's filter, with the uncertainty of its motion from the
  // next older one.
  struct TrailPose {
    // World to camera.
    Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d orientationSpread = Eigen::Matrix3d::Zero();
    Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();
    double time = 0.0;  // filter time, seconds
    std::int32_t frameNumber = 0;
  };

  // The first camera's motion, in camera coordinates.
  struct CameraMotion {
    Eigen::Vector3d angularVelocity = Eigen::Vector3d::Zero();  // rad/s
    Eigen::Vector3d linearVelocity = Eigen::Vector3d::Zero();   // m/s
  };

  // One request of the odometry to the SLAM core. A fresh request has every field zero and no
  // frame.
  struct Input {
    std::shared_ptr<const tracker::FrameSet> frameSet;
    // The frame's feature tracks; `descriptors.entries[i]` belongs to `tracks[i]` when the two
    // lists have equal lengths.
    std::vector<tracker::Feature> tracks;
    tracker::TrackDescriptors descriptors;
    std::int32_t frameNumber = -1;  // -1: no frame yet
    // Newest first.
    std::vector<TrailPose> trailPoses;
    // A global pose at the time of the newest trail pose, when `valid`.
    odometry::GlobalPoseMatch globalPoseMatch;
    CameraMotion cameraMotion;
    // The SLAM result is not to move the odometry's correction of its poses.
    bool holdTracking = false;
    // The odometry's world coordinates to those its outputs give (its tie to SLAM's map as it
    // stood at this request); absent when the requests come from no odometry.
    std::optional<Eigen::Matrix4d> odometryToOutput;
    // The lidar scan of the step in camera coordinates (positions, normals, colours from its
    // attribute bytes, centroid); empty without a scan.
    odometry::PointCloudRecord lidarCloud;
  };

  // What SLAM made of a request.
  struct Result {
    struct MapPoint {
      int id = 0;
      // The odometry track the point was made from; -1: none.
      int trackId = -1;
      // Map coordinates.
      Eigen::Vector3d position = Eigen::Vector3d::Zero();
      // (index into keyFrames, index into that key frame's keypoints).
      std::vector<std::pair<std::size_t, std::size_t>> observations;
    };
    struct Keypoint {
      // Normalised image coordinates.
      Eigen::Vector2f normalized = Eigen::Vector2f::Zero();
      // Index of the observed point in `mapPoints`.
      std::uint64_t mapPointIndex = 0;
    };
    struct KeyFrame {
      // Frame number of the frame the key frame came from; the first key frame is the submitted
      // frame.
      int frameId = 0;
      // World-to-camera in map coordinates.
      Eigen::Matrix4d cameraPose = Eigen::Matrix4d::Identity();
      std::vector<Keypoint> keypoints;
      // Seconds.
      double time = 0.0;
    };

    // The odometry may use the result.
    bool ready = false;
    // The step's bundle adjustment failed numerically.
    bool lost = false;
    std::vector<MapPoint> mapPoints;
    // At most 5, newest first.
    std::vector<KeyFrame> keyFrames;
    // The step placed its key frame by registering its point cloud against the previous one.
    bool chainFlag = false;
    // The dense reconstruction's latest mesh, or empty.
    std::shared_ptr<const mapping::MeshData> mesh;
  };

  // The completion of one request: `future` becomes ready with the result, or with the error the
  // step threw.
  struct AsyncResult {
    std::promise<std::shared_ptr<Result>> promise;
    std::future<std::shared_ptr<Result>> future;
  };

  virtual ~Slam() = default;
  // Queues the request (or runs it at once without a worker thread). Throws
  // "Quorlis error: Allocator `SLAM async result store` reached max capacity: 100." when the
  // caller holds 100 completions; nothing is queued then.
  virtual std::shared_ptr<AsyncResult> submit(std::shared_ptr<const Input> request) = 0;
  // The debug sink (may be null) that the SLAM core made by the first processed request gets.
  virtual void setControlValue(DebugSink* debugSink) = 0;
};

}  // namespace slam

#endif
