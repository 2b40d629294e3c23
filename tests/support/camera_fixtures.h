#ifndef QUORLIS_TESTS_SUPPORT_CAMERA_FIXTURES_H
#define QUORLIS_TESTS_SUPPORT_CAMERA_FIXTURES_H

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "camera/camera.h"
#include "parameters/camera_calibration.h"

namespace test_support {

// The folder of the real EuRoC stereo excerpt below the shared data folder.
inline constexpr char kEurocFolder[] = "euroc-v101-excerpt";

// A camera description from its intrinsics.
tracker::CameraDescription describeCamera(tracker::CameraModelKind kind, double fx, double fy,
                                          double cx, double cy,
                                          std::vector<double> coefficients = {},
                                          float fieldOfViewDegrees = 180);

// An 8-bit grey image read from a PNG file; adds a test failure and returns an empty matrix when
// the file cannot be decoded.
cv::Mat readGreyPng(const std::string& path);

// The cameras of the calibration.json in a folder below the shared data folder (by default the
// EuRoC excerpt's).
api::CameraCalibrations readEurocCalibration(const std::string& folder = kEurocFolder);

// The PNG of camera `camera` (0 or 1) at the frame with the given file name in the EuRoC excerpt.
std::string eurocFramePath(int camera, const std::string& fileName);

// The EuRoC stereo rig (752 x 480, Brown-Conrady lenses about 11 cm apart and slightly rotated
// against each other), written out so that synthetic tests need no data files.
struct StereoRig {
  std::array<std::shared_ptr<const tracker::Camera>, 2> cameras;
  tracker::Matrix4dList imuToCamera;
};
StereoRig eurocStereoRig();

// A grey image of 3000 overlapping Gaussian blobs from a seeded generator: rich in corners at
// several scales and exact under any affine `motion` (the blobs are drawn at their moved
// positions, sizes scaled with the motion), unlike warping, which rounds positions.
cv::Mat blobImage(cv::Size size, int seed,
                  const cv::Matx23d& motion = cv::Matx23d(1, 0, 0, 0, 1, 0));

// An image motion: a rotation by `angleDegrees` and a scaling about the image centre, then a
// shift.
struct ImageMotion {
  const char* name;
  double angleDegrees;
  double scale;
  cv::Point2d shift;

  // The motion as the affine map of pixels of an image of this size.
  cv::Matx23d matrix(cv::Size size) const;
};

// The motions the optical-flow tests replay, in this order: a shift, a large shift, a rotation, a
// scaling, and all three together.
const std::vector<ImageMotion>& knownImageMotions();

// The value at fraction q of the sorted values (no interpolation).
double quantile(std::vector<double> values, double q);

}  // namespace test_support

#endif
