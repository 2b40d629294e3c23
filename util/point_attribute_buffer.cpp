/*
 * Packs point colours into one flat byte vector and reads them back in a common RGB form. The push
 * methods append one or three bytes and set the channel count if it is still 0; the readers use
 * that count to turn a point index into a byte offset. Colour reads go through rgbAt, so the grey
 * expansion and the range check live there alone.
 */
#include "util/point_attribute_buffer.h"

namespace util {
namespace {

constexpr int kGreyChannels = 1;
constexpr int kRgbChannels = 3;

// Truncates instead of rounding: 0.5 scales to 127.5 and is stored as 127.
std::uint8_t toByte(float value) {
  const float scaled = value * 255.0f;
  // Written so that NaN ends at 0 and no out-of-range float reaches the integer conversion.
  if (!(scaled > 0.0f)) return 0;
  if (scaled >= 255.0f) return 255;
  return static_cast<std::uint8_t>(scaled);
}

}  // namespace

// Both members are reset together: a count left over from the old content would survive the next
// push and give wrong offsets.
void PointAttributeBuffer::clear() {
  channels_ = 0;
  bytes_.clear();
}

void PointAttributeBuffer::pushByte(std::uint8_t value) {
  if (channels_ == 0) channels_ = kGreyChannels;
  bytes_.push_back(value);
}

void PointAttributeBuffer::pushRgb(std::uint32_t packed) {
  if (channels_ == 0) channels_ = kRgbChannels;
  bytes_.push_back(static_cast<std::uint8_t>(packed & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>((packed >> 8) & 0xFF));
  bytes_.push_back(static_cast<std::uint8_t>((packed >> 16) & 0xFF));
}

void PointAttributeBuffer::pushColorFloat(float r, float g, float b) {
  if (channels_ == 0) channels_ = kRgbChannels;
  bytes_.push_back(toByte(r));
  bytes_.push_back(toByte(g));
  bytes_.push_back(toByte(b));
}

std::array<float, 3> PointAttributeBuffer::colorAt(std::size_t index) const {
  const std::uint32_t rgb = rgbAt(index);
  return {static_cast<float>(rgb & 0xFF) / 255.0f, static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
          static_cast<float>((rgb >> 16) & 0xFF) / 255.0f};
}

std::array<float, 4> PointAttributeBuffer::colorAt4(std::size_t index) const {
  const std::array<float, 3> color = colorAt(index);
  return {color[0], color[1], color[2], 0.0f};
}

std::uint32_t PointAttributeBuffer::rgbAt(std::size_t index) const {
  if (channels_ == 0) return 0;
  const std::size_t first = index * static_cast<std::size_t>(channels_);
  // The product copies the byte into all three places: 0x40 gives 0x404040.
  if (channels_ == kGreyChannels) return bytes_.at(first) * 0x010101u;
  // Read in order, so that a range error names the first byte that is missing.
  const std::uint32_t red = bytes_.at(first);
  const std::uint32_t green = bytes_.at(first + 1);
  const std::uint32_t blue = bytes_.at(first + 2);
  return red | (green << 8) | (blue << 16);
}

bool PointAttributeBuffer::isEmpty() const {
  return channels_ == 0 || bytes_.size() < static_cast<std::size_t>(channels_);
}

std::size_t PointAttributeBuffer::pointCount() const {
  // Integer division leaves out an incomplete last point: 7 bytes with 3 channels count as 2
  // points.
  return channels_ == 0 ? 0 : bytes_.size() / static_cast<std::size_t>(channels_);
}

}  // namespace util
