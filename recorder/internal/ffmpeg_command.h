#ifndef QUORLIS_RECORDER_INTERNAL_FFMPEG_COMMAND_H
#define QUORLIS_RECORDER_INTERNAL_FFMPEG_COMMAND_H

#include <cstdint>
#include <string>

#include "recorder/ffmpeg_recording_pipe.h"

namespace recorder {

// How a pipe hands the caller's frames to ffmpeg.
struct FfmpegInputLayout {
  std::string pixelFormat;  // the name ffmpeg is given
  std::uint64_t bytesPerPixel = 0;
  // Packed four-byte pixels are sent as three-byte pixels, the fourth (alpha) byte dropped.
  bool dropAlpha = false;
  // Strided four-byte pixels are sent with their alpha byte (they cannot be repacked row by row
  // without a copy of the whole frame).
  bool stridedAlpha = false;
};

// "rgb32" (bytes R, G, B, A) and "bgr32" (B, G, R, A) become "rgb24" and "bgr24" without the alpha
// byte when the rows are packed. With a row stride they keep four bytes and go to ffmpeg as "rgba"
// and "bgra": ffmpeg's own "rgb32" and "bgr32" mean native-endian 32-bit words, whose bytes on a
// little-endian machine are B, G, R, A and R, G, B, A. Other formats pass unchanged.
FfmpegInputLayout ffmpegInputLayout(const FfmpegRecordingPipe::Options& options);

// The folder of the preview images: the output path up to its last "." (the whole path when it
// has none) followed by "_preview".
std::string ffmpegPreviewFolder(const std::string& outputPath);

}  // namespace recorder

#endif
