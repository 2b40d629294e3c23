/*
 * Supplies the camera tests with inputs: camera models and calibrations, decoded images, and
 * synthetic images whose motion is known exactly. The real data comes through sharedDataPath,
 * while eurocStereoRig builds its two cameras from literals via describeCamera. For synthetic
 * flow, ImageMotion::matrix turns an entry of knownImageMotions into an affine map, and blobImage
 * draws the same seeded blobs at their mapped places. Two calls with equal size and seed but
 * different motions therefore form an image pair with exact ground truth.
 */
#include "tests/support/camera_fixtures.h"

#include <algorithm>
#include <cmath>
#include <fstream>

#include <gtest/gtest.h>
#include <lodepng.h>
#include <opencv2/imgproc.hpp>

#include "camera/calibration_reader.h"
#include "parameters/command_line_parameters.h"
#include "tests/support/shared_data.h"

namespace test_support {

tracker::CameraDescription describeCamera(tracker::CameraModelKind kind, double fx, double fy,
                                          double cx, double cy, std::vector<double> coefficients,
                                          float fieldOfViewDegrees) {
  tracker::CameraDescription description;
  description.focalLengthX = fx;
  description.focalLengthY = fy;
  description.principalPointX = cx;
  description.principalPointY = cy;
  description.kind = kind;
  description.distortionCoefficients = std::move(coefficients);
  description.fieldOfViewDegrees = fieldOfViewDegrees;
  return description;
}

cv::Mat readGreyPng(const std::string& path) {
  std::vector<unsigned char> pixels;
  unsigned width = 0, height = 0;
  const unsigned error = lodepng::decode(pixels, width, height, path, LCT_GREY, 8);
  if (error != 0) {
    ADD_FAILURE() << path << ": " << lodepng_error_text(error);
    return {};
  }
  // The cv::Mat constructor only wraps the vector's memory, so the clone gives the result its own
  // buffer before pixels is destroyed. PNG data is row by row, hence height comes first.
  return cv::Mat(static_cast<int>(height), static_cast<int>(width), CV_8UC1, pixels.data()).clone();
}

api::CameraCalibrations readEurocCalibration(const std::string& folder) {
  CommandLineParameters run(0, nullptr, true);
  std::ifstream stream(sharedDataPath(folder + "/calibration.json"));
  // The reader delivers the cameras through a parameters object, so one without arguments is built
  // just to receive them.
  api::readCalibrationJson(run, stream);
  return run.cameras;
}

std::string eurocFramePath(int camera, const std::string& fileName) {
  return sharedDataPath(std::string(kEurocFolder) + "/mav0/cam" + std::to_string(camera) +
                        "/data/" + fileName);
}

StereoRig eurocStereoRig() {
  const auto camera = [](double fx, double fy, double cx, double cy, std::vector<double> k) {
    return std::shared_ptr<const tracker::Camera>(tracker::createCamera(
        describeCamera(tracker::CameraModelKind::BROWN_CONRADY, fx, fy, cx, cy, std::move(k)), 752,
        480));
  };
  StereoRig rig;
  rig.cameras = {camera(458.654, 457.296, 367.215, 248.375,
                        {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05, 0, 0, 0, 0}),
                 camera(457.587, 456.134, 379.999, 255.238,
                        {-0.28368365, 0.07451284, -0.00010473, -3.555907e-05, 0, 0, 0, 0})};
  // The list has to get its two entries before they are filled by index. The last column of each
  // matrix is the translation in metres; the x entries 0.0652 and -0.0449 differ by 0.110, which
  // is the distance between the two lenses.
  rig.imuToCamera.resize(2);
  rig.imuToCamera[0] << 0.014865542982, 0.999557249008, -0.025774436697, 0.065222909536,  //
      -0.999880929698, 0.014967213325, 0.003756188358, -0.020706385493,                   //
      0.004140296794, 0.025715529948, 0.999660727178, -0.00805460246,                     //
      0, 0, 0, 1;
  rig.imuToCamera[1] << 0.012555267089, 0.999598781151, -0.025389800892, -0.044901980682,  //
      -0.999755099723, 0.013011905182, 0.017900583825, -0.020569771259,                    //
      0.018223771455, 0.025158836312, 0.999517347078, -0.008638135126,                     //
      0, 0, 0, 1;
  return rig;
}

cv::Matx23d ImageMotion::matrix(cv::Size size) const {
  cv::Matx23d motion =
      cv::getRotationMatrix2D(cv::Point2f(size.width / 2, size.height / 2), angleDegrees, scale);
  // The shift is added to the finished rotation and scaling, so it is neither turned nor scaled
  // itself. With scale 0.99 and shift (5.5, 4.25), the image centre moves by exactly (5.5, 4.25).
  motion(0, 2) += shift.x;
  motion(1, 2) += shift.y;
  return motion;
}

const std::vector<ImageMotion>& knownImageMotions() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<ImageMotion> motions = {
      {"shift", 0.0, 1.0, {3.4, -2.7}},
      {"large shift", 0.0, 1.0, {17.25, 9.6}},
      {"rotation", 0.75, 1.0, {0.0, 0.0}},
      {"scale", 0.0, 1.01, {0.0, 0.0}},
      {"rotation, scale and shift", -0.5, 0.99, {5.5, 4.25}},
  };
  return motions;
}

cv::Mat blobImage(cv::Size size, int seed, const cv::Matx23d& motion) {
  // The square root of the determinant of the linear part is the motion's length scale: rotation
  // leaves it at 1, and a scaling by 1.01 gives 1.01. Blobs stay round, so a motion that stretches
  // the axes differently is only matched in area.
  const double scale = std::sqrt(motion(0, 0) * motion(1, 1) - motion(0, 1) * motion(1, 0));
  cv::Mat accumulated(size, CV_64FC1, cv::Scalar(128));
  cv::RNG rng(seed);
  for (int blob = 0; blob < 3000; ++blob) {
    // The four draws per blob come in a fixed order and do not depend on the motion, which is what
    // makes blob n the same blob in both images of a pair. The 20 pixel border lets blobs outside
    // the image reach in, or move in with the motion.
    const double x = rng.uniform(-20.0, size.width + 20.0);
    const double y = rng.uniform(-20.0, size.height + 20.0);
    const double sigma = rng.uniform(2.0, 6.0) * scale;
    const double amplitude = rng.uniform(-60.0, 60.0);
    const cv::Point2d center = motion * cv::Vec3d(x, y, 1);
    // At four sigmas the Gaussian has fallen to exp(-8), about 0.0003, so even an amplitude of 60
    // leaves out only 0.02 grey levels. A sigma of 2 gives a reach of 8 and a box of 17 x 17
    // pixels.
    const int reach = static_cast<int>(std::ceil(4 * sigma));
    // Clipping keeps the writes inside the image; a blob wholly outside gives an empty box and the
    // loops do nothing.
    const cv::Rect box =
        cv::Rect(static_cast<int>(center.x) - reach, static_cast<int>(center.y) - reach,
                 2 * reach + 1, 2 * reach + 1) &
        cv::Rect(0, 0, size.width, size.height);
    for (int row = box.y; row < box.y + box.height; ++row) {
      for (int column = box.x; column < box.x + box.width; ++column) {
        const double squared =
            (column - center.x) * (column - center.x) + (row - center.y) * (row - center.y);
        accumulated.at<double>(row, column) += amplitude * std::exp(-squared / (2 * sigma * sigma));
      }
    }
  }
  cv::Mat image;
  // Rounding to whole grey values happens once, after all blobs are summed; sums outside 0 to 255
  // are clamped.
  accumulated.convertTo(image, CV_8UC1);
  return image;
}

double quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  // The index is rounded down: for 10 values and q = 0.9, 0.9 x 9 = 8.1 picks index 8, the second
  // largest. Needs at least one value and q from 0 to 1.
  return values[static_cast<std::size_t>(q * (values.size() - 1))];
}

}  // namespace test_support
