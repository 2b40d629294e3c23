#ifndef QUORLIS_RECORDER_INTERNAL_SESSION_RECORDER_H
#define QUORLIS_RECORDER_INTERNAL_SESSION_RECORDER_H

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/session_recorder.h"
#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/internal/recording_lines.h"
#include "recorder/system_usage_monitor.h"
#include "recorder/video_writer.h"
#include "util/worker_pool.h"

namespace recorder {

// One camera's stream of encoded H.264 frames: copied into an MPEG transport stream by ffmpeg,
// or, without ffmpeg, appended as it is to a raw .h264 file.
struct EncodedVideoOutput {
  std::ofstream rawFile;
  std::string rawPath;
  std::string transportStreamPath;
  std::unique_ptr<FfmpegRecordingPipe> pipe;
};

// The recorder of a session: the caller's thread hands images to the video writer and encoded
// streams to their outputs, and queues one job per line; one worker ("RecJSONL") writes the lines
// of data.jsonl in queued order. Destruction writes every queued line before it returns.
class SessionRecorder : public Recorder {
 public:
  // What the recorder would otherwise make itself from the parameters; tests give their own.
  struct Services {
    std::unique_ptr<VideoWriter> videoWriter;
    // Used only when the parameters ask for usage samples.
    std::unique_ptr<SystemUsageMonitor> monitor;
  };

  SessionRecorder(const std::string& folder, const odometry::Parameters& parameters,
                  const std::string& fileName, Services services = {});
  ~SessionRecorder() override;

  void writeCalibration(const std::string& text) override;
  void writeCalibrationJson(const std::string& text) override;
  void writeConfiguration(const std::string& text) override;
  void writeVioConfig(const std::string& text) override;

  void recordJsonString(const std::string& line) override;
  void recordJson(const nlohmann::json& value) override;
  void recordObjectJson(const std::shared_ptr<const JsonObject>& object) override;
  void recordOutput(const std::shared_ptr<const quorlis::VioOutput>& output) override;

  void recordAcc(double time, const quorlis::Vector3d& value) override;
  void recordGyro(double time, const quorlis::Vector3d& value) override;
  void recordMagnetometer(double time, const quorlis::Vector3d& value) override;
  void recordWorldMagneticField(double time, const quorlis::Vector3d& value) override;
  void recordBarometer(double time, double pressure, bool hasTemperature,
                       double temperature) override;
  void recordAltitude(double time, float altitude) override;
  void recordHeading(double time, float heading) override;
  void recordSpeed(double time, double speed, double variance) override;
  void recordExternalVelocity(double time, const quorlis::Vector3d& velocity,
                              const quorlis::Matrix3d& covariance) override;
  void recordExternalPose(const quorlis::Pose& pose, const quorlis::Matrix3d& positionCovariance,
                          double orientationVariance) override;
  void recordGlobalPose(const quorlis::GlobalPoseInput& input) override;
  void recordFrameCameraRaysTo3D(const std::vector<quorlis::CameraRayTo3D>& rays,
                                 int cameraIndex, double time) override;
  void recordFrameCameraRaysToWgs(const std::vector<quorlis::CameraRayToWgs>& rays,
                                  int cameraIndex, double time) override;
  void recordPose(const std::string& name, const quorlis::Pose& pose) override;
  void recordGpsPose(const std::string& name, double time,
                     const quorlis::WgsCoordinates& coordinates,
                     const quorlis::Quaternion& orientation) override;

  void recordMonoFrame(int width, int height, const std::uint8_t* data,
                       const api::CameraParameters& parameters, quorlis::ColorFormat format,
                       double time, double fps) override;
  void recordStereoFrame(int width, int height, const std::uint8_t* firstData,
                         const std::uint8_t* secondData,
                         const api::CameraParameters& firstParameters,
                         const api::CameraParameters& secondParameters,
                         quorlis::ColorFormat format, double time, double fps) override;
  void recordRgbdFrame(int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                       const std::uint8_t* color, double time, double depthScale, double fps,
                       const std::uint8_t* depth, quorlis::ColorFormat colorFormat,
                       quorlis::ColorFormat depthFormat, bool aligned) override;
  void recordFeatureFrame(int width, int height, const api::MonoFeature* features,
                          std::size_t count, const std::uint8_t* image, double time, double fps,
                          const api::CameraParameters* parameters,
                          quorlis::ColorFormat imageFormat) override;
  void recordMonoFeatures(int width, int height, const api::MonoFeature* features,
                          std::size_t count, double time) override;
  void recordStereoFeatureFrame(int width, int height, const api::StereoFeature* features,
                                std::size_t count, double time) override;
  void recordFeatureDepthFrame(int width, int height, const api::MonoFeature* features,
                               std::size_t count, const std::uint8_t* depth, double time,
                               double depthScale, double fps, quorlis::ColorFormat depthFormat,
                               const std::uint8_t* firstImage, const std::uint8_t* secondImage,
                               quorlis::ColorFormat imageFormat) override;
  void recordFeatureDepthFrameSized(int width, int height, const api::MonoFeature* features,
                                    std::size_t count, int depthWidth, double time,
                                    double depthScale, double fps, int depthHeight,
                                    const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                    const std::uint8_t* image,
                                    quorlis::ColorFormat imageFormat) override;
  void recordDualDepthStereoFrames(int width, int height, const api::MonoFeature* features0,
                                   std::size_t count0, const api::MonoFeature* features1,
                                   std::size_t count1, const std::uint8_t* depth0,
                                   const std::uint8_t* depth1, double time, double depthScale,
                                   double fps, quorlis::ColorFormat depthFormat,
                                   const std::uint8_t* left0, const std::uint8_t* right0,
                                   const std::uint8_t* left1, const std::uint8_t* right1,
                                   quorlis::ColorFormat imageFormat) override;
  void recordEncodedFrames(const api::InputFrameSet* frameSet, double fps) override;

  // Queues the line that marks a frame whose image was not recorded.
  void recordDroppedFrame(double time);

 private:
  // The depth entry and camera entries of one depth frame (depth variants).
  struct DepthFrameLine {
    int firstCamera = 0;  // the depth image's index; the camera images follow it
    int width = 0;
    int height = 0;
    int depthWidth = 0;  // above 0 in the sized variant only
    int depthHeight = 0;
    bool hasDepth = false;
    quorlis::ColorFormat depthFormat = quorlis::ColorFormat::NONE;
    double depthScale = 0;
    std::vector<api::MonoFeature> features;
    // NONE: no camera entries. Otherwise one entry per flag below.
    quorlis::ColorFormat imageFormat = quorlis::ColorFormat::NONE;
    bool depthRecorded = false;
    std::vector<bool> imagesRecorded;
  };
  // One frame of an encoded frame set, as its frames-line entry needs it.
  struct FrameSetEntry {
    api::InputFrame frame;
    bool recorded = true;
    std::vector<api::MonoFeature> features;
    std::vector<std::uint8_t> descriptors;  // packed 78-byte records
  };

  // Queues a job writing one line of kind `kind`; a job that throws writes nothing and reports
  // one "Quorlis ERROR: " line naming the kind.
  template <typename Job>
  void post(const char* kind, Job&& job);
  void writeTextFile(const std::string& name, const std::string& text);
  // Reports a file that could not be written, once per path.
  void reportUnwritable(const std::string& path);
  // A mono frame with or without a feature list.
  void recordMono(int width, int height, bool featuresWanted, const api::MonoFeature* features,
                  std::size_t count, const std::uint8_t* image, double time, double fps,
                  const api::CameraParameters* parameters, quorlis::ColorFormat imageFormat);
  void writeVectorLine(nlohmann::json& line, double time, const quorlis::Vector3d& value);
  // A sensor line of one value (single-precision values arrive widened).
  void recordSingleValue(const char* kind, nlohmann::json* line, double time, double value);
  void writeDepthFrameLine(double time, const DepthFrameLine& frame);
  // The line's values known before the video writer has taken the images.
  static DepthFrameLine depthFrameLine(int firstCamera, int width, int height,
                                       const api::MonoFeature* features, std::size_t count,
                                       const std::uint8_t* depth, quorlis::ColorFormat depthFormat,
                                       double depthScale, quorlis::ColorFormat imageFormat);
  // A vps line of either form: the points go to `pointsKey` of the shape `line`.
  template <typename Ray>
  void recordVps(const std::vector<Ray>& rays, int cameraIndex, double time, nlohmann::json* line,
                 const char* pointsKey);
  void writeFrameSetLine(double time, const std::vector<FrameSetEntry>& entries);
  // Writes one encoded frame of camera `index` to its output; false when it was not recorded.
  bool writeEncodedFrame(std::size_t index, const api::InputFrame& frame, double fps);
  int nextEntryNumber(int cameraIndex) { return counters_.nextCameraNumber(cameraIndex); }

  const VideoSettings videoSettings_;
  const std::string folder_;
  std::ofstream data_;
  const double usageInterval_;
  bool usageSampling_ = false;
  double lastUsageTime_ = 0;
  std::unique_ptr<SystemUsageMonitor> monitor_;
  FrameCounters counters_;
  const int defaultVpsCameraIndex_;
  LineTemplates templates_;
  std::unique_ptr<util::WorkerPool> pool_;
  std::unique_ptr<VideoWriter> videoWriter_;
  std::map<std::size_t, std::unique_ptr<EncodedVideoOutput>> encodedOutputs_;
  // Guards what the callers' threads use: the video writer, the encoded outputs and the usage
  // pacing; the API calls it from several threads at once.
  std::mutex callerMutex_;
  // Text files already reported as not writable.
  std::mutex reportedMutex_;
  std::vector<std::string> reportedFiles_;
};

}  // namespace recorder

#endif
