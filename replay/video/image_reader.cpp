/*
 * Decodes numbered PNG files into grey images through LodePNG. A probing `loadPng` has to succeed
 * first: it records the size, bit depth and LodePNG colour type that later calls decode to and
 * check against. `read` then steps a counter through the file names. The file bytes, decoded bytes
 * and reordered samples live in member buffers reused from call to call, so calls must not
 * overlap.
 */
#include "replay/video/image_reader.h"

#include <cstdio>
#include <fstream>
#include <iostream>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "replay/input/json_values.h"
#include "util/errors.h"

namespace odometry {
namespace {

constexpr int kPixelSizeCheck8 = 5110;
constexpr int kPixelSizeCheck16 = 5111;
constexpr int kBitDepthCheck = 5112;

constexpr unsigned kRgbaBytes = 4;
constexpr unsigned kGray16Bytes = 2;

// Refuses a header whose image could not come from a recording before LodePNG allocates for it.
void checkHeaderSize(const std::vector<unsigned char>& png, const std::string& fileName) {
  unsigned width = 0;
  unsigned height = 0;
  lodepng::State state;
  // An unreadable header passes here; the decode that follows reports its error.
  if (lodepng_inspect(&width, &height, &state, png.data(), png.size()) != 0) return;
  // Counted at 4 bytes a pixel for any file, the size of the RGBA form that 8-bit images are
  // decoded to.
  const std::uint64_t bytes = std::uint64_t{width} * height * kRgbaBytes;
  if (width > kMaxImageSide || height > kMaxImageSide ||
      bytes > static_cast<std::uint64_t>(kMaxImageBytes)) {
    util::fail("PNG file %s of %ux%u pixels is larger than a recording's images may be.",
               fileName.c_str(), width, height);
  }
}

}  // namespace

ImageReader::ImageReader(const std::string& folder) : folder_(folder) {}

std::string ImageReader::fileName(const std::string& folder, std::size_t index) {
  // The index is padded to eight digits: 12 gives `00000012.png`.
  return util::formatMessage("%s/%08zu.png", folder.c_str(), index);
}

bool ImageReader::read(cv::Mat& image) {
  const std::string name = fileName(folder_, nextIndex_);
  // Advances even when loading fails, so a further call tries the next file.
  ++nextIndex_;
  return loadPng(name, image, false);
}

void ImageReader::getResolution(int& width, int& height) const {
  width = width_;
  height = height_;
}

bool ImageReader::getFps(double&) const { return false; }

bool ImageReader::getColorFormat(quorlis::ColorFormat& colorFormat) const {
  colorFormat = colorFormat_;
  return ok_;
}

bool ImageReader::loadPng(const std::string& fileName, cv::Mat& out, bool probe) {
  // Opening the file first lets a missing one end the sequence quietly, without a LodePNG error
  // being printed.
  if (!std::ifstream(fileName, std::ios::binary).is_open()) {
    if (probe) util::fail("No such file %s", fileName.c_str());
    return false;
  }
  if (const unsigned error = lodepng::load_file(pngBytes_, fileName)) {
    std::cout << "load_file() error " << error << std::endl;
    return false;
  }
  checkHeaderSize(pngBytes_, fileName);
  decoded_.clear();  // LodePNG appends to what the vector holds

  if (probe) {
    lodepng::State state;
    unsigned width = 0;
    unsigned height = 0;
    // The pixels are decoded too, so damaged image data already fails the probe. `info_png` keeps
    // the depth stored in the file, whatever form the output takes.
    if (const unsigned error = lodepng::decode(decoded_, width, height, state, pngBytes_)) {
      std::cout << "decode() error " << error << std::endl;
      return false;
    }
    width_ = static_cast<std::int32_t>(width);
    height_ = static_cast<std::int32_t>(height);
    bitDepth_ = static_cast<std::int32_t>(state.info_png.color.bitdepth);
    // Any depth but 8 takes the second branch, yet later loads accept only 16 there; a 1-bit file
    // passes the probe and fails at `kBitDepthCheck`.
    if (bitDepth_ == 8) {
      colorType_ = LCT_RGBA;
      colorFormat_ = quorlis::ColorFormat::GRAY;
    } else {
      colorType_ = LCT_GREY;
      colorFormat_ = quorlis::ColorFormat::GRAY16;
    }
    ok_ = true;
    return true;
  }

  unsigned width = 0;
  unsigned height = 0;
  if (const unsigned error =
          lodepng::decode(decoded_, width, height, pngBytes_,
                          static_cast<LodePNGColorType>(colorType_),
                          static_cast<unsigned>(bitDepth_))) {
    std::cout << "decode() error " << error << std::endl;
    return false;
  }
  // Uses the probed size, so a file with another pixel count fails the check below. For 640x480,
  // 8-bit data must be 307200 * 4 = 1228800 bytes.
  const std::size_t pixels = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
  if (bitDepth_ == 8) {
    util::checkConsistency(decoded_.size() == pixels * kRgbaBytes, kPixelSizeCheck8);
    if (out.empty()) out = cv::Mat::zeros(height_, width_, CV_8UC1);
    // Only a view of `decoded_`; the conversion writes the grey result into `out`'s own memory.
    const cv::Mat rgba(height_, width_, CV_8UC4, decoded_.data());
    cv::cvtColor(rgba, out, cv::COLOR_RGBA2GRAY);
  } else if (bitDepth_ == 16) {
    util::checkConsistency(decoded_.size() == pixels * kGray16Bytes, kPixelSizeCheck16);
    swapped_.resize(pixels);
    for (std::size_t i = 0; i < pixels; ++i) {
      // PNG stores 16-bit samples high byte first: bytes 0x12, 0x34 become 0x1234 on any host.
      swapped_[i] = static_cast<std::uint16_t>((decoded_[2 * i] << 8) | decoded_[2 * i + 1]);
    }
    if (out.empty()) out = cv::Mat::zeros(height_, width_, CV_16UC1);
    // Copied because the next load overwrites `swapped_`, which must not change a frame already
    // handed out.
    cv::Mat(height_, width_, CV_16UC1, swapped_.data()).copyTo(out);
  } else {
    util::failConsistencyCheck(kBitDepthCheck);
  }
  return true;
}

}  // namespace odometry
