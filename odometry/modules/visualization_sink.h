#ifndef QUORLIS_ODOMETRY_MODULES_VISUALIZATION_SINK_H
#define QUORLIS_ODOMETRY_MODULES_VISUALIZATION_SINK_H

#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "odometry/modules/sensor_samples.h"

namespace odometry {

// The values the odometry's modules write into the sink's own debug record, through tasks that
// the sink runs.
struct VisualizationDebugRecord {
  std::optional<AltitudeSample> diagnosticAltitude;
  std::optional<AltitudeSample> diagnosticBarometerAltitude;
  bool hasOffsetFilterDiagnostics = false;
  AltitudeDiagnostics offsetFilterDiagnostics;
};

// An optional receiver of debug-visualisation data, supplied by the host. The modules hold a
// non-owning pointer to it (null when there is none); nothing they compute depends on it.
class VisualizationSink {
 public:
  using Task = std::function<void(VisualizationDebugRecord&)>;

  // A task that writes values (which it carries as copies) into the sink's debug record.
  virtual void addTask(Task task) = 0;
  // The world points that the filter initialiser matched in its current reference.
  virtual void addEkfInitPoints(const std::vector<Eigen::Vector3f>& points) = 0;
  // The camera-to-world pose that the filter initialiser measured.
  virtual void addEkfInitPose(const Eigen::Matrix4f& cameraToWorld) = 0;
  // Unit directions in the world of the measured and of the expected magnetic field.
  virtual void addMagnetometerDirections(const Eigen::Vector3f& measured,
                                         const Eigen::Vector3f& reference, double time) = 0;

 protected:
  ~VisualizationSink() = default;
};

}  // namespace odometry

#endif
