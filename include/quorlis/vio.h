#ifndef QUORLIS_VIO_H
#define QUORLIS_VIO_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/auto_exposure.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/frontend.h"
#include "quorlis/types.h"
#include "quorlis/vio_output.h"

namespace quorlis {

namespace mapping {
class MapperOutput;
}  // namespace mapping

// What a global pose input stands for.
enum class GlobalPoseKind : std::int32_t {
  GNSS = 0,
  EXTERNAL = 1,
  // Only recorded, never used by the engine.
  GROUND_TRUTH = 2,
};

// A WGS-84 position, optionally with an orientation, from an outside source.
struct GlobalPoseInput {
  double time;  // seconds
  WgsCoordinates coordinates;
  Matrix3d positionCovariance;  // m², east-north-up
  // All four components 0: no orientation given.
  Quaternion orientation;
  double orientationVariance;
  GlobalPoseKind kind;
};

// A camera ray of a visual positioning service, with the 3-D point it hits.
struct CameraRayTo3D {
  Vector3d ray;
  Vector3d point;
  double variance;
};

// The same with a WGS-84 point.
struct CameraRayToWgs {
  Vector3d ray;
  WgsCoordinates point;
  double variance;
};

// The engine: a program feeds it time-stamped sensor data from its own threads and receives
// outputs through a callback or by polling (api::PollingAPI, below). Built with Vio::builder().
// Every input is checked at the boundary; a refused input throws std::runtime_error
// "Quorlis error: ..." naming the value and the operation, and leaves no trace. Every failure of
// an input operation is such an error, also when it comes from a library underneath.
//
// Threads: every operation may be called from any thread at any time. Calls of one kind are
// serialised, so each kind takes effect in the order its calls finish: camera frames (every
// addFrame* operation), IMU samples (addAcc and addGyro), and all other operations. Calls of
// different kinds run side by side. Give each stream's samples in time order; frames that arrive
// out of order are dropped with a warning. Do not call input operations from inside the output
// callback. Destroying the engine waits for the calls in progress; no call may begin once the
// destructor has been entered.
class Vio {
 public:
  using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
  using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;
  using AutoExposureCallback = std::function<void(const AutoExposureOutput&)>;

  class Builder {
   public:
    // The shared state behind every copy of a builder.
    class Data {
     public:
      virtual ~Data() {}
    };

    explicit Builder(std::shared_ptr<Data> data);

    // Each setter stores its argument in the data shared by all copies of this builder and
    // returns a copy; nothing is checked before build().
    Builder setCalibrationJSON(const std::string& json);
    // The images arrive `width` pixels wide instead of the calibrated width; the height is not
    // used.
    Builder setCalibrationJSONScaled(const std::string& json, int width, int height);
    Builder setConfigurationJSON(const std::string& json);
    Builder setConfigurationYAML(const std::string& yaml);
    Builder setRecordingFolder(const std::string& folder);
    Builder setRecordingOnly(bool recordingOnly);
    Builder setFrontend(std::unique_ptr<Frontend> frontend);
    Builder setMapperCallback(const MapperCallback& callback);
    Builder setAutoExposureCallback(const AutoExposureCallback& callback);

    // A new engine from the data; may be called again. Every refusal (a missing or unreadable
    // calibration, a configuration that does not parse, an unknown parameter or a bad value of
    // one, a refused setting such as a recording folder that cannot be made or written) throws
    // std::runtime_error with a text that begins "Quorlis error: " and names the camera and
    // field, the parameter or the folder at fault; implausible calibration values are only warned
    // about. Only an exception of the front end's own configure() passes unchanged.
    std::unique_ptr<Vio> build();

    const std::shared_ptr<Data>& data() const { return data_; }

   private:
    std::shared_ptr<Data> data_;
  };

  static Builder builder();

  // Destroying the engine stops its threads. The outputs it has made still reach the output
  // callback, also those waiting on a delivery thread; inputs it has not processed yet (on the
  // processing thread) make none.
  virtual ~Vio() {}

  // Called with every output, on a delivery thread of the engine. Refused once the engine has made
  // its first output, and with `pollVioOutputs` (the outputs then wait to be polled).
  virtual void setOutputCallback(const OutputCallback& callback) = 0;
  // Samples beyond any real sensor's range (a component above 100 g, 980.665 m/s², or above
  // 100 rad/s) are refused like non-finite ones.
  virtual void addAcc(double time, const Vector3d& acceleration) = 0;      // m/s²
  virtual void addGyro(double time, const Vector3d& angularVelocity) = 0;  // rad/s
  // Pressure in hectopascals, temperature in kelvins (0 or less: none).
  virtual void addBarometer(double time, double pressure, double temperature) = 0;
  virtual void addMagnetometer(double time, const Vector3d& field) = 0;
  virtual void addWorldMagneticField(double time, const Vector3d& field) = 0;
  virtual void addAltitude(double time, float altitude) = 0;
  // Compass heading of the calibration's `imuForward` direction, degrees.
  virtual void addHeading(double time, float heading) = 0;
  virtual void addGnss(double time, const WgsCoordinates& coordinates,
                       const Matrix3d& positionCovariance) = 0;
  virtual void addGlobalPose(double time, const WgsCoordinates& coordinates,
                             const Quaternion& orientation, const Matrix3d& positionCovariance,
                             double orientationVariance) = 0;
  virtual void addGlobalPose(const GlobalPoseInput& input) = 0;
  virtual void addFrameCameraRaysTo3D(const std::vector<CameraRayTo3D>& rays, int cameraIndex,
                                      double time) = 0;
  virtual void addFrameCameraRaysToWgs(const std::vector<CameraRayToWgs>& rays, int cameraIndex,
                                       double time) = 0;
  // Camera frames. The tracker reads 8-bit grey and colour images (GRAY, RGB, RGBA, BGR, BGRA);
  // other formats are refused unless the engine only records. Depth images are GRAY or GRAY16.
  virtual void addFrameMono(double time, int width, int height, const std::uint8_t* data,
                            ColorFormat format, int cameraIndex) = 0;
  // Feature points tracked by the caller (a device that tracks them itself), in pixels of a
  // width x height image of the first calibrated camera; the engine tracks nothing itself.
  // `features` may be null only with a count of 0.
  virtual void addFrameFeatures(double time, int width, int height,
                                const api::MonoFeature* features, std::size_t featureCount,
                                int cameraIndex) = 0;
  // The same; the image goes into the recording only.
  virtual void addFrameMonoWithFeatures(double time, int width, int height,
                                        const api::MonoFeature* features, std::size_t featureCount,
                                        const std::uint8_t* imageData, ColorFormat imageFormat,
                                        int cameraIndex) = 0;
  virtual void addFrameStereo(double time, int width, int height, const std::uint8_t* leftData,
                              const std::uint8_t* rightData, ColorFormat format,
                              int cameraIndex) = 0;
  // Feature points tracked by the caller in both cameras of a stereo pair (first and second
  // camera of the calibration). Refused unless `useStereo` is on.
  virtual void addFrameStereoFeatures(double time, int width, int height,
                                      const api::StereoFeature* features, std::size_t featureCount,
                                      int cameraIndex) = 0;
  // The same with the two images (either may be null), which the frame-set callback and the
  // visualisation see; the recording keeps the features only.
  virtual void addFrameStereoWithFeatures(double time, int width, int height,
                                          const api::StereoFeature* features,
                                          std::size_t featureCount, const std::uint8_t* leftData,
                                          const std::uint8_t* rightData, ColorFormat format,
                                          int cameraIndex) = 0;
  // Feature points with a depth image (GRAY or GRAY16; values times `depthScale` give metres) of
  // the camera image's size, and up to two camera images (null: none), which the engine uses
  // only with `useSlam`. Without `useStereo` the depth is not used.
  virtual void addFrameFeaturesWithDepth(double time, int width, int height,
                                         const api::MonoFeature* features, std::size_t featureCount,
                                         const std::uint8_t* depthData, ColorFormat depthFormat,
                                         const std::uint8_t* firstImage,
                                         const std::uint8_t* secondImage, ColorFormat imageFormat,
                                         int cameraIndex, double depthScale) = 0;
  // The same with a depth image of its own size from a camera of its own (the calibration's
  // second), and one camera image.
  virtual void addFrameMonoFeaturesWithDepth(double time, int width, int height,
                                             const api::MonoFeature* features,
                                             std::size_t featureCount, int depthWidth,
                                             int depthHeight, const std::uint8_t* depthData,
                                             ColorFormat depthFormat, const std::uint8_t* imageData,
                                             ColorFormat imageFormat, int cameraIndex,
                                             double depthScale) = 0;
  virtual void addFrameRGBD(double time, int width, int height, const std::uint8_t* colorData,
                            const std::uint8_t* depthData, ColorFormat colorFormat,
                            ColorFormat depthFormat, int cameraIndex, double depthScale) = 0;
  // Colour and depth of their own sizes, the depth aligned to the colour image.
  virtual void addFrameRGBDSized(double time, int colorWidth, int colorHeight, int depthWidth,
                                 int depthHeight, const std::uint8_t* colorData,
                                 const std::uint8_t* depthData, ColorFormat colorFormat,
                                 ColorFormat depthFormat, int cameraIndex, double depthScale) = 0;
  // The same with a depth image from a camera of its own (the calibration's second).
  virtual void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
                                     int depthHeight, const std::uint8_t* colorData,
                                     const std::uint8_t* depthData, ColorFormat colorFormat,
                                     ColorFormat depthFormat, int cameraIndex,
                                     double depthScale) = 0;
  // The frames of several cameras at one time (quorlis/frame_inputs.h). A set with an ENCODED
  // frame is only recorded; without `useStereo` only its first frame is used.
  virtual void addFrameSetEncoded(const api::InputFrameSet* frameSet) = 0;
  // An output is made at `time` and carries `tag`.
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addAbsolutePose(const Pose& pose, const Matrix3d& positionCovariance,
                               double orientationVariance) = 0;
  virtual void addVelocity(double time, const Vector3d& velocity,
                           const Matrix3d& velocityCovariance) = 0;
  virtual void addSpeed(double time, double speed, double speedVariance) = 0;
  // No visualisation type is supported: always throws.
  virtual std::string requestVisualization(const std::string& type) = 0;
  // One line of JSON text into the recording; nothing without one.
  virtual void recordJsonString(const std::string& line) = 0;
};

}  // namespace quorlis

namespace api {

// Polling: every engine that Vio::Builder::build() returns is also a PollingAPI, reached with
// `dynamic_cast<api::PollingAPI*>(vio.get())`. With `pollVioOutputs: true` the outputs stay in the
// engine's output queue (`outputBufferSize` entries) until the program takes them here; a full
// queue drops its oldest output with a warning (`discardOldOutputs`, the default) or makes the
// engine wait for room. Without `pollVioOutputs` these operations take from the queue that feeds
// the output callback: an output taken here does not reach the callback. Any thread may poll,
// several may wait at once.
class PollingAPI : public quorlis::Vio {
 public:
  // An output is queued (or waiting has been ended).
  virtual bool hasOutput() = 0;
  // The oldest queued output, taken from the queue, or empty when none is queued; never blocks.
  virtual std::shared_ptr<const quorlis::VioOutput> getOutput() = 0;
  // The same, waiting as long as it takes for an output; empty only once endOutputWaits() has
  // been called or the engine is being destroyed.
  virtual std::shared_ptr<const quorlis::VioOutput> waitForOutput() = 0;
  // Ends output delivery for good: waiting and later waitForOutput calls return empty. The engine,
  // and the delivery of its mapper outputs, live on until it is destroyed.
  virtual void endOutputWaits() = 0;
  // Outputs dropped so far because the output queue was full: lost to a program that takes them
  // too slowly.
  virtual std::uint64_t discardedOutputs() const = 0;
};

}  // namespace api

#endif
