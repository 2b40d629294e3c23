#include "camera/calibration_reader.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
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
#include "util/strings.h"

namespace api {
namespace {

using nlohmann::json;

// Tolerances of a valid rotation matrix.
constexpr double kDeterminantTolerance = 1e-3;
constexpr double kOrthogonalityTolerance = 1e-2;
// Tolerance (of both tests) within which a matrix is still recognisably one rotation and is
// repaired with a warning: a rotation rescaled by up to about 3 % or written with two decimals,
// which the repair moves by under a degree. Anything further off (a matrix of zeros, a singular
// or mirrored one) is left as it is, with a warning: a repair would invent a rotation.
constexpr double kRepairableTolerance = 0.1;
// Largest deviation of a rigid transform's bottom row from (0, 0, 0, 1).
constexpr double kBottomRowTolerance = 1e-3;
// Relative precision of the imuForward / imuToOutput comparison.
constexpr double kForwardPrecision = 1e-12;

// Plausible calibration values. Outside them a value is most likely a typing or unit error (a
// focal length in metres, an offset in millimetres), on which the engine would run and drift or
// fail far from the cause; the reader takes the value and warns, naming it.
// Focal lengths lie between 1/100 and 100 times the longer image side: a field of view from about
// 179 degrees (wider than any pinhole; a fisheye's focal length is still about a tenth of the side)
// down to half a degree.
constexpr double kMinFocalLengthPerSide = 0.01;
constexpr double kMaxFocalLengthPerSide = 100.0;
// Principal points lie within the image widened by half its size on each side.
constexpr double kPrincipalPointMargin = 0.5;
// Distortion coefficients of real fits stay within a few hundred (the rational model's terms reach
// tens); beyond this bound the distortion polynomial swamps the projection.
constexpr double kMaxDistortionCoefficient = 1e4;
// Sensors of one device are within 1 km of its IMU.
constexpr double kMaxOffsetMetres = 1000.0;
// The image size that stands for "not given".
constexpr int kNoImageSize = -1;

// One "Quorlis WARN: " line on standard error.
void warn(const char* format, ...) __attribute__((format(printf, 1, 2)));
void warn(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  const std::string message = util::formatMessageV(format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "Quorlis WARN: %s\n", message.c_str());
}

// The member `name` of `value`, or null when `value` is not an object or has no such member.
const json* findMember(const json& value, const std::string& name) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(name);
  return member == value.end() ? nullptr : &*member;
}

// How messages name a member of the document: "`focalLengthX` of camera 0", or for a top-level
// member "`imuToOutput`" (`owner` empty).
std::string memberName(const std::string& name, const std::string& owner) {
  return "`" + name + "`" + (owner.empty() ? "" : " of " + owner);
}

std::string cameraName(std::size_t index) { return "camera " + std::to_string(index); }

// `what` names the value as the message starts ("Field `focalLengthX` of camera 0"). Numbers are
// finite: the parser refuses one beyond the range of double as malformed text.
double readNumber(const json& value, const std::string& what) {
  if (!value.is_number()) {
    util::fail("calibration.json: %s must be a number, got %s.", what.c_str(), value.type_name());
  }
  return value.get<double>();
}

template <int N>
Eigen::Matrix<double, N, N> readSquareMatrix(const json& object, const std::string& name,
                                             const std::string& owner) {
  constexpr std::size_t size = N;
  const json* rows = findMember(object, name);
  if (!rows) util::fail("Json has no key: %s", name.c_str());
  if (rows->size() != size) {
    util::fail("Expected %d rows in matrix `%s`, got %lu.", N, name.c_str(), rows->size());
  }
  const std::string matrixName = "matrix " + memberName(name, owner);
  // An object of N members has the right size too.
  if (!rows->is_array()) {
    util::fail("calibration.json: Field %s must be an array of rows, got %s.",
               memberName(name, owner).c_str(), rows->type_name());
  }
  Eigen::Matrix<double, N, N> matrix;
  for (int r = 0; r < N; ++r) {
    const json& row = (*rows)[r];
    if (row.size() != size) {
      util::fail("Expected %d cols in row #%d of matrix `%s`, got %lu.", N, r, name.c_str(),
                 row.size());
    }
    if (!row.is_array()) {
      util::fail("calibration.json: Row #%d of %s must be an array, got %s.", r, matrixName.c_str(),
                 row.type_name());
    }
    for (int c = 0; c < N; ++c) {
      matrix(r, c) = readNumber(row[c], "Element (" + std::to_string(r) + ", " + std::to_string(c) +
                                            ") of " + matrixName);
    }
  }
  return matrix;
}

bool isRotationWithin(const Eigen::Matrix3d& rotation, double determinantTolerance,
                      double orthogonalityTolerance) {
  const double orthogonality =
      (Eigen::Matrix3d::Identity() - rotation * rotation.transpose()).norm();
  return std::abs(1.0 - rotation.determinant()) <= determinantTolerance &&
         orthogonality <= orthogonalityTolerance;
}

// Warns about a sensor offset of `length` metres (the length of a translation) beyond
// kMaxOffsetMetres. `what` names it as the message starts.
void checkOffset(double length, const std::string& what) {
  if (!(length < kMaxOffsetMetres)) {
    warn("%s is %g m long, beyond the plausible %g m.", what.c_str(), length, kMaxOffsetMetres);
  }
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

void checkCoefficients(const std::vector<double>& coefficients, const char* name,
                       std::size_t camera) {
  for (std::size_t i = 0; i < coefficients.size(); ++i) {
    if (!(std::abs(coefficients[i]) <= kMaxDistortionCoefficient)) {
      warn(
          "calibration.json: Coefficient #%zu of field `%s` of camera %zu is %g, beyond the "
          "plausible magnitude %g.",
          i, name, camera, coefficients[i], kMaxDistortionCoefficient);
    }
  }
}

// An image size as int: booleans as 0 or 1, fractions truncated toward zero. A side beyond
// kMaxImageSide (or below any int) is refused: sizes are held and scaled as int, and every image
// the engine sizes from them stays within kMaxImageSide a side. Any other size but kNoImageSize
// and 1 to kMaxImageSide pixels is taken with a warning; frames of another width are then
// refused as for any calibrated size.
int readImageSize(const json& value, const char* name, std::size_t camera) {
  const double size = value.is_boolean()
                          ? static_cast<double>(value.get<bool>())
                          : readNumber(value, "Field " + memberName(name, cameraName(camera)));
  const double pixels = std::trunc(size);
  if (!(pixels <= kMaxImageSide && pixels >= std::numeric_limits<int>::min())) {
    util::fail(
        "calibration.json: Field `%s` of camera %zu is out of range: %g (at most %d pixels).", name,
        camera, size, kMaxImageSide);
  }
  if (pixels != kNoImageSize && pixels < 1) {
    warn(
        "calibration.json: Field `%s` of camera %zu is %g, not an image size (1 to %d pixels, "
        "or %d for none).",
        name, camera, size, kMaxImageSide, kNoImageSize);
  }
  return static_cast<int>(pixels);
}

void readNumberIfPresent(const json& object, const char* name, std::size_t camera, double& field) {
  if (const json* member = findMember(object, name)) {
    field = readNumber(*member, "Field " + memberName(name, cameraName(camera)));
  }
}

void readBooleanIfPresent(const json& object, const char* name, std::size_t camera, bool& field) {
  const json* member = findMember(object, name);
  if (!member) return;
  if (!member->is_boolean()) {
    util::fail("calibration.json: Field %s must be a boolean, got %s.",
               memberName(name, cameraName(camera)).c_str(), member->type_name());
  }
  field = member->get<bool>();
}

// Warns about a given focal length or principal point outside the plausible range for the
// camera's image size; without an image size (or with an odd one), outside the widest range any
// image size allows.
void checkIntrinsics(const json& element, const CameraCalibration& camera, std::size_t index) {
  const bool sized = camera.imageWidth >= 1 && camera.imageHeight >= 1;
  const double width = sized ? camera.imageWidth : kMaxImageSide;
  const double height = sized ? camera.imageHeight : kMaxImageSide;
  const double longerSide = std::max(width, height);
  // Without an image size the smallest accepted image bounds the focal length from below.
  const double smallestLongerSide = sized ? longerSide : 1.0;
  const std::string image =
      sized ? util::formatMessage("a %dx%d image", camera.imageWidth, camera.imageHeight)
            : std::string("an image of unknown size");
  struct Value {
    const char* name;
    double value;
    double low;
    double high;
  };
  const Value values[] = {
      {"focalLengthX", camera.focalLengthX, kMinFocalLengthPerSide * smallestLongerSide,
       kMaxFocalLengthPerSide * longerSide},
      {"focalLengthY", camera.focalLengthY, kMinFocalLengthPerSide * smallestLongerSide,
       kMaxFocalLengthPerSide * longerSide},
      {"principalPointX", camera.principalPointX, -kPrincipalPointMargin * width,
       (1 + kPrincipalPointMargin) * width},
      {"principalPointY", camera.principalPointY, -kPrincipalPointMargin * height,
       (1 + kPrincipalPointMargin) * height},
  };
  for (const Value& v : values) {
    if (!findMember(element, v.name)) continue;
    if (!(v.value >= v.low && v.value <= v.high)) {
      warn(
          "calibration.json: Field `%s` of camera %zu is %g, outside the plausible range %g to "
          "%g for %s.",
          v.name, index, v.value, v.low, v.high, image.c_str());
    }
  }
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
  camera.imuToCamera = readSquareMatrix<4>(element, "imuToCamera", cameraName(index));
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
  readNumberIfPresent(element, "focalLengthX", index, camera.focalLengthX);
  readNumberIfPresent(element, "focalLengthY", index, camera.focalLengthY);
  readNumberIfPresent(element, "principalPointX", index, camera.principalPointX);
  readNumberIfPresent(element, "principalPointY", index, camera.principalPointY);
  readNumberIfPresent(element, "shutterRollTimeSeconds", index, camera.shutterRollTimeSeconds);
  readBooleanIfPresent(element, "rollingShutterLeftToRight", index,
                       camera.rollingShutterLeftToRight);
  readNumberIfPresent(element, "imuToCameraShiftSeconds", index, camera.imuToCameraShiftSeconds);

  // The singular spelling wins when both are given.
  const char* coefficientsName = nullptr;
  for (const char* name : {"distortionCoefficients", "distortionCoefficient"}) {
    if (const json* list = findMember(element, name)) {
      camera.distortionCoefficients = readCoefficients(*list, name, index);
      coefficientsName = name;
    }
  }
  camera.kind = cameraKindOf(readModelName(*model, "camera", index), camera.distortionCoefficients);
  // Only the coefficients the model keeps.
  checkCoefficients(camera.distortionCoefficients, coefficientsName, index);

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
  checkIntrinsics(element, camera, index);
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
    Eigen::Matrix4d imuToLidar =
        readSquareMatrix<4>(element, "imuToLidar", "lidar " + std::to_string(k));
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
  if (findMember(document, "imuToGnss")) {
    checkOffset(Eigen::Map<const Eigen::Vector3d>(parameters.imuToGnss.data()).stableNorm(),
                "calibration.json: Field `imuToGnss`");
  }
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

json parseCalibrationDocument(std::istream& stream, const std::string& sourceName) {
  // Strict: no comments, nothing after the first value.
  json document;
  try {
    document = util::readJson(stream, sourceName, util::JsonExtent::kWholeText);
  } catch (const json::exception& error) {
    util::fail("Malformed calibration.json file. %s%s", util::excerpt(sourceName).c_str(),
               util::jsonErrorPlace(error).c_str());
  }
  if (document.is_null()) return json::object();
  if (!document.is_object()) {
    util::fail("calibration.json must be a JSON object, got %s.", document.type_name());
  }
  return document;
}

void readCalibrationJson(CommandLineParameters& parameters, std::istream& stream) {
  const json document = parseCalibrationDocument(stream, "calibration.json");
  readCameras(document, parameters);
  readLidars(document, parameters.parameters);
  readImuFrames(document, parameters.parameters);
  readSensorBiases(document, parameters.parameters);
}

Eigen::Matrix4d readMatrix4(const json& object, const std::string& name) {
  return readSquareMatrix<4>(object, name, "");
}

Eigen::Matrix3d readMatrix3(const json& object, const std::string& name) {
  return readSquareMatrix<3>(object, name, "");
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
  if (isRotationWithin(rotation, kDeterminantTolerance, kOrthogonalityTolerance)) return;
  if (!isRotationWithin(rotation, kRepairableTolerance, kRepairableTolerance)) {
    warn("Calibration: %s has invalid rotation matrix!", name.c_str());
    return;
  }
  Eigen::Quaterniond quaternion(rotation);
  quaternion.normalize();
  rotation = quaternion.toRotationMatrix();
  warn("Calibration: %s has invalid rotation matrix (automatically normalized)", name.c_str());
}

void checkRigidTransform(Eigen::Matrix4d& transform, const std::string& name) {
  Eigen::Matrix3d rotation = transform.topLeftCorner<3, 3>();
  checkRotation(rotation, name);
  transform.topLeftCorner<3, 3>() = rotation;
  checkOffset(transform.topRightCorner<3, 1>().stableNorm(),
              "Calibration: " + name + " translation");
  const bool rigidBottomRow = std::abs(transform(3, 0)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 1)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 2)) <= kBottomRowTolerance &&
                              std::abs(transform(3, 3) - 1.0) <= kBottomRowTolerance;
  if (!rigidBottomRow) warn("Calibration: %s is not valid rigid transformation!", name.c_str());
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
