/*
 * Turns a finished calibration into a JSON document and delivers it to a file or to standard
 * output. writeCalibrationJson derives the time shift, has calibrationToJson build the document,
 * serialises it and then picks the destination. Cameras are matched by index, so image_sizes,
 * camera_models and T_i_c must run in parallel. Two optional pointers decide whether IMU biases
 * appear and which extrinsics are used.
 */
#include "wrappers/calibration/runner/calibration_output.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/paths.h"
#include "wrappers/calibration/imu_phase/spline_optimization.h"

namespace quorlis {
namespace calibration {
namespace {

constexpr int kIndent = 4;
constexpr double kSecondsPerNanosecond = 1e-9;

// The calibration.json name of a model and the range of its parameters that are its distortion
// coefficients (first index, count).
struct OutputModel {
  const char* short_name;
  const char* json_name;
  int first_coefficient;
  int coefficient_count;
};
// Parameters 0 to 3 are written as focal lengths and principal point, so coefficients start at
// index 4: "kb4" takes params[4] to params[7]. A count of 0, as for "pinhole", leaves out the
// distortion key.
constexpr OutputModel kOutputModels[] = {
    {"kb4", "kannala-brandt4", 4, 4},
    {"kb18", "kannala-brandt18", 4, 18},
    {"ds", "doublesphere", 4, 2},
    {"pinhole", "pinhole", 4, 0},
    {"pinhole-radtan8", "brown-conrady", 4, 8},
};

std::string prettyText(const nlohmann::json& document) {
  return document.dump(kIndent, ' ', false);
}

void writeText(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::trunc);
  if (!file.is_open()) rigcal::throwCalibrationError("Cannot open %s for writing.", path.c_str());
  // std::endl flushes, so a write error such as a full disk already shows in the stream state
  // tested next instead of being lost in the destructor.
  file << text << std::endl;
  if (!file) rigcal::throwCalibrationError("Cannot write %s.", path.c_str());
}

}  // namespace

// The rotation block is the standard expansion of a quaternion and holds for unit length. A
// quarter turn about z (z = w = √½) gives 1 − 2·0.5 = 0 and 2·(0 − 0.5) = −1, so the first row
// starts 0, −1, 0.
nlohmann::json transformToJsonMatrix(const util::SE3& transform) {
  const Eigen::Quaterniond& q = transform.unitQuaternion();
  const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
  const Eigen::Vector3d& t = transform.translation();
  return nlohmann::json::array({
      {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), t.x()},
      {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), t.y()},
      {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), t.z()},
      {0.0, 0.0, 0.0, 1.0},
  });
}

nlohmann::json calibrationToJson(const rigcal::Calibration<double>& calibration,
                                 const rigcal::Calibration<double>* camera_phase,
                                 const rigcal::SplineOptimization<5, double>* imu_phase,
                                 double shift_seconds) {
  nlohmann::json document;
  if (imu_phase) {
    const rigcal::Calibration<double>& imu = *imu_phase->calib;
    // Generic because the two bias records differ in length (9 and 12 entries). Both begin with
    // the additive bias; the scale entries behind it are not written.
    const auto additive = [](const auto& bias) {
      return nlohmann::json::array({bias[0], bias[1], bias[2]});
    };
    document["gyroscope"]["additiveBias"] = additive(imu.gyroscope_calibration_bias);
    document["accelerometer"]["additiveBias"] = additive(imu.accelerometer_calibration_bias);
  }
  for (std::size_t i = 0; i < calibration.image_sizes.size(); ++i) {
    const rigcal::AnyCameraModel& model = calibration.camera_models.at(i);
    Eigen::VectorXd params;
    model.getParameters(params);
    nlohmann::json camera;
    camera["focalLengthX"] = params[0];
    camera["focalLengthY"] = params[1];
    camera["principalPointX"] = params[2];
    camera["principalPointY"] = params[3];
    const std::string name = model.modelName();
    const OutputModel* output = nullptr;
    for (const OutputModel& candidate : kOutputModels) {
      if (name == candidate.short_name) output = &candidate;
    }
    if (output) {
      camera["model"] = output->json_name;
      if (output->coefficient_count > 0) {
        nlohmann::json coefficients = nlohmann::json::array();
        for (int k = 0; k < output->coefficient_count; ++k) {
          coefficients.push_back(params[output->first_coefficient + k]);
        }
        camera["distortionCoefficients"] = coefficients;
      }
    } else {
      std::cerr << "Camera model conversion not supported: " << name << "\n";
    }
    camera["imageWidth"] = calibration.image_sizes[i].x();
    camera["imageHeight"] = calibration.image_sizes[i].y();
    // A run without any shift arrives here as −0.0, which equals 0.0, so the key is left out. NaN
    // passes the test and is dumped as null.
    if (shift_seconds != 0.0 || std::isnan(shift_seconds)) {
      camera["imuToCameraShiftSeconds"] = shift_seconds;
    }
    util::SE3 imu_to_camera;
    if (camera_phase) {
      // For camera 0 the two camera-phase factors cancel, leaving the inverse of the result's
      // T_i_c. When camera_phase points to calibration itself, the product reduces to
      // T_i_c.at(i).inverse() for every camera.
      imu_to_camera = camera_phase->T_i_c.at(i).inverse() * camera_phase->T_i_c.at(0) *
                      calibration.T_i_c.at(0).inverse();
    } else {
      imu_to_camera = calibration.T_i_c.at(i).inverse();
    }
    camera["imuToCamera"] = transformToJsonMatrix(imu_to_camera);
    document["cameras"].push_back(camera);
  }
  return document;
}

nlohmann::json writeCalibrationJson(const Args& args,
                                    const rigcal::Calibration<double>& calibration,
                                    const rigcal::Calibration<double>* camera_phase,
                                    const rigcal::SplineOptimization<5, double>* imu_phase) {
  // An offset of 5,000,000 ns and a frame shift of 0.01 s give −(0.005 + 0.01) = −0.015 s.
  const double shift_seconds =
      -(static_cast<double>(calibration.camera_time_offset_ns) * kSecondsPerNanosecond +
        args.shift_frame_timestamps_seconds);
  const nlohmann::json document =
      calibrationToJson(calibration, camera_phase, imu_phase, shift_seconds);
  // Serialised before a file is opened, so a dump that throws leaves an earlier calibration.json
  // untouched.
  const std::string text = prettyText(document);
  std::string path;
  if (!args.output.empty()) {
    path = args.output;
  } else if (!args.work_folder.empty()) {
    const std::string folder = joinPath(args.work_folder, "output");
    // An existing folder is no error, but just this one level is created: a missing work folder
    // makes the call throw.
    std::filesystem::create_directory(folder);
    path = joinPath(folder, "calibration.json");
  }
  if (path.empty()) {
    std::printf("\nCalibration result:\n");
    std::fflush(stdout);
    std::cout << text << std::endl;
  } else {
    writeText(path, text);
    std::printf("\nCalibration written to: %s\n", path.c_str());
  }
  return document;
}

}  // namespace calibration
}  // namespace quorlis
