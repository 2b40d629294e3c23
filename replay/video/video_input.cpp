#include "replay/video/video_input.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/allocator.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/worker_pool.h"

namespace odometry {
namespace {

constexpr std::size_t kThreadedFramesAhead = 4;
constexpr int kFrameNumberCheck = 5115;

// Decodes frames ahead into pooled bitmaps, inline or on one worker thread. A bitmap handed out by
// `read` has left the ring, so no task writes into it any more; the pool gives it out again only
// once nobody else holds it.
class DecodeQueue {
 public:
  DecodeQueue(bool threaded, std::function<bool(util::Bitmap&)> readFrame)
      : readFrame_(std::move(readFrame)),
        pool_([] { return util::Bitmap::createEmpty(); }, "videoInput",
              threaded ? kThreadedFramesAhead : 1),
        taskQueue_(threaded ? kThreadedFramesAhead : 0, "videoInput"),
        ringSize_(std::max<std::size_t>(1, threaded ? kThreadedFramesAhead : 0)) {}

  std::shared_ptr<util::Bitmap> read() {
    if (frames_.empty()) {
      for (std::size_t n = 0; n < ringSize_; ++n) {
        frames_.push_back(pool_.next());
        post(frames_.back());
      }
    }
    std::shared_ptr<util::Bitmap> result = frames_[position_];
    frames_[position_] = pool_.next();
    // Posting through this slot first waits for the task that decoded `result`.
    post(frames_[position_]);
    position_ = (position_ + 1) % frames_.size();
    return result;
  }

 private:
  void post(const std::shared_ptr<util::Bitmap>& bitmap) {
    taskQueue_.post([this, bitmap] { decode(*bitmap); }, false);
  }

  // A frame that cannot be read becomes an empty bitmap. A failure that throws (a PNG of another
  // size, a broken decoder) is reported once and ends the stream, so no half-filled frame and no
  // frame out of order ever reaches the caller.
  void decode(util::Bitmap& bitmap) {
    try {
      if (!failed_ && readFrame_(bitmap)) return;
    } catch (const std::exception& error) {
      failed_ = true;
      std::fprintf(stderr, "Quorlis ERROR: videoInput: %s\n", error.what());
    }
    bitmap.getMat() = cv::Mat();
  }

  std::function<bool(util::Bitmap&)> readFrame_;
  util::Allocator<util::Bitmap> pool_;
  std::vector<std::shared_ptr<util::Bitmap>> frames_;
  std::size_t position_ = 0;
  bool failed_ = false;  // touched by decode tasks only, which run one at a time
  // Declared last so that it is destroyed first: the running task finishes and the worker is
  // joined before the frames, the pool and the function go.
  util::BoundedProcessingQueue taskQueue_;
  const std::size_t ringSize_;
};

class QueuedVideoInput : public VideoInput {
 public:
  explicit QueuedVideoInput(const VideoInputOptions& options)
      : options_(options), reader_(createReader(options_)) {
    if (!reader_->getColorFormat(colorFormat_)) {
      std::fprintf(stderr, "Quorlis WARN: Failed to probe color format.\n");
      colorFormat_ = quorlis::ColorFormat::NONE;
    }
    resetQueue();
  }

  ~QueuedVideoInput() override { queue_.reset(); }

  void getResolution(int& width, int& height) const override {
    reader_->getResolution(width, height);
  }

  bool getFps(double& fps) const override { return reader_->getFps(fps); }

  bool getColorFormat(quorlis::ColorFormat& colorFormat) const override {
    // readFrame turns the BGR layouts into RGB.
    if (colorFormat_ == quorlis::ColorFormat::BGR || colorFormat_ == quorlis::ColorFormat::BGRA) {
      colorFormat = quorlis::ColorFormat::RGB;
      return true;
    }
    colorFormat = colorFormat_;
    return colorFormat_ != quorlis::ColorFormat::NONE;
  }

  std::shared_ptr<util::Bitmap> read(int) override { return queue_->read(); }

  void setOutputSize(int width, int height) override {
    outputWidth_ = width;
    outputHeight_ = height;
  }

  void preload() override {}

  void reopen() override {
    queue_.reset();
    try {
      reader_ = createReader(options_);
    } catch (...) {
      resetQueue();  // the input stays usable on its old reader
      throw;
    }
    resetQueue();
  }

 private:
  void resetQueue() {
    queue_ = std::make_unique<DecodeQueue>(options_.threadedDecoding,
                                           [this](util::Bitmap& bitmap) { return readFrame(bitmap); });
  }

  // Runs on the decode worker when threaded: the only user of the reader and the decode buffer
  // while tasks are in flight.
  bool readFrame(util::Bitmap& bitmap) {
    const int outputWidth = outputWidth_;
    const int outputHeight = outputHeight_;
    const bool resize = outputWidth > 0;
    cv::Mat& decoded = resize ? decodeBuffer_ : bitmap.getMat();
    if (!reader_->read(decoded)) return false;
    if (colorFormat_ == quorlis::ColorFormat::BGR) {
      cv::cvtColor(decoded, decoded, cv::COLOR_BGR2RGB);
    } else if (colorFormat_ == quorlis::ColorFormat::BGRA) {
      cv::cvtColor(decoded, decoded, cv::COLOR_BGRA2RGB);
    }
    if (resize) {
      const int interpolation =
          colorFormat_ == quorlis::ColorFormat::GRAY16 ? cv::INTER_NEAREST : cv::INTER_CUBIC;
      cv::resize(decoded, bitmap.getMat(), cv::Size(outputWidth, outputHeight), 0.0, 0.0,
                 interpolation);
    }
    return true;
  }

  VideoInputOptions options_;
  std::unique_ptr<Reader> reader_;
  cv::Mat decodeBuffer_;
  // Read by the decode worker, set by the caller: frames decoded before a change keep their size.
  std::atomic<int> outputWidth_{-1};
  std::atomic<int> outputHeight_{-1};
  quorlis::ColorFormat colorFormat_ = quorlis::ColorFormat::NONE;
  std::unique_ptr<DecodeQueue> queue_;
};

class PreloadedVideoInput : public VideoInput {
 public:
  PreloadedVideoInput(std::unique_ptr<VideoInput> inner, int lastFrameNumber)
      : inner_(std::move(inner)), lastFrameNumber_(lastFrameNumber) {
    inner_->getResolution(width_, height_);
    hasFps_ = inner_->getFps(fps_);
    hasColorFormat_ = inner_->getColorFormat(colorFormat_);
  }

  void getResolution(int& width, int& height) const override {
    width = width_;
    height = height_;
  }

  bool getFps(double& fps) const override {
    fps = fps_;
    return hasFps_;
  }

  bool getColorFormat(quorlis::ColorFormat& colorFormat) const override {
    colorFormat = colorFormat_;
    return hasColorFormat_;
  }

  std::shared_ptr<util::Bitmap> read(int frameNumber) override {
    util::checkConsistency(frameNumber >= 0, kFrameNumberCheck);
    const auto frame = frames_.find(frameNumber);
    if (frame == frames_.end()) {
      util::fail("Frame %d missing from preloaded video input", frameNumber);
    }
    return frame->second;
  }

  void setOutputSize(int width, int height) override {
    if (inner_) inner_->setOutputSize(width, height);
  }

  void preload() override {
    if (!inner_) return;
    for (int i = 0; lastFrameNumber_ <= 0 || i <= lastFrameNumber_; ++i) {
      const std::shared_ptr<util::Bitmap> frame = inner_->read(-1);
      if (isEmptyFrame(*frame)) break;
      // The stored frame takes the pixels over: the pool bitmap decodes its next frame into new
      // memory, so a preloaded frame never changes.
      cv::Mat pixels = frame->getMat();
      frame->getMat() = cv::Mat();
      frames_[i] = util::Bitmap::createFromMat(pixels);
    }
    inner_.reset();
  }

  void reopen() override {}

 private:
  std::unique_ptr<VideoInput> inner_;
  std::map<int, std::shared_ptr<util::Bitmap>> frames_;
  int width_ = 0;
  int height_ = 0;
  double fps_ = 0.0;
  bool hasFps_ = false;
  quorlis::ColorFormat colorFormat_ = quorlis::ColorFormat::NONE;
  bool hasColorFormat_ = false;
  int lastFrameNumber_ = -1;
};

}  // namespace

bool isEmptyFrame(const util::Bitmap& bitmap) {
  return bitmap.getWidth() == 0 && bitmap.getHeight() == 0;
}

std::unique_ptr<VideoInput> createVideoInput(const VideoInputOptions& options) {
  auto input = std::make_unique<QueuedVideoInput>(options);
  if (!options.preload) return input;
  return std::make_unique<PreloadedVideoInput>(std::move(input), options.preloadLastFrame);
}

}  // namespace odometry
