#ifndef QUORLIS_TESTS_TRACKER_GREY_IMAGE_H
#define QUORLIS_TESTS_TRACKER_GREY_IMAGE_H

// The smallest concrete tracker image, for tests of code that takes any image: it is nothing but
// its grey matrix. It detects no corners and loses every point it is asked to track, has no
// camera and no depth, so that only the behaviour of the code under test (or of the image
// interface's own defaults) shows.

#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "tracker/frames/feature.h"
#include "tracker/frames/image.h"
#include "util/bitmap.h"

namespace test_support {

class GreyImage : public tracker::MatImage {
 public:
  explicit GreyImage(const cv::Mat& mat, int cameraIndex = 0)
      : MatImage(mat.cols, mat.rows, cameraIndex), mat_(mat) {}
  // A black image of the given size.
  GreyImage(int width, int height, int cameraIndex)
      : GreyImage(cv::Mat(height, width, CV_8UC1, cv::Scalar(0)), cameraIndex) {}

  void detectFeatures(const std::vector<cv::Point2f>&, int, std::vector<cv::Point2f>& out,
                      std::vector<cv::Mat>*) override {
    out.clear();
  }
  float trackFeatures(const tracker::Image&, const std::vector<cv::Point2f>& previousPoints,
                      std::vector<cv::Point2f>& points,
                      std::vector<tracker::Feature::Status>& statuses, bool, int) override {
    points = previousPoints;
    statuses.assign(previousPoints.size(), tracker::Feature::Status::LOST);
    return 0.0f;
  }
  float pixelToPoint(const cv::Point2f&, Eigen::Vector3f&) const override { return -1.0f; }
  bool hasBitmap() const override { return true; }
  bool hasGivenFeatures() const override { return false; }
  bool needsEpipolarCheck() const override { return false; }
  bool differsFrom(const tracker::Image&) override { return true; }
  util::Bitmap& getBitmap() const override { return *bitmap_; }
  std::shared_ptr<const tracker::Camera> getCamera() const override { return nullptr; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return nullptr; }
  void visualize(cv::Mat&, int) override {}
  const cv::Mat& cvMat() const override { return mat_; }

 private:
  cv::Mat mat_;
  std::shared_ptr<util::Bitmap> bitmap_ = util::Bitmap::createFromMat(mat_);
};

}  // namespace test_support

#endif
