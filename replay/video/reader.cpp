#include "replay/video/reader.h"

#include <filesystem>
#include <system_error>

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
  if (!reader->isOpen()) {
    // What a recording leaves when its program ended before the first frame reached the file.
    std::error_code error;
    if (!options.imageFolder && std::filesystem::file_size(options.path, error) == 0 && !error) {
      util::fail("Could not open video: %s. The file is empty: it holds no frames.",
                 options.path.c_str());
    }
    util::fail("Could not open video: %s", options.path.c_str());
  }
  return reader;
}

}  // namespace odometry
