#ifndef QUORLIS_REPLAY_VIDEO_FFMPEG_READER_H
#define QUORLIS_REPLAY_VIDEO_FFMPEG_READER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "replay/video/reader.h"

namespace util {
class ChildProcess;
}

namespace odometry {

// What a raw video's metadata file (data.bin.json) says of its frames.
struct RawVideoMetadata {
  std::int32_t width = 0;
  std::int32_t height = 0;
  double fps = 0.0;
  std::string pixelFormat;  // "gray", "gray16le", "rgb24" or "rgb32"
};

// Reads the metadata file `path` whole. Throws "Quorlis error: <path>: Missing field `<key>`."
// for a document that is not an object or lacks a member, the JSON library's error for text that
// is not JSON, and "Quorlis error: <path>: ..." naming the key for a member of the wrong kind, a
// size outside 1 to 32768 or above 2^30 bytes per image, and a pixel format other than the four
// the recorder writes.
RawVideoMetadata readRawVideoMetadata(const std::string& path);
// The same for the text of such a file; `path` only names it in messages.
RawVideoMetadata parseRawVideoMetadata(const std::string& text, const std::string& path);

// Frames of an encoded video (data.mkv, data.mp4, ...) or a raw recording (data.bin with
// data.bin.json) decoded by one ffmpeg child process into packed raw frames on a pipe. The
// process is started from an argument vector, never through a shell, so no part of a path or a
// file's content ever becomes a command. Frames come in file order, none repeated or dropped.
class FFMpegReader : public Reader {
 public:
  // Learns size, rate and pixel format (ffprobe for an encoded video; the metadata file, else the
  // calibration's image size, for a raw one) and starts the decoder. When ffprobe cannot tell the
  // size or pixel format the reader stays closed. Throws for a missing ffmpeg or ffprobe, bad
  // metadata and an unknown raw video size.
  explicit FFMpegReader(const VideoInputOptions& options);
  // Closes the pipe and waits for ffmpeg, which ends as its output has gone.
  ~FFMpegReader() override;

  bool read(cv::Mat& image) override;
  bool isOpen() const override { return static_cast<bool>(decoder_); }
  void getResolution(int& width, int& height) const override;
  bool getFps(double& fps) const override;
  bool getColorFormat(quorlis::ColorFormat& colorFormat) const override;

  // The pixel format asked of ffmpeg, and the decoder's argument vector (empty when closed).
  const std::string& outputPixelFormat() const { return outputPixelFormat_; }
  const std::vector<std::string>& decoderArguments() const { return decoderArguments_; }

 private:
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  double fps_ = 0.0;
  std::unique_ptr<util::ChildProcess> decoder_;
  std::string outputPixelFormat_;
  std::int32_t imageType_ = 0;
  std::int32_t bytesPerPixel_ = 0;
  quorlis::ColorFormat colorFormat_ = quorlis::ColorFormat::NONE;
  std::vector<std::string> decoderArguments_;
};

// The ffprobe questions about the first video stream of `path`. Each throws "Quorlis error:
// `ffmpeg` must be installed." without ffprobe. The frame rate is 0 (with a warning) when ffprobe
// gives none and for 0/0; the other two give false (with a warning) when ffprobe cannot tell.
double probeVideoFps(const std::string& path);
bool probeVideoResolution(const std::string& path, int& width, int& height);
bool probeVideoPixelFormat(const std::string& path, std::string& pixelFormat);

}  // namespace odometry

#endif
