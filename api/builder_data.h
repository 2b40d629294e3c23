#ifndef QUORLIS_API_BUILDER_DATA_H
#define QUORLIS_API_BUILDER_DATA_H

#include <memory>
#include <string>
#include <vector>

#include "quorlis/vio.h"

class CommandLineParameters;

namespace api {

// What a Vio builder collects before build(). The replay also presets `parameters`,
// `cameraScales` and `cameraImageWidths`, which have no public setter.
struct BuilderData : quorlis::Vio::Builder::Data {
  std::string configurationYaml;
  std::string configurationJson;
  std::string calibrationJson;
  std::string recordingFolder;
  // Taken by the first build() that finds it.
  std::unique_ptr<quorlis::Frontend> frontend;
  // A record already filled: build() applies no configuration text to it.
  std::shared_ptr<CommandLineParameters> parameters;
  // setCalibrationJSONScaled's width; below 1: none.
  int scaledImageWidth = -1;
  // Per camera: scale factor (negative: none) and actual input width (0 or less: none).
  std::vector<double> cameraScales;
  std::vector<int> cameraImageWidths;
  bool recordingOnly = false;
  quorlis::Vio::MapperCallback mapperCallback;
  quorlis::Vio::AutoExposureCallback autoExposureCallback;
};

}  // namespace api

#endif
