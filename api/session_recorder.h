#ifndef QUORLIS_API_SESSION_RECORDER_H
#define QUORLIS_API_SESSION_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "api/camera_parameters.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/types.h"
#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace recorder {

// Anything that renders itself as one JSON text (recorded by Recorder::recordObjectJson).
class JsonObject {
 public:
  virtual ~JsonObject() {}
  virtual std::string asJson() const = 0;
};

// The session recorder as the API uses it: every operation queues one line of the recording
// folder's event file and returns at once; a worker writes the lines in queued order.
class Recorder {
 public:
  using Factory = std::function<std::unique_ptr<Recorder>(
      const std::string& folder, const odometry::Parameters& parameters,
      const std::string& eventFileName)>;

  // Creates the folder and a recorder whose event file in it starts empty; throws, naming the
  // folder, when the folder cannot be made or written. This build has no recorder: unless a
  // factory was installed, throws "Quorlis error: session recording is not available in this
  // build" before anything is written.
  static std::unique_ptr<Recorder> create(const std::string& folder,
                                          const odometry::Parameters& parameters,
                                          const std::string& eventFileName);
  // Installs the factory behind create(); an empty one restores the refusal. Returns the previous.
  static Factory setFactory(Factory factory);

  // Stops the worker and closes the files.
  virtual ~Recorder() {}

  virtual void writeCalibration(const std::string& text) = 0;     // calibration.json
  virtual void writeConfiguration(const std::string& text) = 0;   // configuration.json
  virtual void writeVioConfig(const std::string& text) = 0;       // vio_config.yaml
  virtual void writeCalibrationJson(const std::string& text) = 0; // calibration.json as well

  virtual void recordJsonString(const std::string& line) = 0;
  virtual void recordJson(const nlohmann::json& value) = 0;
  // Takes the object's JSON text now and queues it unchanged.
  virtual void recordObjectJson(const std::shared_ptr<const JsonObject>& object) = 0;

  virtual void recordAcc(double time, const quorlis::Vector3d& value) = 0;
  virtual void recordGyro(double time, const quorlis::Vector3d& value) = 0;
  virtual void recordMagnetometer(double time, const quorlis::Vector3d& value) = 0;
  virtual void recordWorldMagneticField(double time, const quorlis::Vector3d& value) = 0;
  virtual void recordBarometer(double time, double pressure, bool hasTemperature,
                               double temperature) = 0;
  virtual void recordAltitude(double time, float altitude) = 0;
  virtual void recordHeading(double time, float heading) = 0;
  virtual void recordSpeed(double time, double speed, double variance) = 0;
  virtual void recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                                      const quorlis::Matrix3d& covariance) = 0;
  virtual void recordExternalPose(const quorlis::Pose& pose,
                                  const quorlis::Matrix3d& positionCovariance,
                                  double orientationVariance) = 0;
  virtual void recordGlobalPose(const quorlis::GlobalPoseInput& input) = 0;
  virtual void recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays,
                                         int cameraIndex, double time) = 0;
  virtual void recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays,
                                          int cameraIndex, double time) = 0;
  // A named pose of the caller's own.
  virtual void recordPose(const std::string& name, const quorlis::Pose& pose) = 0;
  // A named WGS-84 pose of the caller's own.
  virtual void recordGpsPose(const std::string& name, double time,
                             const quorlis::WgsCoordinates& coordinates,
                             const quorlis::Quaternion& orientation) = 0;
  // One mono frame, with its pixels when given.
  virtual void recordMonoFrame(int width, int height, const std::uint8_t* data,
                               const api::CameraParameters& parameters,
                               quorlis::ColorFormat format, double time, double fps) = 0;
  // Both images with the size of the first.
  virtual void recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                                 const std::uint8_t* secondData,
                                 const api::CameraParameters& firstParameters,
                                 const api::CameraParameters& secondParameters,
                                 quorlis::ColorFormat format, double time, double fps) = 0;
  virtual void recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                               const std::uint8_t* color, double time, double depthScale,
                               double fps, const std::uint8_t* depth,
                               quorlis::ColorFormat colorFormat, quorlis::ColorFormat depthFormat,
                               bool aligned) = 0;
  // Features of one camera, with a video frame when an image is given.
  virtual void recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                                  std::size_t count, const std::uint8_t* image, double time,
                                  double fps, const api::CameraParameters* parameters,
                                  quorlis::ColorFormat imageFormat) = 0;
  // Features of camera 0 without an image.
  virtual void recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                                  std::size_t count, double time) = 0;
  virtual void recordStereoFeatureFrame(int width, int height, const api::StereoFeature* features,
                                        std::size_t count, double time) = 0;
  virtual void recordFeatureDepthFrame(int width, int height, const api::MonoFeature* features,
                                       std::size_t count, const std::uint8_t* depth, double time,
                                       double depthScale, double fps,
                                       quorlis::ColorFormat depthFormat,
                                       const std::uint8_t* firstImage,
                                       const std::uint8_t* secondImage,
                                       quorlis::ColorFormat imageFormat) = 0;
  virtual void recordFeatureDepthFrameSized(int width, int height,
                                            const api::MonoFeature* features, std::size_t count,
                                            int depthWidth, double time, double depthScale,
                                            double fps, int depthHeight,
                                            const std::uint8_t* depth,
                                            quorlis::ColorFormat depthFormat,
                                            const std::uint8_t* image,
                                            quorlis::ColorFormat imageFormat) = 0;
  // Two depth cameras with their stereo pairs: cameras 0 (depth), 1, 2 and 3 (depth), 4, 5; the
  // depth images have the size of the camera images.
  virtual void recordDualDepthStereoFrames(
      int width, int height, const api::MonoFeature* features0, std::size_t count0,
      const api::MonoFeature* features1, std::size_t count1, const std::uint8_t* depth0,
      const std::uint8_t* depth1, double time, double depthScale, double fps,
      quorlis::ColorFormat depthFormat, const std::uint8_t* left0, const std::uint8_t* right0,
      const std::uint8_t* left1, const std::uint8_t* right1, quorlis::ColorFormat imageFormat) = 0;
  // An ENCODED frame whose dataSize is 0 is not written (a warning says so).
  virtual void recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) = 0;
  // Takes the output's JSON text now and queues it.
  virtual void recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) = 0;
};

}  // namespace recorder

#endif
