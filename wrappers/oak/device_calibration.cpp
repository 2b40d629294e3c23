/*
 * Reads the calibration of a connected device and produces both the JSON text and the record that
 * goes with it. calibrationToJson picks the sockets and opens the document, readDeviceCalibration
 * fills the record and writes the camera objects, and calibrationToJson then adds the colour
 * camera and GNSS offset. They share one output stream, so the order of the calls is the order of
 * the document. Transforms are chained from the IMU to the left camera, on to the right one,
 * through the rectification rotations where they apply, and last to the colour camera.
 */
#include "wrappers/oak/device_calibration.h"

#include <locale>
#include <sstream>

#include "wrappers/oak/depthai_access.h"
#include "wrappers/oak/errors.h"
#include "wrappers/oak/resolutions.h"

namespace quorlis {
namespace daiPlugin {

namespace py = pybind11;

namespace {

// The device gives translations in centimetres, as 32-bit floats.
constexpr float kCentimetresToMetres = 0.01f;

const char* const kPinholeModel = "pinhole";
const char* const kBrownConradyModel = "brown-conrady";

py::object socket(const char* name) { return depthaiAttribute({"CameraBoardSocket", name}); }

// The upper-left n x n block from a nested Python sequence (each value through a 32-bit float),
// the rest the identity; the translation column of that block is multiplied by the scale.
Matrix4 matrixFromPython(const py::object& object, int n, float scale) {
  // Starting from the identity lets a 3 x 3 rotation serve as a 4 x 4 transform without
  // translation.
  Matrix4 m = identityMatrix4();
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) {
      const py::list row = py::list(py::list(object)[i]);
      m[i][j] = static_cast<double>(row[j].cast<float>());
    }
  }
  // Stops before the last row so that the 1 in the corner keeps its value. With n = 4 and scale
  // 0.01, a translation of 7.5 becomes 0.075. For a 3 x 3 matrix this column is part of the
  // rotation or holds the principal point, so those callers pass a scale of 1.
  for (int i = 0; i < n - 1; ++i) m[i][n - 1] *= static_cast<double>(scale);
  return m;
}

void readDistortionCoefficients(const py::object& handler, const py::object& cameraSocket,
                                std::vector<float>& coefficients) {
  coefficients.clear();
  for (const py::handle value : handler.attr("getDistortionCoefficients")(cameraSocket)) {
    coefficients.push_back(value.cast<float>());
  }
}

bool isCameraConnected(const Configuration& configuration, const py::object& device,
                       const py::object& cameraSocket) {
  // A RAE device is treated as having no colour camera, without asking it. Its colour intrinsics
  // and distortion therefore keep the defaults of the record.
  if (configuration.isRae()) return false;
  // Sockets are compared by integer value, which does not depend on how the Python objects define
  // equality.
  const long wanted = py::int_(cameraSocket).cast<long>();
  for (const py::handle connected : device.attr("getConnectedCameras")()) {
    if (py::int_(py::reinterpret_borrow<py::object>(connected)).cast<long>() == wanted) {
      return true;
    }
  }
  return false;
}

std::string cameraToJson(const Matrix4& imuToCamera, const py::object& handler,
                         const py::object& cameraSocket, std::int32_t width, std::int32_t height,
                         const char* model) {
  // The intrinsics are requested for this image size, so the focal lengths and principal point are
  // in its pixels. Passing another size than the images really have would put them out of scale.
  const Matrix4 k =
      matrixFromPython(handler.attr("getCameraIntrinsics")(cameraSocket, width, height), 3, 1.0f);
  std::ostringstream out;
  // Width and height go straight to this stream, and a global locale with digit grouping could
  // print 1280 as 1,280, which breaks the JSON.
  out.imbue(std::locale::classic());
  out << '{';
  writeJsonNumber(out, "focalLengthX", k[0][0]);
  out << ',';
  writeJsonNumber(out, "focalLengthY", k[1][1]);
  out << ',';
  writeJsonNumber(out, "principalPointX", k[0][2]);
  out << ',';
  writeJsonNumber(out, "principalPointY", k[1][2]);
  out << ",\"imageWidth\":" << width << ",\"imageHeight\":" << height
      << ",\"imuToCamera\":" << matrixToJsonText(imuToCamera) << ',';
  // Wrapped in a string to compare the text; two plain character pointers would be compared by
  // address. The other model is written by name alone, without coefficients.
  if (std::string(model) == kBrownConradyModel) {
    std::vector<float> coefficients;
    readDistortionCoefficients(handler, cameraSocket, coefficients);
    distortionToJson(out, coefficients);
  } else {
    out << "\"model\":\"" << model << '"';
  }
  out << '}';
  return out.str();
}

// The two mono cameras and which of them leads. leftIsPrimary decides the order of the camera
// objects and which camera the colour transform refers to.
struct CameraSockets {
  py::object left;
  py::object right;
  bool leftIsPrimary;
  const char* colorResolutionName;
};

// Fills every field of the record but the text and appends the two camera objects.
void readDeviceCalibration(DeviceCalibration& record, const Configuration& configuration,
                           const Matrix4& imuToCameraLeft, const py::object& device,
                           const CameraSockets& sockets, std::ostream& out) {
  const py::object handler = device.attr("readCalibration")();
  const Matrix4 leftToRight = matrixFromPython(
      handler.attr("getCameraExtrinsics")(sockets.left, sockets.right), 4, kCentimetresToMetres);
  py::object eeprom = handler.attr("eepromToJson")();
  if (!py::isinstance<py::dict>(eeprom)) eeprom = py::dict(eeprom);
  const std::string boardName = eeprom.attr("get")("boardName", "").cast<std::string>();

  // With an override the board table is not consulted, so an unknown board name draws no warning.
  Matrix4 imuToLeft = imuToCameraLeft[3][3] != 0.0 ? imuToCameraLeft
                                                   : boardImuToLeftCamera(boardName);
  // Must come before imuToLeft is rectified below: leftToRight joins the unrectified camera
  // frames, and the right camera has a rectification rotation of its own.
  Matrix4 imuToRight = multiplyMatrix4(leftToRight, imuToLeft);

  const bool rectified = (configuration.useStereo || configuration.forceRectified) &&
                         !configuration.forceUnrectified;
  Matrix4 rectLeft = identityMatrix4();
  Matrix4 rectRight = identityMatrix4();
  if (rectified) {
    rectLeft = matrixFromPython(handler.attr("getStereoLeftRectificationRotation")(), 3, 1.0f);
    rectRight = matrixFromPython(handler.attr("getStereoRightRectificationRotation")(), 3, 1.0f);
    // The rotation stands on the left, so it acts last, on points already in the camera frame, and
    // turns the translation as well.
    imuToRight = multiplyMatrix4(rectRight, imuToRight);
    imuToLeft = multiplyMatrix4(rectLeft, imuToLeft);
  }

  const Matrix4& imuToPrimary = sockets.leftIsPrimary ? imuToLeft : imuToRight;
  const Matrix4& imuToSecondary = sockets.leftIsPrimary ? imuToRight : imuToLeft;
  const py::object& primarySocket = sockets.leftIsPrimary ? sockets.left : sockets.right;
  const py::object& secondarySocket = sockets.leftIsPrimary ? sockets.right : sockets.left;

  const py::object colorSocket = socket("CAM_A");
  const bool colorPresent = isCameraConnected(configuration, device, colorSocket);
  Matrix4 rgbToPrimary = identityMatrix4();
  if (colorPresent) {
    rgbToPrimary = matrixFromPython(
        handler.attr("getCameraExtrinsics")(colorSocket, primarySocket), 4, kCentimetresToMetres);
  } else {
    warnPlugin("Setting color->primary calibration to identity matrix!\n");
  }
  const char* model = kBrownConradyModel;
  if (rectified) {
    // Takes the transform into the rectified primary frame, to match imuToPrimary. With no colour
    // camera the starting value is the identity, so the result is the rectification rotation
    // alone.
    rgbToPrimary = multiplyMatrix4(sockets.leftIsPrimary ? rectLeft : rectRight, rgbToPrimary);
    model = kPinholeModel;
  }
  // With rectified images both camera objects take the right camera's intrinsics, and so share
  // focal lengths and principal point.
  const py::object& primaryIntrinsicsSocket = rectified ? sockets.right : primarySocket;
  const py::object& secondaryIntrinsicsSocket = rectified ? sockets.right : secondarySocket;

  record.rgbToPrimary = rgbToPrimary;
  const ImageSize primarySize = primaryCameraResolution(configuration);
  record.primaryWidth = primarySize.width;
  record.primaryHeight = primarySize.height;
  // The colour image size follows the mono height only where the colour images are tracked;
  // otherwise the intrinsics are taken at the full sensor size, whatever the mono height.
  CameraResolution colorSensor;
  ImageSize colorImage;
  if (configuration.useColor) {
    const ColorResolutionForMonoHeight color =
        colorResolutionForMonoHeight(record.primaryHeight, sockets.colorResolutionName);
    colorSensor = color.sensor;
    colorImage = color.image;
  } else {
    colorSensor = colorResolution(sockets.colorResolutionName);
    colorImage = colorSensor.size;
  }
  record.colorSensorWidth = colorSensor.size.width;
  record.colorSensorHeight = colorSensor.size.height;
  record.colorSensorResolution = sensorResolutionMember(colorSensor);
  record.colorWidth = colorImage.width;
  record.colorHeight = colorImage.height;
  record.depthScale = 0.001;

  if (colorPresent) {
    readDistortionCoefficients(handler, colorSocket, record.colorDistortion);
    const Matrix4 k = matrixFromPython(
        handler.attr("getCameraIntrinsics")(colorSocket, record.colorWidth, record.colorHeight),
        3, 1.0f);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) record.colorIntrinsics[r][c] = k[r][c];
    }
  }

  // Deferred because the primary camera is written first or second depending on useColor; the
  // device is read when its turn comes.
  const auto primaryText = [&] {
    return cameraToJson(imuToPrimary, handler, primaryIntrinsicsSocket, record.primaryWidth,
                        record.primaryHeight, model);
  };
  if (!configuration.useColor) {
    out << primaryText() << ',';
    out << cameraToJson(imuToSecondary, handler, secondaryIntrinsicsSocket, record.primaryWidth,
                        record.primaryHeight, model);
    return;
  }
  // The colour camera is the primary input: it comes first, and the secondary is not written.
  const Matrix4 imuToColor = multiplyMatrix4(invertRigidTransform(rgbToPrimary), imuToPrimary);
  record.rgbToPrimary = identityMatrix4();
  out << cameraToJson(imuToColor, handler, colorSocket, record.colorWidth, record.colorHeight,
                      kBrownConradyModel)
      << ',';
  out << primaryText();
}

}  // namespace

DeviceCalibration calibrationToJson(const Configuration& configuration,
                                    const Matrix4& imuToCameraLeft, const py::object& device) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << "{\"cameras\":[";
  CameraSockets sockets;
  if (configuration.isRae()) {
    const bool back = configuration.useRaeBackCameras();
    sockets = {socket(back ? "CAM_D" : "CAM_B"), socket(back ? "CAM_E" : "CAM_C"), true, "720p"};
  } else {
    // Without stereo the right camera, CAM_C, becomes the primary one; a RAE device keeps the left
    // as primary in both modes.
    sockets = {socket("CAM_B"), socket("CAM_C"), configuration.useStereo, "1080p"};
  }
  DeviceCalibration record;
  // Has to run before the colour block below, which reads the intrinsics, image size and
  // distortion from the record.
  readDeviceCalibration(record, configuration, imuToCameraLeft, device, sockets, out);
  out << ']';
  // With useColor the colour camera is already in the camera list. Otherwise this block is written
  // even when none is connected: focal lengths 1, principal point 0 and fourteen zero
  // coefficients, with a warning about the padding.
  if (!configuration.useColor) {
    out << ",\"auxiliary\":[{";
    writeJsonNumber(out, "focalLengthX", record.colorIntrinsics[0][0]);
    out << ',';
    writeJsonNumber(out, "focalLengthY", record.colorIntrinsics[1][1]);
    out << ',';
    writeJsonNumber(out, "principalPointX", record.colorIntrinsics[0][2]);
    out << ',';
    writeJsonNumber(out, "principalPointY", record.colorIntrinsics[1][2]);
    out << ",\"imageWidth\":" << record.colorWidth << ",\"imageHeight\":" << record.colorHeight
        << ",\"rgbToPrimary\":" << matrixToJsonText(record.rgbToPrimary) << ',';
    distortionToJson(out, record.colorDistortion);
    out << "}]";
  }
  if (configuration.imuToGnss) {
    const Vector3d& v = *configuration.imuToGnss;
    out << ",\"imuToGnss\":[" << jsonNumber(v.x) << ',' << jsonNumber(v.y) << ','
        << jsonNumber(v.z) << ']';
  }
  out << '}';
  record.calibrationJson = out.str();
  return record;
}

}  // namespace daiPlugin
}  // namespace quorlis
