#ifndef QUORLIS_RECORDER_VIDEO_METADATA_WRITER_H
#define QUORLIS_RECORDER_VIDEO_METADATA_WRITER_H

#include <cstdint>
#include <memory>
#include <string>

namespace recorder {

// One raw video file of a recording made without ffmpeg: the frames' packed pixel bytes back to
// back, no header. When the writer ends it writes the metadata file beside it (the data path
// followed by ".json"): one compact JSON object {"fps":..,"height":..,"pixelFormat":..,"width":..}
// and a newline, which the replay needs to read the raw file back.
class VideoMetadataWriter {
 public:
  // Opens nothing: a writer that never gets a frame leaves no file behind.
  static std::unique_ptr<VideoMetadataWriter> create(const std::string& dataPath,
                                                     const std::string& pixelFormat,
                                                     std::uint64_t width, std::uint64_t height,
                                                     std::uint64_t bytesPerPixel,
                                                     std::int32_t fps);

  // Appends one frame of width × height × bytesPerPixel packed bytes; the first call creates the
  // data file, replacing an existing one. A file that cannot be opened or written is reported
  // once on standard error and recording goes on.
  virtual void write(const std::uint8_t* frame) = 0;

  // Closes the data file and writes the metadata file (nothing when no frame came).
  virtual ~VideoMetadataWriter() = default;
};

// The path of stream `index`'s file: `base`, then index + 1 unless the index is 0, then "." and
// the extension ("/rec/data", 1, "mkv" gives "/rec/data2.mkv").
std::string videoFileName(const std::string& base, std::int32_t index,
                          const std::string& extension);

}  // namespace recorder

#endif
