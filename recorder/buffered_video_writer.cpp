/*
 * Turns recorded images into ffmpeg pipes, one per stream number. Opening a stream derives the
 * pipe's options from the settings and from the image passed in, then stores the new pipe in
 * streams_. Later writes look the pipe up there, so a stream has to be opened before its first
 * frame is written. The fill check reads the same pipes and refuses images for the whole recorder
 * once one buffer is too full.
 */
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "recorder/internal/video_writers.h"
#include "util/errors.h"

namespace recorder {
namespace {

using quorlis::ColorFormat;

struct EncodedLayout {
  const char* inputPixelFormat;
  std::uint64_t bytesPerPixel;
  bool depthCodec;  // the lossless depth codec instead of the colour codec
  const char* defaultOutputPixelFormat;
};

// isDepth matters for GRAY alone: an 8-bit depth image gets the depth codec and stays gray, an
// 8-bit camera image gets the colour codec and yuv420p. GRAY16 takes the depth codec whatever
// isDepth says, and the other listed formats take the colour codec even when it is true.
EncodedLayout encodedLayout(ColorFormat format, bool isDepth) {
  switch (format) {
    case ColorFormat::GRAY:
      return isDepth ? EncodedLayout{"gray", 1, true, "gray"}
                     : EncodedLayout{"gray", 1, false, "yuv420p"};
    case ColorFormat::RGB:
      return {"rgb24", 3, false, "yuv420p"};
    case ColorFormat::RGBA:
      return {"rgb32", 4, false, "yuv420p"};
    case ColorFormat::BGR:
      return {"bgr24", 3, false, "yuv420p"};
    case ColorFormat::BGRA:
      return {"bgr32", 4, false, "yuv420p"};
    case ColorFormat::GRAY16:
      return {"gray16le", 2, true, "gray16le"};
    case ColorFormat::YUYV:
      return {"yuyv422", 2, false, "yuv420p"};
    default:
      util::fail("Unsupported recorder color format %d", static_cast<int>(format));
  }
}

// Maps the configured container to ffmpeg's name for it, so "mkv" gives "matroska". An unknown
// container only prints a warning here; it raises no error.
std::string ffmpegContainerName(const std::string& container) {
  if (container == "ts") return "mpegts";
  if (container == "mkv") return "matroska";
  if (container == "h264") return "h264";
  if (container == "mp4") return "mp4";
  std::fprintf(stderr,
               "Quorlis WARN: Unregonized video container '%s', video may not be recorded "
               "correctly\n",
               container.c_str());
  return "";
}

}  // namespace

FfmpegRecordingPipe::Options ffmpegStreamOptions(const VideoSettings& settings,
                                                 const StreamImage& image,
                                                 const std::string& outputPath) {
  const EncodedLayout layout = encodedLayout(image.format, image.isDepth);
  FfmpegRecordingPipe::Options options;
  options.fps = image.fps;
  options.width = image.width;
  options.height = image.height;
  options.rowStride = image.rowStride;
  options.bytesPerPixel = layout.bytesPerPixel;
  options.inputPixelFormat = layout.inputPixelFormat;
  options.inputFormat = "rawvideo";
  // A configured output format applies to depth and colour streams alike, so it also replaces the
  // gray16le default of a GRAY16 stream.
  options.outputPixelFormat = settings.outputPixelFormat.empty() ? layout.defaultOutputPixelFormat
                                                                 : settings.outputPixelFormat;
  options.container = ffmpegContainerName(settings.container);
  options.codec = layout.depthCodec ? settings.depthCodec : settings.colorCodec;
  options.outputPath = outputPath;
  options.previewEveryNthFrame = settings.previewInterval;
  options.previewScale = settings.previewScale;
  options.verbose = settings.verbose;
  options.useWriteBuffer = settings.useWriteBuffer;
  options.writeBufferBytes = settings.writeBufferBytes;
  options.dropOnOverflow = settings.dropOnOverflow;
  return options;
}

BufferedVideoWriter::BufferedVideoWriter(const std::string& folder, const VideoSettings& settings,
                                         bool depthOnly, PipeFactory createPipe)
    : StreamVideoWriter({depthOnly, true, true}),
      settings_(settings),
      folder_(folder),
      createPipe_(std::move(createPipe)) {
  // An empty ring takes no encoded byte, so every video would stay empty while every frame
  // reported success.
  if (settings.useWriteBuffer && settings.writeBufferBytes == 0) {
    throw std::invalid_argument(
        "Quorlis error: recorderWriteBufferMiB is 0; the ffmpeg write buffer needs at least 1 "
        "MiB (or turn recorderWriteBuffer off)");
  }
}

void BufferedVideoWriter::openStream(int stream, const StreamImage& image) {
  // The path is built from the container as configured, such as "mkv", not from ffmpeg's name for
  // it.
  const std::string path = streamPath(folder_, stream, settings_.container);
  streams_[stream] = createPipe_(ffmpegStreamOptions(settings_, image, path));
}

// The fullest pipe decides for all streams: with fills of 0.2 and 0.95 and a limit of 0.9, images
// are refused. A fill exactly at the limit is still accepted.
bool BufferedVideoWriter::refusesImages() {
  double fullest = 0.0;
  for (const auto& entry : streams_) {
    const double ratio = entry.second->bufferFillRatio();
    if (ratio > fullest) fullest = ratio;  // NaN never raises it
  }
  if (!(fullest > settings_.maxBufferFill)) return false;
  std::fputs(
      "Quorlis WARN: ffmpegWriteBuffer is full, camera frame will not be recorded. For "
      "troubleshooting steps, refer to the user manual.\n",
      stderr);
  return true;
}

void BufferedVideoWriter::writeToStream(int stream, const std::uint8_t* data) {
  // at() throws for a stream that was never opened, where operator[] would insert an empty entry
  // and dereference it.
  streams_.at(stream)->writeFrame(data);
}

}  // namespace recorder
