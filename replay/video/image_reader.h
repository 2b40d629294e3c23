#ifndef QUORLIS_REPLAY_VIDEO_IMAGE_READER_H
#define QUORLIS_REPLAY_VIDEO_IMAGE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "replay/video/reader.h"

namespace odometry {

// Frames from a folder of PNG files named 00000000.png, 00000001.png, ... Every 8-bit file comes
// out as 8-bit grey (whatever colour type it stores) and every 16-bit file as 16-bit grey with
// the file's sample values; the first file decides size and depth. The first missing file ends
// the stream.
class ImageReader : public Reader {
 public:
  explicit ImageReader(const std::string& folder);

  bool read(cv::Mat& image) override;
  bool isOpen() const override { return ok_; }
  void getResolution(int& width, int& height) const override;
  bool getFps(double& fps) const override;
  bool getColorFormat(quorlis::ColorFormat& colorFormat) const override;

  // Decodes one file into `out`. In probe mode only the header counts: it sets the size, bit
  // depth and colour format, leaves `out` alone and throws "Quorlis error: No such file <name>"
  // for a file that cannot be opened. Otherwise a file that cannot be opened gives false. LodePNG
  // failures are printed ("load_file() error <code>", "decode() error <code>") and give false;
  // an image whose size is not the first one's fails a consistency check; an image larger than
  // a recording may hold ("Quorlis error: PNG file <name> of WxH pixels ...") throws.
  bool loadPng(const std::string& fileName, cv::Mat& out, bool probe);

  // The name of file `index` in `folder`.
  static std::string fileName(const std::string& folder, std::size_t index);

 private:
  bool ok_ = false;
  std::string folder_;
  quorlis::ColorFormat colorFormat_ = quorlis::ColorFormat::NONE;
  std::size_t nextIndex_ = 0;
  std::vector<unsigned char> pngBytes_;
  std::vector<unsigned char> decoded_;
  std::vector<std::uint16_t> swapped_;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  std::int32_t bitDepth_ = 0;
  std::int32_t colorType_ = 6;  // LodePNG colour type asked for: RGBA for 8-bit, grey for 16-bit
};

}  // namespace odometry

#endif
