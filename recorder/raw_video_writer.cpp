/*
 * Stores images unencoded, one data<i>.bin file per stream. The first image of a stream fixes its
 * pixel layout and creates its writer in openStream; writeToStream then needs that writer to exist
 * and throws std::out_of_range otherwise.
 */
#include <cstdint>
#include <string>

#include "recorder/internal/video_writers.h"
#include "util/errors.h"

namespace recorder {
namespace {

using quorlis::ColorFormat;

struct RawLayout {
  const char* pixelFormat;
  std::uint64_t bytesPerPixel;
};

RawLayout rawLayout(ColorFormat format, bool isDepth) {
  if (isDepth) {
    if (format == ColorFormat::GRAY) return {"gray", 1};
    if (format == ColorFormat::GRAY16) return {"gray16le", 2};
    util::fail("Unsupported recorder depth format %d", static_cast<int>(format));
  }
  if (format == ColorFormat::GRAY) return {"gray", 1};
  if (format == ColorFormat::RGB) return {"rgb24", 3};
  if (format == ColorFormat::RGBA) return {"rgb32", 4};
  util::fail("Unsupported recorder color format %d", static_cast<int>(format));
}

// The frame rate toward zero; a rate that no 32-bit integer holds (or NaN) is recorded as 0.
std::int32_t truncatedFps(double fps) {
  // The open bounds leave room for truncation: -2147483648.5 passes and becomes -2147483648. The
  // negated test also catches NaN, and the cast would be undefined for a value out of range.
  if (!(fps > -2147483649.0 && fps < 2147483648.0)) return 0;
  return static_cast<std::int32_t>(fps);
}

}  // namespace

RawVideoWriter::RawVideoWriter(const std::string& folder, bool depthOnly)
    : StreamVideoWriter({depthOnly, false, false}), folder_(folder) {}

void RawVideoWriter::openStream(int stream, const StreamImage& image) {
  // Looked up first, so an unsupported format throws before a writer is created.
  const RawLayout layout = rawLayout(image.format, image.isDepth);
  streams_[stream] = VideoMetadataWriter::create(
      streamPath(folder_, stream, "bin"), layout.pixelFormat,
      static_cast<std::uint64_t>(image.width), static_cast<std::uint64_t>(image.height),
      layout.bytesPerPixel, truncatedFps(image.fps));
}

void RawVideoWriter::writeToStream(int stream, const std::uint8_t* data) {
  streams_.at(stream)->write(data);
}

}  // namespace recorder
