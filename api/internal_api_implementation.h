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

#include "api/camera_parameters.h"
#include "api/input_validation.h"
#include "api/internal_api.h"
#include "api/output.h"
#include "parameters/camera_calibration.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/vio.h"
#include "tracker/frames/feature.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/allocator.h"
#include "util/lidar_sample.h"
#include "util/spin_lock.h"

namespace odometry {
struct Output;
}  // namespace odometry

namespace recorder {
class Recorder;
}  // namespace recorder

namespace tracker {
class Camera;
struct CameraDescription;
class DepthFrame;
class DepthFrontend;
class FrontendTracker;
class Image;
class ImageUndistorter;
class LegacyTracker;
class RgbdFrontend;
}  // namespace tracker

namespace util {
class Bitmap;
}  // namespace util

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

// The OpenCV element type of a depth image of `depthFormat`: GRAY (8-bit) or GRAY16; others fail
// with "Unsupported depth format %d".
int depthMatrixType(quorlis::ColorFormat depthFormat);

// The one object behind quorlis::Vio. Owns the parameter copy, the calibration view, the pools,
// the output processor, the engine adapter (not when only recording) and the recorder (with a
// recording folder). Input operations check their numbers first, then record, then pass the input
// on; the output conversion turns each odometry output into a pooled public output, records it and
// hands it to the output processor.
//
// Threads: the inputs fall into three paths, each serialised by its own lock, so that a program
// may call any operation from any thread: camera frames (every frame and feature input and the
// frame-set settings), IMU samples (addAcc, addGyro and setDebugSink: without the processing
// thread they run the odometry's steps, and the pairing, the synchroniser and the steps take one
// feeder at a time; taken twice per IMU pair, its lock is a spin lock that costs a third of a
// mutex), and every other sample, setting and recording call. Destruction
// closes the outputs, waits for the calls in progress, and makes calls that begin meanwhile do
// nothing.
class InternalAPIImplementation : public InternalAPI {
 public:
  // Only the builder constructs it.
  InternalAPIImplementation(const DebugParameters& parameters,
                            std::unique_ptr<quorlis::Frontend> frontend,
                            const CameraCalibrations& cameras);
  // Closes the output processor (so that a conversion waiting for room returns), waits for the
  // input calls in progress, then destroys the engine adapter, the recorder and the output
  // processor, in this order.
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
  // Per-frame intrinsics for a mono frame; the camera of frame index 0 is rebuilt from them.
  void addFrameMonoWithParameters(double time, const CameraParameters* parameters, int width,
                                  int height, const std::uint8_t* data,
                                  quorlis::ColorFormat format, int cameraIndex);
  // Colour and depth of their own sizes; the depth aligned to the colour image, or not.
  void addFrameRGBDSized(double time, int colorWidth, int colorHeight, int depthWidth,
                         int depthHeight, const std::uint8_t* colorData,
                         const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
                         quorlis::ColorFormat depthFormat, int cameraIndex,
                         double depthScale) override;
  void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
                             int depthHeight, const std::uint8_t* colorData,
                             const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
                             quorlis::ColorFormat depthFormat, int cameraIndex,
                             double depthScale) override;
  void addFrameMonoFromBitmap(double time, const quorlis::Bitmap& bitmap, int cameraIndex);
  void addFrameStereoFromBitmaps(double time, const quorlis::Bitmap& left,
                                 const quorlis::Bitmap& right, int cameraIndex);
  // Feature points tracked by the caller, with optional images and depth.
  void addFrameFeatures(double time, int width, int height, const MonoFeature* features,
                        std::size_t featureCount, int cameraIndex) override;
  void addFrameMonoWithFeatures(double time, int width, int height, const MonoFeature* features,
                                std::size_t featureCount, const std::uint8_t* imageData,
                                quorlis::ColorFormat imageFormat, int cameraIndex) override;
  void addFrameStereoFeatures(double time, int width, int height, const StereoFeature* features,
                              std::size_t featureCount, int cameraIndex) override;
  void addFrameStereoWithFeatures(double time, int width, int height, const StereoFeature* features,
                                  std::size_t featureCount, const std::uint8_t* leftData,
                                  const std::uint8_t* rightData, quorlis::ColorFormat format,
                                  int cameraIndex) override;
  void addFrameFeaturesWithDepth(double time, int width, int height, const MonoFeature* features,
                                 std::size_t featureCount, const std::uint8_t* depthData,
                                 quorlis::ColorFormat depthFormat, const std::uint8_t* firstImage,
                                 const std::uint8_t* secondImage,
                                 quorlis::ColorFormat imageFormat, int cameraIndex,
                                 double depthScale) override;
  void addFrameMonoFeaturesWithDepth(double time, int width, int height,
                                     const MonoFeature* features, std::size_t featureCount,
                                     int depthWidth, int depthHeight,
                                     const std::uint8_t* depthData,
                                     quorlis::ColorFormat depthFormat,
                                     const std::uint8_t* imageData,
                                     quorlis::ColorFormat imageFormat, int cameraIndex,
                                     double depthScale) override;
  // Frames of several cameras, possibly encoded video (then only recorded).
  void addFrameSetEncoded(const InputFrameSet* frameSet) override;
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
  void endOutputWaits() override;
  std::uint64_t discardedOutputs() const override;

  void addLidar(const util::LidarSample& sample) override;
  void addFrameSet(const tracker::FrameSet& frameSet) override;
  void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) override;
  void setFrameSetCallback(const FrameSetCallback& callback) override;
  void setVisualizationEnabled(bool enabled) override;
  void recordJson(const nlohmann::json& value) override;
  VisualizationHelper* getVisualizationHelper() override;

  // One mono or stereo frame into the recording; throws without a recorder, and for two images
  // of different sizes.
  void recordFrames(const CameraParameters* first, const CameraParameters* second,
                    util::Bitmap* firstBitmap, util::Bitmap* secondBitmap,
                    quorlis::ColorFormat format, double time);
  // The same with focal lengths only (the principal points unset); the unnamed arguments are not
  // used.
  void recordFrameBitmaps(quorlis::ColorFormat format, int, util::Bitmap* firstBitmap,
                          util::Bitmap* secondBitmap, double time, double,
                          double firstFocalLength, double secondFocalLength);
  void recordFrameBitmapsWithParameters(const CameraParameters* first,
                                        const CameraParameters* second,
                                        quorlis::ColorFormat format, int,
                                        util::Bitmap* firstBitmap, util::Bitmap* secondBitmap,
                                        double time);

  // The output conversion: one odometry output becomes one public output, recorded and handed to
  // the output processor. Called by the engine adapter.
  void onOdometryOutput(const odometry::Output& result);

 private:
  bool engineTakes(bool inputSwitch) const { return inputSwitch && vioCore != nullptr; }

  // Runs the body of the public operation `operation` under its path's lock; nothing once
  // destruction has begun. Failures leave as the API's one kind of error.
  template <class Mutex, class Body>
  void runInput(Mutex& mutex, const char* operation, Body&& body) {
    std::lock_guard<Mutex> lock(mutex);
    if (closing.load(std::memory_order_relaxed)) return;
    try {
      body();
    } catch (...) {
      rethrowAsApiError(operation);
    }
  }

  // Checks, records and passes on one global pose; refusals name `operation`, the public call.
  void acceptGlobalPose(const char* operation, const quorlis::GlobalPoseInput& input);

  // Camera inputs (camera_inputs.cpp).
  void addFrame(double time, util::Bitmap& bitmap, quorlis::ColorFormat format,
                CameraParameters parameters, int cameraIndex, bool rebuild);
  void addStereoFrames(double leftTime, double rightTime, util::Bitmap& left, util::Bitmap& right,
                       quorlis::ColorFormat format, CameraParameters leftParameters,
                       CameraParameters rightParameters, int cameraIndex);
  void addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth,
                                int depthHeight, const std::uint8_t* colorData,
                                const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
                                quorlis::ColorFormat depthFormat, double depthScale,
                                int cameraIndex, bool aligned);
  // Auto-exposure (for frames with pixels) and frame counting after recording: false when the
  // frame goes no further.
  bool admitFrame(int width, int height, const std::uint8_t* pixels, quorlis::ColorFormat format,
                  double time, int cameraIndex);
  std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>
  createFrontendImages(util::Bitmap& first, util::Bitmap* second,
                       std::shared_ptr<const tracker::Camera> firstCamera,
                       std::shared_ptr<const tracker::Camera> secondCamera);
  void resetVisualizationHelper(int width, int height);
  // Takes a pooled copy of `source`'s pixels.
  std::shared_ptr<util::Bitmap> copyFrame(util::Allocator<util::Bitmap>& pool,
                                          const util::Bitmap& source);

  // Feature inputs (feature_inputs.cpp).
  void addFeatureFrame(int width, int height, const MonoFeature* features,
                       std::size_t featureCount, int depthWidth, double time, double depthScale,
                       int depthHeight, const std::uint8_t* depthData,
                       quorlis::ColorFormat depthFormat, const std::uint8_t* firstImage,
                       const std::uint8_t* secondImage, quorlis::ColorFormat imageFormat,
                       bool aligned, int cameraIndex);
  void addStereoFeatureFrame(int width, int height, const std::vector<tracker::Feature>& features,
                             const std::uint8_t* leftData, const std::uint8_t* rightData,
                             double time, quorlis::ColorFormat format, int cameraIndex);
  // Fills `featureScratch` from the caller's stereo features.
  void convertStereoFeatures(const StereoFeature* features, std::size_t featureCount);

  // Frame-set assembly (frame_set_assembly.cpp).
  void finishFrameSet(std::shared_ptr<tracker::FrameSet>& frameSet);
  void processInputFrameSet(std::shared_ptr<tracker::FrameSet>& frameSet, bool copyAll);
  void updateOutputCameras(const tracker::FrameSet& frameSet);
  void attachDepthFrame(tracker::FrameSet& frameSet);
  // Makes the working camera lists the ones the output conversion reads.
  void publishCameras();

  // Per-frame cameras and copies (frame_cameras.cpp).
  tracker::CameraDescription buildCameraDescription(int width, int height, int frameIndex,
                                                    const CameraParameters& parameters) const;
  std::shared_ptr<const tracker::Camera> cameraForFrame(
      int frameIndex, const tracker::CameraDescription& description, int width, int height,
      bool rebuild);
  std::shared_ptr<util::Bitmap> copyAsColorFrame(util::Bitmap& bitmap, quorlis::ColorFormat format);
  std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap& bitmap);

  // The input paths (see the class comment); frames and other samples nest their operations.
  std::recursive_mutex frameMutex;
  util::SpinLock imuMutex;
  std::recursive_mutex sampleMutex;
  std::atomic<bool> closing{false};
  nlohmann::json outputDebugJson;
  // Camera inputs that passed the auto-exposure wait, processed or not.
  std::uint64_t frameCounter = 0;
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
  // A pool ran dry and its message was given: not again until it hands out an item again (a
  // caller that keeps every output would otherwise get one line per output). Under `outputMutex`.
  bool outputPoolDry = false;
  bool gnssOutputPoolDry = false;
  // The front ends must outlive the frame sets that hold their images.
  std::unique_ptr<tracker::LegacyTracker> legacyTracker;
  std::unique_ptr<tracker::FrontendTracker> frontendTracker;
  std::unique_ptr<tracker::RgbdFrontend> rgbdFrontend;
  std::unique_ptr<tracker::DepthFrontend> depthFrontend;
  std::unique_ptr<tracker::ImageUndistorter> imageUndistorter;
  std::unique_ptr<util::Allocator<util::Bitmap>> frameCopyPool;
  std::unique_ptr<util::Allocator<util::Bitmap>> colorCopyPool;
  std::unique_ptr<util::Allocator<util::Bitmap>> grayCopyPool;
  std::vector<tracker::Feature> featureScratch;
  // The bitmap-copy road fills it and hands it on; its bitmaps are shared, never its frames.
  tracker::FrameSet scratchFrameSet;
  // The cameras by frame index as the camera inputs keep them; published as a whole.
  OutputCameraSnapshot cameras;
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
