#ifndef QUORLIS_REPLAY_VIDEO_VIDEO_INPUT_H
#define QUORLIS_REPLAY_VIDEO_VIDEO_INPUT_H

#include <memory>

#include "quorlis/types.h"
#include "replay/video/reader.h"

namespace util {
class Bitmap;
}

namespace odometry {

// One camera's recorded frames as bitmaps, in recording order. The end of the stream, and a frame
// that could not be decoded, come as an empty bitmap (width and height 0). Used from one thread.
class VideoInput {
 public:
  virtual ~VideoInput() = default;
  virtual void getResolution(int& width, int& height) const = 0;
  virtual bool getFps(double& fps) const = 0;
  // The format of the bitmaps `read` returns; false when unknown.
  virtual bool getColorFormat(quorlis::ColorFormat& colorFormat) const = 0;
  // The next frame. A decoding input ignores the number and serves frames in stream order; a
  // preloaded one serves the frame of that number.
  virtual std::shared_ptr<util::Bitmap> read(int frameNumber) = 0;
  // Later frames are resized to width x height (nearest neighbour for 16-bit grey, bicubic
  // otherwise); a width of 0 or less keeps the decoded size.
  virtual void setOutputSize(int width, int height) = 0;
  // Makes the frames available: a preloaded input decodes them all here; others do nothing.
  virtual void preload() = 0;
  // Starts again at the first frame.
  virtual void reopen() = 0;
};

// A decoding input over createReader(options), decoding one frame ahead on the caller's thread,
// or 4 frames ahead on a worker thread named "videoInput" with `threadedDecoding`. Frames live in
// a pool named "videoInput" of at most 100 bitmaps: a caller that holds more makes `read` fail.
// With `preload` the input decodes the stream once, on `preload`, up to `preloadLastFrame`, and
// then serves the frames by number ("Quorlis error: Frame <n> missing from preloaded video input"
// for others). Errors of createReader propagate.
std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions& options);

// True for the empty bitmap (width and height 0) that ends a stream or stands for a frame that
// could not be decoded.
bool isEmptyFrame(const util::Bitmap& bitmap);

}  // namespace odometry

#endif
