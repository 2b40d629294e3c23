#include "replay/video/reader.h"

#include <opencv2/core.hpp>

#include "replay/video/ffmpeg_reader.h"
#include "replay/video/image_reader.h"
#include "util/errors.h"

namespace odometry {

std::unique_ptr<Reader> createReader(const VideoInputOptions& options) {
  std::unique_ptr<Reader> reader;
  if (options.imageFolder) {
    auto imageReader = std::make_unique<ImageReader>(options.path);
    // Only the header counts here: the first read decodes file 0 again.
    cv::Mat scratch;
    imageReader->loadPng(ImageReader::fileName(options.path, 0), scratch, true);
    reader = std::move(imageReader);
  } else if (!options.allowFfmpeg) {
    util::fail("Only ImageReader is supported in this build.");
  } else {
    reader = std::make_unique<FFMpegReader>(options);
  }
  if (!reader->isOpen()) util::fail("Could not open video: %s", options.path.c_str());
  return reader;
}

}  // namespace odometry
