#ifndef QUORLIS_ODOMETRY_MODULES_VISUALIZATION_SINK_H
#define QUORLIS_ODOMETRY_MODULES_VISUALIZATION_SINK_H

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/point_cloud_record.h"
#include "odometry/modules/pose_chain_sink.h"
#include "odometry/modules/sensor_samples.h"

namespace tracker {
class FrameSet;
}  // namespace tracker
namespace mapping {
struct MeshData;
}  // namespace mapping
namespace slam {
class DebugSink;
}  // namespace slam
namespace util {
class PointAttributeBuffer;
}  // namespace util

namespace odometry {

// Defined by the modules that produce them.
class PoseTrail;
struct VpsSample;

// Which update a time of `VisualizationRecord::updateTimes` belongs to.
enum class VisualizationUpdate : std::size_t {
  FRAME = 0,  // a sample with a frame set
  ALTITUDE = 1,
  GLOBAL_POSITION = 2,
  GLOBAL_ORIENTATION = 3,
  HEADING = 4,
  MAGNETOMETER = 5,
  VELOCITY = 6,
  SPEED = 7,
  // 8 is not written by the odometry.
  VPS = 9,
};

// One match of the tracking status's pose-trail check: a trail pose now and as first seen.
struct PoseMatch {
  Eigen::Vector3d currentPosition = Eigen::Vector3d::Zero();
  Eigen::Vector3d referencePosition = Eigen::Vector3d::Zero();
  Eigen::Vector4d currentOrientation = Eigen::Vector4d::Zero();    // w, x, y, z
  Eigen::Vector4d referenceOrientation = Eigen::Vector4d::Zero();  // w, x, y, z
  // Column-major camera-to-world pose for drawing.
  Eigen::Matrix4f drawingPose = Eigen::Matrix4f::Identity();
};

// What the odometry writes into a sink's record, through tasks the sink runs.
struct VisualizationRecord {
  // Time of the latest update of each kind, indexed by VisualizationUpdate.
  std::array<double, 10> updateTimes{};
  // The tracking status's component qualities, in the order of util::monitoringCategoryNames,
  // their product and the time they were computed at.
  std::array<float, 6> trackingComponents{};
  double trackingQuality = 0.0;
  double trackingQualityTime = 0.0;
  // The matches of the latest pose-trail check.
  std::vector<PoseMatch> matchedPoses;
  // The auxiliary altitude filters' latest inputs: the step's altitude sample, the barometric
  // altitude, and what the barometer offset estimation saw.
  std::optional<AltitudeSample> diagnosticAltitude;
  std::optional<AltitudeSample> diagnosticBarometerAltitude;
  bool hasOffsetFilterDiagnostics = false;
  AltitudeDiagnostics offsetFilterDiagnostics;

  double& updateTime(VisualizationUpdate update) {
    return updateTimes[static_cast<std::size_t>(update)];
  }
};

// An optional receiver of debug-visualisation data, supplied by the host. Modules keep a
// non-owning pointer to it and skip every call while none is set; nothing of the odometry depends
// on what the sink does. All calls come from the processing thread.
class VisualizationSink : public PoseChainSink {
 public:
  using Task = std::function<void(VisualizationRecord&)>;

  virtual ~VisualizationSink() = default;

  // One processed frame set, with a pointer the host handed to the back end, passed through.
  virtual void addFrameSet(double time, const PoseTrail& trail,
                           const std::shared_ptr<const tracker::FrameSet>& frameSet,
                           const std::shared_ptr<void>& passThrough) = 0;
  virtual void addImuSample(double time, const Eigen::Vector3f& angularVelocity,
                            const Eigen::Vector3f& acceleration) = 0;
  virtual void addOutputMotion(const Eigen::Vector3f& angularVelocity,
                               const Eigen::Vector3f& acceleration) = 0;
  // Orientations are quaternions (w, x, y, z).
  virtual void addOdometryPose(double time, const Eigen::Vector3d& position,
                               const Eigen::Vector4d& orientation) = 0;
  virtual void addGlobalPose(const Eigen::Vector3d& position,
                             const Eigen::Vector4d& orientation) = 0;
  virtual void addVelocity(const VelocitySample& sample, const Eigen::Vector3d& filterPosition) = 0;
  virtual void addHeading(double time, const HeadingSample& sample,
                          const Eigen::Vector3f& imuForward) = 0;
  // addChainPose and clear come from PoseChainSink.
  // A further sink for a part of the system, or null; kind 1 goes to the SLAM object.
  virtual VisualizationSink* subSink(int kind) = 0;
  // A deferred write into the sink's record; the task carries copies of what it writes.
  virtual void addTask(Task task) = 0;
  virtual void addMesh(const std::shared_ptr<const mapping::MeshData>& mesh) = 0;
  virtual void addPointCloud(int frameNumber, const PointCloudRecord& cloud,
                             const util::PointAttributeBuffer& attributes, bool rawScan) = 0;
  virtual void addVpsSample(const VpsSample& sample) = 0;
  // The world points that the filter initialiser matched in its current reference.
  virtual void addEkfInitPoints(const std::vector<Eigen::Vector3f>& points) = 0;
  // The camera-to-world pose that the filter initialiser measured.
  virtual void addEkfInitPose(const Eigen::Matrix4f& cameraToWorld) = 0;
  // Unit directions in the world of the measured and of the expected magnetic field.
  virtual void addMagnetometerDirections(const Eigen::Vector3f& measured,
                                         const Eigen::Vector3f& reference, double time) = 0;
  // The debug sink of a SLAM part (0: the SLAM core or the VIO back end, 1: the mapping job), or
  // null when the host shows none.
  virtual slam::DebugSink* slamDebugSink(int /*index*/) { return nullptr; }
};

}  // namespace odometry

#endif
