/*
 * Checks the bitmap class that wraps an OpenCV matrix, its public base class, and the owner that
 * keeps a bitmap over its own byte vector. The tests build bitmaps through the factories, then
 * compare layout, pixel addresses and bytes to tell shared memory from copies and padded rows from
 * packed ones. Refusals are compared by their exact error text, and several tests also check that
 * a refused call leaves the earlier state in place. PNG output is decoded again with lodepng and
 * compared byte for byte.
 */
#include "util/bitmap.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/core.hpp>

#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"

namespace {

using quorlis::ColorFormat;
using test_support::errorOf;

// 0, 1, 2, ... in every byte of the bitmap's rows (padding left alone).
void fillRamp(util::Bitmap& bitmap, int start = 0) {
  cv::Mat& mat = bitmap.getMat();
  // Bytes of pixels in a row, without padding; the stride may be larger, so each row is addressed
  // through ptr(y).
  const std::size_t rowBytes = mat.cols * mat.elemSize();
  int value = start;
  for (int y = 0; y < mat.rows; ++y) {
    // The cast keeps the low eight bits, so a ramp longer than 256 bytes starts again at 0.
    for (std::size_t i = 0; i < rowBytes; ++i) mat.ptr(y)[i] = static_cast<std::uint8_t>(value++);
  }
}

// The pixel bytes without row padding. clone() makes a continuous matrix, so datastart to dataend
// spans exactly the pixels: a 3x4 RGB bitmap with a stride of 16 gives 36 bytes, not 64.
std::vector<std::uint8_t> packedBytes(const util::Bitmap& bitmap) {
  const cv::Mat packed = bitmap.getMatConst().clone();
  return std::vector<std::uint8_t>(packed.datastart, packed.dataend);
}

// What one colour format must turn into: matrix layout, datatype code and the format that the
// bitmap reports back.
struct FormatCase {
  ColorFormat format;
  int channels;
  int datatype;
  int cvDepth;
  // Size of a whole pixel over all channels, so bytesPerPixel / channels is the size of one
  // sample.
  int bytesPerPixel;
  // Differs from `format` for BGR and BGRA, which come back as RGB and RGBA.
  ColorFormat reported;
};

// Both loops over formats below depend on consistent rows: bytesPerPixel must equal channels times
// the size of the datatype, as in 4 x 1 for RGBA or 1 x 4 for FLOAT32.
const FormatCase kFormats[] = {
    {ColorFormat::GRAY, 1, util::datatype::UINT8, CV_8U, 1, ColorFormat::GRAY},
    {ColorFormat::RGB, 3, util::datatype::UINT8, CV_8U, 3, ColorFormat::RGB},
    {ColorFormat::RGBA, 4, util::datatype::UINT8, CV_8U, 4, ColorFormat::RGBA},
    {ColorFormat::BGR, 3, util::datatype::UINT8, CV_8U, 3, ColorFormat::RGB},
    {ColorFormat::BGRA, 4, util::datatype::UINT8, CV_8U, 4, ColorFormat::RGBA},
    {ColorFormat::GRAY16, 1, util::datatype::UINT16, CV_16U, 2, ColorFormat::GRAY16},
    {ColorFormat::FLOAT32, 1, util::datatype::FLOAT32, CV_32F, 4, ColorFormat::FLOAT32},
    {ColorFormat::YUYV, 2, util::datatype::UINT8, CV_8U, 2, ColorFormat::YUYV},
};

TEST(BitmapFormats, EveryFactoryBuildsTheLayoutOfTheFormat) {
  for (const FormatCase& c : kFormats) {
    SCOPED_TRACE(static_cast<int>(c.format));
    EXPECT_EQ(util::channelsOfColorFormat(c.format), c.channels);
    EXPECT_EQ(util::datatypeOfColorFormat(c.format), c.datatype);

    // Backs the reference bitmap, which does not copy it, so it has to live as long as the
    // `bitmaps` array declared after it.
    std::vector<std::uint8_t> memory(5 * 3 * c.bytesPerPixel);
    // One bitmap per way of getting pixels: allocated, borrowed from the caller, and allocated
    // with zeros. The same expectations hold for all three.
    const std::unique_ptr<quorlis::Bitmap> bitmaps[] = {
        quorlis::Bitmap::create(5, 3, c.format),
        quorlis::Bitmap::createReference(5, 3, c.format, memory.data()),
        util::Bitmap::createZeroed(5, 3, c.format),
    };
    for (const auto& publicBitmap : bitmaps) {
      // The public factories return the base class; a cast to a reference throws if the object
      // behind it is of another class.
      const auto& bitmap = dynamic_cast<const util::Bitmap&>(*publicBitmap);
      EXPECT_EQ(bitmap.getWidth(), 5);
      EXPECT_EQ(bitmap.getHeight(), 3);
      EXPECT_EQ(bitmap.channels(), c.channels);
      EXPECT_EQ(bitmap.datatype(), c.datatype);
      EXPECT_EQ(bitmap.getMatConst().depth(), c.cvDepth);
      // Rows are packed when no stride is given: 5 RGB pixels take 15 bytes.
      EXPECT_EQ(bitmap.getStride(), 5 * c.bytesPerPixel);
      EXPECT_EQ(util::Bitmap::bytesPerChannel(bitmap), c.bytesPerPixel / c.channels);
      // The matrix records no channel order.
      EXPECT_EQ(bitmap.getColorFormat(), c.reported);
    }
  }
}

TEST(BitmapFormats, FormatsWithoutLayoutAreRefusedEverywhere) {
  // Values that name no usable format: 0, 4 and 9 lie below YUYV, which is 10, while -1 and 11 lie
  // outside on either side.
  for (const int value : {0, 4, 9, -1, 11}) {
    SCOPED_TRACE(value);
    const auto format = static_cast<ColorFormat>(value);
    std::uint8_t memory[64];
    // The lookups and the factories must refuse with the same text, whichever of them is called
    // first.
    const std::string expected = "Quorlis error: unsupported colorFormat";
    EXPECT_EQ(errorOf([&] { util::channelsOfColorFormat(format); }), expected);
    EXPECT_EQ(errorOf([&] { util::datatypeOfColorFormat(format); }), expected);
    EXPECT_EQ(errorOf([&] { quorlis::Bitmap::create(2, 2, format); }), expected);
    EXPECT_EQ(errorOf([&] { quorlis::Bitmap::createReference(2, 2, format, memory); }), expected);
    EXPECT_EQ(errorOf([&] { util::Bitmap::createZeroed(2, 2, format); }), expected);
  }
}

TEST(BitmapFormats, DatatypeCodes) {
  // Both arrays are ordered by datatype code and indexed with code - 1, because the codes start at
  // 1.
  const int depths[] = {CV_32F, CV_8U, CV_8S, CV_16U, CV_16S, CV_32S};
  const int sizes[] = {4, 1, 1, 2, 2, 4};
  for (int code = 1; code <= 6; ++code) {
    SCOPED_TRACE(code);
    EXPECT_EQ(util::bytesPerChannel(code), sizes[code - 1]);
    const auto bitmap = util::Bitmap::createOfDatatype(4, 2, 3, code);
    EXPECT_EQ(bitmap->getMatConst().type(), CV_MAKETYPE(depths[code - 1], 3));
    EXPECT_EQ(bitmap->datatype(), code);
    // Four pixels of three channels: 48 bytes per row for the 4-byte code 1, 12 for the 1-byte
    // code 2.
    EXPECT_EQ(bitmap->getStride(), 4 * 3 * sizes[code - 1]);
    EXPECT_EQ(util::Bitmap::bytesPerChannel(*bitmap), sizes[code - 1]);
  }
  // The direct neighbours of the valid range 1 to 6, and a negative code.
  for (const int code : {0, 7, -1}) {
    SCOPED_TRACE(code);
    std::uint8_t memory[16];
    // The size lookup has a text of its own, different from the one that the factories give for
    // the same code.
    EXPECT_EQ(errorOf([&] { util::bytesPerChannel(code); }), "Quorlis error: Invalid data type");
    const std::string unsupported = "Quorlis error: Unsupported datatype";
    EXPECT_EQ(errorOf([&] { util::Bitmap::createOfDatatype(2, 2, 1, code); }), unsupported);
    EXPECT_EQ(errorOf([&] { util::Bitmap::createZeroedOfDatatype(2, 2, 1, code); }), unsupported);
    EXPECT_EQ(errorOf([&] { util::Bitmap::createReferenceOfDatatype(2, 2, 1, code, memory, 0); }),
              unsupported);
  }
}

TEST(BitmapFormats, MatrixDepthsWithoutCode) {
  // 64-bit floats are a valid OpenCV depth for which there is no datatype code.
  const cv::Mat doubles(2, 3, CV_64FC1, cv::Scalar(1.5));
  // createLike() needs a code to allocate by, so it fails at once.
  EXPECT_EQ(errorOf([&] { util::Bitmap::createLike(doubles); }),
            "Quorlis error: Unsupported datatype");
  // Sharing an existing matrix needs no code, so this succeeds and the refusal comes only with the
  // queries that follow.
  const auto shared = util::Bitmap::createFromMat(doubles);
  EXPECT_EQ(errorOf([&] { shared->datatype(); }), "Quorlis error: Unsupported datatype");
  EXPECT_EQ(errorOf([&] { util::Bitmap::bytesPerChannel(*shared); }),
            "Quorlis error: Invalid data type");
  EXPECT_EQ(errorOf([&] { shared->getColorFormat(); }), "Quorlis error: unsupported image type");
  EXPECT_EQ(errorOf([&] { shared->depthAt(0, 0, 0); }), "Quorlis error: Unsupported datatype");
}

TEST(BitmapFormats, ColorFormatOfMatrixTypes) {
  // A matrix layout and what getColorFormat() makes of it.
  struct Case {
    int channels;
    int datatype;
    const char* expected;  // format value or error text
  };
  const Case cases[] = {
      {2, util::datatype::UINT8, "10"},
      {5, util::datatype::UINT8, "Quorlis error: unsupported image type"},
      {2, util::datatype::UINT16, "Quorlis error: unsupported image type"},
      {1, util::datatype::INT16, "Quorlis error: unsupported image type"},
      {1, util::datatype::INT8, "Quorlis error: unsupported image type"},
      {1, util::datatype::INT32, "Quorlis error: unsupported image type"},
      {3, util::datatype::FLOAT32, "8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " x " + std::to_string(c.datatype));
    const auto bitmap = util::Bitmap::createOfDatatype(2, 2, c.channels, c.datatype);
    // Takes either the number of the format or the error text, so that one table can hold both
    // outcomes. Two UINT8 channels give "10", which is YUYV, while two UINT16 channels give the
    // refusal. Three float channels still give "8", so FLOAT32 does not tell the channel count.
    std::string result;
    try {
      result = std::to_string(static_cast<int>(bitmap->getColorFormat()));
    } catch (const std::runtime_error& error) {
      result = error.what();
    }
    EXPECT_EQ(result, c.expected);
  }
}

TEST(BitmapFormats, BadSizesAndChannelCountsAreRefused) {
  std::uint8_t memory[64];
  // A negative side is refused before anything is allocated, and the text names both sides.
  EXPECT_EQ(errorOf([&] { quorlis::Bitmap::create(-1, 2, ColorFormat::GRAY); }),
            "Quorlis error: Invalid bitmap size (-1x2)");
  EXPECT_EQ(errorOf([&] { util::Bitmap::createReference(2, -3, ColorFormat::GRAY, memory); }),
            "Quorlis error: Invalid bitmap size (2x-3)");
  EXPECT_EQ(errorOf([&] { util::Bitmap::createOfDatatype(2, 2, 0, util::datatype::UINT8); }),
            "Quorlis error: Unsupported channel count (0)");
  // OpenCV allows at most 512 channels per matrix, so 513 is the first count beyond the range.
  EXPECT_EQ(errorOf([&] {
              util::Bitmap::createReferenceOfDatatype(2, 2, 513, util::datatype::UINT8, memory, 0);
            }),
            "Quorlis error: Unsupported channel count (513)");
  EXPECT_EQ(errorOf([&] { util::Bitmap::createReference(2, 2, ColorFormat::GRAY, nullptr); }),
            "Quorlis error: Got a null pixel pointer for a 2x2 image");
  // A null pointer is accepted when the bitmap has no pixels to point at, here because its width
  // is 0.
  EXPECT_EQ(errorOf([&] { util::Bitmap::createReference(0, 2, ColorFormat::GRAY, nullptr); }),
            "(no error)");
  // Four RGB pixels need 12 bytes, so a stride of 11 would make the rows overlap.
  EXPECT_EQ(errorOf([&] { util::Bitmap::createReference(4, 2, ColorFormat::RGB, memory, 11); }),
            "Quorlis error: Row stride 11 is shorter than a row of 12 bytes");
  // 2^30 x 2^30 pixels of 4 bytes make 2^62 bytes. Both sides are valid ints, so the size check
  // passes and it is the allocation that fails, reported with the project's own error text.
  EXPECT_EQ(errorOf([&] { quorlis::Bitmap::create(1 << 30, 1 << 30, ColorFormat::RGBA); }),
            "Quorlis error: Could not allocate a 1073741824x1073741824 bitmap");
}

TEST(Bitmap, EmptyBitmap) {
  // Two ways to an empty bitmap, by creation and by clearing one that had pixels; both must behave
  // alike.
  std::vector<std::unique_ptr<util::Bitmap>> bitmaps;
  bitmaps.push_back(util::Bitmap::createEmpty());
  bitmaps.push_back(util::Bitmap::createZeroed(3, 2, ColorFormat::RGB));
  bitmaps.back()->clear();
  for (const auto& bitmap : bitmaps) {
    EXPECT_EQ(bitmap->getWidth(), 0);
    EXPECT_EQ(bitmap->getHeight(), 0);
    EXPECT_TRUE(bitmap->isEmpty());
    // Clearing drops the type along with the pixels: the former RGB bitmap reports GRAY like the
    // one created empty.
    EXPECT_EQ(bitmap->getColorFormat(), ColorFormat::GRAY);
    // The refusal says what is wrong, not only which check failed.
    EXPECT_EQ(errorOf([&] { bitmap->getDataRW(); }),
              "Quorlis error: getDataRW() of an empty 0x0 bitmap: it holds no pixels.");
    EXPECT_EQ(errorOf([&] { bitmap->getDataRO(); }),
              "Quorlis error: getDataRO() of an empty 0x0 bitmap: it holds no pixels.");
    // asOpenCV() fetches its pixels through getDataRO(), so the refusal names that method.
    EXPECT_EQ(errorOf([&] { bitmap->asOpenCV(); }),
              "Quorlis error: getDataRO() of an empty 0x0 bitmap: it holds no pixels.");
    EXPECT_TRUE(bitmap->clone()->isEmpty());
    // Starts with bytes in it to show that a failed encoding empties the output instead of leaving
    // old data.
    std::vector<std::uint8_t> png = {1, 2, 3};
    EXPECT_FALSE(bitmap->encodePng(png));
    EXPECT_TRUE(png.empty());
    // With 1 as the last argument, a position outside the bitmap reads as 0 instead of throwing.
    EXPECT_EQ(bitmap->depthAt(0, 0, 1), 0.0f);
  }
}

TEST(Bitmap, ReferenceSeesCallerMemoryAndCloneIsIndependent) {
  std::vector<std::uint8_t> memory(3 * 10, 7);
  // Rows of 9 pixel bytes lie 10 bytes apart, so each one ends in a byte of padding.
  auto bitmap = util::Bitmap::createReference(3, 3, ColorFormat::RGB, memory.data(), 10);
  EXPECT_EQ(bitmap->getStride(), 10);
  EXPECT_EQ(bitmap->getDataRO(), memory.data());
  EXPECT_FALSE(bitmap->isEmpty());

  const auto copy = bitmap->clone();
  // The clone packs its rows and does not take over the padding.
  EXPECT_EQ(copy->getStride(), 9);
  memory[10] = 99;  // first byte of row 1
  EXPECT_EQ(bitmap->getMatConst().at<cv::Vec3b>(1, 0)[0], 99);
  EXPECT_EQ(copy->getMatConst().at<cv::Vec3b>(1, 0)[0], 7);

  // Clearing lets go of the caller's memory without writing to it; the comparison below finds
  // every byte as it was, including the 99.
  bitmap->clear();
  EXPECT_TRUE(bitmap->isEmpty());
  EXPECT_EQ(memory, [] {
    std::vector<std::uint8_t> expected(30, 7);
    expected[10] = 99;
    return expected;
  }());

  // A stride of 0 or less stands for packed rows, here 3 x 3 bytes.
  for (const int packedStride : {-1, 0}) {
    const auto packed =
        util::Bitmap::createReference(3, 3, ColorFormat::RGB, memory.data(), packedStride);
    EXPECT_EQ(packed->getStride(), 9);
  }
}

TEST(Bitmap, MatrixFactoriesShareOrCopyTheLayout) {
  cv::Mat mat(4, 6, CV_16UC1, cv::Scalar(500));
  const auto shared = util::Bitmap::createFromMat(mat);
  // Written through the original matrix after sharing, so the bitmap sees the 7 only if no copy
  // was made.
  mat.at<std::uint16_t>(2, 3) = 7;
  EXPECT_EQ(shared->getMatConst().at<std::uint16_t>(2, 3), 7);
  // The bitmap holds a reference of its own to the pixels.
  const std::uint8_t* pixels = mat.data;
  // Releasing drops one reference only; the pixels stay valid because the bitmap's matrix counts
  // as another.
  mat.release();
  EXPECT_EQ(shared->getDataRO(), pixels);
  EXPECT_EQ(shared->getMatConst().at<std::uint16_t>(2, 3), 7);

  cv::Mat large(10, 10, CV_8UC3, cv::Scalar(1, 2, 3));
  // A view into the larger matrix: its rows hold 12 bytes but stay 30 bytes apart, the row length
  // of the parent.
  cv::Mat region = large(cv::Rect(2, 3, 4, 5));
  const auto publicReference = quorlis::Bitmap::createReference(region);
  const auto& reference = dynamic_cast<const util::Bitmap&>(*publicReference);
  EXPECT_EQ(reference.getWidth(), 4);
  EXPECT_EQ(reference.getHeight(), 5);
  EXPECT_EQ(reference.getStride(), 30);
  // The reference starts at the region's first pixel, not at that of the parent matrix.
  EXPECT_EQ(reference.getDataRO(), region.data);

  // Takes over size and type only. The new pixels are separate and packed, hence a stride of 4 x 3
  // = 12.
  const auto like = util::Bitmap::createLike(region);
  EXPECT_EQ(like->getWidth(), 4);
  EXPECT_EQ(like->getHeight(), 5);
  EXPECT_EQ(like->getMatConst().type(), CV_8UC3);
  EXPECT_EQ(like->getStride(), 12);
  EXPECT_NE(like->getDataRO(), region.data);
}

TEST(Bitmap, ZeroedFactoriesClearEveryByte) {
  const auto zeroed = util::Bitmap::createZeroed(7, 3, ColorFormat::FLOAT32);
  // Six channels go beyond the four values that a cv::Scalar holds, so clearing has to reach the
  // last two channels as well.
  const auto manyChannels = util::Bitmap::createZeroedOfDatatype(5, 2, 6, util::datatype::INT16);
  for (const util::Bitmap* bitmap : {zeroed.get(), manyChannels.get()}) {
    const std::vector<std::uint8_t> bytes = packedBytes(*bitmap);
    // Counts zero bytes over all the pixels: 7 x 3 x 4 = 84 in the first bitmap and 5 x 2 x 6 x 2
    // = 120 in the second.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), 0), static_cast<long>(bytes.size()));
  }
  EXPECT_EQ(manyChannels->channels(), 6);
}

TEST(Bitmap, SetDataReferenceRebindsOrKeepsThePreviousPixels) {
  auto bitmap = util::Bitmap::createZeroed(2, 2, ColorFormat::GRAY);
  // Room for 3 x 2 pixels of two 16-bit channels, 24 bytes. It has to outlive the bitmap's use of
  // it.
  std::vector<std::uint8_t> memory(4 * 3 * 2);
  // Points the existing bitmap at other memory and replaces size, type and stride in one go.
  bitmap->setDataReference(3, 2, 2, util::datatype::INT16, memory.data(), 0);
  EXPECT_EQ(bitmap->getDataRO(), memory.data());
  EXPECT_EQ(bitmap->getStride(), 12);
  EXPECT_EQ(bitmap->getMatConst().type(), CV_16SC2);

  bitmap->setDataReference(2, 2, 1, util::datatype::UINT8, memory.data(), 5);
  EXPECT_EQ(bitmap->getStride(), 5);

  // An unknown datatype is refused before the bitmap gives up its present pixels.
  EXPECT_EQ(errorOf([&] { bitmap->setDataReference(2, 2, 1, 9, memory.data(), 0); }),
            "Quorlis error: Unsupported datatype");
  EXPECT_EQ(errorOf([&] {
              bitmap->setDataReference(2, 2, 1, util::datatype::UINT8, nullptr, 0);
            }),
            "Quorlis error: Got a null pixel pointer for a 2x2 image");
  // Address and stride are still those of the last successful call, so neither refusal changed the
  // binding.
  EXPECT_EQ(bitmap->getDataRO(), memory.data());
  EXPECT_EQ(bitmap->getStride(), 5);
}

TEST(Bitmap, IsInsideAndDepthAtEveryDatatype) {
  auto depth16 = util::Bitmap::createZeroed(3, 2, ColorFormat::GRAY16);
  // OpenCV's at() takes row before column, while isInside() and depthAt() take x before y: this is
  // the pixel at x 2, y 1.
  depth16->getMat().at<std::uint16_t>(1, 2) = 65000;
  EXPECT_TRUE(depth16->isInside(2, 1));
  EXPECT_FALSE(depth16->isInside(3, 1));
  EXPECT_FALSE(depth16->isInside(2, 2));
  EXPECT_FALSE(depth16->isInside(-1, 0));
  // 65000 does not fit a signed 16-bit value, so it comes back right only if the samples are read
  // as unsigned.
  EXPECT_EQ(depth16->depthAt(2, 1, 0), 65000.0f);
  // x 3 is one past the last column; the last argument decides between a 0, as here, and the error
  // that 0 and 2 give in the next two checks.
  EXPECT_EQ(depth16->depthAt(3, 0, 1), 0.0f);
  EXPECT_EQ(errorOf([&] { depth16->depthAt(-1, 0, 0); }), "Quorlis error: Out of bounds!");
  EXPECT_EQ(errorOf([&] { depth16->depthAt(0, 2, 2); }), "Quorlis error: Out of bounds!");

  // 8-bit depth images are read as bytes: the last pixel reads its own byte, nothing beyond.
  std::vector<std::uint8_t> bytes = {10, 20, 30, 40, 50, 250};
  const auto depth8 = util::Bitmap::createReference(3, 2, ColorFormat::GRAY, bytes.data());
  EXPECT_EQ(depth8->depthAt(2, 1, 0), 250.0f);
  EXPECT_EQ(depth8->depthAt(1, 0, 0), 20.0f);

  const auto depthFloat = util::Bitmap::createZeroed(2, 2, ColorFormat::FLOAT32);
  depthFloat->getMat().at<float>(1, 1) = 2.75f;
  EXPECT_EQ(depthFloat->depthAt(1, 1, 0), 2.75f);

  const auto signed16 = util::Bitmap::createZeroedOfDatatype(2, 1, 1, util::datatype::INT16);
  signed16->getMat().at<std::int16_t>(0, 1) = -1200;
  // A negative value has to keep its sign on the way to float.
  EXPECT_EQ(signed16->depthAt(1, 0, 0), -1200.0f);

  // Multi-channel images give the first channel of the pixel.
  const auto twoChannels = util::Bitmap::createZeroedOfDatatype(2, 1, 2, util::datatype::INT32);
  twoChannels->getMat().at<cv::Vec2i>(0, 1) = cv::Vec2i(-5, 9);
  EXPECT_EQ(twoChannels->depthAt(1, 0, 0), -5.0f);
}

TEST(BitmapOpenCV, HeadersShareThePixels) {
  const auto gray16 = util::Bitmap::createZeroed(5, 3, ColorFormat::GRAY16);
  // The result is a header over the bitmap's own memory, as the equal data pointers show, so it is
  // valid only while those pixels live.
  const cv::Mat gray16Mat = gray16->asOpenCV();
  EXPECT_EQ(gray16Mat.type(), CV_16UC1);
  EXPECT_EQ(gray16Mat.cols, 5);
  EXPECT_EQ(gray16Mat.rows, 3);
  EXPECT_EQ(gray16Mat.data, gray16->getDataRO());

  const auto floats = util::Bitmap::createZeroed(4, 2, ColorFormat::FLOAT32);
  // Asking for conversion changes nothing for a single float channel: there is no channel order to
  // swap, so no copy is made either.
  for (const bool convert : {false, true}) {
    const cv::Mat mat = floats->asOpenCV(convert);
    EXPECT_EQ(mat.type(), CV_32FC1);
    EXPECT_EQ(mat.data, floats->getDataRO());
  }

  const auto yuyv = util::Bitmap::createZeroed(4, 2, ColorFormat::YUYV);
  // Two channels are left alone too; the conversion concerns images of three or four channels.
  EXPECT_EQ(yuyv->asOpenCV(true).type(), CV_8UC2);
  EXPECT_EQ(yuyv->asOpenCV(true).data, yuyv->getDataRO());

  // A padded reference keeps its row stride in the header.
  std::vector<std::uint8_t> memory(8 * 3);
  std::iota(memory.begin(), memory.end(), 0);
  const auto padded = quorlis::Bitmap::createReference(5, 3, ColorFormat::GRAY, memory.data(), 8);
  const cv::Mat paddedMat = padded->asOpenCV();
  EXPECT_EQ(paddedMat.step[0], 8u);
  // Row 2 begins at byte 2 x 8 = 16, so column 4 holds 20; with rows taken as packed it would be
  // 14.
  EXPECT_EQ(paddedMat.at<std::uint8_t>(2, 4), 20);
}

TEST(BitmapOpenCV, ConversionToBgrSwapsTheOuterChannels) {
  auto bgr = quorlis::Bitmap::create(2, 1, ColorFormat::BGR);
  const std::uint8_t pixels[] = {1, 2, 3, 4, 5, 6};
  // A plain copy of all six bytes works because the bitmap has a single row.
  std::memcpy(bgr->getDataRW(), pixels, sizeof(pixels));
  EXPECT_EQ(bgr->getColorFormat(), ColorFormat::RGB);
  // Without conversion the header shares the pixels in stored order.
  EXPECT_EQ(bgr->asOpenCV(false).data, bgr->getDataRO());
  // The bitmap reports RGB whatever order it was filled in, so conversion swaps the first and
  // third channel even for bytes stored as BGR.
  const cv::Mat swapped = bgr->asOpenCV(true);
  // Swapping needs new memory; the bitmap's own pixels stay as they were.
  EXPECT_NE(swapped.data, bgr->getDataRO());
  EXPECT_EQ(swapped.type(), CV_8UC3);
  EXPECT_EQ(swapped.at<cv::Vec3b>(0, 0), cv::Vec3b(3, 2, 1));
  EXPECT_EQ(swapped.at<cv::Vec3b>(0, 1), cv::Vec3b(6, 5, 4));

  auto rgba = quorlis::Bitmap::create(1, 1, ColorFormat::RGBA);
  const std::uint8_t pixel[] = {10, 20, 30, 40};
  std::memcpy(rgba->getDataRW(), pixel, sizeof(pixel));
  // The alpha value keeps its place; only the outer two colours change sides.
  EXPECT_EQ(rgba->asOpenCV(true).at<cv::Vec4b>(0, 0), cv::Vec4b(30, 20, 10, 40));
}

// A caller's own bitmap class: the public operations are all asOpenCV can rely on.
class ForeignBitmap : public quorlis::Bitmap {
 public:
  // The bytes must cover 2 x 2 pixels of the given format, since the size is fixed by the
  // overrides below.
  ForeignBitmap(ColorFormat format, std::vector<std::uint8_t> bytes)
      : format_(format), bytes_(std::move(bytes)) {}
  int getWidth() const override { return 2; }
  int getHeight() const override { return 2; }
  ColorFormat getColorFormat() const override { return format_; }
  std::uint8_t* getDataRW() override { return bytes_.data(); }
  const std::uint8_t* getDataRO() const override { return bytes_.data(); }

 private:
  ColorFormat format_;
  std::vector<std::uint8_t> bytes_;
};

TEST(BitmapOpenCV, ForeignBitmapsAreTakenAsPacked) {
  const ForeignBitmap gray(ColorFormat::GRAY, {1, 2, 3, 4});
  const cv::Mat mat = gray.asOpenCV();
  // The public interface has no stride, so the header takes the rows as packed: 2 bytes each for
  // two gray pixels.
  EXPECT_EQ(mat.step[0], 2u);
  EXPECT_EQ(mat.at<std::uint8_t>(1, 0), 3);
  // Numbers that stand for no format, so no matrix type can be chosen for them.
  for (const int value : {4, 9, 11}) {
    const ForeignBitmap odd(static_cast<ColorFormat>(value), std::vector<std::uint8_t>(16));
    EXPECT_EQ(errorOf([&] { odd.asOpenCV(); }), "Quorlis error: unsupported colorFormat");
  }
}

// Decodes a PNG file image into the given colour type; the pixels and the size.
struct Decoded {
  // lodepng's error code; 0 means success.
  unsigned error = 0;
  unsigned width = 0;
  unsigned height = 0;
  std::vector<std::uint8_t> pixels;
};

Decoded decodePng(const std::vector<std::uint8_t>& png, LodePNGColorType colorType) {
  Decoded decoded;
  // Asks for 8 bits per sample and the given colour type, so lodepng converts when the file stores
  // another one.
  decoded.error = lodepng::decode(decoded.pixels, decoded.width, decoded.height, png, colorType, 8);
  return decoded;
}

TEST(BitmapPng, RoundTripOfEveryEncodableFormat) {
  struct Case {
    ColorFormat format;
    LodePNGColorType decodeAs;
  };
  // BGR and BGRA bitmaps report RGB and RGBA: their bytes go out in stored order.
  const Case cases[] = {
      {ColorFormat::GRAY, LCT_GREY}, {ColorFormat::RGB, LCT_RGB},
      {ColorFormat::RGBA, LCT_RGBA}, {ColorFormat::BGR, LCT_RGB},
      {ColorFormat::BGRA, LCT_RGBA}, {ColorFormat::FLOAT32, LCT_RGBA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.format));
    const auto bitmap = util::Bitmap::createZeroed(7, 5, c.format);
    // A ramp gives neighbouring bytes different values, so swapped channels or shifted rows would
    // show up.
    fillRamp(*bitmap, 3);
    std::vector<std::uint8_t> png;
    ASSERT_TRUE(bitmap->encodePng(png));
    const Decoded decoded = decodePng(png, c.decodeAs);
    // Stops this test on a decoding error, as size and pixels would mean nothing after one.
    ASSERT_EQ(decoded.error, 0u);
    EXPECT_EQ(decoded.width, 7u);
    EXPECT_EQ(decoded.height, 5u);
    // The stored bytes must come back unchanged. A FLOAT32 pixel has four of them, which is why it
    // can be decoded as one RGBA pixel.
    EXPECT_EQ(decoded.pixels, packedBytes(*bitmap));
  }
}

TEST(BitmapPng, FloatBytesGoUnchangedIntoTheSamples) {
  const auto bitmap = util::Bitmap::createZeroed(1, 1, ColorFormat::FLOAT32);
  bitmap->getMat().at<float>(0, 0) = 1.0f;
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(bitmap->encodePng(png));
  const Decoded decoded = decodePng(png, LCT_RGBA);
  // 1.0f is 0x3F800000, stored in little-endian order as 0, 0, 128, 63: the raw bytes of the
  // float, not a scaled gray value.
  EXPECT_EQ(decoded.pixels, (std::vector<std::uint8_t>{0, 0, 128, 63}));
}

TEST(BitmapPng, PaddedRowsAreLeftOut) {
  // The padding holds 0xEE, a value that no pixel byte takes (they end at 39), so padding in the
  // output would be noticed.
  std::vector<std::uint8_t> memory(4 * 16, 0xEE);
  for (int y = 0; y < 4; ++y) {
    // Three RGB pixels fill the first 9 of the 16 bytes in a row.
    for (int i = 0; i < 9; ++i) memory[y * 16 + i] = static_cast<std::uint8_t>(10 * y + i);
  }
  const auto bitmap = util::Bitmap::createReference(3, 4, ColorFormat::RGB, memory.data(), 16);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(bitmap->encodePng(png));
  const Decoded decoded = decodePng(png, LCT_RGB);
  // 4 rows of 9 bytes. It has to be an ASSERT, because the loop below indexes into the vector.
  ASSERT_EQ(decoded.pixels.size(), 36u);
  for (int y = 0; y < 4; ++y) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(decoded.pixels[y * 9 + i], 10 * y + i);
  }
}

TEST(BitmapPng, UnencodableBitmapsThrow) {
  // A layout that PNG output refuses, with its error. Layouts that have a colour format fail in
  // the encoder with the number of that format; the others already fail while the format is looked
  // up.
  struct Case {
    int channels;
    int datatype;
    const char* error;
  };
  const Case cases[] = {
      {1, util::datatype::UINT16, "Quorlis error: Unsupported color format in png encoding (7)"},
      {2, util::datatype::UINT8, "Quorlis error: Unsupported color format in png encoding (10)"},
      // A float pixel fills the four samples of a PNG pixel; more floats per pixel do not fit.
      {2, util::datatype::FLOAT32, "Quorlis error: Unsupported color format in png encoding (8)"},
      {1, util::datatype::INT16, "Quorlis error: unsupported image type"},
      {3, util::datatype::INT8, "Quorlis error: unsupported image type"},
      {1, util::datatype::INT32, "Quorlis error: unsupported image type"},
  };
  test_support::TemporaryDirectory directory;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto bitmap = util::Bitmap::createZeroedOfDatatype(2, 2, c.channels, c.datatype);
    // The byte already present must be gone after the refusal: the output is emptied even when the
    // call throws.
    std::vector<std::uint8_t> png = {1};
    EXPECT_EQ(errorOf([&] { bitmap->encodePng(png); }), c.error);
    EXPECT_TRUE(png.empty());
    const std::string path = directory / "refused.png";
    EXPECT_EQ(errorOf([&] { bitmap->savePng(path); }), c.error);
    // The bitmap is encoded before the file is opened, so a refusal leaves no empty file behind.
    EXPECT_FALSE(std::ifstream(path).good());
  }
}

TEST(BitmapPng, SavePngWritesTheEncodedImage) {
  test_support::TemporaryDirectory directory;
  const auto bitmap = util::Bitmap::createZeroed(6, 4, ColorFormat::RGBA);
  fillRamp(*bitmap);
  std::vector<std::uint8_t> png;
  ASSERT_TRUE(bitmap->encodePng(png));

  // An existing longer file is truncated.
  const std::string path = directory.write("image.png", std::string(png.size() + 100, 'x'));
  ASSERT_TRUE(bitmap->savePng(path));
  std::ifstream file(path, std::ios::binary);
  const std::vector<std::uint8_t> written((std::istreambuf_iterator<char>(file)),
                                          std::istreambuf_iterator<char>());
  EXPECT_EQ(written, png);

  // The parent directory does not exist, so the file cannot be opened; that is reported as false,
  // not thrown.
  EXPECT_FALSE(bitmap->savePng(directory / "missing/image.png"));
  // An empty bitmap gives false as well, unlike an unsupported layout, which throws, and no file
  // is created.
  EXPECT_FALSE(util::Bitmap::createEmpty()->savePng(directory / "empty.png"));
  EXPECT_FALSE(std::ifstream(directory / "empty.png").good());
}

TEST(OwnedBitmap, ResizeKeepsTheBitmapOverTheBytes) {
  util::OwnedBitmap owned;
  owned.resize(3, 2, 2, util::datatype::UINT16);
  ASSERT_TRUE(owned.bitmap);
  // 3 x 2 pixels of two 2-byte channels.
  ASSERT_EQ(owned.bytes.size(), 24u);
  // The bitmap only refers to the vector's bytes. Resizing the vector can move them, so the bitmap
  // has to be bound anew each time, as the checks after every resize confirm.
  EXPECT_EQ(owned.bitmap->getDataRO(), owned.bytes.data());
  EXPECT_EQ(owned.bitmap->getStride(), 12);
  EXPECT_EQ(owned.bitmap->getMatConst().type(), CV_16UC2);

  std::iota(owned.bytes.begin(), owned.bytes.end(), 1);
  owned.resize(2, 2, 1, util::datatype::UINT8);  // shrinking keeps the first bytes
  // 2 x 2 bytes remain of the 24, in their old order and without regard to the former rows.
  EXPECT_EQ(owned.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  EXPECT_EQ(owned.bitmap->getDataRO(), owned.bytes.data());
  owned.resize(3, 2, 1, util::datatype::UINT8);  // growing adds zeros
  EXPECT_EQ(owned.bytes, (std::vector<std::uint8_t>{1, 2, 3, 4, 0, 0}));
  EXPECT_EQ(owned.bitmap->getDataRO(), owned.bytes.data());

  EXPECT_EQ(errorOf([&] { owned.resize(3, 2, 1, 0); }), "Quorlis error: Invalid data type");
  // The product of -3 and -2 is 6, exactly the present size, so the sides have to be checked one
  // by one and not through the byte count.
  EXPECT_EQ(errorOf([&] { owned.resize(-3, -2, 1, 2); }),
            "Quorlis error: Invalid bitmap size (-3x-2)");
  EXPECT_EQ(errorOf([&] { owned.resize(3, 2, 0, 2); }),
            "Quorlis error: Unsupported channel count (0)");
  // After three refusals the bytes, the binding and the size are those of the last resize that
  // worked.
  EXPECT_EQ(owned.bytes.size(), 6u);
  EXPECT_EQ(owned.bitmap->getDataRO(), owned.bytes.data());
  EXPECT_EQ(owned.bitmap->getWidth(), 3);

  util::OwnedBitmap fresh;
  EXPECT_EQ(errorOf([&] { fresh.resize(1, 1, 1, 7); }), "Quorlis error: Invalid data type");
  // The bitmap pointer is set from the start, so callers may use it even when the first resize
  // fails.
  ASSERT_TRUE(fresh.bitmap);
  EXPECT_TRUE(fresh.bitmap->isEmpty());
  EXPECT_TRUE(fresh.bytes.empty());
}

TEST(OwnedBitmap, AssignCopiesRowsAndLeavesPaddingOut) {
  std::vector<std::uint8_t> source(3 * 5);
  std::iota(source.begin(), source.end(), 0);
  util::OwnedBitmap owned;
  // Each source row is 5 bytes long with 4 of pixels, so the bytes 4, 9 and 14 are skipped.
  owned.assign(2, 3, 2, util::datatype::UINT8, source.data(), 5);
  EXPECT_EQ(owned.bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}));
  EXPECT_EQ(owned.bitmap->getDataRO(), owned.bytes.data());

  // A null source only resizes.
  owned.assign(2, 2, 2, util::datatype::UINT8, nullptr, 5);
  // Nothing is read from the null source, so these are the first 8 of the 12 bytes from before.
  EXPECT_EQ(owned.bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 5, 6, 7, 8}));

  // A stride of 0 or less means packed source rows.
  owned.assign(3, 2, 1, util::datatype::UINT8, source.data(), 0);
  EXPECT_EQ(owned.bytes, (std::vector<std::uint8_t>{0, 1, 2, 3, 4, 5}));
}

TEST(OwnedBitmap, CopyFromMakesIndependentCopies) {
  cv::Mat large(6, 6, CV_16SC1);
  for (int y = 0; y < 6; ++y) {
    // Every element holds its own index, y * 6 + x, so a value tells where it was read.
    for (int x = 0; x < 6; ++x) large.at<std::int16_t>(y, x) = static_cast<std::int16_t>(y * 6 + x);
  }
  const cv::Mat region = large(cv::Rect(1, 2, 3, 2));
  util::OwnedBitmap fromMat;
  fromMat.copyFrom(region);
  EXPECT_EQ(fromMat.bitmap->getMatConst().type(), CV_16SC1);
  // Three 2-byte values per row: the copy is packed, while the region keeps its parent's stride of
  // 12.
  EXPECT_EQ(fromMat.bitmap->getStride(), 6);
  // Row 2, column 1 of the large matrix is the first element of the region.
  large.at<std::int16_t>(2, 1) = -1;
  // Still 2 x 6 + 1 = 13 and not -1, since the copy was made before the write.
  EXPECT_EQ(fromMat.bitmap->getMatConst().at<std::int16_t>(0, 0), 13);
  // The region's last element, from row 3, column 3 of the large matrix: 3 x 6 + 3 = 21.
  EXPECT_EQ(fromMat.bitmap->getMatConst().at<std::int16_t>(1, 2), 21);

  const auto bitmap = util::Bitmap::createFromMat(large);
  util::OwnedBitmap fromBitmap;
  fromBitmap.copyFrom(*bitmap);
  EXPECT_EQ(packedBytes(*fromBitmap.bitmap), packedBytes(*bitmap));
  EXPECT_NE(fromBitmap.bitmap->getDataRO(), bitmap->getDataRO());

  // Copying an empty bitmap is allowed and empties the target, dropping the bytes it held before.
  fromBitmap.copyFrom(*util::Bitmap::createEmpty());
  EXPECT_TRUE(fromBitmap.bitmap->isEmpty());
  EXPECT_TRUE(fromBitmap.bytes.empty());

  // The copy is allocated by datatype code, and 64-bit floats have none.
  EXPECT_EQ(errorOf([&] { fromBitmap.copyFrom(cv::Mat(2, 2, CV_64FC1)); }),
            "Quorlis error: Unsupported datatype");
}

}  // namespace
