/*
 * Tracks points between two pyramids with OpenCV and turns its raw result into one status per
 * point. Each call picks its iteration limit and eigenvalue threshold, runs the flow, then
 * classifies the points by position and OpenCV status. When a threshold controller exists, the
 * share of tracked points is fed back to it, so the outcome of one call sets the threshold of the
 * next and the order of calls matters.
 */
#include "tracker/blocks/optical_flow.h"

#include <cstdint>

#include <opencv2/video/tracking.hpp>

#include "parameters/parameters.h"
#include "tracker/blocks/adaptive_threshold.h"
#include "tracker/blocks/image_pyramid.h"

namespace tracker {
namespace {

class OpticalFlowImpl : public OpticalFlow {
 public:
  explicit OpticalFlowImpl(const odometry::TrackerParameters& parameters)
      : adaptiveThreshold_(parameters.adaptiveOpticalFlowThreshold
                               ? AdaptiveThreshold::createForOpticalFlow(parameters)
                               : nullptr),
        parameters_(&parameters) {}

  float track(const ImagePyramid& from, const ImagePyramid& to,
              const std::vector<cv::Point2f>& fromPoints, std::vector<cv::Point2f>& toPoints,
              std::vector<Feature::Status>& statuses, bool useInitialFlow,
              int maxIterations) override {
    const odometry::TrackerParameters& parameters = *parameters_;
    const int iterations = maxIterations > 0 ? maxIterations : parameters.opticalFlowMaxIterations;
    const double minEigThreshold =
        adaptiveThreshold_ ? adaptiveThreshold_->value() : parameters.opticalFlowMinEigThreshold;
    const cv::Mat& toImage = to.levels().at(0);
    const float columns = static_cast<float>(toImage.cols);
    const float rows = static_cast<float>(toImage.rows);

    const std::size_t count = fromPoints.size();
    errors_.clear();
    // LOST is the starting value; the loop below overwrites it only for points that left the image
    // or were found.
    statuses.assign(count, Feature::Status::LOST);
    lkStatus_.assign(count, 0);
    // Returning here keeps OpenCV from being called without points and the tracked share from
    // becoming 0 / 0.
    if (count == 0) {
      toPoints.clear();
      return static_cast<float>(minEigThreshold);
    }

    const int window = parameters.opticalFlowWindowSize;
    cv::calcOpticalFlowPyrLK(from.levels(), to.levels(), fromPoints, toPoints, lkStatus_, errors_,
                             cv::Size(window, window), parameters.opticalFlowMaxLevel,
                             cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                                              iterations, parameters.opticalFlowEpsilon),
                             useInitialFlow ? cv::OPTFLOW_USE_INITIAL_FLOW : 0, minEigThreshold);

    std::size_t tracked = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const cv::Point2f& point = toPoints[i];
      // The position is tested before OpenCV's status, so a point found outside the image is not
      // counted as tracked. The upper bounds are exclusive: with 640 columns, x = 639.9 is inside
      // and x = 640 is outside.
      if (point.x < 0 || point.x >= columns || point.y < 0 || point.y >= rows) {
        statuses[i] = Feature::Status::OUT_OF_IMAGE;
      } else if (lkStatus_[i] != 0) {
        statuses[i] = Feature::Status::TRACKED;
        ++tracked;
      }
    }
    if (!adaptiveThreshold_) return static_cast<float>(minEigThreshold);
    // Lost and out-of-image points both lower the share: 150 tracked out of 200 gives 0.75.
    return adaptiveThreshold_->update(static_cast<float>(tracked) / static_cast<float>(count));
  }

 private:
  // Members only so that their capacity survives between calls.
  std::vector<float> errors_;
  std::vector<std::uint8_t> lkStatus_;
  const std::unique_ptr<AdaptiveThreshold> adaptiveThreshold_;
  const odometry::TrackerParameters* parameters_;
};

}  // namespace

std::unique_ptr<OpticalFlow> OpticalFlow::create(const odometry::TrackerParameters& parameters) {
  return std::make_unique<OpticalFlowImpl>(parameters);
}

}  // namespace tracker
