#ifndef QUORLIS_TESTS_RECORDER_VIDEO_FILES_H
#define QUORLIS_TESTS_RECORDER_VIDEO_FILES_H

// Reading back what the recorder wrote, through ffprobe and ffmpeg, and generated frames.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace recorder_test {

// "width,height,frames" of the first video stream, as ffprobe counts them by decoding.
inline std::string probeVideo(const std::string& path) {
  const std::string text = util::runCommand(
      {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
       "stream=width,height,nb_read_frames", "-of", "csv=p=0", path});
  // A transport stream lists its program's streams again after a blank line.
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && line.back() == ',') line.pop_back();
  return line;
}

// Every frame of the video decoded to packed pixels of `pixelFormat`.
inline std::string decodeVideo(const std::string& path, const std::string& pixelFormat) {
  return util::runCommand(
      {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

// A frame of `height` rows of width × bytesPerPixel bytes, `stride` bytes apart (packed when 0);
// pixel bytes follow a pattern that differs per frame, byte and position, padding is 0xEE.
inline std::vector<std::uint8_t> patternFrame(int width, int height, int bytesPerPixel,
                                              int stride, int frame) {
  const int rowBytes = width * bytesPerPixel;
  const int step = stride > 0 ? stride : rowBytes;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(step) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < rowBytes; ++x) {
      bytes[static_cast<std::size_t>(y) * step + x] =
          static_cast<std::uint8_t>(x * 7 + y * 13 + frame * 31 + (x * y) % 11);
    }
  }
  return bytes;
}

// Runs `work` on its own thread and ends the whole test program when it takes longer than
// `limit`: a hang becomes a failure instead of eating the test time limit.
inline void finishWithin(std::chrono::seconds limit, const char* what,
                         const std::function<void()>& work) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  std::thread runner([&] {
    work();
    finished.set_value();
  });
  if (done.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not finish within %lld s\n", what,
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  runner.join();
}

}  // namespace recorder_test

#endif
