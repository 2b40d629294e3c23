#ifndef QUORLIS_BITMAP_H
#define QUORLIS_BITMAP_H

#include <cstdint>
#include <memory>

#include "quorlis/types.h"

namespace cv {
class Mat;
}

namespace quorlis {

// An image of one of the colour formats: what callers hand in as frames and get back in outputs.
//
// The colour format is derived from the pixel type, which records no channel order: a bitmap
// created as BGR reports RGB and one created as BGRA reports RGBA.
class Bitmap {
 public:
  virtual ~Bitmap() {}

  virtual int getWidth() const = 0;
  virtual int getHeight() const = 0;
  virtual ColorFormat getColorFormat() const = 0;
  // The first pixel byte. Both fail on an empty bitmap.
  virtual std::uint8_t* getDataRW() = 0;
  virtual const std::uint8_t* getDataRO() const = 0;

  // A packed bitmap owning uninitialised pixels. Fails with "unsupported colorFormat" for NONE,
  // ENCODED and values without a pixel layout.
  static std::unique_ptr<Bitmap> create(int width, int height, ColorFormat colorFormat);

  // A bitmap over caller memory, which must outlive it and every matrix taken from it. A stride
  // (bytes from one row to the next) of 0 or less means packed rows.
  static std::unique_ptr<Bitmap> createReference(int width, int height, ColorFormat colorFormat,
                                                 unsigned char* data, int stride = -1);

  // A bitmap sharing the matrix's reference-counted pixels, with the matrix's row stride.
  static std::unique_ptr<Bitmap> createReference(cv::Mat& mat);

  // The pixels as an OpenCV matrix header over this bitmap's memory, so it must not outlive a
  // bitmap that owns its pixels. With `convertToBgr`, RGB and RGBA bitmaps are instead converted
  // into new matrices in blue-green-red(-alpha) order; other formats are unaffected.
  cv::Mat asOpenCV(bool convertToBgr = false) const;
};

}  // namespace quorlis

#endif
