/*
 * Runs cv::cornerSubPix over the corner list in place, then checks each result against the image
 * bounds and puts the input position back where the result lies outside. The copy has to be taken
 * before the call, because OpenCV overwrites the list.
 */
#include "tracker/blocks/subpixel_refiner.h"

#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"

namespace tracker {
namespace {

class SubPixelRefinerImpl : public SubPixelRefiner {
 public:
  explicit SubPixelRefinerImpl(const odometry::TrackerParameters& parameters)
      : parameters_(&parameters) {}

  void refine(const cv::Mat& image, std::vector<cv::Point2f>& points) override {
    if (points.empty()) return;
    saved_.assign(points.begin(), points.end());
    const int window = parameters_->subPixelWindowSize;
    cv::cornerSubPix(
        image, points, cv::Size(window, window), cv::Size(-1, -1),
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                         parameters_->subPixelIterations, parameters_->subPixelEpsilon));
    const float columns = static_cast<float>(image.cols);
    const float rows = static_cast<float>(image.rows);
    for (std::size_t i = 0; i < points.size(); ++i) {
      const cv::Point2f& point = points[i];
      // The upper bounds are exclusive: in an image 640 pixels wide, x = 639.9 is kept and x = 640
      // is undone. Both coordinates go back even when only one has left the image.
      if (point.x < 0 || point.x >= columns || point.y < 0 || point.y >= rows)
        points[i] = saved_[i];
    }
  }

 private:
  const odometry::TrackerParameters* parameters_;
  // Positions before refinement; a member so that its capacity survives between calls.
  std::vector<cv::Point2f> saved_;
};

}  // namespace

std::unique_ptr<SubPixelRefiner> SubPixelRefiner::create(
    const odometry::TrackerParameters& parameters) {
  return std::make_unique<SubPixelRefinerImpl>(parameters);
}

}  // namespace tracker
