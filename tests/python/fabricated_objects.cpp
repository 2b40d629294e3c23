/*
 * Makes engine outputs, frames and bitmaps from values that a Python test supplies, and reads and
 * writes grey image files. The binding of `makeOutput` gathers its keyword arguments into one
 * `OutputFields`, which the C++ function copies into an engine output, adding one camera per
 * offset and, when coordinates are given, a global pose. Pixels are copied row by row wherever the
 * OpenCV side may pad its rows. No state is kept between calls.
 */
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "api/output.h"
#include "quorlis/bitmap.h"
#include "quorlis/camera.h"
#include "quorlis/vio_output.h"
#include "tests/python/testing_module.h"

namespace testing_module {
namespace {

// The cameras of fabricated outputs: pinholes of 640 x 480 pixels.
constexpr int kImageWidth = 640;
constexpr int kImageHeight = 480;
// Rows of the matrix. The principal point is the image centre, 640 / 2 and 480 / 2, so it has to
// change with the size constants. A point at (1, 0, 2) in camera coordinates lands at x = 400 * 1
// / 2 + 320 = 520.
const quorlis::Matrix3d kIntrinsics = {{{400, 0, 320}, {0, 400, 240}, {0, 0, 1}}};

// What makeOutput fills in; everything a test reads back comes from the test itself.
struct OutputFields {
  // The binding fills this struct by position, so the order of the fields must match the braced
  // list in `registerFabricatedObjects`. Swapping two neighbours of one type, such as `tag` and
  // `status`, would still compile and mix up their values.
  quorlis::Pose pose{};
  quorlis::Vector3d velocity{};
  quorlis::Vector3d angularVelocity{};
  quorlis::Matrix3d positionCovariance{};
  quorlis::Matrix3d velocityCovariance{};
  std::vector<quorlis::Pose> poseTrail;
  // Per camera: its centre in output-frame coordinates (no rotation between the two).
  std::vector<quorlis::Vector3d> cameraOffsets;
  std::int32_t tag = 0;
  std::int32_t status = static_cast<std::int32_t>(quorlis::TrackingStatus::TRACKING);
  // With a global pose at these coordinates.
  std::optional<quorlis::WgsCoordinates> globalCoordinates;
  std::int32_t globalStatus = static_cast<std::int32_t>(quorlis::GnssVioOutputStatus::GNSS);
};

std::shared_ptr<quorlis::VioOutput> makeOutput(const OutputFields& fields) {
  auto output = std::make_shared<api::InternalAPI::Output>();
  output->status = static_cast<quorlis::TrackingStatus>(fields.status);
  output->pose = fields.pose;
  output->velocity = fields.velocity;
  output->angularVelocity = fields.angularVelocity;
  output->positionCovariance = fields.positionCovariance;
  output->velocityCovariance = fields.velocityCovariance;
  output->poseTrail = fields.poseTrail;
  output->tag = fields.tag;
  // Both lists grow in the same pass, so index k names the transform and the model of one camera.
  // An offset of (0.1, 0, 0) fills the last column, which maps the camera origin (0, 0, 0, 1) to
  // (0.1, 0, 0, 1).
  for (const quorlis::Vector3d& offset : fields.cameraOffsets) {
    Eigen::Matrix4d cameraToOutput = Eigen::Matrix4d::Identity();
    cameraToOutput.topRightCorner<3, 1>() = Eigen::Vector3d(offset.x, offset.y, offset.z);
    output->cameraToOutput.push_back(cameraToOutput);
    output->cameras.push_back(pinholeCamera());
  }
  if (fields.globalCoordinates) {
    auto global = std::make_shared<api::GnssVioOutputImpl>();
    global->coordinates = *fields.globalCoordinates;
    global->orientation = fields.pose.orientation;
    global->velocity = fields.velocity;
    global->angularVelocity = fields.angularVelocity;
    global->enuPositionCovariance = fields.positionCovariance;
    global->velocityCovariance = fields.velocityCovariance;
    global->status = static_cast<quorlis::GnssVioOutputStatus>(fields.globalStatus);
    // These are the lists filled by the loop above, so this block has to come after it; any
    // earlier, the global record would have no cameras.
    global->cameraToOutput = output->cameraToOutput;
    global->cameras = output->cameras;
    // Negating x, y and z inverts the rotation as long as the quaternion has unit length: (w, x,
    // y, z) = (0.6, 0, 0, 0.8) gives (0.6, 0, 0, -0.8).
    const quorlis::Quaternion& q = fields.pose.orientation;
    // The conjugate: world to device.
    global->worldToDeviceOrientation = Eigen::Vector4d(q.w, -q.x, -q.y, -q.z);
    global->outputTime = fields.pose.time;
    // Moved, not copied, so the output is the record's single owner and `globalPoseOwners` reports
    // 1 for a fresh output.
    output->globalPose = std::move(global);
  }
  return output;
}

// Without a camera pose, the frame's has no camera model.
std::shared_ptr<quorlis::Frame> makeFrame(std::int32_t index,
                                          const std::optional<quorlis::CameraPose>& pose,
                                          std::shared_ptr<quorlis::Bitmap> image) {
  auto frame = std::make_shared<quorlis::Frame>();
  frame->index = index;
  frame->cameraPose = pose.value_or(quorlis::CameraPose{});
  frame->image = std::move(image);
  return frame;
}

// A bitmap holding a copy of the pixels of an array of shape (height, width) or (height, width,
// channels), of uint8, uint16 or float32 samples. With row padding the bitmap is a region of a
// wider image, so its rows are `rowPadding` pixels apart from packed.
std::shared_ptr<quorlis::Bitmap> makeBitmap(const py::array& pixels, int rowPadding) {
  if (pixels.ndim() != 2 && pixels.ndim() != 3) {
    throw std::invalid_argument("expected 2 or 3 dimensions");
  }
  const int height = static_cast<int>(pixels.shape(0));
  const int width = static_cast<int>(pixels.shape(1));
  const int channels = pixels.ndim() == 3 ? static_cast<int>(pixels.shape(2)) : 1;
  int depth = CV_8U;
  if (pixels.dtype().is(py::dtype::of<std::uint16_t>())) {
    depth = CV_16U;
  } else if (pixels.dtype().is(py::dtype::of<float>())) {
    depth = CV_32F;
  } else if (!pixels.dtype().is(py::dtype::of<std::uint8_t>())) {
    throw std::invalid_argument("expected uint8, uint16 or float32 samples");
  }
  // A transposed or strided array is copied into C order here; the source offsets `row * rowBytes`
  // below hold only for packed rows.
  const auto packed = py::array::ensure(pixels, py::array::c_style);
  cv::Mat whole(height, width + rowPadding, CV_MAKETYPE(depth, channels));
  // The padding lies to the left of the region. A uint16 array of width 4 with `rowPadding` 2
  // gives rows of 6 * 2 = 12 bytes, of which the region covers the last 4 * 2 = 8. The two sides
  // then step differently, which is why the loop copies one row at a time.
  cv::Mat region = whole(cv::Rect(rowPadding, 0, width, height));
  const std::size_t rowBytes = static_cast<std::size_t>(width) * region.elemSize();
  for (int row = 0; row < height; ++row) {
    std::memcpy(region.ptr(row), static_cast<const std::uint8_t*>(packed.data()) + row * rowBytes,
                rowBytes);
  }
  return std::shared_ptr<quorlis::Bitmap>(quorlis::Bitmap::createReference(region));
}

}  // namespace

std::shared_ptr<const quorlis::Camera> pinholeCamera() {
  return quorlis::Camera::buildPinhole(kIntrinsics, kImageWidth, kImageHeight);
}

void registerFabricatedObjects(py::module_& module) {
  module.def(
      "makeOutput",
      [](const quorlis::Pose& pose, const quorlis::Vector3d& velocity,
         const quorlis::Vector3d& angularVelocity, const quorlis::Matrix3d& positionCovariance,
         const quorlis::Matrix3d& velocityCovariance, const std::vector<quorlis::Pose>& poseTrail,
         const std::vector<quorlis::Vector3d>& cameraOffsets, std::int32_t tag, std::int32_t status,
         std::optional<quorlis::WgsCoordinates> globalCoordinates, std::int32_t globalStatus) {
        return makeOutput({pose, velocity, angularVelocity, positionCovariance, velocityCovariance,
                           poseTrail, cameraOffsets, tag, status, globalCoordinates, globalStatus});
      },
      "An engine output record with these fields; camera k is a 640 x 480 pinhole with fx = fy = "
      "400, cx = 320, cy = 240, centred at cameraOffsets[k] in the output frame.",
      py::kw_only(), py::arg("pose"), py::arg("velocity"), py::arg("angularVelocity"),
      py::arg("positionCovariance"), py::arg("velocityCovariance"), py::arg("poseTrail"),
      py::arg("cameraOffsets"), py::arg("tag") = 0,
      py::arg("status") = static_cast<std::int32_t>(quorlis::TrackingStatus::TRACKING),
      py::arg("globalCoordinates") = py::none(),
      py::arg("globalStatus") = static_cast<std::int32_t>(quorlis::GnssVioOutputStatus::GNSS));
  // The output is taken by reference, so the call itself adds no owner. Without a global pose the
  // pointer is empty and the count is 0.
  module.def(
      "globalPoseOwners",
      [](const quorlis::VioOutput& output) { return output.globalPose.use_count(); },
      "How many owners the output's global pose record has, the output included: the engine "
      "takes the record back into its store once the output is its only owner.");
  module.def("makeFrame", &makeFrame, "A frame record shared with the engine.", py::arg("index"),
             py::arg("cameraPose"), py::arg("image"));
  module.def(
      "readImage",
      [](const std::string& path) {
        // IMREAD_UNCHANGED keeps the depth and channels of the file. With the default flag OpenCV
        // would convert even a grey file to 8-bit BGR, and the type check below would say nothing
        // about the file.
        const cv::Mat image = cv::imread(path, cv::IMREAD_UNCHANGED);
        if (image.empty() || image.type() != CV_8UC1) {
          throw std::runtime_error(path + ": not a grey 8-bit image");
        }
        py::array_t<std::uint8_t> pixels({image.rows, image.cols});
        for (int row = 0; row < image.rows; ++row) {
          // The array has memory of its own, so it outlives `image`. A cv::Mat may have gaps
          // between its rows, hence one copy per row; at one byte per pixel, `image.cols` is the
          // byte count.
          std::memcpy(pixels.mutable_data(row), image.ptr(row), image.cols);
        }
        return pixels;
      },
      "The pixels of a grey 8-bit image file.", py::arg("path"));
  module.def(
      "writeImage",
      [](const std::string& path, const py::array_t<std::uint8_t, py::array::c_style>& pixels) {
        if (pixels.ndim() != 2) throw std::invalid_argument("expected rows and columns");
        // Wraps the array's memory without a copy. The c_style flag of the parameter type ensures
        // the packed rows that cv::Mat assumes when no step is given, and imwrite only reads them.
        const cv::Mat image(static_cast<int>(pixels.shape(0)), static_cast<int>(pixels.shape(1)),
                            CV_8UC1, const_cast<std::uint8_t*>(pixels.data()));
        if (!cv::imwrite(path, image)) throw std::runtime_error(path + ": cannot be written");
      },
      "Writes grey 8-bit pixels to an image file of the type that its name gives.", py::arg("path"),
      py::arg("pixels"));
  module.def("makeBitmap", &makeBitmap, "An engine bitmap holding a copy of the pixels.",
             py::arg("pixels"), py::arg("rowPadding") = 0);
}

}  // namespace testing_module
