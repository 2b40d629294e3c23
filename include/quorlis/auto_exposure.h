#ifndef QUORLIS_AUTO_EXPOSURE_H
#define QUORLIS_AUTO_EXPOSURE_H

#include <array>
#include <cstdint>

namespace quorlis {

// One choice of the camera auto-exposure, handed to the application's auto-exposure callback,
// which applies it to the device.
struct AutoExposureOutput {
  // Target minus measured mean brightness.
  std::int32_t brightnessError;
  std::uint8_t meanBrightness;
  // The chosen exposure time in microseconds and gain, the same in both elements.
  std::array<std::uint32_t, 2> exposureTimes;
  std::array<std::uint32_t, 2> gains;
  // Timestamp of the measured frame, seconds; -1 for the initial report.
  double time;
  // Camera index of the measured frame; -1 for the initial report.
  std::int32_t cameraIndex;
};

}  // namespace quorlis

#endif
