#ifndef QUORLIS_API_INTERNAL_API_IMPLEMENTATION_H
#define QUORLIS_API_INTERNAL_API_IMPLEMENTATION_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include "api/internal_api.h"
#include "api/output.h"
#include "parameters/camera_calibration.h"
#include "quorlis/vio.h"
#include "tracker/frames/frame_set_config.h"
#include "util/allocator.h"
#include "util/lidar_sample.h"

namespace odometry {
struct Output;
}  // namespace odometry

namespace recorder {
class Recorder;
}  // namespace recorder

namespace tracker {
class DepthFrame;
class FrameSet;
}  // namespace tracker

namespace api {

class AutoExposureController;
class Calibration;
class OutputProcessor;
class VioCore;

// The cameras the outputs carry, by frame index: written by the camera inputs, read by the output
// conversion. Replaced as a whole, never changed in place.
struct OutputCameraSnapshot {
  std::vector<std::shared_ptr<InternalAPI::CameraImpl>> frameCameras;
  CameraList outputCameras;
  tracker::Matrix4dList cameraToOutput;
};

// The one object behind quorlis::Vio. Owns the parameter copy, the calibration view, the pools,
// the output processor, the engine adapter (not when only recording) and the recorder (with a
// recording folder). Input operations check their numbers first, then record, then pass the input
// on; the output conversion turns each odometry output into a pooled public output, records it and
// hands it to the output processor.
class InternalAPIImplementation : public InternalAPI {
 public:
  // Only the builder constructs it.
  InternalAPIImplementation(const DebugParameters& parameters,
                            std::unique_ptr<quorlis::Frontend> frontend,
                            const CameraCalibrations& cameras);
  // Closes the output processor (so that a conversion waiting for room returns), then destroys
  // the engine adapter, the recorder and the output processor, in this order.
  ~InternalAPIImplementation() override;

  void setOutputCallback(const OutputCallback& callback) override;
  void addAcc(double time, const quorlis::Vector3d& acceleration) override;
  void addGyro(double time, const quorlis::Vector3d& angularVelocity) override;
  void addBarometer(double time, double pressure, double temperature) override;
  void addMagnetometer(double time, const quorlis::Vector3d& field) override;
  void addWorldMagneticField(double time, const quorlis::Vector3d& field) override;
  void addAltitude(double time, float altitude) override;
  void addHeading(double time, float heading) override;
  void addGnss(double time, const quorlis::WgsCoordinates& coordinates,
               const quorlis::Matrix3d& positionCovariance) override;
  void addGlobalPose(double time, const quorlis::WgsCoordinates& coordinates,
                     const quorlis::Quaternion& orientation,
                     const quorlis::Matrix3d& positionCovariance,
                     double orientationVariance) override;
  void addGlobalPose(const quorlis::GlobalPoseInput& input) override;
  void addFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays, int cameraIndex,
                              double time) override;
  void addFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays, int cameraIndex,
                               double time) override;
  void addFrameMono(double time, int width, int height, const std::uint8_t* data,
                    quorlis::ColorFormat format, int cameraIndex) override;
  void addFrameStereo(double time, int width, int height, const std::uint8_t* leftData,
                      const std::uint8_t* rightData, quorlis::ColorFormat format,
                      int cameraIndex) override;
  void addFrameRGBD(double time, int width, int height, const std::uint8_t* colorData,
                    const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
                    quorlis::ColorFormat depthFormat, int cameraIndex, double depthScale) override;
  void addTrigger(double time, int tag) override;
  void addAbsolutePose(const quorlis::Pose& pose, const quorlis::Matrix3d& positionCovariance,
                       double orientationVariance) override;
  void addVelocity(double time, const quorlis::Vector3d& velocity,
                   const quorlis::Matrix3d& velocityCovariance) override;
  void addSpeed(double time, double speed, double speedVariance) override;
  std::string requestVisualization(const std::string& type) override;
  void recordJsonString(const std::string& line) override;

  bool hasOutput() override;
  std::shared_ptr<const quorlis::VioOutput> getOutput() override;
  std::shared_ptr<const quorlis::VioOutput> waitForOutput() override;

  void addLidar(const util::LidarSample& sample) override;
  void addFrameSet(const tracker::FrameSet& frameSet) override;
  void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) override;
  void setFrameSetCallback(const FrameSetCallback& callback) override;
  void setVisualizationEnabled(bool enabled) override;
  void recordJson(const nlohmann::json& value) override;
  VisualizationHelper* getVisualizationHelper() override;

  // The output conversion: one odometry output becomes one public output, recorded and handed to
  // the output processor. Called by the engine adapter.
  void onOdometryOutput(const odometry::Output& result);

 private:
  bool engineTakes(bool inputSwitch) const { return inputSwitch && vioCore != nullptr; }

  nlohmann::json outputDebugJson;
  bool visualizationEnabled = false;
  bool copyColorFrames = true;
  std::atomic<bool> headingWarningPending{true};
  DebugParameters debugParameters;
  std::unique_ptr<Calibration> calibration;
  std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigs;
  std::unique_ptr<quorlis::Frontend> frontend;
  bool hasFrontend = false;
  double travelledDistance = 0.0;
  double travelledDistanceXY = 0.0;
  double distanceUpdateTime = 0.0;
  Eigen::Vector3d distanceUpdatePosition = Eigen::Vector3d::Zero();
  std::unique_ptr<AutoExposureController> autoExposure;
  std::mutex outputMutex;
  std::unique_ptr<VisualizationHelper> visualizationHelper;
  util::Allocator<util::LidarSample> lidarSamplePool;
  util::Allocator<GnssVioOutputImpl> gnssOutputPool;
  util::Allocator<InternalAPI::Output> outputPool;
  std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
  util::Allocator<tracker::DepthFrame> depthFramePool;
  // Replaced by the camera inputs, copied by the output conversion; both under `outputMutex`.
  std::shared_ptr<const OutputCameraSnapshot> outputCameraSnapshot;
  FrameSetCallback frameSetCallback;
  std::unique_ptr<OutputProcessor> outputProcessor;
  std::unique_ptr<VioCore> vioCore;
  std::unique_ptr<recorder::Recorder> recorder;
};

}  // namespace api

#endif
