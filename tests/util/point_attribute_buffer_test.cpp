/*
 * Checks a byte buffer of point colours that is either grey, with one byte per point, or RGB, with
 * three. The first push after construction or `clear` decides which, and later pushes merely
 * append bytes, whatever their own shape. Reads work in points and convert the stored bytes to
 * packed integers or floats from 0 to 1.
 */
#include "util/point_attribute_buffer.h"

#include <array>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

using test_support::errorOf;

TEST(PointAttributeBuffer, EmptyBufferReadsAsBlackWithoutTouchingBytes) {
  util::PointAttributeBuffer buffer;
  // The first round sees a fresh buffer and the second a cleared one, so `clear` must also reset
  // the channel count of 3 that the push has set. Reads at any of these indices give zeros here
  // instead of throwing.
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(buffer.isEmpty());
    EXPECT_EQ(buffer.pointCount(), 0u);
    EXPECT_EQ(buffer.channels(), 0);
    EXPECT_EQ(buffer.colorAt(0), (std::array<float, 3>{0, 0, 0}));
    EXPECT_EQ(buffer.colorAt4(5), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(buffer.rgbAt(3), 0u);
    buffer.pushRgb(0x123456);
    buffer.clear();
  }
}

TEST(PointAttributeBuffer, GreyValuesFillAllThreeComponents) {
  util::PointAttributeBuffer buffer;
  buffer.pushByte(128);
  buffer.pushByte(255);
  EXPECT_EQ(buffer.channels(), 1);
  EXPECT_EQ(buffer.pointCount(), 2u);
  EXPECT_FALSE(buffer.isEmpty());
  // 8421504 is 128 * 65536 + 128 * 256 + 128, the grey byte repeated in all three places.
  EXPECT_EQ(buffer.rgbAt(0), 8421504u);
  EXPECT_EQ(buffer.rgbAt(1), 0xFFFFFFu);
  const float grey = 128 / 255.0f;
  EXPECT_EQ(buffer.colorAt(0), (std::array<float, 3>{grey, grey, grey}));
  EXPECT_EQ(buffer.colorAt4(1), (std::array<float, 4>{1, 1, 1, 0}));
}

TEST(PointAttributeBuffer, RgbPushesKeepTheLowThreeBytesInOrder) {
  util::PointAttributeBuffer buffer;
  buffer.pushRgb(0xAB332211u);
  buffer.pushColorFloat(1.2f, -0.1f, 0.5f);
  buffer.pushColorFloat(std::numeric_limits<float>::quiet_NaN(), 1e30f, 0.999f);
  EXPECT_EQ(buffer.channels(), 3);
  // The lowest byte is stored first and the top byte 0xAB is dropped. Floats are limited to 0 to 1
  // and truncated: 0.5 * 255 = 127.5 becomes 127 and 0.999 becomes 254, while NaN becomes 0.
  EXPECT_EQ(buffer.bytes(), (std::vector<std::uint8_t>{17, 34, 51, 255, 0, 127, 0, 255, 254}));
  EXPECT_EQ(buffer.pointCount(), 3u);
  EXPECT_EQ(buffer.rgbAt(0), 0x332211u);
  EXPECT_EQ(buffer.rgbAt(1), 255u + 127u * 65536u);
  EXPECT_EQ(buffer.colorAt(0), (std::array<float, 3>{17 / 255.0f, 34 / 255.0f, 51 / 255.0f}));
  EXPECT_EQ(buffer.colorAt4(1), (std::array<float, 4>{1, 0, 127 / 255.0f, 0}));
}

TEST(PointAttributeBuffer, TheFirstPushFixesTheChannelCount) {
  util::PointAttributeBuffer buffer;
  buffer.pushRgb(0x030201);
  buffer.pushRgb(0x060504);
  buffer.pushByte(7);  // one more byte of a three-channel buffer
  EXPECT_EQ(buffer.channels(), 3);
  // Seven bytes make two whole points; the odd byte is stored but does not count as one.
  EXPECT_EQ(buffer.pointCount(), 2u);
  EXPECT_FALSE(buffer.isEmpty());
  EXPECT_EQ(buffer.rgbAt(1), 0x060504u);
  // Point 2 starts at byte 6, which exists, so the failing access is to byte 7.
  const std::string rangeError =
      "vector::_M_range_check: __n (which is 7) >= this->size() (which is 7)";
  EXPECT_EQ(errorOf<std::out_of_range>([&] { buffer.rgbAt(2); }), rangeError);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { buffer.colorAt(2); }), rangeError);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { buffer.colorAt4(2); }), rangeError);

  buffer.clear();
  buffer.pushByte(9);
  buffer.pushRgb(0x0C0B0A);  // a grey buffer stays grey
  EXPECT_EQ(buffer.channels(), 1);
  EXPECT_EQ(buffer.pointCount(), 4u);
  // The RGB push became three grey points, 0x0A, 0x0B and 0x0C, after the initial 9; point 3 is
  // the last of them.
  EXPECT_EQ(buffer.rgbAt(3), 0x0C0C0Cu);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { buffer.rgbAt(4); }),
            "vector::_M_range_check: __n (which is 4) >= this->size() (which is 4)");
}

}  // namespace
