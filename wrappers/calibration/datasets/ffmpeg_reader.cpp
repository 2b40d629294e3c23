/*
 * Decodes video by running ffprobe and ffmpeg as child processes and reading what they print. The
 * frame size must be known before decoding, because the raw stream carries no headers: a reader
 * first asks ffprobe and then, when there is a filter, decodes one frame through it to learn the
 * size the filter makes. The long-running ffmpeg starts after that, and a read takes exactly one
 * frame's bytes off its pipe.
 */
#include "wrappers/calibration/datasets/internal/ffmpeg_reader.h"

#include <cstddef>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "util/process.h"
#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/errors.h"

namespace quorlis {
namespace calibration {
namespace {

// ffmpeg's options that keep it from printing a banner, statistics or log messages on the
// standard error it shares with the tool.
const std::vector<std::string> kQuietFfmpeg = {"ffmpeg", "-hide_banner", "-nostats", "-loglevel",
                                               "quiet"};

void requireFfmpeg() {
  if (!util::isCommandAvailable("ffmpeg")) rigcal::throwCalibrationError("`ffmpeg` must be installed.");
}

}  // namespace

std::string ffmpegFileArgument(const std::string& path) { return "file:" + path; }

bool probe_video_resolution(const std::string& path, int& width, int& height) {
  if (!util::isCommandAvailable("ffprobe")) {
    rigcal::throwCalibrationError("`ffmpeg` must be installed (looking for `ffprobe`).");
  }
  std::string answer;
  try {
    // The csv options drop the section name and join the fields with "x", so a stream of 1920 by
    // 1080 is answered as "1920x1080", the form parsed below.
    answer = util::runCommand({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=width,height", "-of", "csv=s=x:p=0",
                               ffmpegFileArgument(path)},
                              {0}, util::CommandErrors::kDiscard);
  } catch (const std::runtime_error& error) {
    // A failing ffprobe has no answer to parse; what failed takes its place in the message.
    answer = error.what();
  }
  if (std::sscanf(answer.c_str(), "%dx%d", &width, &height) == 2) return true;
  std::printf("Failed to extract resolution information from video. Tried to parse: `%s`\n",
              answer.c_str());
  std::fflush(stdout);
  return false;
}

bool probeDecodedResolution(const std::string& path, const std::string& filter, int& width,
                            int& height) {
  if (!probe_video_resolution(path, width, height)) return false;
  if (filter.empty()) return true;
  requireFfmpeg();
  // The first filtered frame as a PPM image, whose header gives its size.
  std::vector<std::string> arguments = kQuietFfmpeg;
  arguments.insert(arguments.end(),
                   {"-nostdin", "-i", ffmpegFileArgument(path), "-vsync", "0", "-vf", filter,
                    "-frames:v", "1",
                    "-f", "image2pipe", "-vcodec", "ppm", "-pix_fmt", "rgb24", "-"});
  std::string image;
  try {
    image = util::runCommand(arguments, {0}, util::CommandErrors::kDiscard);
  } catch (const std::runtime_error&) {
    image.clear();
  }
  int filteredWidth = 0, filteredHeight = 0, maximum = 0;
  // A 1920x1080 video turned by a quarter gives a header such as "P6 1080 1920 255". sscanf stops
  // after the third number, so the binary pixels behind it are not parsed. The empty text left by
  // a failed run yields no numbers and ends in the same error.
  if (std::sscanf(image.c_str(), "P6 %d %d %d", &filteredWidth, &filteredHeight, &maximum) != 3 ||
      filteredWidth < 1 || filteredHeight < 1) {
    rigcal::throwCalibrationError("The video filter `%s` gives no frame of %s.", filter.c_str(),
                                  path.c_str());
  }
  width = filteredWidth;
  height = filteredHeight;
  return true;
}

FfmpegReader::FfmpegReader(const std::string& path, const std::string& filter) {
  if (!probeDecodedResolution(path, filter, width_, height_) || width_ < 1 || height_ < 1) {
    rigcal::throwCalibrationError("Failed to determine video resolution.");
  }
  opencvType_ = CV_8UC3;  // rgb24: R, G, B bytes per pixel, rows without padding
  requireFfmpeg();
  std::vector<std::string> arguments = kQuietFfmpeg;
  // "-vsync 0" passes frames on without repeating or dropping some to hold a rate. The
  // recording-folder dataset matches frames to records by counting, so one extra or lost frame
  // would shift all later ones.
  arguments.insert(arguments.end(), {"-i", ffmpegFileArgument(path), "-f", "rawvideo", "-vcodec",
                                     "rawvideo", "-vsync", "0"});
  if (!filter.empty()) arguments.insert(arguments.end(), {"-vf", filter});
  arguments.insert(arguments.end(), {"-pix_fmt", "rgb24", "-"});
  util::ChildStreams streams;
  streams.pipeInput = true;
  streams.output = util::ChildOutput::Pipe;
  pipe_ = std::make_unique<util::ChildProcess>(arguments, streams);
  pipe_->closeInput();
}

bool FfmpegReader::read(cv::Mat& frame) {
  // The pipe is read into one unbroken block, so a view with gaps between its rows is let go and
  // create() allocates a new buffer.
  if (!frame.isContinuous()) frame.release();
  frame.create(height_, width_, opencvType_);
  RIGCAL_ASSERT(frame.type() == opencvType_);
  RIGCAL_ASSERT(pipe_ != nullptr && frame.data != nullptr);
  // At 3 bytes per pixel a 640x480 frame takes 921600 bytes. A shorter read gives false, and the
  // frame then holds a mix of new and old pixels.
  const std::size_t bytes = frame.total() * frame.elemSize();
  return util::readFully(pipe_->outputFd(), frame.data, bytes) == bytes && frame.rows > 0 &&
         frame.cols > 0;
}

}  // namespace calibration
}  // namespace quorlis
