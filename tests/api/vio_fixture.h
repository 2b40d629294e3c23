/*
 * Holds what the engine tests have in common: the EuRoC calibration, a base configuration, a way
 * to build an engine from both, samples of a device at rest, and small helpers for matrices and
 * exception texts. A typical test passes `yaml()` to `buildInternal()`, moves time forward with
 * `feedRest()` and then looks at the engine's outputs.
 */
#ifndef QUORLIS_TESTS_API_VIO_FIXTURE_H
#define QUORLIS_TESTS_API_VIO_FIXTURE_H

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/internal_api.h"
#include "quorlis/vio.h"
#include "tests/support/shared_data.h"
#include "tests/support/vio_fakes.h"

namespace vio_fixture {

// A file that cannot be opened reads as an empty string; no exception is thrown.
inline std::string readText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::string eurocCalibration() {
  return readText(test_support::sharedDataPath("euroc-v101-excerpt/calibration.json"));
}

// The EuRoC calibration with `imuForward` set.
inline std::string eurocCalibrationWithForward() {
  nlohmann::json document = nlohmann::json::parse(eurocCalibration());
  document["imuForward"] = {0.0, 0.0, 1.0};
  return document.dump();
}

// The settings every engine of these tests runs with, then `extra` YAML lines.
inline std::string yaml(const std::string& extra = "") {
  return "useCameraFrames: false\nvioThread: false\nframesPaceImu: false\n" + extra;
}

inline std::unique_ptr<api::InternalAPI> buildInternal(const std::string& configuration,
                                                       const std::string& folder = "",
                                                       bool recordingOnly = false) {
  std::unique_ptr<quorlis::Vio> vio = quorlis::Vio::builder()
                                          .setCalibrationJSON(eurocCalibration())
                                          .setConfigurationYAML(configuration)
                                          .setRecordingFolder(folder)
                                          .setRecordingOnly(recordingOnly)
                                          .build();
  // Moves the ownership to a pointer of the internal type, which tests need for polling outputs.
  return std::unique_ptr<api::InternalAPI>(dynamic_cast<api::InternalAPI*>(vio.release()));
}

// Gyroscope and accelerometer samples of a device at rest at `rate` Hz over [from, to).
inline void feedRest(quorlis::Vio& vio, double from, double to, double rate = 100.0) {
  // Adding 0.5 rounds to the nearest count: from 3.2 to 4.0 the product falls just below 80 and
  // would be cut to 79.
  const int count = static_cast<int>((to - from) * rate + 0.5);
  for (int i = 0; i < count; ++i) {
    // The end is left out, so calls with adjoining ranges give no time stamp twice.
    const double t = from + i / rate;
    vio.addGyro(t, {0.0, 0.0, 0.0});
    vio.addAcc(t, {0.0, 0.0, 9.81});
  }
}

inline quorlis::Matrix3d diagonal(double x, double y, double z) {
  return {{{x, 0.0, 0.0}, {0.0, y, 0.0}, {0.0, 0.0, z}}};
}

inline Eigen::Matrix3d toEigen(const quorlis::Matrix3d& m) {
  Eigen::Matrix3d result;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
  }
  return result;
}

// The text of the exception `operation` throws; empty when it throws none.
template <typename Operation>
std::string errorOf(Operation operation) {
  try {
    operation();
  } catch (const std::exception& e) {
    // Only exceptions derived from `std::exception` are turned into text; others pass through to
    // the caller.
    return e.what();
  }
  return "";
}

}  // namespace vio_fixture

#endif
