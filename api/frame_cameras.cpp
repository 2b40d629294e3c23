// The camera of each frame index and the pooled colour and grey copies of incoming bitmaps.

#include <cstdint>
#include <memory>
#include <utility>

#include <Eigen/Dense>
#include <opencv2/imgproc.hpp>

#include "api/calibration_view.h"
#include "api/internal_api_implementation.h"
#include "camera/camera.h"
#include "camera/public_camera.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace api {
namespace {

// The turns of a frame against the calibration, as `cameraRotations` codes them.
enum class FrameRotation : int {
  NONE = -1,
  CLOCKWISE_90 = 1,
  HALF_TURN = 2,
  COUNTER_CLOCKWISE_90 = 3,
};

constexpr float kDescriptionFieldOfView = 180.0f;
constexpr double kHalf = 0.5;
constexpr int kColorChannels = 3;

// The grey level of an RGB sample; channel 0 is taken as red whatever the format says.
constexpr double kRedWeight = 0.299;
constexpr double kGreenWeight = 0.587;
constexpr double kBlueWeight = 0.114;

[[noreturn]] void failChannels(int channels) {
  util::fail("unsuppored number of channels %d", channels);
}

std::unique_ptr<util::Allocator<util::Bitmap>> makeBitmapPool(const char* name, int width,
                                                              int height, int channels) {
  return std::make_unique<util::Allocator<util::Bitmap>>(
      [width, height, channels] {
        return util::Bitmap::createOfDatatype(width, height, channels, util::datatype::UINT8);
      },
      name, 0);
}

}  // namespace

tracker::CameraDescription InternalAPIImplementation::buildCameraDescription(
    int width, int height, int frameIndex, const CameraParameters& parameters) const {
  const CameraCalibration entry = calibration->getCamera(static_cast<std::size_t>(frameIndex));
  double fx = parameters.focalLengthX >= 0 ? parameters.focalLengthX : entry.focalLengthX;
  double fy = parameters.focalLengthY >= 0 ? parameters.focalLengthY : entry.focalLengthY;
  double cx = parameters.principalPointX >= 0 ? parameters.principalPointX : entry.principalPointX;
  double cy = parameters.principalPointY >= 0 ? parameters.principalPointY : entry.principalPointY;
  if (cx < 0) cx = width * kHalf;
  if (cy < 0) cy = height * kHalf;
  if (fx < 0 || fy < 0) {
    util::fail("No focal lengths found. Please provide values in calibration.json.");
  }

  const std::vector<std::int32_t>& rotations = debugParameters.parameters.tracker.cameraRotations;
  if (static_cast<std::size_t>(frameIndex) < rotations.size() && !rotations.empty() &&
      rotations.front() != static_cast<int>(FrameRotation::NONE)) {
    const double oldCx = cx;
    const double oldCy = cy;
    switch (static_cast<FrameRotation>(rotations[static_cast<std::size_t>(frameIndex)])) {
      case FrameRotation::CLOCKWISE_90:
        std::swap(fx, fy);
        cx = width - oldCy;
        cy = oldCx;
        break;
      case FrameRotation::HALF_TURN:
        cx = width - oldCx;
        cy = height - oldCy;
        break;
      case FrameRotation::COUNTER_CLOCKWISE_90:
        std::swap(fx, fy);
        cx = oldCy;
        cy = height - oldCx;
        break;
      default:
        break;
    }
  }

  tracker::CameraDescription description;
  description.focalLengthX = fx;
  description.focalLengthY = fy;
  description.principalPointX = cx;
  description.principalPointY = cy;
  description.kind = entry.kind;
  description.distortionCoefficients = entry.distortionCoefficients;
  description.fieldOfViewDegrees = kDescriptionFieldOfView;
  return description;
}

std::shared_ptr<const tracker::Camera> InternalAPIImplementation::cameraForFrame(
    int frameIndex, const tracker::CameraDescription& description, int width, int height,
    bool rebuild) {
  const std::size_t n = static_cast<std::size_t>(frameIndex);
  const odometry::Parameters& parameters = debugParameters.parameters;
  bool changed = false;
  if (n >= cameras.frameCameras.size()) {
    cameras.frameCameras.resize(n + 1);
    cameras.cameraToOutput.resize(n + 1, Eigen::Matrix4d::Zero());
    changed = true;
  }
  if (parameters.tracker.rectifyFrames && n >= cameras.outputCameras.size()) {
    cameras.outputCameras.resize(n + 1);
    changed = true;
  }
  const CameraCalibration entry = calibration->getCamera(n);
  tracker::CameraDescription copy = description;
  copy.kind = entry.kind;
  copy.fieldOfViewDegrees = parameters.tracker.cameraFieldOfView;
  if (!cameras.frameCameras[n] || rebuild) {
    std::shared_ptr<const tracker::Camera> model = tracker::createCamera(copy, width, height);
    cameras.frameCameras[n] = std::make_shared<InternalAPI::CameraImpl>(std::move(model));
    const Eigen::Map<const Eigen::Matrix4d> imuToOutput(parameters.imuToOutput.data());
    cameras.cameraToOutput[n] = imuToOutput * entry.imuToCamera.inverse();
    changed = true;
  }
  if (changed) publishCameras();
  return cameras.frameCameras[n]->camera;
}

void InternalAPIImplementation::publishCameras() {
  auto snapshot = std::make_shared<const OutputCameraSnapshot>(cameras);
  std::lock_guard<std::mutex> lock(outputMutex);
  outputCameraSnapshot = std::move(snapshot);
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsColorFrame(
    util::Bitmap& bitmap, quorlis::ColorFormat format) {
  if (!colorCopyPool) {
    colorCopyPool = makeBitmapPool("API copy as color frame", bitmap.getWidth(),
                                   bitmap.getHeight(), kColorChannels);
  }
  std::shared_ptr<util::Bitmap> copy = colorCopyPool->next();
  const cv::Mat& source = bitmap.getMatConst();
  cv::Mat& target = copy->getMat();
  switch (bitmap.channels()) {
    case 1:
      cv::cvtColor(source, target, cv::COLOR_GRAY2RGB);
      break;
    case 3:
    case 4:
      if (format == quorlis::ColorFormat::BGR || format == quorlis::ColorFormat::BGRA) {
        cv::cvtColor(source, target, bitmap.channels() == 3 ? cv::COLOR_BGR2RGB
                                                            : cv::COLOR_BGRA2RGB);
      } else {
        source.copyTo(target);
      }
      break;
    default:
      failChannels(bitmap.channels());
  }
  return copy;
}

std::shared_ptr<util::Bitmap> InternalAPIImplementation::copyAsGrayFrame(
    const util::Bitmap& bitmap) {
  if (!grayCopyPool) {
    grayCopyPool =
        makeBitmapPool("API copy as gray frame", bitmap.getWidth(), bitmap.getHeight(), 1);
  }
  std::shared_ptr<util::Bitmap> copy = grayCopyPool->next();
  const cv::Mat& source = bitmap.getMatConst();
  cv::Mat& target = copy->getMat();
  switch (bitmap.channels()) {
    case 1:
      source.copyTo(target);
      break;
    case 2:
      cv::extractChannel(source, target, 0);
      break;
    case 3:
    case 4: {
      // Fixed weights with channel 0 as red, whatever the source's format.
      const cv::Matx14f weights(static_cast<float>(kRedWeight), static_cast<float>(kGreenWeight),
                                static_cast<float>(kBlueWeight), 0.0f);
      cv::Mat weightRow = bitmap.channels() == 3
                              ? cv::Mat(cv::Matx13f(weights(0), weights(1), weights(2)))
                              : cv::Mat(weights);
      cv::transform(source, target, weightRow);
      break;
    }
    default:
      failChannels(bitmap.channels());
  }
  return copy;
}

}  // namespace api
