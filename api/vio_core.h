#ifndef QUORLIS_API_VIO_CORE_H
#define QUORLIS_API_VIO_CORE_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>

#include "odometry/core/output.h"
#include "odometry/core/slam_bridge.h"
#include "quorlis/vio.h"
#include "slam/pose_sample.h"

namespace odometry {
class AuxiliaryFilters;
class Odometry;
class VisualizationSink;
struct Parameters;
}  // namespace odometry

namespace tracker {
class FrameSet;
}  // namespace tracker

namespace util {
struct LidarSample;
}  // namespace util

namespace api {

class OutputProcessor;

// How the engine adapter makes and rebuilds its odometry back end. The default builds the EKF
// back end, or with `useSlamOdometry` the SLAM-based one over slam::createVioMapper (made at its
// first sample; a rebuild keeps its state and ignores keepPose); tests install a scripted one.
struct OdometryFactory {
  std::function<std::unique_ptr<odometry::Odometry>(const odometry::Parameters&, OutputProcessor*,
                                                    odometry::AuxiliaryFilters*)>
      create;
  // Replaces `old` (moved in); with keepPose the new back end starts from the old one's pose.
  std::function<std::unique_ptr<odometry::Odometry>(std::unique_ptr<odometry::Odometry> old,
                                                    odometry::AuxiliaryFilters*, bool keepPose)>
      recreate;
  // Optional: told the wall time of every odometry step and whether it carried a frame set (for
  // benchmarks that separate the odometry's own cost from the API's).
  std::function<void(double seconds, bool withFrames)> observeStep;
};

// The default back ends: the EKF one, whose SLAM bridges come from `slamBridges` (empty: the bridge
// over slam::createAsyncSlam), or with `useSlamOdometry` the SLAM-based one over
// slam::createVioMapper; each is rebuilt as its kind. Benchmarks hand in bridges that they observe.
OdometryFactory defaultOdometryFactory(odometry::SlamBridgeFactory slamBridges = nullptr);

// Installs the factory used by adapters made from now on; an empty `create` restores the default
// back ends (keeping `observeStep`). Returns the previous factory.
OdometryFactory setOdometryFactory(OdometryFactory factory);

// The engine adapter between the API object and the odometry: pairs and filters IMU samples,
// queues every input in the odometry's synchroniser, and in each synchronised step gates global
// poses (warning at the 1st, 10th, 100th ... drop), runs the odometry, keeps a sticky status,
// rebuilds the odometry when it never initialises or loses tracking, and hands the outputs to be
// delivered (frame outputs, a lost notification, trigger outputs) to the output callback.
//
// Inputs may come from several threads, but IMU samples (gyroscope and accelerometer) and
// setDebugSink from one thread at a time. The output callback runs on the processing thread "vio" (or the
// feeding thread without it) and, with a trigger output generator, in processOutputs on the
// calling thread; an exception it throws is written as one "Quorlis ERROR: " line and that output
// is dropped.
class VioCore {
 public:
  using OutputCallback = std::function<void(const odometry::Output&)>;

  // Throws for refused settings (VPS-only options) and passes on the odometry's own refusals;
  // nothing built survives.
  static std::unique_ptr<VioCore> create(const odometry::Parameters& parameters,
                                         OutputCallback outputCallback,
                                         OutputProcessor* outputProcessor);

  using Factory = std::function<std::unique_ptr<VioCore>(
      const odometry::Parameters&, OutputCallback, OutputProcessor*)>;
  // Installs the factory behind create() (tests capture what the API hands on); an empty one
  // restores the real adapter. Returns the previous.
  static Factory setFactory(Factory factory);

  // Stops the processing thread; no callback follows.
  virtual ~VioCore() {}

  // Attached on the processing thread before the next step; an empty pointer keeps the sink.
  virtual void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) = 0;
  virtual std::string statusText() = 0;
  // Rebuilds the odometry; nothing before the first step.
  virtual void resetOdometry(bool keepPose) = 0;
  virtual void addGyro(double time, const Eigen::Vector3d& rate) = 0;
  virtual void addAcc(double time, const Eigen::Vector3d& acceleration) = 0;
  virtual void addBarometer(double time, double pressure, bool hasTemperature,
                            double temperature) = 0;
  virtual void addMagnetometer(const Eigen::Vector3d& field, double time) = 0;
  virtual void addWorldMagneticField(const Eigen::Vector3d& field, double time) = 0;
  virtual void addVelocity(double time, const Eigen::Vector3d& velocity,
                           const Eigen::Matrix3d& covariance) = 0;
  virtual void addSpeed(double time, double speed, double variance) = 0;
  virtual void addLidar(std::shared_ptr<util::LidarSample> sample) = 0;
  virtual void addAltitude(double time, float altitude) = 0;
  virtual void addHeading(double time, float heading) = 0;
  // Always throws: this build has no visual positioning.
  virtual void addVps(const std::vector<quorlis::CameraRayTo3D>& raysTo3D,
                      const std::vector<quorlis::CameraRayToWgs>& raysToWgs, int cameraIndex,
                      double time) = 0;
  virtual void addGlobalPose(const slam::PoseSampleMaybeWgs& sample) = 0;
  // Hands the outputs the trigger output generator has finished to the output callback.
  virtual void processOutputs() = 0;
  virtual void addFrames(std::shared_ptr<tracker::FrameSet> frameSet) = 0;
  virtual void addTrigger(int tag, double time) = 0;
};

}  // namespace api

#endif
