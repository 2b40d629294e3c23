#ifndef QUORLIS_UTIL_IMAGE_RESAMPLER_H
#define QUORLIS_UTIL_IMAGE_RESAMPLER_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace util {

// Warps images of one size into images of another size through a per-pixel mapping known in
// advance. The mapping is evaluated once, in `setup`, into a table with one compact entry per
// target pixel (source position and 8-bit fixed-point weights summing to 255); `resample` then
// costs one table lookup and integer arithmetic per target pixel.
//
// Bilinear mode handles 8-bit channels only; nearest mode copies pixels of 1 to 4 bytes (so
// 16-bit single-channel images work too). Image sizes are limited to 65535 in each direction.
// `resample` only reads the resampler, so concurrent calls into different targets are safe;
// `setup` must not overlap them.
class ImageResampler {
 public:
  // The source position (column, row) of the target pixel (column, row).
  using Mapping = std::function<std::array<float, 2>(int x, int y)>;

  // A resampler set up with the arguments (see `setup`).
  static std::unique_ptr<ImageResampler> create(int sourceWidth, int sourceHeight, int targetWidth,
                                                int targetHeight, const Mapping& mapping,
                                                bool bilinear, bool cornerOrigin);
  // Sizes -1 and no table: resamples nothing until `setup` runs.
  static std::unique_ptr<ImageResampler> createEmpty();

  // Stores the sizes and the mode and rebuilds the table by calling `mapping` for every target
  // pixel, row by row. With `cornerOrigin` false the centre of source pixel i lies at position i,
  // with true at i + 0.5. Target pixels mapped outside the source get no source. Sizes above
  // 65535 fail with "Source image is too large (WxH). Maximum=65535" (or "Target ...") and leave
  // the table empty, as does an exception from the mapping.
  virtual void setup(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight,
                     const Mapping& mapping, bool bilinear, bool cornerOrigin) = 0;

  virtual ~ImageResampler() {}

  // Fills the packed `target` image from the packed `source` image. Target pixels without a
  // usable source pixel become zero bytes. `targetValid` (optional, one byte per target pixel)
  // receives 1 or 0; `sourceMask` (optional, one byte per source pixel) marks usable source
  // pixels with non-zero bytes, and masked bilinear neighbours are dropped without renormalising.
  // Fails with consistency check 232 in bilinear mode with more than one byte per channel, with
  // "unsupported bytes per pixel" outside 1-4 bytes, and with std::out_of_range when the table
  // does not cover the target (after a failed setup); nothing is written then.
  virtual void resample(const std::uint8_t* source, int channels, int bytesPerChannel,
                        std::uint8_t* target, std::uint8_t* targetValid,
                        const std::uint8_t* sourceMask) const = 0;
};

}  // namespace util

#endif
