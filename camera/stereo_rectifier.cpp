#include "camera/stereo_rectifier.h"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/core/eigen.hpp>

#include "camera/camera.h"
#include "camera/camera_models.h"
#include "camera/frame_undistorter.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace tracker {
namespace {

// Camera centres closer than this (metres) coincide: a relative pose computed from two equal
// placements keeps a translation of rounding size, which would rectify into nonsense.
constexpr double kMinBaseline = 1e-9;

// K of a description with both focal lengths scaled; the principal point is kept.
cv::Matx33d cameraMatrix(const CameraDescription& description, double focalScale) {
  return cv::Matx33d(description.focalLengthX * focalScale, 0, description.principalPointX,  //
                     0, description.focalLengthY * focalScale, description.principalPointY,  //
                     0, 0, 1);
}

Eigen::Matrix3d toEigen(const cv::Mat& matrix) {
  Eigen::Matrix3d result;
  cv::cv2eigen(matrix, result);
  return result;
}

class StereoRectifierImpl : public StereoRectifier {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  // Both camera matrices are built whatever `useStereo` says: a rectifier is only asked for
  // when both cameras are used, and a missing second matrix would make the result meaningless.
  StereoRectifierImpl(int width, int height, const CameraDescription& first,
                      const CameraDescription& second, const Matrices& imuToCameras,
                      const odometry::Parameters& parameters) {
    const odometry::TrackerParameters& tracker = parameters.tracker;
    if (width <= 0 || height <= 0) {
      util::fail("Invalid stereo rectifier image size (%dx%d).", width, height);
    }
    const double focalScale = tracker.undistortFocalScale;
    const cv::Matx33d K1 = cameraMatrix(first, focalScale);
    const cv::Matx33d K2 = cameraMatrix(second, focalScale);

    const Eigen::Matrix4d firstToSecond = imuToCameras.at(1) * imuToCameras.at(0).inverse();
    const Eigen::Matrix3d rotation = firstToSecond.topLeftCorner<3, 3>();
    const Eigen::Vector3d translation = firstToSecond.topRightCorner<3, 1>();
    if (!(translation.norm() >= kMinBaseline)) {
      util::fail("Stereo rectifier requires non-zero translation between cameras.");
    }

    cv::Mat R, T;
    cv::eigen2cv(rotation, R);
    cv::eigen2cv(translation, T);
    const cv::Mat noDistortion = cv::Mat::zeros(1, 5, CV_64F);
    cv::Mat R1, R2, P1, P2, Q;
    cv::stereoRectify(K1, noDistortion, K2, noDistortion, cv::Size(width, height), R, T, R1, R2, P1,
                      P2, Q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));

    const UndistortedSize size = undistortedSize(width, height, tracker);
    const CameraDescription firstRectified = rectifiedDescription(P1, size.ratio, 1.0, tracker);
    first_ = rectifiedCamera(firstRectified, R1, size);

    const double q = Q.at<double>(3, 2);
    Eigen::Matrix4d disparityToDepth = Eigen::Matrix4d::Zero();
    disparityToDepth(0, 0) = 1;
    disparityToDepth(1, 1) = 1;
    disparityToDepth(0, 3) = -firstRectified.principalPointX;
    disparityToDepth(1, 3) = -firstRectified.principalPointY;
    disparityToDepth(2, 3) = firstRectified.focalLengthX;
    disparityToDepth(3, 2) = q;

    const CameraDescription secondRectified = rectifiedDescription(P2, size.ratio, -1.0, tracker);
    second_ = rectifiedCamera(secondRectified, R2, size);
    const double firstCx = static_cast<float>(firstRectified.principalPointX);
    disparityToDepth(3, 3) = (firstCx - secondRectified.principalPointX) * -q;

    // Back from the rectified frame into the first camera's own frame.
    Eigen::Matrix4d unrectify = Eigen::Matrix4d::Identity();
    unrectify.topLeftCorner<3, 3>() = toEigen(R1).transpose();
    disparityToDepth_ = unrectify * disparityToDepth;
  }

  std::pair<std::shared_ptr<const Camera>, std::shared_ptr<const Camera>> getCameras()
      const override {
    return {first_, second_};
  }

  Eigen::Matrix4d getDisparityToDepth() const override { return disparityToDepth_; }

 private:
  // The rectified camera of projection `P`, scaled to the output size; `side` is +1 for the first
  // camera and -1 for the second, which takes the horizontal shift the other way.
  static CameraDescription rectifiedDescription(const cv::Mat& P, float ratio, double side,
                                                const odometry::TrackerParameters& tracker) {
    CameraDescription description;
    description.focalLengthX = P.at<double>(0, 0) * ratio;
    description.focalLengthY = P.at<double>(1, 1) * ratio;
    description.principalPointX =
        side * tracker.rectifiedShiftX * description.focalLengthX + P.at<double>(0, 2) * ratio;
    description.principalPointY =
        P.at<double>(1, 2) * ratio + tracker.rectifiedShiftY * description.focalLengthY;
    description.kind =
        tracker.undistortCylindrical ? CameraModelKind::CYLINDRICAL : CameraModelKind::PINHOLE;
    description.fieldOfViewDegrees = 180.0f;
    return description;
  }

  // `rectifying` takes the input camera's points into the rectified frame; the camera gets its
  // inverse, so that its rays come out in the input camera's frame.
  static std::shared_ptr<const Camera> rectifiedCamera(const CameraDescription& description,
                                                       const cv::Mat& rectifying,
                                                       const UndistortedSize& size) {
    const Eigen::Matrix3d rotation = toEigen(rectifying).transpose();
    return createCamera(description, size.width, size.height, &rotation);
  }

  Eigen::Matrix4d disparityToDepth_ = Eigen::Matrix4d::Identity();
  std::shared_ptr<const Camera> first_;
  std::shared_ptr<const Camera> second_;
};

}  // namespace

std::unique_ptr<StereoRectifier> StereoRectifier::create(int width, int height,
                                                         const CameraDescription& first,
                                                         const CameraDescription& second,
                                                         const Matrices& imuToCameras,
                                                         const odometry::Parameters& parameters) {
  return std::make_unique<StereoRectifierImpl>(width, height, first, second, imuToCameras,
                                               parameters);
}

}  // namespace tracker
