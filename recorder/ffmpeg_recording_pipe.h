#ifndef QUORLIS_RECORDER_FFMPEG_RECORDING_PIPE_H
#define QUORLIS_RECORDER_FFMPEG_RECORDING_PIPE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace recorder {

// One stream of frames (or of encoded H.264 bytes) turned into one video file by an `ffmpeg` child
// process. Frames are written into ffmpeg's standard input on the caller's thread. In direct mode
// ffmpeg writes the video file itself; in write-buffer mode it writes the container stream to its
// standard output, a reader thread collects it into a fixed-size ring (the "ffmpegWriteBuffer")
// and a writer thread moves it into the file, so a slow disk never stalls ffmpeg and the caller
// can watch the fill ratio and skip frames before the ring overflows.
class FfmpegRecordingPipe {
 public:
  struct Options {
    double fps = 0;          // given to ffmpeg when above 0
    std::int32_t width = 0;  // pixels
    std::int32_t height = 0;
    // Bytes from one row start to the next in the caller's frames; 0 or less: packed rows.
    std::int32_t rowStride = 0;
    std::uint64_t bytesPerPixel = 0;  // in the caller's frames
    // ffmpeg names of the raw input layout: "gray", "rgb24", "rgb32" (bytes R, G, B, A), "bgr24",
    // "bgr32" (bytes B, G, R, A), "gray16le", "yuyv422"; empty for an encoded stream.
    std::string inputPixelFormat;
    std::string inputFormat;  // "rawvideo" for frames, "h264" for an encoded stream
    std::string outputPixelFormat;  // of the encoded video; empty leaves it to ffmpeg
    // ffmpeg output format in write-buffer mode ("mpegts", "matroska", "h264", "mp4"); empty
    // gives "mpegts".
    std::string container;
    // Encoder and its options, words separated by blanks ("libx264 -crf 15 -preset ultrafast");
    // empty copies the input stream unchanged.
    std::string codec;
    std::string outputPath;
    // Direct mode only: above 0, every N-th frame is also written as a PNG image into the folder
    // named as the output path without its extension followed by "_preview".
    std::int32_t previewEveryNthFrame = 0;
    double previewScale = 1.0;  // width factor of the preview images
    bool verbose = false;       // ffmpeg reports progress and warnings on standard error
    bool useWriteBuffer = false;
    std::uint64_t writeBufferBytes = 0;
    // Write-buffer mode: encoded output that does not fit into the ring is dropped with a warning
    // (true) or waits for space (false, which finally blocks writeFrame).
    bool dropOnOverflow = true;
  };

  // Starts ffmpeg. Throws std::runtime_error ("Quorlis error: ...") when ffmpeg is not installed
  // ("Recording requires `ffmpeg` to be installed."), when a codec, pixel-format, format or
  // container word holds a character outside [A-Za-z0-9_.:=+-], when a preview is asked for in
  // write-buffer mode, when the ring cannot be allocated, or when the pipes or the process cannot
  // be made; no process or thread is left behind then.
  static std::unique_ptr<FfmpegRecordingPipe> create(const Options& options);

  // Writes one frame: `height` rows of `width` × `bytesPerPixel` bytes, `rowStride` bytes apart
  // (packed when `rowStride` is 0 or less). Blocks while ffmpeg's input is full. A failed write
  // (ffmpeg has ended, for example) is reported on standard error and recording goes on. Does
  // nothing once the pipe is closing.
  virtual void writeFrame(const std::uint8_t* frame) = 0;
  // Writes bytes as they are (an encoded stream), with the failure handling of writeFrame.
  virtual void writeData(const std::uint8_t* data, std::uint64_t size) = 0;
  // Bytes in the ring divided by its capacity, read without locking: 0 in direct mode, NaN for a
  // ring of 0 bytes.
  virtual double bufferFillRatio() const = 0;

  // Closes ffmpeg's input, waits for the process and for every byte in the ring to reach the
  // file: the video is complete when it returns.
  virtual ~FfmpegRecordingPipe() = default;
};

// The argument words of the ffmpeg process of a pipe with these options, program name first
// (the pipe's command line is these words joined by blanks). Throws like create for an unsafe
// word or a preview in write-buffer mode; starts and creates nothing.
std::vector<std::string> ffmpegArguments(const FfmpegRecordingPipe::Options& options);

// A number as the command line writes it: classic locale, six significant digits, no trailing
// zeros (30, 29.97, 0.5).
std::string formatDouble(double value);

}  // namespace recorder

#endif
