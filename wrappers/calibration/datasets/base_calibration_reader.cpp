/*
 * Turns a calibration JSON document into a rigcal::Calibration by filling the caller's object in
 * place. The path overload opens the file and passes the stream to the other overload, which
 * parses the text and then reads the cameras, imuToOutput, gyroscope and accelerometer in that
 * order. Cameras must come before imuToOutput, whose fallback is the first camera's transform.
 * Camera entries are appended, so the object should arrive with empty lists, and absent IMU
 * sections leave their fields as they were. Errors are thrown midway, so values read up to then
 * stay in the object.
 */
#include "wrappers/calibration/datasets/base_calibration_reader.h"

#include <cstdint>
#include <fstream>
#include <iostream>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/document_reading.h"
#include "wrappers/calibration/core/errors.h"

namespace quorlis {
namespace calibration {
namespace {

using nlohmann::json;

const char* const kCoefficients = "distortionCoefficients";
// Vignetting knots are 50 s apart, starting at time 0.
constexpr std::int64_t kVignetteSpacingNs = 50000000000;
constexpr std::int64_t kVignetteStartNs = 0;
// Entries read of the IMU sections' arrays.
constexpr int kGyroscopeBiasCount = 12;
constexpr int kAccelerometerBiasCount = 9;
constexpr int kAxisCount = 3;

// The rigid inverse of a 4x4 matrix given as rows (its last row is not read), the rotation
// normalised through its quaternion.
util::SE3 readInvertedTransform(const json& rows) {
  Eigen::Matrix<double, 3, 4> m;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 4; ++j) m(i, j) = rows.at(i).at(j).get<double>();
  }
  // For x' = R x + t the inverse has rotation R^T and translation -R^T t. With R the identity and
  // t = (1, 2, 3), the translation becomes (-1, -2, -3).
  const Eigen::Matrix3d inverseRotation = m.leftCols<3>().transpose();
  return util::SE3(Eigen::Quaterniond(inverseRotation), -inverseRotation * m.col(3));
}

// fx, fy, cx, cy into the first four parameters, read in the order cy, cx, fy, fx.
template <class Params>
void readPinholeValues(const json& camera, Params& param) {
  // Index -1 asks for a plain number instead of an array element. The reading order decides which
  // field the error names when several are missing: principalPointY comes first.
  param[3] = readCalibrationNumber(camera, "principalPointY", -1);
  param[2] = readCalibrationNumber(camera, "principalPointX", -1);
  param[1] = readCalibrationNumber(camera, "focalLengthY", -1);
  param[0] = readCalibrationNumber(camera, "focalLengthX", -1);
}

// A model whose parameters after fx, fy, cx, cy are the coefficient list in order; the list's
// length is checked first, then its elements are read from the last.
template <class Model>
Model readModelWithCoefficients(const json& camera) {
  // N counts the four pinhole values too, so a model with N = 8 needs exactly 4 coefficients,
  // stored from param[4] on.
  constexpr int kCount = Model::N - 4;
  checkCalibrationArrayLength(camera, kCoefficients, kCount);
  typename Model::VecN param;
  for (int i = kCount - 1; i >= 0; --i) {
    param[4 + i] = readCalibrationNumber(camera, kCoefficients, i);
  }
  readPinholeValues(camera, param);
  return Model(param);
}

// Answers without throwing, so that a list of another shape can still lead to the xi and alpha
// members. The size is tested before value[1] is touched.
bool isTwoNumbers(const json& value) {
  return value.is_array() && value.size() == 2 && value[0].is_number() && value[1].is_number();
}

// The list is used only when neither xi nor alpha is a member. As soon as one of them is present,
// both are required: "xi" together with a list [0.1, 0.6] gives the warning and then the error for
// the missing `alpha`.
rigcal::DoubleSphereCamera<double> readDoubleSphere(const json& camera) {
  rigcal::DoubleSphereCamera<double>::VecN param;
  // The tool writes [xi, alpha] as the coefficient list of this model.
  if (camera.contains(kCoefficients) && !camera.contains("xi") && !camera.contains("alpha") &&
      isTwoNumbers(camera[kCoefficients])) {
    param[4] = camera[kCoefficients][0].get<double>();
    param[5] = camera[kCoefficients][1].get<double>();
  } else {
    if (camera.contains(kCoefficients)) {
      std::cerr << "Quorlis WARN: Doublesphere model distortion coefficients will be ignored.\n";
    }
    param[5] = readCalibrationNumber(camera, "alpha", -1);
    param[4] = readCalibrationNumber(camera, "xi", -1);
  }
  readPinholeValues(camera, param);
  return rigcal::DoubleSphereCamera<double>(param);
}

// A coefficient list, even an empty one, only draws a warning here, and the reading goes on with
// the four pinhole values.
rigcal::PinholeCamera<double> readPinhole(const json& camera) {
  if (camera.contains(kCoefficients)) {
    std::cerr << "Quorlis WARN: Pinhole model distortion coefficients will be ignored.\n";
  }
  rigcal::PinholeCamera<double>::VecN param;
  readPinholeValues(camera, param);
  return rigcal::PinholeCamera<double>(param);
}

// Names must match exactly. These are the document's spellings, so a command-line name such as
// "ds" ends in the error below.
rigcal::AnyCameraModel readCameraModel(const json& camera) {
  const std::string name = camera.at("model").get<std::string>();
  if (name == "doublesphere") return rigcal::AnyCameraModel(readDoubleSphere(camera));
  if (name == "kannala-brandt4") {
    return rigcal::AnyCameraModel(
        readModelWithCoefficients<rigcal::KannalaBrandtCamera4<double>>(camera));
  }
  if (name == "kannala-brandt18") {
    return rigcal::AnyCameraModel(
        readModelWithCoefficients<rigcal::KannalaBrandtCamera18<double>>(camera));
  }
  if (name == "pinhole-radtan8" || name == "brown-conrady") {
    auto model = readModelWithCoefficients<rigcal::PinholeRadtan8Camera<double>>(camera);
    // This value is computed from the model's own parameters, not read from the document, so it
    // has to wait until they are all in place.
    model.setRpmax(model.computeRpmax());
    return rigcal::AnyCameraModel(model);
  }
  if (name == "pinhole") return rigcal::AnyCameraModel(readPinhole(camera));
  rigcal::throwCalibrationError("Unknown camera model: %s", name.c_str());
}

// The first `count` numbers of member `key` of `section` into `values`, when the member exists.
template <class Vector>
void readLeadingNumbers(const json& section, const char* key, int count, Vector& values) {
  // An absent member leaves the values as they are. A present one needs at least `count` entries,
  // and further ones are ignored: with count 3, [1, 2, 3, 4] gives 1, 2, 3, while [1, 2] throws
  // after two values have been written.
  if (!section.contains(key)) return;
  const json& array = section[key];
  for (int i = 0; i < count; ++i) values[i] = array.at(i).get<double>();
}

}  // namespace

double readCalibrationNumber(const json& camera, const std::string& key, int index) {
  if (!camera.is_object() || !camera.contains(key)) {
    rigcal::throwCalibrationError("Calibration is missing field `%s`", key.c_str());
  }
  // Subscripting a const json requires the key to exist, so the test above must come first.
  const json& member = camera[key];
  return index == -1 ? member.get<double>() : member.at(index).get<double>();
}

void checkCalibrationArrayLength(const json& camera, const std::string& key, std::size_t expected) {
  if (!camera.is_object() || !camera.contains(key)) {
    rigcal::throwCalibrationError("Calibration is missing field `%s`", key.c_str());
  }
  // The conversion also throws when the member is not an array or holds something other than
  // numbers, so a passing check covers the elements as well as the length.
  const std::size_t length = camera[key].get<std::vector<double>>().size();
  if (length != expected) {
    rigcal::throwCalibrationError("Array `%s` length is %zu, expected %zu.", key.c_str(), length,
                                  expected);
  }
}

void readBaseCalibration(const std::string& path, rigcal::Calibration<double>& calibration) {
  std::ifstream stream(path);
  if (!stream) rigcal::throwCalibrationError("Cannot open the calibration file %s", path.c_str());
  readBaseCalibration(stream, path, calibration);
}

void readBaseCalibration(std::istream& stream, const std::string& sourceName,
                         rigcal::Calibration<double>& calibration) {
  const json document = util::readJson(stream, sourceName, util::JsonExtent::kWholeText);
  // Throws when the top level is not an object, which lets the lookups below use find and treat a
  // missing section as optional.
  const json::object_t& top = document.get_ref<const json::object_t&>();

  const auto cameras = top.find("cameras");
  if (cameras != top.end()) {
    for (const json& camera : cameras->second.get_ref<const json::array_t&>()) {
      if (camera.contains("imuToCamera")) {
        calibration.T_i_c.push_back(readInvertedTransform(camera["imuToCamera"]));
      }
      calibration.camera_models.push_back(readCameraModel(camera));
      if (camera.contains("vignette")) {
        // The document carries knot values only, and their times follow from the position: three
        // values stand at 0, 50 and 100 s.
        rigcal::VignetteSpline spline(kVignetteSpacingNs, kVignetteStartNs);
        for (const double knot : camera["vignette"].get<std::vector<double>>()) {
          spline.knots.push_back(knot);
        }
        calibration.vignette_splines.push_back(spline);
      }
    }
  }

  const auto imuToOutput = top.find("imuToOutput");
  // Without imuToOutput the output frame takes the first camera's inverted transform, so at least
  // one imuToCamera must then have been read.
  calibration.T_i_o = imuToOutput != top.end() ? readInvertedTransform(imuToOutput->second)
                                               : calibration.T_i_c.at(0);

  const auto gyroscope = top.find("gyroscope");
  if (gyroscope != top.end()) {
    const json& section = gyroscope->second;
    if (section.contains("updateRate")) {
      calibration.update_rate_hz = section["updateRate"].get<double>();
    }
    readLeadingNumbers(section, "calibrationBias", kGyroscopeBiasCount,
                       calibration.gyroscope_calibration_bias);
    readLeadingNumbers(section, "biasStd", kAxisCount, calibration.gyroscope_bias_std);
    readLeadingNumbers(section, "noiseStd", kAxisCount, calibration.gyroscope_noise_std);
  }
  const auto accelerometer = top.find("accelerometer");
  if (accelerometer != top.end()) {
    // Unlike the gyroscope section, this one supplies no update rate, and its calibrationBias
    // needs 9 entries instead of 12.
    const json& section = accelerometer->second;
    readLeadingNumbers(section, "calibrationBias", kAccelerometerBiasCount,
                       calibration.accelerometer_calibration_bias);
    readLeadingNumbers(section, "biasStd", kAxisCount, calibration.accelerometer_bias_std);
    readLeadingNumbers(section, "noiseStd", kAxisCount, calibration.accelerometer_noise_std);
  }
}

}  // namespace calibration
}  // namespace quorlis
