/*
 * Converts frames of a distorted camera to a pinhole camera of the same image size, moving pixels,
 * feature points and visual markers together. The constructor projects the source image's borders
 * through a first pinhole to find a focal scale, then rebuilds the pinhole with it and creates the
 * resampler. Pixels are looked up from output to source, while points travel from source to
 * output. Callers enter through undistortFrame, which validates the frame and takes an undistorter
 * from a cache.
 */
#include "slam/outputs/internal/camera_undistorter.h"

#include <algorithm>
#include <functional>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "camera/camera.h"
#include "camera/public_camera.h"
#include "util/bitmap.h"
#include "util/errors.h"
#include "util/image_resampler.h"

namespace mapping {
namespace {

// Internal consistency checks of the undistorter.
constexpr int kScaleNotPositiveCheck = 445;
constexpr int kWidthCheck = 460;
constexpr int kHeightCheck = 461;
constexpr int kEightBitMismatchCheck = 511;

// Share of each border that the undistorted image keeps inside, and the margin in pixels.
constexpr float kBorderQuantile = 0.95f;
constexpr float kBorderMargin = 2.0f;

// The reference points into the camera object, so it must not outlive that object.
const tracker::Camera& modelOf(const quorlis::Camera& camera) {
  const auto* engineCamera = dynamic_cast<const tracker::PublicCamera*>(&camera);
  if (engineCamera == nullptr) util::fail("getUndistortedFrame: the frame's camera has no model");
  return *engineCamera->camera;
}

// The element at the border quantile of samples sorted by `order`.
float borderQuantile(std::vector<float>& samples, const std::function<bool(float, float)>& order) {
  // The samples must not be empty, or size() - 1 would wrap around. The index rounds down: 640
  // samples give 639 * 0.95 = 607.05, hence element 607.
  std::sort(samples.begin(), samples.end(), order);
  const auto index = static_cast<std::size_t>(static_cast<float>(samples.size() - 1) * kBorderQuantile);
  return samples[index];
}

}  // namespace

CameraUndistorter::CameraUndistorter(std::shared_ptr<const quorlis::Camera> sourceCamera,
                                     int width, int height, bool eightBit)
    : sourceCamera_(std::move(sourceCamera)), width_(width), height_(height), eightBit_(eightBit) {
  util::checkConsistency(width >= 1, kWidthCheck);
  util::checkConsistency(height >= 1, kHeightCheck);
  const tracker::CameraDescription description = modelOf(*sourceCamera_).getDescription();
  // A non-empty coefficient list counts as distortion whatever its values. Without distortion no
  // output camera or resampler is made, so undistort has to return before it uses them.
  distorted_ = description.kind != tracker::CameraModelKind::PINHOLE ||
               !description.distortionCoefficients.empty();
  if (!distorted_) return;
  // The first pinhole serves to measure the borders. The second carries the final scale and must
  // be in place before the resampler is created, because its callback goes through outputCamera_.
  buildOutputCamera();
  computeScale();
  buildOutputCamera();
  resampler_ = util::ImageResampler::create(
      width_, height_, width_, height_, [this](int x, int y) { return sourcePixel(x, y); },
      eightBit_, false);
}

CameraUndistorter::~CameraUndistorter() = default;

void CameraUndistorter::buildOutputCamera() {
  const quorlis::Matrix3d k = sourceCamera_->getIntrinsicMatrix();
  tracker::CameraDescription pinhole;
  pinhole.kind = tracker::CameraModelKind::PINHOLE;
  // One focal length serves both axes: 500 and 510 with a scale of 1.1 give 555.5.
  pinhole.focalLengthX = pinhole.focalLengthY = 0.5 * (k[0][0] + k[1][1]) * scale_;
  pinhole.principalPointX = static_cast<double>(width_ >> 1);
  pinhole.principalPointY = static_cast<double>(height_ >> 1);
  pinhole.fieldOfViewDegrees = 180;
  outputCamera_ = std::make_shared<tracker::PublicCamera>(
      std::shared_ptr<const tracker::Camera>(tracker::createCamera(pinhole, width_, height_)));
}

bool CameraUndistorter::toOutputPixel(const quorlis::PixelCoordinates& source,
                                      quorlis::PixelCoordinates& output) const {
  quorlis::Vector3d ray;
  return sourceCamera_->pixelToRay(source, ray) && outputCamera_->rayToPixel(ray, output);
}

// Border pixels whose conversion fails are left out of the quantiles.
void CameraUndistorter::computeScale() {
  std::vector<float> top, bottom, left, right;
  quorlis::PixelCoordinates output;
  for (int x = 0; x < width_; ++x) {
    const float column = static_cast<float>(x);
    if (toOutputPixel({column, 0.0f}, output)) top.push_back(output.y);
    if (toOutputPixel({column, static_cast<float>(height_ - 1)}, output)) {
      bottom.push_back(output.y);
    }
  }
  for (int y = 0; y < height_; ++y) {
    const float row = static_cast<float>(y);
    if (toOutputPixel({0.0f, row}, output)) left.push_back(output.x);
    if (toOutputPixel({static_cast<float>(width_ - 1), row}, output)) right.push_back(output.x);
  }
  const float hw = static_cast<float>(width_) / 2.0f;
  const float hh = static_cast<float>(height_) / 2.0f;
  const auto ascending = [](float a, float b) { return a < b; };
  const auto descending = [](float a, float b) { return a > b; };
  std::vector<double> ratios;
  // Ascending order makes the quantile a high value, so about 95% of the converted top border lies
  // at or above it. At height 480, a quantile of 22 gives a bound of 24 and a ratio of (240 - 24)
  // / 240 = 0.9. Bottom and right sort descending, so their quantile also leans towards the image
  // center.
  if (!top.empty()) {
    const float bound = borderQuantile(top, ascending) + kBorderMargin;
    ratios.push_back(static_cast<double>(hh - bound) / hh);
  }
  if (!bottom.empty()) {
    const float bound = borderQuantile(bottom, descending) - kBorderMargin;
    ratios.push_back((bound - static_cast<float>(height_) - 1.0f + hh) / hh);
  }
  if (!left.empty()) {
    const float bound = borderQuantile(left, ascending) + kBorderMargin;
    ratios.push_back((hw - bound) / hw);
  }
  if (!right.empty()) {
    const float bound = borderQuantile(right, descending) - kBorderMargin;
    ratios.push_back((bound - static_cast<float>(width_) - 1.0f + hw) / hw);
  }
  // With no convertible border pixel the scale keeps its earlier value.
  if (ratios.empty()) return;
  // The smallest ratio asks for the largest enlargement, so it decides for all borders: 0.9 and
  // 0.95 give 1 / 0.9, about 1.11. The result replaces the old scale and is not multiplied into
  // it.
  scale_ = 1.0 / *std::min_element(ratios.begin(), ratios.end());
  // A bound beyond the image center makes its ratio, and so the scale, negative.
  util::checkConsistency(scale_ > 0.0, kScaleNotPositiveCheck);
}

std::array<float, 2> CameraUndistorter::sourcePixel(int x, int y) const {
  quorlis::Vector3d ray;
  quorlis::PixelCoordinates source;
  // Written as !(z > 0), the test also rejects NaN. The pair (-1, -1) marks an output pixel that
  // has no source.
  if (!outputCamera_->pixelToRay({static_cast<float>(x), static_cast<float>(y)}, ray) ||
      !(ray.z > 0.0) || !sourceCamera_->rayToPixel(ray, source)) {
    return {-1.0f, -1.0f};
  }
  return {source.x, source.y};
}

std::shared_ptr<const quorlis::mapping::Frame> CameraUndistorter::undistort(
    const std::shared_ptr<const quorlis::mapping::Frame>& frame) const {
  if (!distorted_) return frame;
  const quorlis::Bitmap& sourceImage = *frame->image;
  const quorlis::ColorFormat format = sourceImage.getColorFormat();
  std::shared_ptr<quorlis::Bitmap> image = quorlis::Bitmap::create(width_, height_, format);
  const int bytesPerChannel = util::bytesPerChannel(util::datatypeOfColorFormat(format));
  // A resampler created for eight-bit channels must not be given wider ones.
  util::checkConsistency(!eightBit_ || bytesPerChannel == 1, kEightBitMismatchCheck);
  // The resampler reads packed rows.
  cv::Mat source = sourceImage.asOpenCV(false);
  if (!source.isContinuous()) source = source.clone();
  resampler_->resample(source.ptr<std::uint8_t>(), util::channelsOfColorFormat(format),
                       bytesPerChannel, image->getDataRW(), nullptr, nullptr);

  // Only the fields assigned below carry over; others keep the defaults of a new Frame.
  auto result = std::make_shared<quorlis::mapping::Frame>();
  result->cameraPose.pose = frame->cameraPose.pose;
  result->cameraPose.velocity = frame->cameraPose.velocity;
  result->cameraPose.camera = outputCamera_;
  result->image = std::move(image);
  result->depthScale = frame->depthScale;
  quorlis::PixelCoordinates moved;
  for (const quorlis::FeaturePoint& feature : frame->sparseFeatures) {
    // Features that cannot be converted are dropped, so indices can differ from those of the
    // source frame.
    if (!toOutputPixel(feature.pixelCoordinates, moved)) continue;
    quorlis::FeaturePoint undistorted = feature;
    undistorted.pixelCoordinates = moved;
    result->sparseFeatures.push_back(undistorted);
  }
  for (const quorlis::mapping::VisualMarker& marker : frame->visualMarkers) {
    quorlis::mapping::VisualMarker undistorted = marker;
    // A marker survives only if its center and all four corners convert; the loop ends at the
    // first failure.
    bool converted = toOutputPixel(marker.center, undistorted.center);
    for (int i = 0; i < 4 && converted; ++i) {
      converted = toOutputPixel(marker.corners[i], undistorted.corners[i]);
    }
    if (converted) result->visualMarkers.push_back(undistorted);
  }
  return result;
}

std::shared_ptr<const quorlis::mapping::Frame> undistortFrame(
    UndistorterCache& cache, const std::shared_ptr<const quorlis::mapping::Frame>& frame) {
  if (!frame || !frame->image) {
    util::fail("getUndistortedFrame called with null distortedFrame");
  }
  const quorlis::Bitmap& image = *frame->image;
  const std::shared_ptr<const quorlis::Camera>& camera = frame->cameraPose.camera;
  if (!camera) util::fail("getUndistortedFrame: the frame has no camera");
  const int width = image.getWidth();
  const int height = image.getHeight();
  const bool eightBit =
      util::bytesPerChannel(util::datatypeOfColorFormat(image.getColorFormat())) == 1;
  // The key holds a raw camera address. The undistorter built for it shares ownership of the
  // camera, so another camera cannot take that address while the undistorter lives.
  const std::shared_ptr<const CameraUndistorter> undistorter =
      cache.get({camera.get(), width, height, eightBit}, [&] {
        return std::make_shared<const CameraUndistorter>(camera, width, height, eightBit);
      });
  return undistorter->undistort(frame);
}

}  // namespace mapping
