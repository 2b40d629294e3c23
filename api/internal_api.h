#ifndef QUORLIS_API_INTERNAL_API_H
#define QUORLIS_API_INTERNAL_API_H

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

class VisualizationHelper;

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
