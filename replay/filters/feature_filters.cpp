#include "replay/filters/feature_filters.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "tracker/descriptors/descriptor_extractor.h"
#include "tracker/descriptors/keypoint_descriptors.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/files.h"

namespace odometry {
namespace {

// The FREAK record layouts that info.json may name.
enum FreakLayout : std::int32_t { kLayoutFloats = 0, kLayoutBytes = 1 };
const std::map<std::string, std::int32_t> kFreakLayouts = {{"64Bfffffii", kLayoutFloats},
                                                           {"64BfffBB", kLayoutBytes}};
constexpr std::size_t kLayoutFloatsRecordBytes = 96;
constexpr std::size_t kLayoutBytesRecordBytes = 78;
constexpr std::size_t kDetectorRecordBytes = 84;
constexpr std::size_t kOrbDescriptorBytes = 32;

template <class T>
T valueAt(const char* record, std::size_t offset) {
  T value;
  std::memcpy(&value, record + offset, sizeof value);  // the files are little-endian, as we are
  return value;
}

InputData::FreakKeypoint keypointOf(const char* record) {
  InputData::FreakKeypoint keypoint;
  std::memcpy(keypoint.descriptor.data(), record, keypoint.descriptor.size());
  keypoint.x = valueAt<float>(record, 64);
  keypoint.y = valueAt<float>(record, 68);
  keypoint.value1 = valueAt<float>(record, 72);
  return keypoint;
}

// Calls `take` for every whole record of `recordBytes` in the file; a trailing partial record is
// ignored. False when the file cannot be opened.
template <class Take>
bool readRecords(const std::string& path, std::size_t recordBytes, Take&& take) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  std::vector<char> record(recordBytes);
  while (file.read(record.data(), static_cast<std::streamsize>(recordBytes))) take(record.data());
  return true;
}

std::string numberedFile(const std::string& folder, const char* stem, std::size_t camera,
                         std::size_t record) {
  return util::formatMessage("%s/%s%zu/%08zu.bin", folder.c_str(), stem, camera + 1, record);
}

bool hasImages(const InputData& data) { return data.frames.present && data.bitmaps.present; }

}  // namespace

FilterFreakParser::FilterFreakParser(std::shared_ptr<InputFilter> upstream,
                                     const std::string& folder)
    : ChainedFilter(std::move(upstream)), folder_(folder) {
  const std::string infoPath = folder + "/info.json";
  if (!util::fileExists(infoPath)) return;
  const nlohmann::json info = nlohmann::json::parse(util::readFile(infoPath));
  if (!info.is_object() || !info.contains("data")) return;
  for (const nlohmann::json& element : info.at("data")) {
    if (!element.is_object() || !element.contains("name")) continue;
    const nlohmann::json& name = element.at("name");
    if (!name.is_string() || name.get<std::string>() != "freak1/") continue;
    layout_ = kFreakLayouts.at(element.at("binary layout").get<std::string>());
    useDefaultFiles_ = false;
    break;
  }
}

bool FilterFreakParser::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!hasImages(data)) return true;
  std::vector<InputData::Frame>& frames = data.frames.value;
  for (std::size_t c = 0; c < frames.size(); ++c) {
    InputData::Frame& frame = frames[c];
    frame.freakKeypoints.clear();
    std::string path;
    if (useDefaultFiles_) {
      path = numberedFile(folder_, "freak", c, recordCounter_);
    } else {
      if (frame.descriptorPath.empty()) continue;
      path = util::formatMessage("%s/%s", folder_.c_str(), frame.descriptorPath.c_str());
    }
    const bool bytesLayout = layout_ == kLayoutBytes;
    readRecords(path, bytesLayout ? kLayoutBytesRecordBytes : kLayoutFloatsRecordBytes,
                [&](const char* record) {
                  InputData::FreakKeypoint keypoint = keypointOf(record);
                  if (!std::isfinite(keypoint.x) || !std::isfinite(keypoint.y)) {
                    std::fprintf(stderr, "Quorlis WARN: Non-finite point coordinates: [%f, %f].\n",
                                 keypoint.x, keypoint.y);
                    return;
                  }
                  keypoint.value2 = bytesLayout ? static_cast<float>(valueAt<std::uint8_t>(record, 77))
                                                : valueAt<float>(record, 76);
                  frame.freakKeypoints.push_back(keypoint);
                });
  }
  ++recordCounter_;
  return true;
}

FilterFreakDetector::FilterFreakDetector(std::shared_ptr<InputFilter> upstream,
                                         const std::string& folder)
    : ChainedFilter(std::move(upstream)), folder_(folder) {}

bool FilterFreakDetector::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!hasImages(data)) return true;
  std::vector<InputData::Frame>& frames = data.frames.value;
  for (std::size_t c = 0; c < frames.size(); ++c) {
    if (data.bitmaps.value.count(static_cast<int>(c)) == 0) continue;
    InputData::Frame& frame = frames[c];
    frame.freakKeypoints.clear();
    const bool opened = readRecords(numberedFile(folder_, "freak-bin", c, recordCounter_),
                                    kDetectorRecordBytes, [&](const char* record) {
                                      InputData::FreakKeypoint keypoint = keypointOf(record);
                                      keypoint.value3 = valueAt<float>(record, 80);
                                      frame.freakKeypoints.push_back(keypoint);
                                    });
    if (!opened) util::fail("Built without FREAK detector support.");
  }
  ++recordCounter_;
  return true;
}

FilterOrbDetector::FilterOrbDetector(std::shared_ptr<InputFilter> upstream,
                                     const Parameters& parameters)
    : ChainedFilter(std::move(upstream)),
      parameters_(parameters),
      extractor_(tracker::DescriptorExtractor::create(parameters)),
      descriptors_(std::make_unique<tracker::DescriptorIndex>()) {}

FilterOrbDetector::~FilterOrbDetector() = default;

bool FilterOrbDetector::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!hasImages(data)) return true;
  std::vector<InputData::Frame>& frames = data.frames.value;
  for (std::size_t c = 0; c < frames.size(); ++c) {
    const std::shared_ptr<util::Bitmap>& bitmap = data.bitmaps.value.at(static_cast<int>(c));
    InputData::Frame& frame = frames[c];
    frame.orbKeypoints.clear();
    if (!bitmap || bitmap->isEmpty()) continue;
    const cv::Mat& image = bitmap->getMatConst();
    switch (bitmap->getColorFormat()) {
      case quorlis::ColorFormat::RGB:
        cv::cvtColor(image, grey_, cv::COLOR_RGB2GRAY);
        break;
      case quorlis::ColorFormat::BGR:
        cv::cvtColor(image, grey_, cv::COLOR_BGR2GRAY);
        break;
      case quorlis::ColorFormat::RGBA:
        cv::cvtColor(image, grey_, cv::COLOR_RGBA2GRAY);
        break;
      case quorlis::ColorFormat::BGRA:
        cv::cvtColor(image, grey_, cv::COLOR_BGRA2GRAY);
        break;
      default:
        grey_ = image;
    }
    if (!detector_) {
      width_ = grey_.cols;
      height_ = grey_.rows;
      detector_ = extractor_->createInstance(width_, height_, parameters_.slam.orbMaxFeatures,
                                             parameters_, 0.0f);
    }
    tracker::KeypointDescriptors& found = descriptors_->findOrInsert(0);
    detector_->detectAndDescribe(grey_, found, nullptr);
    for (std::size_t n = 0; n < found.size(); ++n) {
      const tracker::KeypointDescriptors::Keypoint& point = found.keypointAt(n);
      const auto rows = found.descriptorAt(n);
      for (auto row = rows.first; row != rows.second; ++row) {
        const tracker::KeypointDescriptors::RowView view = tracker::KeypointDescriptors::makeView(row);
        InputData::OrbKeypoint keypoint;
        keypoint.x = point.x;
        keypoint.y = point.y;
        std::memcpy(keypoint.descriptor.data(), view.data,
                    std::min(view.length, kOrbDescriptorBytes));
        keypoint.value1 = view.octave;
        keypoint.value2 = static_cast<std::int32_t>(view.angle);
        frame.orbKeypoints.push_back(keypoint);
      }
    }
  }
  return true;
}

}  // namespace odometry
