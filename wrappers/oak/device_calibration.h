#ifndef QUORLIS_WRAPPERS_OAK_DEVICE_CALIBRATION_H
#define QUORLIS_WRAPPERS_OAK_DEVICE_CALIBRATION_H

// The calibration stored in an OAK device as the engine's calibration JSON, together with the
// colour-camera facts that a session keeps. Reads the device through the Python package
// "depthai"; needs the interpreter lock, and Python errors propagate.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>

#include "wrappers/oak/calibration_text.h"
#include "wrappers/oak/configuration.h"

namespace quorlis {
namespace daiPlugin {

struct DeviceCalibration {
  std::string calibrationJson;
  // Colour camera to (rectified, when the mono images are) primary camera; the identity when the
  // colour images are the primary input.
  Matrix4 rgbToPrimary = identityMatrix4();
  // At colorWidth x colorHeight; the identity when no colour camera is connected.
  std::array<std::array<double, 3>, 3> colorIntrinsics{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  std::vector<float> colorDistortion;
  std::int32_t primaryWidth = 0;
  std::int32_t primaryHeight = 0;
  std::int32_t colorSensorWidth = 0;
  std::int32_t colorSensorHeight = 0;
  pybind11::object colorSensorResolution;  // depthai.ColorCameraProperties.SensorResolution member
  std::int32_t colorWidth = 0;
  std::int32_t colorHeight = 0;
  double depthScale = 0.001;  // metres per depth unit
};

// imuToCameraLeft overrides the board's IMU-to-left-camera transform when its element [4][4] is
// not zero. device is the depthai.Device.
DeviceCalibration calibrationToJson(const Configuration& configuration,
                                    const Matrix4& imuToCameraLeft,
                                    const pybind11::object& device);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
