#include "tracker/blocks/intensity_matching.h"

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

namespace {

cv::Scalar meanAndDeviation(const cv::Mat& image) {
  cv::Scalar mean;
  cv::Scalar deviation;
  cv::meanStdDev(image, mean, deviation);
  return {mean[0], deviation[0]};
}

TEST(MatchImageIntensities, MovesMeanAndDeviationByAlpha) {
  cv::Mat reference(32, 32, CV_8UC1);
  cv::randu(reference, 80, 180);
  cv::Mat dark(32, 32, CV_8UC1);
  cv::randu(dark, 10, 40);
  const cv::Scalar target = meanAndDeviation(reference);
  const cv::Scalar source = meanAndDeviation(dark);

  cv::Mat unchanged = dark.clone();
  tracker::matchImageIntensities(reference, unchanged, 0.0);
  EXPECT_EQ(cv::norm(unchanged, dark, cv::NORM_INF), 0.0);

  for (const double alpha : {1.0, 0.5, 0.25}) {
    cv::Mat image = dark.clone();
    tracker::matchImageIntensities(reference, image, alpha);
    const cv::Scalar result = meanAndDeviation(image);
    // The deviation moves by alpha; the mean is the scaled mean pulled by alpha towards the
    // reference's. Rounding to integers moves each by at most half a grey level.
    const double deviation = source[1] + alpha * (target[1] - source[1]);
    const double gain = deviation / source[1];
    EXPECT_NEAR(result[1], deviation, 0.5) << alpha;
    EXPECT_NEAR(result[0], (1.0 - alpha) * gain * source[0] + alpha * target[0], 0.5) << alpha;
  }
}

TEST(MatchImageIntensities, ClampsAndKeepsFlatImages) {
  cv::Mat reference(8, 8, CV_8UC1);
  cv::randu(reference, 0, 256);
  cv::Mat bright(8, 8, CV_8UC1);
  cv::randu(bright, 200, 256);
  tracker::matchImageIntensities(cv::Mat(8, 8, CV_8UC1, cv::Scalar(250)), bright, 1.0);
  // The reference is flat at 250: everything lands near it, nothing wraps around.
  double low = 0;
  double high = 0;
  cv::minMaxLoc(bright, &low, &high);
  EXPECT_GE(low, 240);

  // A flat image has no contrast to scale: only its level moves.
  cv::Mat flat(8, 8, CV_8UC1, cv::Scalar(10));
  tracker::matchImageIntensities(cv::Mat(8, 8, CV_8UC1, cv::Scalar(30)), flat, 0.5);
  EXPECT_EQ(cv::countNonZero(flat != 20), 0);
  cv::Mat empty;
  tracker::matchImageIntensities(reference, empty, 1.0);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
