#ifndef QUORLIS_RECORDER_INTERNAL_VIDEO_WRITERS_H
#define QUORLIS_RECORDER_INTERNAL_VIDEO_WRITERS_H

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "recorder/ffmpeg_recording_pipe.h"
#include "recorder/video_metadata_writer.h"
#include "recorder/video_writer.h"

namespace recorder {

// One image as a stream sees it.
struct StreamImage {
  int width = 0;
  int height = 0;
  quorlis::ColorFormat format = quorlis::ColorFormat::NONE;
  bool isDepth = false;
  double fps = 0;
  int rowStride = 0;
};

// The frame operations of both writers: which image goes to which stream, the flags, depth-only
// mode and the check that an image matches its stream's first one. The writers supply the
// streams.
class StreamVideoWriter : public VideoWriter {
 public:
  bool writeFrame(int width, int height, const std::uint8_t* data, quorlis::ColorFormat format,
                  bool isDepth, double fps, int streamIndex, int rowStride) final;
  bool writeMonoFrame(int width, int height, const std::uint8_t* data,
                      quorlis::ColorFormat format, double fps) final;
  std::array<bool, 2> writeStereoFrames(int width, int height, const std::uint8_t* data0,
                                        const std::uint8_t* data1, quorlis::ColorFormat format,
                                        double fps) final;
  std::array<bool, 3> writeDepthStereoFrames(int width, int height, int depthWidth,
                                             int depthHeight, const std::uint8_t* depthData,
                                             double fps, quorlis::ColorFormat depthFormat,
                                             const std::uint8_t* leftData,
                                             const std::uint8_t* rightData,
                                             quorlis::ColorFormat format) final;
  std::array<bool, 2> writeRgbdFrames(int colorWidth, int colorHeight, int depthWidth,
                                      int depthHeight, const std::uint8_t* colorData, double fps,
                                      const std::uint8_t* depthData,
                                      quorlis::ColorFormat colorFormat,
                                      quorlis::ColorFormat depthFormat) final;
  bool writeDepthFrame(int width, int height, const std::uint8_t* data,
                       quorlis::ColorFormat depthFormat, int streamIndex, double fps) final;
  std::array<bool, 6> writeDualDepthStereoFrames(
      int width, int height, int depthWidth, int depthHeight, const std::uint8_t* depthData0,
      double fps, const std::uint8_t* depthData1, quorlis::ColorFormat depthFormat,
      const std::uint8_t* left0, const std::uint8_t* right0, const std::uint8_t* left1,
      const std::uint8_t* right1, quorlis::ColorFormat format) final;

 protected:
  struct Rules {
    bool depthOnly = false;
    // Depth-only mode skips non-depth images also on streams that are already open.
    bool depthOnlySkipsOpenStreams = true;
    // The stream reads images with its first image's row stride, so a later one must match it.
    bool keepsRowStride = true;
  };
  explicit StreamVideoWriter(const Rules& rules) : rules_(rules) {}

  // Creates stream `stream` for its first image; throws for a format it cannot take.
  virtual void openStream(int stream, const StreamImage& image) = 0;
  // True (after a warning) when no image may be written now.
  virtual bool refusesImages() = 0;
  virtual void writeToStream(int stream, const std::uint8_t* data) = 0;

  // The folder's path of stream `stream` with this extension.
  static std::string streamPath(const std::string& folder, int stream,
                                const std::string& extension);

 private:
  enum class Outcome { Written, Skipped, Refused };

  Outcome writeImage(int stream, StreamImage image, const std::uint8_t* data);
  // A depth image: written when given, true when absent.
  bool writeDepth(int stream, const StreamImage& image, const std::uint8_t* data);
  // A left and right image after a depth image, flags left, right.
  std::array<bool, 2> writePair(int leftStream, int width, int height,
                                const std::uint8_t* left, const std::uint8_t* right,
                                quorlis::ColorFormat format, double fps);

  const Rules rules_;
  std::map<int, StreamImage> firstImages_;
};

// Raw data<i>.bin files, each with its metadata file.
class RawVideoWriter : public StreamVideoWriter {
 public:
  RawVideoWriter(const std::string& folder, bool depthOnly);

 private:
  void openStream(int stream, const StreamImage& image) override;
  bool refusesImages() override { return false; }
  void writeToStream(int stream, const std::uint8_t* data) override;

  const std::string folder_;
  std::map<int, std::unique_ptr<VideoMetadataWriter>> streams_;
};

// data<i>.<container> files, each encoded by its own ffmpeg process.
class BufferedVideoWriter : public StreamVideoWriter {
 public:
  using PipeFactory =
      std::function<std::unique_ptr<FfmpegRecordingPipe>(const FfmpegRecordingPipe::Options&)>;

  // Throws std::invalid_argument for a write buffer of 0 bytes in write-buffer mode.
  BufferedVideoWriter(const std::string& folder, const VideoSettings& settings, bool depthOnly,
                      PipeFactory createPipe = &FfmpegRecordingPipe::create);

 private:
  void openStream(int stream, const StreamImage& image) override;
  bool refusesImages() override;
  void writeToStream(int stream, const std::uint8_t* data) override;

  const VideoSettings settings_;
  const std::string folder_;
  const PipeFactory createPipe_;
  std::map<int, std::unique_ptr<FfmpegRecordingPipe>> streams_;
};

// The pipe options of an encoded stream whose first image is `image`: pixel formats and codec by
// format and depth flag, ffmpeg's name of the container (a warning and an empty name for one it
// does not know). Throws "Unsupported recorder color format %d".
FfmpegRecordingPipe::Options ffmpegStreamOptions(const VideoSettings& settings,
                                                 const StreamImage& image,
                                                 const std::string& outputPath);

}  // namespace recorder

#endif
