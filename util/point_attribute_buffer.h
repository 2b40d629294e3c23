#ifndef QUORLIS_UTIL_POINT_ATTRIBUTE_BUFFER_H
#define QUORLIS_UTIL_POINT_ATTRIBUTE_BUFFER_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

// One grey/intensity byte or one RGB byte triple per point of a point cloud, kept flat next to
// the cloud's positions. The first push after `clear` fixes the channel count; a buffer is filled
// with one kind of push, and pushes do not check that their kind matches the count.
class PointAttributeBuffer {
 public:
  // No channels, no bytes.
  void clear();
  // Channel count 1 when unset; appends the value.
  void pushByte(std::uint8_t value);
  // Channel count 3 when unset; appends bits 0-7, 8-15 and 16-23 (bits 24-31 are ignored).
  void pushRgb(std::uint32_t packed);
  // Channel count 3 when unset; appends each value times 255, truncated and clamped to 0-255.
  void pushColorFloat(float r, float g, float b);

  // The colour of a point with each byte / 255: (b0, b1, b2) with 3 channels, (b, b, b) with 1,
  // zeros without channels. Reading beyond the bytes throws std::out_of_range.
  std::array<float, 3> colorAt(std::size_t index) const;
  // colorAt with a fourth component of 0.
  std::array<float, 4> colorAt4(std::size_t index) const;
  // The colour packed as b0 + 256 b1 + 65536 b2 (the grey byte in all three places with 1
  // channel, 0 without channels). Reading beyond the bytes throws std::out_of_range.
  std::uint32_t rgbAt(std::size_t index) const;

  // True when there are no channels or not even the bytes of one point.
  bool isEmpty() const;
  std::size_t pointCount() const;

  // Bytes per point: 0 while nothing was pushed since `clear`, 1 (grey) or 3 (RGB).
  int channels() const { return channels_; }
  // Point i occupies bytes i * channels to i * channels + channels - 1.
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  int channels_ = 0;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace util

#endif
