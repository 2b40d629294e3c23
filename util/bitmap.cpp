#include "util/bitmap.h"

#include <cstring>
#include <fstream>
#include <new>
#include <utility>

#include <lodepng.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "util/errors.h"

namespace util {
namespace {

using quorlis::ColorFormat;

constexpr int kOutsideGivesZero = 1;

struct DatatypeLayout {
  int code;
  int cvDepth;
  int bytesPerChannel;
};

constexpr DatatypeLayout kDatatypes[] = {
    {datatype::FLOAT32, CV_32F, 4}, {datatype::UINT8, CV_8U, 1},  {datatype::INT8, CV_8S, 1},
    {datatype::UINT16, CV_16U, 2},  {datatype::INT16, CV_16S, 2}, {datatype::INT32, CV_32S, 4},
};

// Null for a code outside the table.
const DatatypeLayout* findDatatype(int code) {
  for (const DatatypeLayout& layout : kDatatypes) {
    if (layout.code == code) return &layout;
  }
  return nullptr;
}

int cvDepthOfDatatype(int code) {
  const DatatypeLayout* layout = findDatatype(code);
  if (layout == nullptr) fail("Unsupported datatype");
  return layout->cvDepth;
}

// 0 for a depth without datatype code (64-bit float, half float, ...).
int datatypeOfCvDepth(int depth) {
  for (const DatatypeLayout& layout : kDatatypes) {
    if (layout.cvDepth == depth) return layout.code;
  }
  return 0;
}

struct ColorFormatLayout {
  int datatype;
  int channels;
};

ColorFormatLayout layoutOf(ColorFormat colorFormat) {
  switch (colorFormat) {
    case ColorFormat::GRAY:
      return {datatype::UINT8, 1};
    case ColorFormat::RGB:
    case ColorFormat::BGR:
      return {datatype::UINT8, 3};
    case ColorFormat::RGBA:
    case ColorFormat::BGRA:
      return {datatype::UINT8, 4};
    case ColorFormat::GRAY16:
      return {datatype::UINT16, 1};
    case ColorFormat::FLOAT32:
      return {datatype::FLOAT32, 1};
    case ColorFormat::YUYV:
      return {datatype::UINT8, 2};
    default:
      break;
  }
  fail("unsupported colorFormat");
}

void checkSize(int width, int height) {
  if (width < 0 || height < 0) fail("Invalid bitmap size (%dx%d)", width, height);
}

// CV_MAKETYPE silently wraps channel counts outside 1-CV_CN_MAX into other types.
void checkChannels(int channels) {
  if (channels < 1 || channels > CV_CN_MAX) fail("Unsupported channel count (%d)", channels);
}

int matTypeOf(int channels, int datatype) {
  const int depth = cvDepthOfDatatype(datatype);
  checkChannels(channels);
  return CV_MAKETYPE(depth, channels);
}

int matTypeOf(ColorFormat colorFormat) {
  const ColorFormatLayout layout = layoutOf(colorFormat);
  return matTypeOf(layout.channels, layout.datatype);
}

cv::Mat ownedMat(int width, int height, int type, bool zeroed) {
  checkSize(width, height);
  cv::Mat mat;
  try {
    mat.create(height, width, type);
  } catch (const cv::Exception&) {
    fail("Could not allocate a %dx%d bitmap", width, height);
  } catch (const std::bad_alloc&) {
    fail("Could not allocate a %dx%d bitmap", width, height);
  }
  if (zeroed) mat = cv::Scalar::all(0);
  return mat;
}

// A header over caller memory; a stride of 0 or less means packed rows.
cv::Mat referenceMat(int width, int height, int type, void* data, int stride) {
  checkSize(width, height);
  if (data == nullptr && width > 0 && height > 0) {
    fail("Got a null pixel pointer for a %dx%d image", width, height);
  }
  const long long rowBytes = static_cast<long long>(width) * CV_ELEM_SIZE(type);
  if (stride > 0 && stride < rowBytes) {
    fail("Row stride %d is shorter than a row of %lld bytes", stride, rowBytes);
  }
  const std::size_t step =
      stride > 0 ? static_cast<std::size_t>(stride) : static_cast<std::size_t>(cv::Mat::AUTO_STEP);
  return cv::Mat(height, width, type, data, step);
}

template <class Element>
float firstChannelAt(const cv::Mat& mat, int x, int y) {
  return static_cast<float>(mat.ptr<Element>(y)[static_cast<std::size_t>(x) * mat.channels()]);
}

class BitmapImpl final : public Bitmap {
 public:
  BitmapImpl() = default;
  explicit BitmapImpl(cv::Mat mat) : mat_(std::move(mat)) {}

  int getWidth() const override { return mat_.cols; }
  int getHeight() const override { return mat_.rows; }

  ColorFormat getColorFormat() const override {
    switch (mat_.depth()) {
      case CV_8U:
        switch (mat_.channels()) {
          case 1:
            return ColorFormat::GRAY;
          case 2:
            return ColorFormat::YUYV;
          case 3:
            return ColorFormat::RGB;
          case 4:
            return ColorFormat::RGBA;
        }
        break;
      case CV_16U:
        if (mat_.channels() == 1) return ColorFormat::GRAY16;
        break;
      case CV_32F:
        return ColorFormat::FLOAT32;
    }
    fail("unsupported image type");
  }

  std::uint8_t* getDataRW() override {
    checkPixels("getDataRW");
    return mat_.data;
  }

  const std::uint8_t* getDataRO() const override {
    checkPixels("getDataRO");
    return mat_.data;
  }

  void clear() override { mat_ = cv::Mat(); }

  bool isEmpty() const override {
    return mat_.data == nullptr || mat_.total() == 0 || mat_.dims == 0;
  }

  std::unique_ptr<Bitmap> clone() const override {
    return std::make_unique<BitmapImpl>(mat_.clone());
  }

  int channels() const override { return mat_.channels(); }

  int datatype() const override {
    const int code = datatypeOfCvDepth(mat_.depth());
    if (code == 0) fail("Unsupported datatype");
    return code;
  }

  cv::Mat& getMat() override { return mat_; }
  const cv::Mat& getMatConst() const override { return mat_; }

  bool isInside(int x, int y) const override {
    return x >= 0 && x < mat_.cols && y >= 0 && y < mat_.rows;
  }

  float depthAt(int x, int y, int outsidePolicy) const override {
    if (!isInside(x, y)) {
      if (outsidePolicy == kOutsideGivesZero) return 0.0f;
      fail("Out of bounds!");
    }
    switch (mat_.depth()) {
      case CV_8U:
        return firstChannelAt<std::uint8_t>(mat_, x, y);
      case CV_8S:
        return firstChannelAt<std::int8_t>(mat_, x, y);
      case CV_16U:
        return firstChannelAt<std::uint16_t>(mat_, x, y);
      case CV_16S:
        return firstChannelAt<std::int16_t>(mat_, x, y);
      case CV_32S:
        return firstChannelAt<std::int32_t>(mat_, x, y);
      case CV_32F:
        return firstChannelAt<float>(mat_, x, y);
    }
    fail("Unsupported datatype");
  }

  void setDataReference(int width, int height, int channels, int datatype, std::uint8_t* data,
                        int stride) override {
    mat_ = referenceMat(width, height, matTypeOf(channels, datatype), data, stride);
  }

  bool encodePng(std::vector<std::uint8_t>& out) const override {
    out.clear();
    const ColorFormat format = getColorFormat();
    LodePNGColorType colorType;
    switch (format) {
      case ColorFormat::GRAY:
        colorType = LCT_GREY;
        break;
      case ColorFormat::RGB:
        colorType = LCT_RGB;
        break;
      case ColorFormat::RGBA:
        colorType = LCT_RGBA;
        break;
      // A float image travels losslessly as its raw bytes in the four 8-bit samples; that holds
      // only one float per pixel.
      case ColorFormat::FLOAT32:
        if (mat_.channels() == 1) {
          colorType = LCT_RGBA;
          break;
        }
        [[fallthrough]];
      default:
        fail("Unsupported color format in png encoding (%d)", static_cast<int>(format));
    }
    // PNG has no images without pixels (LodePNG would write one that no decoder reads).
    if (isEmpty()) return false;
    // Cloning drops the bytes beyond each row of a padded or region bitmap.
    const cv::Mat packed = mat_.isContinuous() ? mat_ : mat_.clone();
    return lodepng::encode(out, packed.data, static_cast<unsigned>(packed.cols),
                           static_cast<unsigned>(packed.rows), colorType, 8) == 0;
  }

  bool savePng(const std::string& path) const override {
    std::vector<std::uint8_t> png;
    if (!encodePng(png)) return false;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    file.close();
    return !file.fail();
  }

  int getStride() const override { return static_cast<int>(mat_.step[0]); }

 private:
  // An empty bitmap (0x0, or a matrix without data) has no first pixel byte to point to.
  void checkPixels(const char* operation) const {
    if (isEmpty()) {
      fail("%s() of an empty %dx%d bitmap: it holds no pixels.", operation, mat_.cols, mat_.rows);
    }
  }

  cv::Mat mat_;
};

std::unique_ptr<Bitmap> makeBitmap(cv::Mat mat) {
  return std::make_unique<BitmapImpl>(std::move(mat));
}

// Bytes of one packed row; checks the whole layout so that nothing is resized for a bad one.
std::size_t packedRowSize(int width, int height, int channels, int datatype) {
  const int elementSize = bytesPerChannel(datatype);
  checkSize(width, height);
  checkChannels(channels);
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(channels) * elementSize;
}

}  // namespace

int bytesPerChannel(int datatype) {
  const DatatypeLayout* layout = findDatatype(datatype);
  if (layout == nullptr) fail("Invalid data type");
  return layout->bytesPerChannel;
}

int datatypeOfColorFormat(ColorFormat colorFormat) { return layoutOf(colorFormat).datatype; }

int channelsOfColorFormat(ColorFormat colorFormat) { return layoutOf(colorFormat).channels; }

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, ColorFormat colorFormat,
                                                unsigned char* data, int stride) {
  return makeBitmap(referenceMat(width, height, matTypeOf(colorFormat), data, stride));
}

std::unique_ptr<Bitmap> Bitmap::createFromMat(const cv::Mat& mat) { return makeBitmap(mat); }

std::unique_ptr<Bitmap> Bitmap::createEmpty() { return makeBitmap(cv::Mat()); }

std::unique_ptr<Bitmap> Bitmap::createZeroed(int width, int height, ColorFormat colorFormat) {
  return makeBitmap(ownedMat(width, height, matTypeOf(colorFormat), true));
}

std::unique_ptr<Bitmap> Bitmap::createLike(const cv::Mat& mat) {
  const int datatype = datatypeOfCvDepth(mat.depth());
  if (datatype == 0) fail("Unsupported datatype");
  return makeBitmap(ownedMat(mat.cols, mat.rows, mat.type(), false));
}

std::unique_ptr<Bitmap> Bitmap::createOfDatatype(int width, int height, int channels,
                                                 int datatype) {
  return makeBitmap(ownedMat(width, height, matTypeOf(channels, datatype), false));
}

std::unique_ptr<Bitmap> Bitmap::createZeroedOfDatatype(int width, int height, int channels,
                                                       int datatype) {
  return makeBitmap(ownedMat(width, height, matTypeOf(channels, datatype), true));
}

std::unique_ptr<Bitmap> Bitmap::createReferenceOfDatatype(int width, int height, int channels,
                                                          int datatype, std::uint8_t* data,
                                                          int stride) {
  return makeBitmap(referenceMat(width, height, matTypeOf(channels, datatype), data, stride));
}

int Bitmap::bytesPerChannel(const Bitmap& bitmap) {
  return util::bytesPerChannel(datatypeOfCvDepth(bitmap.getMatConst().depth()));
}

void OwnedBitmap::resize(int width, int height, int channels, int datatype) {
  if (!bitmap) bitmap = Bitmap::createEmpty();
  const std::size_t rowSize = packedRowSize(width, height, channels, datatype);
  bytes.resize(rowSize * static_cast<std::size_t>(height));
  bitmap->setDataReference(width, height, channels, datatype, bytes.data(), 0);
}

void OwnedBitmap::assign(int width, int height, int channels, int datatype,
                         const std::uint8_t* source, int sourceStride) {
  resize(width, height, channels, datatype);
  if (source == nullptr) return;
  const std::size_t rowSize = packedRowSize(width, height, channels, datatype);
  const std::size_t sourceStep =
      sourceStride > 0 ? static_cast<std::size_t>(sourceStride) : rowSize;
  for (int row = 0; row < height; ++row) {
    std::memcpy(bytes.data() + row * rowSize, source + row * sourceStep, rowSize);
  }
}

void OwnedBitmap::copyFrom(const Bitmap& other) { copyFrom(other.getMatConst()); }

void OwnedBitmap::copyFrom(const cv::Mat& mat) {
  const int datatype = datatypeOfCvDepth(mat.depth());
  if (datatype == 0) fail("Unsupported datatype");
  assign(mat.cols, mat.rows, mat.channels(), datatype, mat.data, static_cast<int>(mat.step[0]));
}

}  // namespace util

namespace quorlis {

std::unique_ptr<Bitmap> Bitmap::create(int width, int height, ColorFormat colorFormat) {
  return util::makeBitmap(util::ownedMat(width, height, util::matTypeOf(colorFormat), false));
}

std::unique_ptr<Bitmap> Bitmap::createReference(int width, int height, ColorFormat colorFormat,
                                                unsigned char* data, int stride) {
  return util::Bitmap::createReference(width, height, colorFormat, data, stride);
}

std::unique_ptr<Bitmap> Bitmap::createReference(cv::Mat& mat) {
  return util::Bitmap::createFromMat(mat);
}

cv::Mat Bitmap::asOpenCV(bool convertToBgr) const {
  const ColorFormat format = getColorFormat();
  const std::uint8_t* data = getDataRO();
  const int type = util::matTypeOf(format);
  // Bitmaps of the engine know their row stride (padded rows, regions of larger images);
  // other implementations of this interface are taken as packed.
  const auto* engineBitmap = dynamic_cast<const util::Bitmap*>(this);
  const int stride = engineBitmap ? engineBitmap->getStride() : 0;
  const cv::Mat header =
      util::referenceMat(getWidth(), getHeight(), type, const_cast<std::uint8_t*>(data), stride);
  if (!convertToBgr) return header;
  cv::Mat converted;
  switch (format) {
    case ColorFormat::RGB:
      cv::cvtColor(header, converted, cv::COLOR_RGB2BGR);
      return converted;
    case ColorFormat::RGBA:
      cv::cvtColor(header, converted, cv::COLOR_RGBA2BGRA);
      return converted;
    default:
      return header;
  }
}

}  // namespace quorlis
