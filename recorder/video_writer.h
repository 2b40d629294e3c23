#ifndef QUORLIS_RECORDER_VIDEO_WRITER_H
#define QUORLIS_RECORDER_VIDEO_WRITER_H

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "quorlis/types.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace recorder {

// How camera images are encoded, from the recording parameters (videoSettings below).
struct VideoSettings {
  std::string colorCodec;  // encoder and options for colour and monochrome streams
  std::string depthCodec;  // encoder and options for depth streams (lossless)
  std::string container;   // "mkv", "mp4", "ts" or "h264"; also the file extension
  std::string outputPixelFormat;  // when not empty, the pixel format of every encoded stream
  int previewInterval = 0;        // above 0: every n-th frame also becomes a preview PNG
  double previewScale = 1.0;      // width factor of the preview images
  bool verbose = false;           // ffmpeg's statistics and warnings on standard error
  // ffmpeg writes to the pipe, which writes the file through the ffmpegWriteBuffer.
  bool useWriteBuffer = true;
  std::uint64_t writeBufferBytes = 0;  // capacity of each stream's ffmpegWriteBuffer
  bool dropOnOverflow = true;  // a full buffer discards encoded data (with a warning)
  // Fraction of the write-buffer capacity above which frames are refused instead of written.
  double maxBufferFill = 0.8;
};

// The settings of the recorder* parameters; the buffer size is recorderWriteBufferMiB mebibytes
// counted in 64 bits.
VideoSettings videoSettings(const odometry::Parameters& parameters);

// Writes the pixels of recorded camera images into per-stream files of a recording folder, one
// file per stream (a camera, or the depth image of a camera), opened at the stream's first image:
// data.<ext> for stream 0, data2.<ext> for stream 1 and so on. Each operation returns one flag per
// image position: false when an image that should have been written was not (missing image,
// full write buffer, an image that does not match its stream's first one). Image data is packed
// rows unless a row stride is given; a stream keeps the size, format, frame rate and stride of its
// first image. Formats the stream cannot take throw std::runtime_error ("Quorlis error:
// Unsupported recorder color format %d" / "... depth format %d") before the stream is created.
// Operations must not overlap.
class VideoWriter {
 public:
  virtual ~VideoWriter() = default;

  virtual bool writeFrame(int width, int height, const std::uint8_t* data,
                          quorlis::ColorFormat format, bool isDepth, double fps, int streamIndex,
                          int rowStride) = 0;
  // Stream 0.
  virtual bool writeMonoFrame(int width, int height, const std::uint8_t* data,
                              quorlis::ColorFormat format, double fps) = 0;
  // Streams 0 and 1; flags: first, second.
  virtual std::array<bool, 2> writeStereoFrames(int width, int height, const std::uint8_t* data0,
                                                const std::uint8_t* data1,
                                                quorlis::ColorFormat format, double fps) = 0;
  // Streams 0 (depth), 1 (left), 2 (right); flags in that order. Format NONE writes no pair.
  virtual std::array<bool, 3> writeDepthStereoFrames(int width, int height, int depthWidth,
                                                     int depthHeight,
                                                     const std::uint8_t* depthData, double fps,
                                                     quorlis::ColorFormat depthFormat,
                                                     const std::uint8_t* leftData,
                                                     const std::uint8_t* rightData,
                                                     quorlis::ColorFormat format) = 0;
  // Streams 0 (colour) and 1 (depth), written only when both images are given, depth first;
  // flags: depth, colour.
  virtual std::array<bool, 2> writeRgbdFrames(int colorWidth, int colorHeight, int depthWidth,
                                              int depthHeight, const std::uint8_t* colorData,
                                              double fps, const std::uint8_t* depthData,
                                              quorlis::ColorFormat colorFormat,
                                              quorlis::ColorFormat depthFormat) = 0;
  virtual bool writeDepthFrame(int width, int height, const std::uint8_t* data,
                               quorlis::ColorFormat depthFormat, int streamIndex, double fps) = 0;
  // Streams 0 to 5: depth0, left0, right0, depth1, left1, right1; flags in that order.
  virtual std::array<bool, 6> writeDualDepthStereoFrames(
      int width, int height, int depthWidth, int depthHeight, const std::uint8_t* depthData0,
      double fps, const std::uint8_t* depthData1, quorlis::ColorFormat depthFormat,
      const std::uint8_t* left0, const std::uint8_t* right0, const std::uint8_t* left1,
      const std::uint8_t* right1, quorlis::ColorFormat format) = 0;
};

// With `rawFiles` a writer of raw data<i>.bin files with their metadata; otherwise a writer that
// encodes every stream with its own ffmpeg process into data<i>.<container>. With `depthOnly`,
// images that are not depth images are skipped and reported as written. Opens nothing; the
// encoding writer refuses a write buffer of 0 bytes (std::invalid_argument naming
// recorderWriteBufferMiB).
std::unique_ptr<VideoWriter> createVideoWriter(const std::string& folder,
                                               const VideoSettings& settings, bool rawFiles,
                                               bool depthOnly);

}  // namespace recorder

#endif
