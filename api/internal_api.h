#ifndef QUORLIS_API_INTERNAL_API_H
#define QUORLIS_API_INTERNAL_API_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "parameters/parameters.h"
#include "quorlis/vio.h"

namespace odometry {
class VisualizationSink;
}  // namespace odometry

namespace tracker {
class FrameSet;
class PublicCamera;
class ScaledPublicCamera;
}  // namespace tracker

namespace util {
struct LidarSample;
}  // namespace util

namespace api {

struct InputFrameSet;
struct MonoFeature;

class VisualizationHelper;

// The engine with its outputs polled instead of delivered to a callback.
class PollingAPI : public quorlis::Vio {
 public:
  // An output is queued (or the engine is shutting down).
  virtual bool hasOutput() = 0;
  // The oldest queued output, or empty; never blocks.
  virtual std::shared_ptr<const quorlis::VioOutput> getOutput() = 0;
  // Waits for an output; empty only once the engine is being destroyed or its waits ended.
  virtual std::shared_ptr<const quorlis::VioOutput> waitForOutput() = 0;
  // Ends VIO output delivery for good: waiting and later waitForOutput calls return empty. The
  // engine, and the delivery of its mapper outputs, live on until it is destroyed.
  virtual void endOutputWaits() = 0;
  // Outputs discarded so far because the output queue was full (`discardOldOutputs`): lost to a
  // caller that reads them too slowly.
  virtual std::uint64_t discardedOutputs() const = 0;
};

// The engine behind the public API, with the operations the engine's own front ends (replay,
// device plug-ins) use. Its nested types are the implementations of the public camera and output
// types: the cameras live with the camera models (camera/public_camera.h) so that the layers under
// the API can make them too; the output is defined in output.h.
class InternalAPI : public PollingAPI {
 public:
  using CameraImpl = tracker::PublicCamera;
  using ScaledCamera = tracker::ScaledPublicCamera;
  class Output;

  // What the builder hands to the engine.
  struct DebugParameters {
    odometry::Parameters parameters;
    quorlis::Vio::MapperCallback mapperCallback;
    quorlis::Vio::AutoExposureCallback autoExposureCallback;
    // Non-empty: record the session into this folder.
    std::string recordingFolder;
    // Record inputs without running the engine.
    bool recordingOnly = false;
    // Per calibrated camera: input image size over calibrated size.
    std::vector<double> cameraScales;
  };

  using FrameSetCallback = std::function<void(std::shared_ptr<const tracker::FrameSet>)>;

  virtual void addLidar(const util::LidarSample& sample) = 0;
  // Colour and depth of their own sizes; the depth aligned to the colour image, or not.
  virtual void addFrameRGBDSized(double time, int colorWidth, int colorHeight, int depthWidth,
                                 int depthHeight, const std::uint8_t* colorData,
                                 const std::uint8_t* depthData, quorlis::ColorFormat colorFormat,
                                 quorlis::ColorFormat depthFormat, int cameraIndex,
                                 double depthScale) = 0;
  virtual void addFrameRGBDUnaligned(double time, int colorWidth, int colorHeight, int depthWidth,
                                     int depthHeight, const std::uint8_t* colorData,
                                     const std::uint8_t* depthData,
                                     quorlis::ColorFormat colorFormat,
                                     quorlis::ColorFormat depthFormat, int cameraIndex,
                                     double depthScale) = 0;
  // Feature points tracked by the caller, without an image, with one, or with depth.
  virtual void addFrameFeatures(double time, int width, int height, const MonoFeature* features,
                                std::size_t featureCount, int cameraIndex) = 0;
  virtual void addFrameMonoWithFeatures(double time, int width, int height,
                                        const MonoFeature* features, std::size_t featureCount,
                                        const std::uint8_t* imageData,
                                        quorlis::ColorFormat imageFormat, int cameraIndex) = 0;
  virtual void addFrameFeaturesWithDepth(double time, int width, int height,
                                         const MonoFeature* features, std::size_t featureCount,
                                         const std::uint8_t* depthData,
                                         quorlis::ColorFormat depthFormat,
                                         const std::uint8_t* firstImage,
                                         const std::uint8_t* secondImage,
                                         quorlis::ColorFormat imageFormat, int cameraIndex,
                                         double depthScale) = 0;
  virtual void addFrameMonoFeaturesWithDepth(double time, int width, int height,
                                             const MonoFeature* features,
                                             std::size_t featureCount, int depthWidth,
                                             int depthHeight, const std::uint8_t* depthData,
                                             quorlis::ColorFormat depthFormat,
                                             const std::uint8_t* imageData,
                                             quorlis::ColorFormat imageFormat, int cameraIndex,
                                             double depthScale) = 0;
  // Frames of several cameras, possibly encoded video (then only recorded).
  virtual void addFrameSetEncoded(const InputFrameSet* frameSet) = 0;
  // A frame set of several cameras, assembled by the caller.
  virtual void addFrameSet(const tracker::FrameSet& frameSet) = 0;
  // An optional observer of the engine; an empty pointer keeps the one attached before.
  virtual void setDebugSink(const std::shared_ptr<odometry::VisualizationSink>& sink) = 0;
  // Also makes every frame set carry colour copies of its frames.
  virtual void setFrameSetCallback(const FrameSetCallback& callback) = 0;
  virtual void setVisualizationEnabled(bool enabled) = 0;
  // One JSON value into the recording; nothing without one.
  virtual void recordJson(const nlohmann::json& value) = 0;
  // Made at 320 x 200 on first call; the same object afterwards.
  virtual VisualizationHelper* getVisualizationHelper() = 0;
};

}  // namespace api

#endif
