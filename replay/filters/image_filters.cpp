#include "replay/filters/image_filters.h"

#include <cstdio>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "tracker/blocks/intensity_matching.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace odometry {
namespace {

constexpr int kQuarterTurns = 4;

// The image rotated by `turns` quarter turns clockwise, in a bitmap of its own: the source may be
// a preloaded frame that later records are served again.
std::shared_ptr<util::Bitmap> rotated(const util::Bitmap& bitmap, int turns) {
  const cv::Mat& source = bitmap.getMatConst();
  cv::Mat result;
  switch (turns % kQuarterTurns) {
    case 1: cv::rotate(source, result, cv::ROTATE_90_CLOCKWISE); break;
    case 2: cv::rotate(source, result, cv::ROTATE_180); break;
    case 3: cv::rotate(source, result, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default: result = source; break;
  }
  return util::Bitmap::createFromMat(result);
}

// Makes the bitmap's image 8-bit grey in place, reading colour in the bitmap's own channel order
// (the video inputs deliver RGB). Other layouts (16-bit grey) fail in OpenCV's conversion.
cv::Mat& grayImage(util::Bitmap& bitmap) {
  cv::Mat& image = bitmap.getMat();
  if (image.type() == CV_8UC1) return image;
  const int code = image.channels() == 4 ? cv::COLOR_RGBA2GRAY : cv::COLOR_RGB2GRAY;
  cv::cvtColor(image, image, code);
  return image;
}

}  // namespace

FilterReadImages::FilterReadImages(std::shared_ptr<InputFilter> upstream,
                                   std::vector<int>* cameraIndices, VideoSetup videoSetup,
                                   const Settings& settings)
    : ChainedFilter(std::move(upstream)),
      cameraIndices_(cameraIndices),
      videoSetup_(std::move(videoSetup)),
      settings_(settings) {}

bool FilterReadImages::read(InputData& data) {
  const bool result = upstream().read(data);
  if (!result || !data.frames.present) return result;
  if (data.frameNumber == 0 && lastFrameNumber_ > 0) {
    for (const int camera : *cameraIndices_) videoSetup_.videoInputs.at(camera)->reopen();
  }
  lastFrameNumber_ = data.frameNumber;
  if (!data.bitmaps.present) {
    data.bitmaps.present = true;
    data.bitmaps.value.clear();
  }
  if (!settings_.readImages || autoListedCameras_) return setSizes(data);
  if (cameraIndices_->empty()) {
    for (std::size_t camera = 0; camera < data.frames.value.size(); ++camera) {
      cameraIndices_->push_back(static_cast<int>(camera));
    }
    autoListedCameras_ = true;
    return setSizes(data);
  }
  return readImages(data);
}

bool FilterReadImages::readImages(InputData& data) {
  std::vector<InputData::Frame>& frames = data.frames.value;
  std::map<int, std::shared_ptr<util::Bitmap>>& bitmaps = data.bitmaps.value;
  bool hasContent = data.frontendOutput.present && !data.frontendOutput.value.empty();
  bool gotImage = false;
  bool anyFailed = false;
  for (const int camera : *cameraIndices_) {
    if (camera < 0 || static_cast<std::size_t>(camera) >= frames.size()) break;
    InputData::Frame& frame = frames[static_cast<std::size_t>(camera)];
    quorlis::ColorFormat colorFormat = quorlis::ColorFormat::NONE;
    if (!frame.missingBitmap) {
      VideoInput& input = *videoSetup_.videoInputs.at(camera);
      std::shared_ptr<util::Bitmap> bitmap = input.read(data.frameNumber);
      bitmaps[camera] = bitmap;
      if (!bitmap || isEmptyFrame(*bitmap)) {
        if (warnedCameras_.insert(camera).second) {
          std::fprintf(stderr,
                       "Quorlis WARN: Failed to read frame #%d of camera #%d. Likely video file "
                       "ended before expected.\n",
                       data.frameNumber, camera);
        }
        bitmaps[camera] = nullptr;
        anyFailed = true;
      } else {
        gotImage = true;
        if (!input.getColorFormat(colorFormat)) {
          std::fprintf(stderr, "Quorlis WARN: Failed to probe color format.\n");
        }
        frame.colorFormat = static_cast<std::int32_t>(colorFormat);
      }
    } else if (settings_.preparedFrameSets) {
      bitmaps[camera] = nullptr;
    } else {
      const bool known = videoSetup_.videoInputs.at(camera)->getColorFormat(colorFormat);
      frame.colorFormat = static_cast<std::int32_t>(colorFormat);
      if (known) {
        const ReplayCameraScale& scale = videoSetup_.scales.at(camera);
        bitmaps[camera] =
            util::Bitmap::createZeroed(scale.scaledWidth, scale.scaledHeight, colorFormat);
      }
    }

    const double scaleFactor = videoSetup_.scales.at(camera).scaleFactor;
    if (scaleFactor != 1.0) {
      frame.focalLengthX *= scaleFactor;
      frame.focalLengthY *= scaleFactor;
      frame.principalPointX *= scaleFactor;
      frame.principalPointY *= scaleFactor;
    }

    const int turns = static_cast<std::size_t>(camera) < settings_.cameraRotations.size()
                          ? settings_.cameraRotations[static_cast<std::size_t>(camera)]
                          : 0;
    if (turns > 0) {
      std::shared_ptr<util::Bitmap>& bitmap = bitmaps.at(camera);
      if (bitmap) {
        bitmap = rotated(*bitmap, turns);
        if (turns % 2 == 1) std::swap(frame.width, frame.height);
      }
    }

    if (!frame.features.empty() || !frame.orbKeypoints.empty() || !frame.freakKeypoints.empty()) {
      hasContent = true;
    }
  }
  if (!data.shouldSkip && (gotImage || hasContent) && (!anyFailed || settings_.preparedFrameSets)) {
    return true;
  }
  data.frames.present = false;
  data.bitmaps.present = false;
  return true;
}

bool FilterReadImages::setSizes(InputData& data) {
  std::vector<InputData::Frame>& frames = data.frames.value;
  if (cameraSizes_.size() < cameraIndices_->size()) {
    cameraSizes_.clear();
    for (const int camera : *cameraIndices_) {
      const InputData::Frame& frame = frames.at(static_cast<std::size_t>(camera));
      std::pair<int, int> size(frame.width, frame.height);
      if (frame.width <= 0 || frame.height <= 0) {
        if (static_cast<std::size_t>(camera) >= videoSetup_.videoInputs.size()) {
          util::fail("Could not determine video resolution for camera #%d. Is the video file "
                     "missing?",
                     camera);
        }
        videoSetup_.videoInputs.at(camera)->getResolution(size.first, size.second);
      }
      cameraSizes_.push_back(size);
    }
  }
  for (std::size_t i = 0; i < cameraIndices_->size(); ++i) {
    InputData::Frame& frame = frames.at(static_cast<std::size_t>((*cameraIndices_)[i]));
    frame.width = cameraSizes_[i].first;
    frame.height = cameraSizes_[i].second;
    if (autoListedCameras_) frame.hasFrontendFeatures = true;
  }
  return true;
}

FilterMatchIntensities::FilterMatchIntensities(std::shared_ptr<InputFilter> upstream, Mode mode,
                                               double alpha)
    : ChainedFilter(std::move(upstream)), mode_(mode), alpha_(alpha) {}

bool FilterMatchIntensities::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!data.bitmaps.present || !data.frames.present) return true;
  std::map<int, std::shared_ptr<util::Bitmap>>& bitmaps = data.bitmaps.value;
  if (mode_ == Mode::kTemporal) {
    const std::shared_ptr<util::Bitmap>& bitmap = bitmaps.at(0);
    // A camera whose image could not be read (kept by prepared frame sets) has nothing to match.
    if (!bitmap) return true;
    cv::Mat& image = grayImage(*bitmap);
    if (reference_.empty()) reference_ = image.clone();
    tracker::matchImageIntensities(reference_, image, alpha_);
    data.frames.value.at(0).colorFormat = static_cast<std::int32_t>(quorlis::ColorFormat::GRAY);
    image.copyTo(reference_);
    return true;
  }
  if (bitmaps.size() != 2 || !bitmaps.count(0) || !bitmaps.count(1) || !bitmaps.at(0) ||
      !bitmaps.at(1)) {
    return true;
  }
  const cv::Mat& first = grayImage(*bitmaps.at(0));
  cv::Mat& second = grayImage(*bitmaps.at(1));
  tracker::matchImageIntensities(first, second, 1.0);
  data.frames.value.at(0).colorFormat = static_cast<std::int32_t>(quorlis::ColorFormat::GRAY);
  data.frames.value.at(1).colorFormat = static_cast<std::int32_t>(quorlis::ColorFormat::GRAY);
  return true;
}

}  // namespace odometry
