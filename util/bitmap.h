#ifndef QUORLIS_UTIL_BITMAP_H
#define QUORLIS_UTIL_BITMAP_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quorlis/bitmap.h"
#include "quorlis/types.h"

namespace util {

// Datatype codes: the element type of one bitmap channel.
namespace datatype {
constexpr int FLOAT32 = 1;
constexpr int UINT8 = 2;
constexpr int INT8 = 3;
constexpr int UINT16 = 4;
constexpr int INT16 = 5;
constexpr int INT32 = 6;
}  // namespace datatype

// Bytes of one channel element of a datatype code; fails with "Invalid data type" for an unknown
// code.
int bytesPerChannel(int datatype);
// The datatype and the channel count of a colour format's pixel layout; both fail with
// "unsupported colorFormat" for a format without one.
int datatypeOfColorFormat(quorlis::ColorFormat colorFormat);
int channelsOfColorFormat(quorlis::ColorFormat colorFormat);

// The engine's view of a bitmap: any of the datatypes above with any channel count, direct
// access to the underlying OpenCV matrix, PNG output and rebinding to other memory.
//
// Sizes must not be negative and channel counts must lie in 1-512 ("Invalid bitmap size (WxH)",
// "Unsupported channel count (N)"); unknown datatype codes fail with "Unsupported datatype".
// A bitmap has no lock: one thread uses it at a time.
class Bitmap : public quorlis::Bitmap {
 public:
  // Replaces the pixels by none; memory shared with others or owned by a caller is left alone.
  virtual void clear() = 0;
  virtual bool isEmpty() const = 0;
  // A deep, packed copy of the pixels.
  virtual std::unique_ptr<Bitmap> clone() const = 0;
  virtual int channels() const = 0;
  // The datatype code of the elements; "Unsupported datatype" when the matrix has a depth
  // without one.
  virtual int datatype() const = 0;
  virtual cv::Mat& getMat() = 0;
  virtual const cv::Mat& getMatConst() const = 0;
  virtual bool isInside(int x, int y) const = 0;
  // The first channel of pixel (x, y) as a float, without scaling, read as the bitmap's datatype.
  // Outside the image an `outsidePolicy` of 1 gives 0 and any other value fails with
  // "Out of bounds!".
  virtual float depthAt(int x, int y, int outsidePolicy) const = 0;
  // Rebinds the bitmap to caller memory, which must outlive it; a stride of 0 or less means
  // packed rows. On failure the bitmap keeps its previous pixels.
  virtual void setDataReference(int width, int height, int channels, int datatype,
                                std::uint8_t* data, int stride) = 0;
  // PNG file image of a GRAY, RGB, RGBA or FLOAT32 bitmap into `out`; the four bytes of each float
  // go unchanged into the red, green, blue and alpha samples. Other formats fail with
  // "Unsupported color format in png encoding (N)"; false when the encoder fails.
  virtual bool encodePng(std::vector<std::uint8_t>& out) const = 0;
  // The same PNG written to `path`; false when encoding or writing fails.
  virtual bool savePng(const std::string& path) const = 0;
  // Bytes from one row to the next.
  virtual int getStride() const = 0;

  // The public reference factory, typed for the engine.
  static std::unique_ptr<Bitmap> createReference(int width, int height,
                                                 quorlis::ColorFormat colorFormat,
                                                 unsigned char* data, int stride = -1);
  // Shares the matrix's reference-counted pixels.
  static std::unique_ptr<Bitmap> createFromMat(const cv::Mat& mat);
  static std::unique_ptr<Bitmap> createEmpty();
  static std::unique_ptr<Bitmap> createZeroed(int width, int height,
                                              quorlis::ColorFormat colorFormat);
  // Same size and element type as the matrix, pixels uninitialised.
  static std::unique_ptr<Bitmap> createLike(const cv::Mat& mat);
  static std::unique_ptr<Bitmap> createOfDatatype(int width, int height, int channels,
                                                  int datatype);
  static std::unique_ptr<Bitmap> createZeroedOfDatatype(int width, int height, int channels,
                                                        int datatype);
  // Over caller memory, with the stride rule of setDataReference.
  static std::unique_ptr<Bitmap> createReferenceOfDatatype(int width, int height, int channels,
                                                           int datatype, std::uint8_t* data,
                                                           int stride);

  // Bytes of one channel element of the bitmap; "Invalid data type" for a depth without code.
  static int bytesPerChannel(const Bitmap& bitmap);
};

// A bitmap together with its own packed storage: after every operation `bitmap` covers exactly
// `bytes`. Copies made through it stay valid whatever happens to their source.
struct OwnedBitmap {
  std::vector<std::uint8_t> bytes;
  std::unique_ptr<Bitmap> bitmap;

  // Resizes the storage to the packed size of the layout (new bytes are 0, surplus bytes are
  // dropped) and rebinds the bitmap to it. On failure the storage is left unchanged.
  void resize(int width, int height, int channels, int datatype);
  // resize, then copies `height` rows of the layout's row size from `source`, row r starting at
  // source + r * sourceStride (packed rows when sourceStride is 0 or less). A null source only
  // resizes.
  void assign(int width, int height, int channels, int datatype, const std::uint8_t* source,
              int sourceStride);
  // Independent copies of another bitmap's or matrix's pixels; an empty one gives an empty copy.
  void copyFrom(const Bitmap& other);
  void copyFrom(const cv::Mat& mat);
};

}  // namespace util

#endif
