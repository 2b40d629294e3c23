#include "recorder/video_metadata_writer.h"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

namespace recorder {
namespace {

class VideoMetadataWriterImpl : public VideoMetadataWriter {
 public:
  VideoMetadataWriterImpl(const std::string& dataPath, const std::string& pixelFormat,
                          std::uint64_t width, std::uint64_t height, std::uint64_t bytesPerPixel,
                          std::int32_t fps)
      : dataPath_(dataPath),
        pixelFormat_(pixelFormat),
        width_(width),
        height_(height),
        bytesPerPixel_(bytesPerPixel),
        fps_(fps) {}

  ~VideoMetadataWriterImpl() override {
    if (!data_) return;
    data_->close();
    checkData();
    writeMetadata();
  }

  void write(const std::uint8_t* frame) override {
    if (!data_) {
      data_ = std::make_unique<std::ofstream>(dataPath_, std::ios::binary | std::ios::trunc);
    }
    data_->write(reinterpret_cast<const char*>(frame),
                 static_cast<std::streamsize>(width_ * height_ * bytesPerPixel_));
    checkData();
  }

 private:
  void checkData() {
    if (*data_ || dataFailed_) return;
    dataFailed_ = true;
    std::fprintf(stderr, "Quorlis ERROR: Failed to write raw video file: %s\n",
                 dataPath_.c_str());
  }

  void writeMetadata() const {
    const nlohmann::json metadata = {
        {"fps", fps_}, {"height", height_}, {"pixelFormat", pixelFormat_}, {"width", width_}};
    const std::string path = dataPath_ + ".json";
    std::ofstream file(path, std::ios::trunc);
    file << metadata.dump() << "\n";
    file.close();
    if (!file) {
      std::fprintf(stderr, "Quorlis ERROR: Failed to write video metadata file: %s\n",
                   path.c_str());
    }
  }

  const std::string dataPath_;
  const std::string pixelFormat_;
  const std::uint64_t width_;
  const std::uint64_t height_;
  const std::uint64_t bytesPerPixel_;
  const std::int32_t fps_;
  std::unique_ptr<std::ofstream> data_;
  bool dataFailed_ = false;
};

}  // namespace

std::unique_ptr<VideoMetadataWriter> VideoMetadataWriter::create(
    const std::string& dataPath, const std::string& pixelFormat, std::uint64_t width,
    std::uint64_t height, std::uint64_t bytesPerPixel, std::int32_t fps) {
  return std::make_unique<VideoMetadataWriterImpl>(dataPath, pixelFormat, width, height,
                                                   bytesPerPixel, fps);
}

std::string videoFileName(const std::string& base, std::int32_t index,
                          const std::string& extension) {
  std::string path = base;
  if (index != 0) path += std::to_string(static_cast<std::int64_t>(index) + 1);
  return path + "." + extension;
}

}  // namespace recorder
