#ifndef QUORLIS_TESTS_REPLAY_VIDEO_RECORDED_FRAMES_H
#define QUORLIS_TESTS_REPLAY_VIDEO_RECORDED_FRAMES_H

// Generated camera frames written the ways a recording holds them (PNG folders, raw files and
// lossless videos written by the recorder), and comparisons of what the replay reads back.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/core.hpp>

#include "parameters/parameters.h"
#include "quorlis/types.h"
#include "recorder/video_writer.h"
#include "tests/recorder/video_files.h"
#include "util/bitmap.h"
#include "util/files.h"

namespace replay_test {

// One stored frame layout: the recorder's colour format and the bytes per pixel of its pixels.
struct FrameLayout {
  quorlis::ColorFormat format;
  int bytesPerPixel;
  int matType;
};

inline FrameLayout layoutOf(quorlis::ColorFormat format) {
  switch (format) {
    case quorlis::ColorFormat::GRAY: return {format, 1, CV_8UC1};
    case quorlis::ColorFormat::GRAY16: return {format, 2, CV_16UC1};
    case quorlis::ColorFormat::RGB: return {format, 3, CV_8UC3};
    default: return {format, 4, CV_8UC4};
  }
}

// Frame `index` of a generated stream: packed pixels that differ per frame, byte and position.
inline cv::Mat generatedFrame(int width, int height, quorlis::ColorFormat format, int index) {
  const FrameLayout layout = layoutOf(format);
  const std::vector<std::uint8_t> bytes =
      recorder_test::patternFrame(width, height, layout.bytesPerPixel, 0, index);
  return cv::Mat(height, width, layout.matType, const_cast<std::uint8_t*>(bytes.data())).clone();
}

// Writes `count` generated frames through the recorder into `folder`: raw data.bin with its
// metadata, or a lossless (FFV1) data.mkv: grey images go the way of depth streams, which keep
// their pixel format, and colour is stored as planar RGB.
inline void recordFrames(const std::string& folder, quorlis::ColorFormat format, bool raw,
                         int width, int height, int count) {
  recorder::VideoSettings settings = recorder::videoSettings(odometry::Parameters());
  settings.colorCodec = settings.depthCodec;
  const bool grey = format == quorlis::ColorFormat::GRAY || format == quorlis::ColorFormat::GRAY16;
  if (!grey) settings.outputPixelFormat = "gbrp";
  auto writer = recorder::createVideoWriter(folder, settings, raw, false);
  for (int i = 0; i < count; ++i) {
    const cv::Mat frame = generatedFrame(width, height, format, i);
    ASSERT_TRUE(writer->writeFrame(width, height, frame.data, format, grey, 30.0, 0, 0));
  }
}

// PNG kinds of an image folder: how a generated grey frame is stored.
enum class PngKind { kGray8, kRgb, kPalette, kGray16 };

// Writes frame `frame` (8-bit or 16-bit grey) as a PNG file of `kind`.
inline void writePng(const std::string& path, const cv::Mat& frame, PngKind kind) {
  const unsigned width = static_cast<unsigned>(frame.cols);
  const unsigned height = static_cast<unsigned>(frame.rows);
  std::vector<unsigned char> png;
  unsigned error = 0;
  if (kind == PngKind::kGray16) {
    std::vector<unsigned char> bigEndian;
    for (int y = 0; y < frame.rows; ++y) {
      for (int x = 0; x < frame.cols; ++x) {
        const std::uint16_t value = frame.at<std::uint16_t>(y, x);
        bigEndian.push_back(static_cast<unsigned char>(value >> 8));
        bigEndian.push_back(static_cast<unsigned char>(value & 0xFF));
      }
    }
    error = lodepng::encode(png, bigEndian, width, height, LCT_GREY, 16);
  } else if (kind == PngKind::kGray8) {
    std::vector<unsigned char> gray(frame.data, frame.data + frame.total());
    error = lodepng::encode(png, gray, width, height, LCT_GREY, 8);
  } else {
    std::vector<unsigned char> rgb;
    for (std::size_t i = 0; i < frame.total(); ++i) rgb.insert(rgb.end(), 3, frame.data[i]);
    lodepng::State state;
    state.info_raw.colortype = LCT_RGB;
    state.info_png.color.colortype = kind == PngKind::kPalette ? LCT_PALETTE : LCT_RGB;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    if (kind == PngKind::kPalette) {
      for (int value = 0; value < 256; ++value) {
        const auto v = static_cast<unsigned char>(value);
        lodepng_palette_add(&state.info_png.color, v, v, v, 255);
        lodepng_palette_add(&state.info_raw, v, v, v, 255);
      }
    }
    error = lodepng::encode(png, rgb, width, height, state);
  }
  ASSERT_EQ(error, 0u) << lodepng_error_text(error);
  ASSERT_EQ(lodepng::save_file(png, path), 0u);
}

// Writes `count` generated grey frames as 00000000.png, ... into `folder`.
inline void writePngFolder(const std::string& folder, PngKind kind, int width, int height,
                           int count) {
  util::makeDirectories(folder);
  const quorlis::ColorFormat format =
      kind == PngKind::kGray16 ? quorlis::ColorFormat::GRAY16 : quorlis::ColorFormat::GRAY;
  for (int i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "/%08d.png", i);
    writePng(folder + name, generatedFrame(width, height, format, i), kind);
  }
}

// Whether the bitmap holds exactly the pixels (size, type and bytes) of `expected`.
inline ::testing::AssertionResult samePixels(const util::Bitmap& bitmap, const cv::Mat& expected) {
  const cv::Mat& mat = bitmap.getMatConst();
  if (mat.size() != expected.size() || mat.type() != expected.type()) {
    return ::testing::AssertionFailure()
           << "got " << mat.cols << "x" << mat.rows << " type " << mat.type() << ", expected "
           << expected.cols << "x" << expected.rows << " type " << expected.type();
  }
  for (int y = 0; y < mat.rows; ++y) {
    if (std::memcmp(mat.ptr(y), expected.ptr(y), expected.cols * expected.elemSize()) != 0) {
      return ::testing::AssertionFailure() << "row " << y << " differs";
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace replay_test

#endif
