#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "python/registration.h"
#include "python/value_access.h"
#include "quorlis/bitmap.h"
#include "quorlis/vio_output.h"
#include "util/errors.h"

namespace bindings {
namespace {

// A packed, C-contiguous copy of the pixels: (height, width) for one channel, (height, width,
// channels) otherwise; uint16 samples for GRAY16, uint8 for the others. The bitmap's rows may be
// padded or lie inside a larger image, so each row is copied from its own address.
py::array copyPixels(const quorlis::Bitmap& bitmap) {
  using quorlis::ColorFormat;
  const ColorFormat format = bitmap.getColorFormat();
  py::dtype type = py::dtype::of<std::uint8_t>();
  std::vector<py::ssize_t> shape = {bitmap.getHeight(), bitmap.getWidth()};
  switch (format) {
    case ColorFormat::GRAY:
      break;
    case ColorFormat::GRAY16:
      type = py::dtype::of<std::uint16_t>();
      break;
    case ColorFormat::RGB:
      shape.push_back(3);
      break;
    case ColorFormat::RGBA:
      shape.push_back(4);
      break;
    default:
      throw std::runtime_error(util::formatMessage("Quorlis ERROR: Unsupported color format: %d",
                                                   static_cast<int>(format)));
  }
  // Fails for a bitmap without pixels.
  const cv::Mat pixels = bitmap.asOpenCV();
  py::array array(type, shape);
  const std::size_t rowBytes = static_cast<std::size_t>(array.strides(0));
  auto* out = static_cast<std::uint8_t*>(array.mutable_data());
  for (int row = 0; row < pixels.rows; ++row) {
    std::memcpy(out + row * rowBytes, pixels.ptr(row), rowBytes);
  }
  return array;
}

}  // namespace

void registerFrames(py::module_& module) {
  using quorlis::Bitmap;
  using quorlis::Frame;

  py::class_<Bitmap, std::shared_ptr<Bitmap>> bitmap(module, "Bitmap",
                                                     "Represents a grayscale or RGB bitmap");
  bitmap.def("toArray", &copyPixels, "Returns array representation of the bitmap");
  bitmap.def("getWidth", &Bitmap::getWidth, "``int`` bitmap width");
  bitmap.def("getHeight", &Bitmap::getHeight, "``int`` bitmap height");
  bitmap.def("getColorFormat", &Bitmap::getColorFormat, ":class:`.ColorFormat`");

  py::class_<Frame, std::shared_ptr<Frame>> frame(module, "Frame", "A camera frame with a pose");
  frame.def_readonly("index", &Frame::index, "Camera index");
  // A copy: applications keep the camera poses, and a view would keep the frame and its image,
  // one of the replay's image buffers.
  defineCopiedField<&Frame::cameraPose>(frame, "cameraPose",
                                        ":class:`.CameraPose` corresponding this camera");
  frame.def_property_readonly(
      "image", [](const Frame& value) { return objectOrNone(value.image); },
      ":class:`.Bitmap` that will contain bitmap image if it's available. The bitmap is one of "
      "the replay's image buffers: while it, or its frame, is kept, the replay has one buffer "
      "fewer for the frames to come. Keep ``toArray()`` of it instead.");
}

}  // namespace bindings
