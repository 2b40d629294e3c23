#include <memory>
#include <optional>
#include <utility>

#include <pybind11/stl.h>

#include "python/registration.h"
#include "python/value_access.h"
#include "quorlis/camera.h"
#include "util/errors.h"

namespace bindings {
namespace {

// The pixel-world conversions go through the pose's camera model, which a pose may lack.
void requireModel(const quorlis::CameraPose& pose, const char* operation) {
  if (!pose.camera) util::fail("%s: the camera pose has no camera model", operation);
}

// A conversion of a camera model, which reports failure by its result, as a function that returns
// the converted value or None.
template <class Input, class Output>
auto valueOrNone(bool (quorlis::Camera::*convert)(const Input&, Output&) const) {
  return [convert](const quorlis::Camera& model, const Input& input) -> std::optional<Output> {
    Output output{};
    if (!(model.*convert)(input, output)) return std::nullopt;
    return output;
  };
}

}  // namespace

void registerCameras(py::module_& module) {
  using quorlis::Camera;
  using quorlis::CameraPose;
  using quorlis::Matrix3d;
  using quorlis::PixelCoordinates;
  using quorlis::Vector3d;

  // Camera models are shared with the engine and only used through const operations.
  py::class_<Camera, std::shared_ptr<Camera>> camera(
      module, "Camera",
      "Represents the intrinsic parameters of a particular camera. If the input image is "
      "distorted, the camera and projection matrices correspond to the undistorted / rectified "
      "image. ");
  camera.def(py::init([](const Matrix3d& intrinsicMatrix, int width, int height) {
               return std::shared_ptr<Camera>(Camera::buildPinhole(intrinsicMatrix, width, height));
             }),
             "Build a pinhole camera");
  camera.def(
      "getIntrinsicMatrix", [](const Camera& model) { return toArray(model.getIntrinsicMatrix()); },
      "3x3 intrinsic camera matrix (OpenCV convention, undistorted).");
  // The clipping distances pass through single precision.
  camera.def(
      "getProjectionMatrixOpenGL",
      [](const Camera& model, float zNear, float zFar) {
        return toArray(model.getProjectionMatrixOpenGL(zNear, zFar));
      },
      "4x4 projection matrix for OpenGL (undistorted)");
  camera.def(
      "pixelToRay", valueOrNone(&Camera::pixelToRay),
      "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 "
      ":class:`.PixelCoordinates`: pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray in "
      "camera coordinates on succesful conversion. None otherwise. ");
  camera.def(
      "rayToPixel", valueOrNone(&Camera::rayToPixel),
      "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 "
      ":class:`.Vector3d`: ray in camera coordinates.\nReturns:\n   :class:`.PixelCoordinates` "
      "pixel coordinates on succesful conversion (note that the pixel can be outside image "
      "boundaries). None otherwise. ");

  // No constructor: camera poses come from outputs and frames.
  py::class_<CameraPose> pose(module, "CameraPose",
                              "Represents the pose (position & orientation) and other parameters "
                              "of a particular camera.");
  defineField(pose, "pose", &CameraPose::pose, "latest :class:`.Pose`");
  defineField(pose, "velocity", &CameraPose::velocity,
              ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s");
  pose.def_property_readonly(
      "camera",
      [](const CameraPose& value) { return std::const_pointer_cast<Camera>(value.camera); },
      ":class:`.Camera`: camera parameteres");
  pose.def(
      "getWorldToCameraMatrix",
      [](const CameraPose& value) { return toArray(value.getWorldToCameraMatrix()); },
      "4x4 homogeneous world-to-camera matrix");
  pose.def(
      "getCameraToWorldMatrix",
      [](const CameraPose& value) { return toArray(value.getCameraToWorldMatrix()); },
      "4x4 homogeneous camera-to-world matrix");
  pose.def("getPosition", &CameraPose::getPosition, ":class:`.Vector3d` position of the camera");
  pose.def(
      "pixelToWorld",
      [](const CameraPose& value,
         const PixelCoordinates& pixel) -> std::optional<std::pair<Vector3d, Vector3d>> {
        requireModel(value, "pixelToWorld");
        Vector3d origin{}, direction{};
        if (!value.pixelToWorld(pixel, origin, direction)) return std::nullopt;
        return std::make_pair(origin, direction);
      },
      "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
      ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple with "
      ":class:`.Vector3d` origin of the ray in world coordinates, :class:`.Vector3d` direction "
      "of ray from the origin on succesful conversion. None otherwise.");
  pose.def(
      "worldToPixel",
      [](const CameraPose& value, const Vector3d& point) -> std::optional<PixelCoordinates> {
        requireModel(value, "worldToPixel");
        PixelCoordinates pixel{};
        if (!value.worldToPixel(point, pixel)) return std::nullopt;
        return pixel;
      },
      "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 "
      ":class:`.Vector3d`: point in world coordinates coordinates.\nReturns:\n   "
      ":class:`.PixelCoordinates` pixel coordinates on succesful conversion (note that the pixel "
      "can be outside image boundaries). None otherwise. ");
}

}  // namespace bindings
