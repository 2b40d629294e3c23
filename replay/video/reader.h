#ifndef QUORLIS_REPLAY_VIDEO_READER_H
#define QUORLIS_REPLAY_VIDEO_READER_H

#include <cstdint>
#include <memory>
#include <string>

#include "quorlis/types.h"

namespace cv {
class Mat;
}

namespace odometry {

// The settings of one camera's frame source, filled by the replay construction. A video input
// keeps its own copy so that it can open the reader again.
struct VideoInputOptions {
  std::string path;  // the camera's video file, or the folder of its PNG files
  // Colour videos (neither grey nor 32-bit RGB) decode as RGB instead of grey.
  bool decodeColor = false;
  // The video input decodes on a worker thread of its own, 4 frames ahead.
  bool threadedDecoding = false;
  bool allowFfmpeg = true;    // a video file may be decoded through ffmpeg
  std::string ffmpegFilter;   // an ffmpeg video filter; none when empty
  bool ffmpegVerbose = false; // ffmpeg's statistics and messages on standard error
  bool imageFolder = false;   // `path` names a folder of numbered PNG files
  bool preload = false;       // createVideoInput decodes everything up front (on `preload`)
  std::int32_t preloadLastFrame = 0;  // last frame number preloaded; 0 or less: all frames
  // The camera's image size from the calibration, for a raw video without metadata; 0 or less
  // when the calibration has none.
  std::int32_t fallbackWidth = 0;
  std::int32_t fallbackHeight = 0;
};

// Decodes one camera's frames, one at a time and in recording order. Used by one thread at a
// time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Decodes the next frame into `image`; false at the end of the stream or on a decode failure.
  virtual bool read(cv::Mat& image) = 0;
  // Whether the source could be opened.
  virtual bool isOpen() const = 0;
  virtual void getResolution(int& width, int& height) const = 0;
  // False, with `fps` untouched, when the source has no frame rate.
  virtual bool getFps(double& fps) const = 0;
  // The format of the frames `read` produces; false when unknown.
  virtual bool getColorFormat(quorlis::ColorFormat& colorFormat) const = 0;
};

// A PNG sequence reader for `imageFolder`, else an ffmpeg reader. Throws "Quorlis error: Only
// ImageReader is supported in this build." when ffmpeg is not allowed, "Quorlis error: No such
// file <path>" when a PNG folder lacks its first file and "Quorlis error: Could not open video:
// <path>" when the source cannot be opened.
std::unique_ptr<Reader> createReader(const VideoInputOptions& options);

}  // namespace odometry

#endif
