#include "camera/calibration_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <istream>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>

#include "parameters/command_line_parameters.h"
#include "util/document_reading.h"
#include "util/errors.h"
#include "util/geodesy.h"

namespace api {
namespace {

using nlohmann::json;

// Camera model kinds of tracker::CameraDescription.

// Tolerances of a valid rotation matrix.
constexpr double kDeterminantTolerance = 1e-3;
constexpr double kOrthogonalityTolerance = 1e-2;
// Largest deviation of a rigid transform's bottom row from (0, 0, 0, 1).
constexpr double kBottomRowTolerance = 1e-3;
// Relative precision of the imuForward / imuToOutput comparison.
constexpr double kForwardPrecision = 1e-12;

// The member `name` of `value`, or null when `value` is not an object or has no such member.
const json* findMember(const json& value, const std::string& name) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(name);
  return member == value.end() ? nullptr : &*member;
}

template <int N>
Eigen::Matrix<double, N, N> readSquareMatrix(const json& object, const std::string& name) {
  constexpr std::size_t size = N;
  const json* rows = findMember(object, name);
  if (!rows) util::fail("Json has no key: %s", name.c_str());
  if (rows->size() != size) {
    util::fail("Expected %d rows in matrix `%s`, got %lu.", N, name.c_str(), rows->size());
  }
  Eigen::Matrix<double, N, N> matrix;
  for (int r = 0; r < N; ++r) {
    // at() rather than [] so that an object posing as a row of the right size throws.
    const json& row = rows->at(r);
    if (row.size() != size) {
      util::fail("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, r, name.c_str(),
                 row.size());
    }
    for (int c = 0; c < N; ++c) matrix(r, c) = row.at(c).get<double>();
  }
  return matrix;
}

bool isValidRotation(const Eigen::Matrix3d& rotation) {
  const double orthogonality =
      (Eigen::Matrix3d::Identity() - rotation * rotation.transpose()).norm();
  return std::abs(1.0 - rotation.determinant()) <= kDeterminantTolerance &&
         orthogonality <= kOrthogonalityTolerance;
}

json parseDocument(std::istream& stream) {
  // Strict: no comments, nothing after the first value.
  json document;
  try {
    document = util::readJson(stream, "calibration.json", util::JsonExtent::kWholeText);
  } catch (const json::exception&) {
    util::fail("Malformed calibration.json file.");
  }
  if (document.is_null()) return json::object();
  if (!document.is_object()) {
    throw json::type_error::create(
        305,
        "cannot use operator[] with a string argument with " + std::string(document.type_name()),
        &document);
  }
  return document;
}

// The elements of the top-level list `name`; absent or null is an empty list.
const json& readList(const json& document, const char* name) {
  static const json kEmpty = json::array();
  const json* list = findMember(document, name);
  if (!list || list->is_null()) return kEmpty;
  if (!list->is_array()) util::fail("calibration.json: Field `%s` must be an array.", name);
  return *list;
}

std::string readModelName(const json& model, const char* owner, std::size_t index) {
  if (!model.is_string()) {
    util::fail("calibration.json: Field `model` of %s %zu must be a string.", owner, index);
  }
  return model.get<std::string>();
}

std::vector<double> readCoefficients(const json& list, const char* name, std::size_t camera) {
  const bool numbers = list.is_array() && std::all_of(list.begin(), list.end(),
                                                      [](const json& v) { return v.is_number(); });
  if (!numbers) {
    util::fail("calibration.json: Field `%s` of camera %zu must be an array of numbers.", name,
               camera);
  }
  return list.get<std::vector<double>>();
}

// An image size as int: booleans as 0 or 1, fractions truncated toward zero.
int readImageSize(const json& value, const char* name, std::size_t camera) {
  if (value.is_number()) {
    const double size = value.get<double>();
    const bool fits = size > std::numeric_limits<int>::min() - 1.0 &&
                      size < std::numeric_limits<int>::max() + 1.0;
    if (!fits) {
      util::fail("calibration.json: Field `%s` of camera %zu is out of range: %g.", name, camera,
                 size);
    }
  }
  return value.get<int>();
}

template <class T>
void readIfPresent(const json& object, const char* name, T& field) {
  if (const json* member = findMember(object, name)) field = member->get<T>();
}

// The camera model kind of a `model` name. RealSense streams (names "RS2_...") arrive without
// distortion, so their coefficients are dropped.
tracker::CameraModelKind cameraKindOf(const std::string& model, std::vector<double>& coefficients) {
  using tracker::CameraModelKind;
  if (model == "kannala-brandt4" || model == "kannala-brandt18") {
    return CameraModelKind::KANNALA_BRANDT;
  }
  if (model == "omnidir") return CameraModelKind::OMNIDIR;
  if (model == "brown-conrady") return CameraModelKind::BROWN_CONRADY;
  if (model == "pinhole" && coefficients.size() == 8) return CameraModelKind::BROWN_CONRADY;
  if (model.rfind("RS2_", 0) == 0) {
    coefficients.clear();
    return CameraModelKind::PINHOLE;
  }
  if (model == "pinhole") return CameraModelKind::PINHOLE;
  util::fail(
      "Unknown camera model `%s` in calibration.json. To disable distortion set the model "
      "to \"pinhole\" and remove \"distortionCoefficients\" field.",
      model.c_str());
}

CameraCalibration readCamera(const json& element, std::size_t index) {
  CameraCalibration camera;
  if (!findMember(element, "imuToCamera")) {
    util::fail("calibration.json: Field `imuToCamera` is missing for camera %zu.", index);
  }
  camera.imuToCamera = readMatrix4(element, "imuToCamera");
  checkRigidTransform(camera.imuToCamera, "camera" + std::to_string(index) + " imuToCamera");

  const json* model = findMember(element, "model");
  if (!model) {
    util::fail(
        "calibration.json: Field `model` missing for camera %zu. For no distortion use "
        "`pinhole`.",
        index);
  }
  if (!findMember(element, "focalLengthX") || !findMember(element, "focalLengthY")) {
    std::fprintf(stderr,
                 "Quorlis WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is "
                 "missing for camera %zu.\n  Focal lengths must be provided either in the "
                 "calibration or per each frame.\n",
                 index);
  }
  readIfPresent(element, "focalLengthX", camera.focalLengthX);
  readIfPresent(element, "focalLengthY", camera.focalLengthY);
  readIfPresent(element, "principalPointX", camera.principalPointX);
  readIfPresent(element, "principalPointY", camera.principalPointY);
  readIfPresent(element, "shutterRollTimeSeconds", camera.shutterRollTimeSeconds);
  readIfPresent(element, "rollingShutterLeftToRight", camera.rollingShutterLeftToRight);
  readIfPresent(element, "imuToCameraShiftSeconds", camera.imuToCameraShiftSeconds);

  // The singular spelling wins when both are given.
  for (const char* name : {"distortionCoefficients", "distortionCoefficient"}) {
    if (const json* list = findMember(element, name)) {
      camera.distortionCoefficients = readCoefficients(*list, name, index);
    }
  }
  camera.kind = cameraKindOf(readModelName(*model, "camera", index), camera.distortionCoefficients);

  const json* width = findMember(element, "imageWidth");
  const json* height = findMember(element, "imageHeight");
  if (!width || !height) {
    std::fprintf(stderr,
                 "Quorlis WARN: Camera #%zu in calibration.json is missing `imageWidth` and "
                 "`imageHeight` fields.\n",
                 index);
  } else {
    camera.imageWidth = readImageSize(*width, "imageWidth", index);
    camera.imageHeight = readImageSize(*height, "imageHeight", index);
  }
  return camera;
}

void readCameras(const json& document, CommandLineParameters& parameters) {
  parameters.cameras.clear();
  const json& cameras = readList(document, "cameras");
  for (std::size_t i = 0; i < cameras.size(); ++i) {
    parameters.cameras.push_back(readCamera(cameras[i], i));
    // Fisheye lenses on the main cameras: the tracker works on rectified frames.
    const tracker::CameraModelKind kind = parameters.cameras.back().kind;
    if (i < 2 && (kind == tracker::CameraModelKind::KANNALA_BRANDT ||
                  kind == tracker::CameraModelKind::OMNIDIR)) {
      parameters.parameters.tracker.rectifyFrames = true;
    }
  }
}

void readLidars(const json& document, odometry::Parameters& parameters) {
  parameters.lidars.clear();
  const json& lidars = readList(document, "lidars");
  std::set<int> models;
  for (std::size_t k = 0; k < lidars.size(); ++k) {
    const json& element = lidars[k];
    Eigen::Matrix4d imuToLidar = readMatrix4(element, "imuToLidar");
    checkRigidTransform(imuToLidar, "lidar" + std::to_string(k) + " imuToLidar");
    const json* model = findMember(element, "model");
    if (!model) util::fail("calibration.json: Field `model` is missing for lidar %zu.", k);
    odometry::LidarCalibration lidar;
    lidar.model = util::lidarModelFromName(readModelName(*model, "lidar", k));
    if (!models.insert(lidar.model).second) {
      util::fail("Multiple lidars with the same model are not supported.");
    }
    Eigen::Map<Eigen::Matrix4d>(lidar.imuToLidar.data()) = imuToLidar;
    parameters.lidars.push_back(lidar);
  }
}

void readImuFrames(const json& document, odometry::Parameters& parameters) {
  const bool hasImuToOutput = findMember(document, "imuToOutput") != nullptr;
  Eigen::Matrix4d imuToOutput = Eigen::Matrix4d::Identity();
  if (hasImuToOutput) imuToOutput = readMatrix4(document, "imuToOutput");
  checkRigidTransform(imuToOutput, "imuToOutput");
  Eigen::Map<Eigen::Matrix4d>(parameters.imuToOutput.data()) = imuToOutput;

  Eigen::Matrix3d imuToMagnetometer = Eigen::Matrix3d::Identity();
  if (findMember(document, "imuToMagnetometer")) {
    imuToMagnetometer = readMatrix3(document, "imuToMagnetometer");
  }
  checkRotation(imuToMagnetometer, "imuToMagnetometer");
  Eigen::Map<Eigen::Matrix3d>(parameters.imuToMagnetometer.data()) = imuToMagnetometer;

  readVector3(document, "imuToGnss", parameters.imuToGnss);
  readVector3(document, "imuForward", parameters.imuForward);

  if (hasImuToOutput && findMember(document, "imuForward")) {
    const Eigen::Vector3d outputForward = imuToOutput.block<1, 3>(0, 0).transpose();
    const Eigen::Vector3d imuForward =
        Eigen::Map<const Eigen::Vector3d>(parameters.imuForward.data());
    // Relative comparison; two zero vectors count as equal.
    if (!outputForward.isApprox(imuForward, kForwardPrecision)) {
      std::fprintf(stderr,
                   "Quorlis WARN: It is recommended to use IMU to FRD (Front-Right-Down) "
                   "convention for imuToOutput. In such case the first row of imuToOutput should "
                   "be equal to imuForward vector.\n");
    }
  }
}

void readSensorBiases(const json& document, odometry::Parameters& parameters) {
  const std::pair<const char*, std::array<double, 3>*> sensors[] = {
      {"accelerometer", &parameters.accelerometerAdditiveBias},
      {"gyroscope", &parameters.gyroscopeAdditiveBias},
      {"magnetometer", &parameters.magnetometerAdditiveBias},
  };
  for (const auto& [name, bias] : sensors) {
    if (const json* sensor = findMember(document, name))
      readVector3(*sensor, "additiveBias", *bias);
  }
}

}  // namespace

void readCalibrationJson(CommandLineParameters& parameters, std::istream& stream) {
  const json document = parseDocument(stream);
  readCameras(document, parameters);
  readLidars(document, parameters.parameters);
  readImuFrames(document, parameters.parameters);
  readSensorBiases(document, parameters.parameters);
}

Eigen::Matrix4d readMatrix4(const json& object, const std::string& name) {
  return readSquareMatrix<4>(object, name);
}

Eigen::Matrix3d readMatrix3(const json& object, const std::string& name) {
  return readSquareMatrix<3>(object, name);
}

void readVector3(const json& object, const std::string& name, std::array<double, 3>& output) {
  const json* member = findMember(object, name);
  if (!member) return;
  const bool valid = member->is_array() && member->size() == 3 &&
                     std::all_of(member->begin(), member->end(),
                                 [](const json& value) { return value.is_number(); });
  if (!valid) {
    util::fail("Failed to parse calibration.json field `%s`, expected vector with 3 values.",
               name.c_str());
  }
  for (std::size_t i = 0; i < 3; ++i) output[i] = (*member)[i].get<double>();
}

void checkRotation(Eigen::Matrix3d& rotation, const std::string& name) {
  if (isValidRotation(rotation)) return;
  Eigen::Quaterniond quaternion(rotation);
  if (quaternion.norm() > 0) quaternion.normalize();
  const Eigen::Matrix3d repaired = quaternion.toRotationMatrix();
  if (isValidRotation(repaired)) {
    rotation = repaired;
    std::fprintf(stderr,
                 "Quorlis WARN: Calibration: %s has invalid rotation matrix (automatically "
                 "normalized)\n",
                 name.c_str());
  } else {
    std::fprintf(stderr, "Quorlis WARN: Calibration: %s has invalid rotation matrix!\n",
                 name.c_str());
  }
}

void checkRigidTransform(Eigen::Matrix4d& transform, const std::string& name) {
  Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
  checkRotation(rotation, name);
  transform.topLeftCorner<3, 3>() = rotation;
  const bool rigidBottomRow = std::abs(transform(3, 0)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 1)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 2)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 3) - 1.0) <= kBottomRowTolerance;
  if (!rigidBottomRow) {
    std::fprintf(stderr, "Quorlis WARN: Calibration: %s is not valid rigid transformation!\n",
                 name.c_str());
  }
}

json matrixToJson(const Eigen::Matrix4d& matrix) {
  json rows = json::array();
  for (int r = 0; r < 4; ++r) {
    json row = json::array();
    for (int c = 0; c < 4; ++c) row.push_back(matrix(r, c));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace api
