#include "tests/support/camera_fixtures.h"

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>
#include <lodepng.h>

#include "camera/calibration_reader.h"
#include "parameters/command_line_parameters.h"
#include "tests/support/shared_data.h"

namespace test_support {

tracker::CameraDescription describeCamera(int kind, double fx, double fy, double cx, double cy,
                                          std::vector<double> coefficients, float fieldOfViewDegrees) {
  tracker::CameraDescription description;
  description.focalLengthX = fx;
  description.focalLengthY = fy;
  description.principalPointX = cx;
  description.principalPointY = cy;
  description.kind = kind;
  description.distortionCoefficients = std::move(coefficients);
  description.fieldOfViewDegrees = fieldOfViewDegrees;
  return description;
}

cv::Mat readGreyPng(const std::string& path) {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
  const unsigned error = lodepng::decode(pixels, width, height, path, LCT_GREY, 8);
  if (error != 0) {
    ADD_FAILURE() << path << ": " << lodepng_error_text(error);
    return {};
  }
  return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, pixels.data()).clone();
}

api::CameraCalibrations readEurocCalibration() {
  CommandLineParameters run(0, nullptr, true);
  std::ifstream stream(sharedDataPath(std::string(kEurocFolder) + "/calibration.json"));
  api::readCalibrationJson(run, stream);
  return run.cameras;
}

std::string eurocFramePath(int camera, const std::string& fileName) {
  return sharedDataPath(std::string(kEurocFolder) + "/mav0/cam" + std::to_string(camera) + "/data/" + fileName);
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

}  // namespace test_support
