/*
 * Presents a session's many kinds of input as one recorder and forwards the sensor, pose and frame
 * calls, with their arguments unchanged, to the part that builds that kind of line. The parts feed
 * one event file, so its lines follow the order in which their jobs were queued, whichever part
 * queued them. Line shapes and frame counters are shared between jobs, which works because one
 * worker runs the jobs one after another. Parts that keep references to these members depend on
 * the order in which the members are declared at the end of the class.
 */
#ifndef QUORLIS_RECORDER_INTERNAL_SESSION_RECORDER_H
#define QUORLIS_RECORDER_INTERNAL_SESSION_RECORDER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/session_recorder.h"
#include "recorder/internal/event_file.h"
#include "recorder/internal/folder_files.h"
#include "recorder/internal/frame_lines.h"
#include "recorder/internal/frame_set_lines.h"
#include "recorder/internal/recording_lines.h"
#include "recorder/internal/sensor_lines.h"
#include "recorder/system_usage_monitor.h"
#include "recorder/video_writer.h"

namespace recorder {

// The recorder of a session: the caller's thread hands images to the video writer and encoded
// streams to their outputs, and queues one job per line; one worker writes the lines of the event
// file in queued order (EventFile). Its parts: the sensor, pose and VPS lines (SensorLines), the
// camera images with their frames lines (FrameLines), the frame sets (FrameSetLines), the folder's
// text and descriptor files (FolderFiles), and the usage samples paced by the gyroscope samples.
// Destruction writes every queued line before it returns.
class SessionRecorder : public Recorder {
 public:
  // What the recorder would otherwise make itself from the parameters; tests give their own.
  struct Services {
    // Owned by whoever holds the struct, so passing it to the constructor hands the writer over to
    // the recorder.
    std::unique_ptr<VideoWriter> videoWriter;
    // Used only when the parameters ask for usage samples.
    std::unique_ptr<SystemUsageMonitor> monitor;
  };

  // Services holds unique pointers and can't be copied, so a caller with its own services has to
  // move them in. The default {} leaves both pointers null.
  SessionRecorder(const std::string& folder, const odometry::Parameters& parameters,
                  const std::string& fileName, Services services = {});
  // Jobs that fill the shapes must have run before the members go: members are destroyed in
  // reverse order, so templates_ is gone before events_ is.
  ~SessionRecorder() override;

  void writeCalibration(const std::string& text) override;
  void writeCalibrationJson(const std::string& text) override;
  void writeConfiguration(const std::string& text) override;
  void writeVioConfig(const std::string& text) override;

  void recordJsonString(const std::string& line) override;
  void recordJson(const nlohmann::json& value) override;
  // The shared pointer to a const object lets ownership be kept beyond the call, so a queued job
  // need not depend on the caller's own copy.
  void recordObjectJson(const std::shared_ptr<const JsonObject>& object) override;
  void recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) override;

  // No callerMutex_ is taken on this path. SensorLines has only references to the event file and
  // the shapes, and leaves the filling of a shape to the queued job.
  void recordAcc(double time, const quorlis::Vector3d& value) override {
    sensorLines_.recordAcc(time, value);
  }
  // With a usage sample every systemMetricsRecordIntervalSeconds of gyroscope time.
  void recordGyro(double time, const quorlis::Vector3d& value) override;
  void recordMagnetometer(double time, const quorlis::Vector3d& value) override {
    sensorLines_.recordMagnetometer(time, value);
  }
  void recordWorldMagneticField(double time, const quorlis::Vector3d& value) override {
    sensorLines_.recordWorldMagneticField(time, value);
  }
  // The flag travels beside the value because no temperature, 0 included, is reserved to mean "not
  // measured". There is a shape without the temperature key for that case.
  void recordBarometer(double time, double pressure, bool hasTemperature,
                       double temperature) override {
    sensorLines_.recordBarometer(time, pressure, hasTemperature, temperature);
  }
  // The float is widened to double on its way into the line, so 0.1f is written as
  // 0.10000000149011612 and not as 0.1. Heading is treated the same way.
  void recordAltitude(double time, float altitude) override {
    sensorLines_.recordAltitude(time, altitude);
  }
  void recordHeading(double time, float heading) override {
    sensorLines_.recordHeading(time, heading);
  }
  void recordSpeed(double time, double speed, double variance) override {
    sensorLines_.recordSpeed(time, speed, variance);
  }
  void recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                              const quorlis::Matrix3d& covariance) override {
    sensorLines_.recordExternalVelocity(time, velocity, covariance);
  }
  void recordExternalPose(const quorlis::Pose& pose, const quorlis::Matrix3d& positionCovariance,
                          double orientationVariance) override {
    sensorLines_.recordExternalPose(pose, positionCovariance, orientationVariance);
  }
  void recordGlobalPose(const quorlis::GlobalPoseInput& input) override {
    sensorLines_.recordGlobalPose(input);
  }
  void recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays, int cameraIndex,
                                 double time) override {
    sensorLines_.recordFrameCameraRaysTo3D(rays, cameraIndex, time);
  }
  // Differs from the 3D form in where the points go: the shape for these has a "latLonAlt" list in
  // place of "points", while "cameraInd" and "rays" are the same.
  void recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays, int cameraIndex,
                                  double time) override {
    sensorLines_.recordFrameCameraRaysToWgs(rays, cameraIndex, time);
  }
  void recordPose(const std::string& name, const quorlis::Pose& pose) override {
    sensorLines_.recordPose(name, pose);
  }
  // The shape of this named pose has no covariance or variance keys. A pose that carries its
  // uncertainty goes through recordGlobalPose.
  void recordGpsPose(const std::string& name, double time,
                     const quorlis::WgsCoordinates& coordinates,
                     const quorlis::Quaternion& orientation) override {
    sensorLines_.recordGpsPose(name, time, coordinates, orientation);
  }

  void recordMonoFrame(int width, int height, const std::uint8_t* data,
                       const api::CameraParameters& parameters, quorlis::ColorFormat format,
                       double time, double fps) override {
    frameLines_.recordMonoFrame(width, height, data, parameters, format, time, fps);
  }
  // Both images share one size, one format and one time; only the pixels and the camera parameters
  // are given per camera.
  void recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                         const std::uint8_t* secondData,
                         const api::CameraParameters& firstParameters,
                         const api::CameraParameters& secondParameters, quorlis::ColorFormat format,
                         double time, double fps) override {
    frameLines_.recordStereoFrame(width, height, firstData, secondData, firstParameters,
                                  secondParameters, format, time, fps);
  }
  // The colour pointer comes before the time and the depth pointer after the frame rate. Both have
  // the same type, as do the two formats, so swapped arguments still compile.
  void recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                       const std::uint8_t* color, double time, double depthScale, double fps,
                       const std::uint8_t* depth, quorlis::ColorFormat colorFormat,
                       quorlis::ColorFormat depthFormat, bool aligned) override {
    frameLines_.recordRgbdFrame(colorWidth, colorHeight, depthWidth, depthHeight, color, time,
                                depthScale, fps, depth, colorFormat, depthFormat, aligned);
  }
  // The parameters come as a pointer here, not as a reference as in recordMonoFrame. The helper
  // that fills a camera entry accepts null and then writes no "cameraParameters" key.
  void recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                          std::size_t count, const std::uint8_t* image, double time, double fps,
                          const api::CameraParameters* parameters,
                          quorlis::ColorFormat imageFormat) override {
    frameLines_.recordFeatureFrame(width, height, features, count, image, time, fps, parameters,
                                   imageFormat);
  }
  void recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                          std::size_t count, double time) override {
    frameLines_.recordMonoFeatures(width, height, features, count, time);
  }
  // One array serves both cameras, as each feature has a single id with two points, x1, y1 and x2,
  // y2.
  void recordStereoFeatureFrame(int width, int height, const api::StereoFeature* features,
                                std::size_t count, double time) override {
    frameLines_.recordStereoFeatureFrame(width, height, features, count, time);
  }
  // A single width and height is given for features, depth and images. When the depth image has
  // another size, recordFeatureDepthFrameSized takes that size separately.
  void recordFeatureDepthFrame(int width, int height, const api::MonoFeature* features,
                               std::size_t count, const std::uint8_t* depth, double time,
                               double depthScale, double fps, quorlis::ColorFormat depthFormat,
                               const std::uint8_t* firstImage, const std::uint8_t* secondImage,
                               quorlis::ColorFormat imageFormat) override {
    frameLines_.recordFeatureDepthFrame(width, height, features, count, depth, time, depthScale,
                                        fps, depthFormat, firstImage, secondImage, imageFormat);
  }
  // The depth width stands before the time and the depth height after the frame rate. Numbers
  // convert silently between int and double, so a wrong order here compiles and records wrong
  // values.
  void recordFeatureDepthFrameSized(int width, int height, const api::MonoFeature* features,
                                    std::size_t count, int depthWidth, double time,
                                    double depthScale, double fps, int depthHeight,
                                    const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                    const std::uint8_t* image,
                                    quorlis::ColorFormat imageFormat) override {
    frameLines_.recordFeatureDepthFrameSized(width, height, features, count, depthWidth, time,
                                             depthScale, fps, depthHeight, depth, depthFormat,
                                             image, imageFormat);
  }
  // Features 0 belong with depth 0 and its left and right images, features 1 with depth 1 and its
  // pair. That makes up to six images for one time, matching the six flags the video writer
  // returns for such a frame.
  void recordDualDepthStereoFrames(int width, int height, const api::MonoFeature* features0,
                                   std::size_t count0, const api::MonoFeature* features1,
                                   std::size_t count1, const std::uint8_t* depth0,
                                   const std::uint8_t* depth1, double time, double depthScale,
                                   double fps, quorlis::ColorFormat depthFormat,
                                   const std::uint8_t* left0, const std::uint8_t* right0,
                                   const std::uint8_t* left1, const std::uint8_t* right1,
                                   quorlis::ColorFormat imageFormat) override {
    frameLines_.recordDualDepthStereoFrames(width, height, features0, count0, features1, count1,
                                            depth0, depth1, time, depthScale, fps, depthFormat,
                                            left0, right0, left1, right1, imageFormat);
  }
  void recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) override {
    frameSetLines_.recordEncodedFrames(frameSet, fps);
  }

  // Queues the line that marks a frame whose image was not recorded.
  void recordDroppedFrame(double time) { frameLines_.recordDroppedFrame(time); }

 private:
  // Members are initialised in the order they are declared here, not in the order of an
  // initialiser list, so the settings are ready before videoWriter_ is set up.
  const VideoSettings videoSettings_;
  FolderFiles files_;
  // Measured against the times passed to recordGyro, not a wall clock.
  const double usageInterval_;
  bool usageSampling_ = false;
  // Gyroscope time that the pacing compares with. It is shared between calling threads, so it may
  // be touched only under callerMutex_.
  double lastUsageTime_ = 0;
  std::unique_ptr<SystemUsageMonitor> monitor_;
  std::unique_ptr<VideoWriter> videoWriter_;
  EventFile events_;
  // Needs no lock as long as only queued jobs touch it. Filling a shape on a caller's thread would
  // race with the worker and mix the values of two lines.
  LineTemplates templates_;
  // Advanced in the order of the jobs, so numbers rise down the file. Like the shapes, it belongs
  // to the worker.
  FrameCounters counters_;
  // Guards what the callers' threads use: the video writer, the encoded outputs and the usage
  // pacing; the API calls it from several threads at once.
  std::mutex callerMutex_;
  // Keeps references to events_ and templates_, so it must stay declared after both: it is then
  // built after them and destroyed before them.
  SensorLines sensorLines_;
  FrameLines frameLines_;
  FrameSetLines frameSetLines_;
};

}  // namespace recorder

#endif
