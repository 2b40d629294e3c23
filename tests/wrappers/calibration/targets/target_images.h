#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_TARGETS_TARGET_IMAGES_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_TARGETS_TARGET_IMAGES_H

// Rendered or real 8-bit images in the form the calibration datasets deliver them.

#include <cmath>
#include <cstdint>
#include <memory>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/scene_renderer.h"
#include "wrappers/calibration/datasets/vio_dataset.h"

namespace test_support {

// `grey` (CV_8UC1) as a dataset image: every value shifted left by 8.
inline rigcal::ImageData datasetImage(const cv::Mat& grey) {
  rigcal::ImageData data;
  data.image = std::make_shared<rigcal::ManagedImage<std::uint16_t>>(
      static_cast<std::size_t>(grey.cols), static_cast<std::size_t>(grey.rows));
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      (*data.image)(static_cast<std::size_t>(x), static_cast<std::size_t>(y)) =
          static_cast<std::uint16_t>(grey.at<std::uint8_t>(y, x) << 8);
    }
  }
  return data;
}

// A light Gaussian blur of `sigma` pixels and seeded Gaussian noise of `noise` grey levels.
inline cv::Mat blurAndNoise(const cv::Mat& image, double sigma, double noise, unsigned seed) {
  cv::Mat blurred;
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), sigma);
  cv::Mat noisy(image.size(), CV_16SC1);
  cv::RNG random(seed);
  random.fill(noisy, cv::RNG::NORMAL, 0.0, noise);
  cv::Mat sum;
  blurred.convertTo(sum, CV_16SC1);
  sum += noisy;
  cv::Mat result;
  sum.convertTo(result, CV_8UC1);
  return result;
}

// `grey` shrunk or enlarged by `scale` (pixel areas averaged), then turned by `degrees`
// counter-clockwise about its centre on a mid-grey canvas just large enough to hold all of it.
inline cv::Mat turnedCopy(const cv::Mat& grey, double degrees, double scale = 1.0) {
  cv::Mat scaled = grey;
  if (scale != 1.0) cv::resize(grey, scaled, cv::Size(), scale, scale, cv::INTER_AREA);
  const double angle = degrees * M_PI / 180.0;
  const double cosine = std::abs(std::cos(angle));
  const double sine = std::abs(std::sin(angle));
  // Rounded up, less the rounding error of the cosine of a quarter turn, which keeps the size.
  const auto extent = [](double size) { return static_cast<int>(std::ceil(size - 1e-9)); };
  const cv::Size canvas(extent(scaled.cols * cosine + scaled.rows * sine),
                        extent(scaled.cols * sine + scaled.rows * cosine));
  const cv::Point2d centre(0.5 * (scaled.cols - 1), 0.5 * (scaled.rows - 1));
  cv::Mat turn = cv::getRotationMatrix2D(centre, degrees, 1.0);
  turn.at<double>(0, 2) += 0.5 * (canvas.width - 1) - centre.x;
  turn.at<double>(1, 2) += 0.5 * (canvas.height - 1) - centre.y;
  cv::Mat turned;
  cv::warpAffine(scaled, turned, turn, canvas, cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(128));
  return turned;
}

// Samples per pixel along each axis of a rendered board unless a test asks for another number.
inline constexpr int kBoardSamplesPerAxis = 4;

namespace internal {
// renderBoard; with `rays` (of `camera` at samplesPerAxis) the samples take their rays from them.
inline cv::Mat renderBoardThrough(const CalibrationBoard& board,
                                  const Eigen::Isometry3d& boardToWorld,
                                  const tracker::Camera& camera, const CameraRays* rays,
                                  unsigned noiseSeed, int samplesPerAxis) {
  Scene scene;
  addBoard(scene, board, boardToWorld);
  RenderOptions options;
  options.samplesPerAxis = samplesPerAxis;
  options.background = 128;
  options.region = boardRegion(board, camera, boardToWorld);
  options.rays = rays;
  return blurAndNoise(renderImage(scene, View{camera, Eigen::Isometry3d::Identity()}, options),
                      0.6, 2.0, noiseSeed);
}
}  // namespace internal

// `board` placed by `boardToWorld` as `camera`, at the origin looking along +z, sees it:
// `samplesPerAxis` squared samples per pixel on a grey background (only the board's region
// traced), then blurAndNoise with σ 0.6 px and 2 grey levels.
inline cv::Mat renderBoard(const CalibrationBoard& board, const Eigen::Isometry3d& boardToWorld,
                           const tracker::Camera& camera, unsigned noiseSeed,
                           int samplesPerAxis = kBoardSamplesPerAxis) {
  return internal::renderBoardThrough(board, boardToWorld, camera, nullptr, noiseSeed,
                                      samplesPerAxis);
}

// The same image through the rays of one camera, computed once for the many views of a test: the
// lens inversion of every sample is most of a view's rendering time.
inline cv::Mat renderBoard(const CalibrationBoard& board, const Eigen::Isometry3d& boardToWorld,
                           const CameraRays& rays, unsigned noiseSeed) {
  return internal::renderBoardThrough(board, boardToWorld, rays.camera(), &rays, noiseSeed,
                                      rays.samplesPerAxis());
}

}  // namespace test_support

#endif
