#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_FFMPEG_READER_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_INTERNAL_FFMPEG_READER_H

// Video decoding through the external ffmpeg and ffprobe programs. They are started with argument
// vectors, never through a shell, and read every video as "file:<path>", so a path beginning with
// "-" or with a protocol name ("concat:", "http:") is still the local file it names.

#include <memory>
#include <string>

#include <opencv2/core.hpp>

#include "util/child_process.h"

namespace quorlis {
namespace calibration {

// The argument through which ffmpeg and ffprobe read the file at `path`.
std::string ffmpegFileArgument(const std::string& path);

// Width and height of the first video stream, from ffprobe. Returns true when both were read;
// otherwise prints "Failed to extract resolution information from video. Tried to parse: `...`"
// on standard output (with ffprobe's answer, or why ffprobe failed) and returns false, a width
// read before the parse stopped already stored. Throws std::runtime_error "Quorlis ERROR:
// `ffmpeg` must be installed (looking for `ffprobe`)." when ffprobe cannot be run.
bool probe_video_resolution(const std::string& path, int& width, int& height);

// The size of the frames that decoding `path` through `filter` gives: the probed size without a
// filter; with one, the size of the first frame that the filter graph makes (a filter may crop,
// scale or turn the picture). False when probe_video_resolution fails. Throws std::runtime_error
// "Quorlis ERROR: ..." when ffmpeg cannot be run or yields no frame through the filter (naming the
// filter).
bool probeDecodedResolution(const std::string& path, const std::string& filter, int& width,
                            int& height);

// One running ffmpeg that decodes a video into raw frames of 8-bit R, G, B, read strictly
// forward from a pipe. Its standard input is an empty pipe, so it never reads the caller's input
// or changes the terminal. Owned by one dataset; destruction closes the pipe (ffmpeg stops on its
// next write) and waits for ffmpeg.
class FfmpegReader {
 public:
  // Learns the frame size (probeDecodedResolution) and starts ffmpeg with the filter graph
  // `filter` (empty: none). Throws std::runtime_error "Quorlis ERROR: ..." ("Failed to determine
  // video resolution." when the size cannot be learnt or is zero, "`ffmpeg` must be installed."
  // when ffmpeg cannot be run, and the errors of probeDecodedResolution).
  FfmpegReader(const std::string& path, const std::string& filter);

  // The next frame into `frame` (a CV_8UC3 matrix of the frame size, reallocated only when it has
  // another size or type). False when no whole frame arrives (end of the video, ffmpeg stopped).
  bool read(cv::Mat& frame);

  int width() const { return width_; }
  int height() const { return height_; }

 private:
  int width_ = 0;
  int height_ = 0;
  std::unique_ptr<util::ChildProcess> pipe_;
  int opencvType_ = 0;
};

}  // namespace calibration
}  // namespace quorlis

#endif
