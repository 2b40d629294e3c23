#ifndef QUORLIS_TESTS_SUPPORT_CAMERA_FIXTURES_H
#define QUORLIS_TESTS_SUPPORT_CAMERA_FIXTURES_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "parameters/camera_calibration.h"

namespace test_support {

// The folder of the real EuRoC stereo excerpt below the shared data folder.
inline constexpr char kEurocFolder[] = "euroc-v101-excerpt";

// A camera description from its intrinsics.
tracker::CameraDescription describeCamera(int kind, double fx, double fy, double cx, double cy,
                                          std::vector<double> coefficients = {},
                                          float fieldOfViewDegrees = 180);

// An 8-bit grey image read from a PNG file; adds a test failure and returns an empty matrix when
// the file cannot be decoded.
cv::Mat readGreyPng(const std::string& path);

// The cameras of the EuRoC excerpt's calibration.json.
api::CameraCalibrations readEurocCalibration();

// The PNG of camera `camera` (0 or 1) at the frame with the given file name in the EuRoC excerpt.
std::string eurocFramePath(int camera, const std::string& fileName);

// The value at fraction q of the sorted values (no interpolation).
double quantile(std::vector<double> values, double q);

}  // namespace test_support

#endif
