/*
 * Collects the settings of a VIO session and turns them into a running object. The setters store
 * their argument in one shared data block, so copies of a builder, including the ones the setters
 * return, all write to the same settings. Nothing is parsed until build(), which reads the
 * configuration, configures the application's front end, reads the calibration, derives the image
 * scales, writes the recording's opening files and finally constructs the session. The order
 * matters there, because later steps use the parameters and cameras that earlier steps filled in.
 */
#include <cmath>
#include <new>
#include <sstream>
#include <string>
#include <utility>

#include "api/builder_data.h"
#include "api/input_validation.h"
#include "api/internal_api_implementation.h"
#include "api/session_recorder.h"
#include "camera/calibration_reader.h"
#include "parameters/command_line_parameters.h"
#include "util/errors.h"

namespace quorlis {
namespace {

// The cast yields null both for an empty pointer and for data of another type, so either case ends
// in the same refusal instead of a bad access.
api::BuilderData& dataOf(const std::shared_ptr<Vio::Builder::Data>& data) {
  auto* builderData = dynamic_cast<api::BuilderData*>(data.get());
  if (builderData == nullptr) {
    util::fail("This Vio::Builder holds no builder data: make builders with Vio::builder().");
  }
  return *builderData;
}

// Refuses a scale that makes a calibrated camera's images smaller than a pixel or larger than any
// image the calibration itself may give. Scales of 0 or less are left to the calibration view,
// which refuses them.
void checkScaledImageSizes(const api::CameraCalibrations& cameras,
                           const std::vector<double>& scales) {
  // `scales` must hold one entry per camera. Sizes are computed as doubles, so a huge scale cannot
  // overflow an int before the test. Example: 640x480 at scale 0.001 rounds to 1x0 and is refused
  // for its height. Cameras without calibrated dimensions are skipped, as there is nothing to
  // scale.
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const api::CameraCalibration& camera = cameras[i];
    if (!(scales[i] > 0) || camera.imageWidth < 1 || camera.imageHeight < 1) continue;
    const double width = std::round(scales[i] * camera.imageWidth);
    const double height = std::round(scales[i] * camera.imageHeight);
    const auto fits = [](double side) { return side >= 1 && side <= api::kMaxImageSide; };
    if (!fits(width) || !fits(height)) {
      util::fail(
          "Camera %zu images would be %.0fx%.0f pixels at scale %g, outside 1 to %d pixels a "
          "side.",
          i, width, height, scales[i], api::kMaxImageSide);
    }
  }
}

// One factor per calibrated camera: how much larger its input images are than calibrated.
std::vector<double> cameraScaleFactors(const api::BuilderData& data,
                                       const api::CameraCalibrations& cameras) {
  // A negative value means that no common scale was requested. `cameras` must not be empty, since
  // the common scale is taken from the first camera: a requested width of 960 against a calibrated
  // 1920 gives 0.5 for every camera without a setting of its own.
  double globalScale = -1.0;
  if (data.scaledImageWidth >= 1) {
    const int calibratedWidth = cameras.front().imageWidth;
    if (calibratedWidth < 1) {
      util::fail(
          "setCalibrationJSONScaled() requires image dimensions to be specified in the "
          "calibration JSON.\n  In all camera objects, use syntax like: \"imageHeight\": 1080, "
          "\"imageWidth\": 1920");
    }
    globalScale = static_cast<double>(data.scaledImageWidth) / calibratedWidth;
  }
  std::vector<double> scales(cameras.size(), 1.0);
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    const int calibratedWidth = cameras[i].imageWidth;
    // An image width given for this camera has the highest priority: 1280 against a calibrated 640
    // gives 2.0, and any explicit or common scale is passed over.
    if (i < data.cameraImageWidths.size() && calibratedWidth > 0 &&
        data.cameraImageWidths[i] > 0) {
      scales[i] = static_cast<double>(data.cameraImageWidths[i]) / calibratedWidth;
      continue;
    }
    double scale = globalScale;
    // An explicit camera scale replaces the common one, and a negative entry counts as not given.
    // With neither, the factor stays at 1.0.
    if (i < data.cameraScales.size() && data.cameraScales[i] >= 0.0) scale = data.cameraScales[i];
    if (scale >= 0.0) scales[i] = scale;
  }
  checkScaledImageSizes(cameras, scales);
  return scales;
}

// Runs one step of build() so that whatever it refuses reaches the caller as the interface's one
// kind of refusal: a std::runtime_error whose text begins "Quorlis error: " (the configuration
// readers' bad parameter values, std::invalid_argument without the prefix, included). Running out
// of memory stays std::bad_alloc.
template <class Step>
auto refusingAsQuorlisError(Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::bad_alloc&) {
    // This handler must come before the catch-all one, which would otherwise turn memory
    // exhaustion into an ordinary refusal.
    throw;
  } catch (...) {
    api::rethrowAsApiError(nullptr);
  }
}

}  // namespace

Vio::Builder::Builder(std::shared_ptr<Data> data) : data_(std::move(data)) {}

Vio::Builder Vio::builder() { return Builder(std::make_shared<api::BuilderData>()); }

// Replaces the calibration text but leaves a width set by setCalibrationJSONScaled() in force.
Vio::Builder Vio::Builder::setCalibrationJSON(const std::string& json) {
  dataOf(data_).calibrationJson = json;
  return *this;
}

// The height is not used: one factor derived from the width scales both sides. A width below 1
// requests no scaling.
Vio::Builder Vio::Builder::setCalibrationJSONScaled(const std::string& json, int width, int) {
  api::BuilderData& data = dataOf(data_);
  data.calibrationJson = json;
  data.scaledImageWidth = width;
  return *this;
}

Vio::Builder Vio::Builder::setConfigurationJSON(const std::string& json) {
  dataOf(data_).configurationJson = json;
  return *this;
}

Vio::Builder Vio::Builder::setConfigurationYAML(const std::string& yaml) {
  dataOf(data_).configurationYaml = yaml;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingFolder(const std::string& folder) {
  dataOf(data_).recordingFolder = folder;
  return *this;
}

Vio::Builder Vio::Builder::setRecordingOnly(bool recordingOnly) {
  dataOf(data_).recordingOnly = recordingOnly;
  return *this;
}

Vio::Builder Vio::Builder::setFrontend(std::unique_ptr<Frontend> frontend) {
  dataOf(data_).frontend = std::move(frontend);
  return *this;
}

Vio::Builder Vio::Builder::setMapperCallback(const MapperCallback& callback) {
  dataOf(data_).mapperCallback = callback;
  return *this;
}

Vio::Builder Vio::Builder::setAutoExposureCallback(const AutoExposureCallback& callback) {
  dataOf(data_).autoExposureCallback = callback;
  return *this;
}

std::unique_ptr<Vio> Vio::Builder::build() {
  api::BuilderData& data = dataOf(data_);
  // Taken out of the shared data before anything can fail, so the front end is used up by this
  // call. A second build() runs without one unless setFrontend() is called again.
  std::unique_ptr<Frontend> frontend = std::move(data.frontend);
  const std::string yaml = data.configurationYaml;
  const std::string json = data.configurationJson;

  // A parameter record already present in the data is used as it is: the YAML and JSON texts are
  // not applied to it, though they still reach the front end and the recording below.
  std::shared_ptr<CommandLineParameters> record = data.parameters;
  if (!record) {
    record = refusingAsQuorlisError([&] {
      auto created = std::make_shared<CommandLineParameters>(0, nullptr, true);
      if (!yaml.empty()) {
        if (!json.empty()) {
          util::fail("Got both a configuration YAML and a configuration JSON: give one of them.");
        }
        std::istringstream stream(yaml);
        created->applyYaml(stream);
      } else if (!json.empty()) {
        std::istringstream stream(json);
        created->applyJson(stream);
      }
      return created;
    });
  }
  // The application's own front end may throw what it likes.
  if (frontend) {
    // The front end receives the raw YAML text. Without any configuration it is not configured at
    // all, and a JSON configuration is refused.
    if (!yaml.empty()) {
      frontend->configure(yaml);
    } else if (!json.empty()) {
      util::fail("must use YAML config with frontend");
    }
  }

  return refusingAsQuorlisError([&]() -> std::unique_ptr<Vio> {
    const std::string calibrationText = data.calibrationJson;
    if (calibrationText.empty()) util::fail("no calibration JSON data");
    {
      std::istringstream stream(calibrationText);
      api::readCalibrationJson(*record, stream);
    }
    // Stored before the parameters are assigned to the block below, so that the block receives the
    // calibration text as well.
    record->parameters.calibrationJson = calibrationText;

    auto block = std::make_unique<api::InternalAPI::DebugParameters>();
    block->parameters = record->parameters;
    // Has to precede cameraScaleFactors(), which reads the first camera.
    if (record->cameras.empty()) util::fail("No cameras defined in calibration file.");
    block->cameraScales = cameraScaleFactors(data, record->cameras);
    block->recordingOnly = data.recordingOnly;
    block->recordingFolder = data.recordingFolder;

    // This recorder lasts only for this block: it writes the calibration and configuration texts
    // and is gone before the session object is constructed. It is also created before the mapper
    // callback changes any options.
    if (!block->recordingFolder.empty()) {
      std::unique_ptr<recorder::Recorder> files =
          recorder::Recorder::create(block->recordingFolder, block->parameters, "data.jsonl");
      files->writeCalibration(calibrationText);
      if (!yaml.empty()) files->writeVioConfig(yaml);
      if (!json.empty()) files->writeConfiguration(json);
    }

    block->mapperCallback = data.mapperCallback;
    // A mapper callback switches SLAM and the keeping of color frames on and the reset on lost
    // tracking off, whatever the configuration said.
    if (block->mapperCallback) {
      block->parameters.slam.useSlam = true;
      block->parameters.odometry.keepColorFrames = true;
      block->parameters.odometry.resetOnLost = false;
    }
    block->autoExposureCallback = data.autoExposureCallback;
    return std::make_unique<api::InternalAPIImplementation>(*block, std::move(frontend),
                                                            record->cameras);
  });
}

}  // namespace quorlis
