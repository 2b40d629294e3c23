#ifndef QUORLIS_ODOMETRY_CORE_ODOMETRY_H
#define QUORLIS_ODOMETRY_CORE_ODOMETRY_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "odometry/modules/sensor_samples.h"
#include "util/geodesy.h"

namespace odometry {

class VisualizationSink;
struct VpsSample;

// The local frame's tie to WGS-84, once known.
struct EnuOrigin {
  bool set = false;
  util::EnuFrame frame;
};

// A pose from the engine's initial-pose source.
struct InitialPose {
  double time = 0.0;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  // w, x, y, z; IMU to world, as the orientations of global pose samples.
  Eigen::Vector4d orientation = Eigen::Vector4d(1, 0, 0, 0);
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
};

// The odometry back end that the engine runs on its processing thread: it takes every
// synchronised sample, produces an output record at frames, and answers outputs at other times.
class Odometry {
 public:
  virtual ~Odometry() = default;

  // The holder stays the caller's; the sink it holds (possibly none) reaches the modules.
  virtual void setVisualizationSink(const std::shared_ptr<VisualizationSink>& holder) = 0;
  virtual std::string statusText() = 0;
  // One synchronised sample with the global pose samples (local frame) that became due. Returns
  // 0 when no output was made, 1 for an output, 2 for an output of a frame that applied a SLAM
  // result. `unused` is ignored; `passThrough` goes to the visualisation sink.
  virtual int process(const SyncedSample& sample, const std::vector<GlobalPoseSample>& poses,
                      const void* unused, const EnuOrigin& origin,
                      const std::shared_ptr<void>& passThrough, Output& output) = 0;
  virtual bool isWaitingForInit() const = 0;
  virtual void addInitPose(const InitialPose& pose) = 0;
  // The output at time t; with `interpolate`, between the trail poses around t.
  virtual void computeOutputAt(Output& output, bool interpolate, double t) = 0;
  virtual void resetPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation,
                         bool aligned) = 0;
};

// Measurements that outside modules hand to the EKF back end.
class EkfOdometryUpdates {
 public:
  // A pose of the trail pose `poseIndex` (-1: current).
  virtual void addPoseMeasurement(const Eigen::Vector3d& position,
                                  const Eigen::Vector4d& orientation, int poseIndex) = 0;
  virtual void addHeadingMeasurement(const Eigen::Vector3d& direction, int poseIndex,
                                     double headingDegrees, double stdDev, double limit) = 0;
  virtual void addHorizontalSpeedMeasurement(double speed, double variance) = 0;
  virtual void addVpsSamples(const VpsSample& sample) = 0;
  // Keeps the frame in the trail; with `releaseBelow`, ids below it + 1 are no longer kept.
  virtual void addKeptFrameId(int frameId, std::optional<int> releaseBelow) = 0;
  // The value through the auxiliary filters' second channel (unchanged without them).
  virtual double filterAuxiliaryValue(double time, double value, double weight) = 0;

 protected:
  ~EkfOdometryUpdates() = default;
};

}  // namespace odometry

#endif
