/*
 * Checks that two calibrated cameras can be turned into a pair whose matching points share an
 * image row, and that disparity converts back to depth. A plain side-by-side pair pins down the
 * resulting camera numbers, and bad inputs are checked for their errors. A synthetic scene with
 * lens distortion then tests the geometry on exact correspondences and the pixels on rendered
 * images. Recorded stereo frames come last, where patch matching measures the row difference that
 * remains. Calibration goes into StereoRectifier::create, the cameras come out of getCameras, and
 * the image tests hand those to a FrameUndistorter together with the input camera.
 */
#include "camera/stereo_rectifier.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "camera/camera.h"
#include "camera/frame_undistorter.h"
#include "parameters/command_line_parameters.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/scene_renderer.h"
#include "tests/support/shared_data.h"
#include "util/bitmap.h"

namespace tracker {
namespace {

using test_support::describeCamera;
using test_support::errorOf;
using test_support::quantile;
using test_support::readEurocCalibration;
using test_support::readGreyPng;
using Matrices = StereoRectifier::Matrices;

// Adds (x, y, z) to a point. Used as an IMU-to-camera matrix it therefore puts the camera at minus
// that offset: with x = -0.1 the camera centre sits at x = +0.1 in the IMU frame.
Eigen::Matrix4d translation(double x, double y, double z) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix.topRightCorner<3, 1>() = Eigen::Vector3d(x, y, z);
  return matrix;
}

// An IMU-to-camera matrix with a real rotation (EuRoC cam0).
Eigen::Matrix4d eurocImuToCamera() {
  Eigen::Matrix4d matrix;
  matrix << 0.014865542982, 0.999557249008, -0.025774436697, 0.065222909536,  //
      -0.999880929698, 0.014967213325, 0.003756188358, -0.020706385493,       //
      0.004140296794, 0.025715529948, 0.999660727178, -0.00805460246,         //
      0, 0, 0, 1;
  return matrix;
}

CameraDescription descriptionOf(const std::shared_ptr<const Camera>& camera) {
  return camera->getDescription();
}

void expectSize(const std::shared_ptr<const Camera>& camera, int width, int height) {
  int w = 0, h = 0;
  // The size comes back through the two reference arguments. The EXPECT checks do not stop the
  // test, so a wrong width and a wrong height are both reported.
  camera->getImageSize(w, h);
  EXPECT_EQ(w, width);
  EXPECT_EQ(h, height);
}

// ---------------------------------------------------------------------------------------------
// A side-by-side pair 0.1 m apart with equal intrinsics: the camera numbers.

class RectifierSideBySidePair : public ::testing::Test {
 protected:
  // Builds a new rectifier from the current value of parameters_ on each call. A test that
  // compares settings has to read its reference cameras before it changes parameters_.
  std::unique_ptr<StereoRectifier> rectify() const {
    const CameraDescription intrinsics =
        describeCamera(CameraModelKind::PINHOLE, 500, 500, 320, 240);
    // The IMU is the first camera; the second camera sits 0.1 m to its right.
    const Matrices imuToCameras = {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)};
    return StereoRectifier::create(640, 480, intrinsics, intrinsics, imuToCameras, parameters_);
  }

  // Tests edit this before calling rectify(). GoogleTest constructs a new fixture object for each
  // test, so a change does not leak into the next one.
  odometry::Parameters parameters_;
};

TEST_F(RectifierSideBySidePair, DefaultsGiveTwoEqualPinholeCameras) {
  const auto rectifier = rectify();
  const auto [first, second] = rectifier->getCameras();
  const CameraDescription a = descriptionOf(first);
  const CameraDescription b = descriptionOf(second);
  expectSize(first, 640, 480);
  expectSize(second, 640, 480);
  EXPECT_EQ(a.kind, CameraModelKind::PINHOLE);
  EXPECT_EQ(b.kind, CameraModelKind::PINHOLE);
  EXPECT_TRUE(a.distortionCoefficients.empty());
  EXPECT_DOUBLE_EQ(a.focalLengthX, b.focalLengthX);
  EXPECT_DOUBLE_EQ(a.focalLengthY, b.focalLengthY);
  EXPECT_DOUBLE_EQ(a.principalPointX, b.principalPointX);
  EXPECT_DOUBLE_EQ(a.principalPointY, b.principalPointY);
  // The two cameras already face the same way and are offset along x alone, so rectifying them
  // needs no turn.
  EXPECT_TRUE(first->getRotation().isIdentity(1e-12));

  const Eigen::Matrix4d M = rectifier->getDisparityToDepth();
  const double q = M(3, 2);
  // The matrix maps (x, y, disparity, 1) to a homogeneous point whose last coordinate is here q
  // times the disparity. With a baseline of 0.1 m, q is 10; for a focal length of 500 and a
  // disparity of 25 the depth is 500 / (10 * 25) = 2 m.
  EXPECT_NEAR(q, 10.0, 1e-9);  // 1 / baseline
  const double cx = a.principalPointX;
  // With equal principal points this entry would be zero in exact arithmetic. The bound leaves
  // room for one of them having been rounded to float, an error that is then multiplied by q.
  EXPECT_LE(std::abs(M(3, 3)), std::abs((static_cast<float>(cx) - cx) * q) + 1e-12);
  EXPECT_DOUBLE_EQ(M(0, 3), -cx);
  EXPECT_DOUBLE_EQ(M(1, 3), -a.principalPointY);
  EXPECT_DOUBLE_EQ(M(2, 3), a.focalLengthX);
}

TEST_F(RectifierSideBySidePair, HorizontalShiftMovesThePrincipalPointsApart) {
  // These references must be taken while the shifts still have their default values. Both shifts
  // are expected in units of the horizontal focal length, the vertical one included.
  const CameraDescription a0 = descriptionOf(rectify()->getCameras().first);
  const CameraDescription b0 = descriptionOf(rectify()->getCameras().second);
  parameters_.tracker.rectifiedShiftX = 0.1f;
  parameters_.tracker.rectifiedShiftY = -0.05f;
  const auto rectifier = rectify();
  const CameraDescription a = descriptionOf(rectifier->getCameras().first);
  const CameraDescription b = descriptionOf(rectifier->getCameras().second);
  const double fx = a0.focalLengthX;
  // The horizontal shift has opposite signs in the two cameras, while the vertical shift below has
  // the same sign in both. A differing vertical shift would break the agreement of rows.
  EXPECT_NEAR(a.principalPointX, a0.principalPointX + 0.1 * fx, 1e-4);
  EXPECT_NEAR(b.principalPointX, b0.principalPointX - 0.1 * fx, 1e-4);
  EXPECT_NEAR(a.principalPointY, a0.principalPointY - 0.05 * fx, 1e-4);
  EXPECT_NEAR(b.principalPointY, b0.principalPointY - 0.05 * fx, 1e-4);
  const Eigen::Matrix4d M = rectifier->getDisparityToDepth();
  // Moving the principal points apart gives even infinitely far points a disparity, and this entry
  // cancels it. For a focal length of 500 they end up 100 pixels apart and the entry is -1000; a
  // measured disparity of 125 then gives 10 * 125 - 1000 = 250, and a depth of 500 / 250 = 2 m.
  EXPECT_NEAR(M(3, 3), 0.2 * fx * -M(3, 2), 1e-3);
}

TEST_F(RectifierSideBySidePair, UndistortWidthHalvesTheCameras) {
  const CameraDescription full = descriptionOf(rectify()->getCameras().first);
  parameters_.tracker.undistortWidth = 320;
  // The pair is copied out of a temporary rectifier, and its shared pointers keep the cameras
  // alive after that rectifier is gone.
  const auto [first, second] = rectify()->getCameras();
  for (const auto& camera : {first, second}) {
    // Only the width is set, to half of 640; the height must follow in proportion, from 480 to
    // 240, as must the focal lengths and principal point.
    expectSize(camera, 320, 240);
    const CameraDescription half = descriptionOf(camera);
    EXPECT_DOUBLE_EQ(half.focalLengthX, full.focalLengthX / 2);
    EXPECT_DOUBLE_EQ(half.focalLengthY, full.focalLengthY / 2);
    EXPECT_DOUBLE_EQ(half.principalPointX, full.principalPointX / 2);
    EXPECT_DOUBLE_EQ(half.principalPointY, full.principalPointY / 2);
  }
}

TEST_F(RectifierSideBySidePair, CylindricalCameras) {
  parameters_.tracker.undistortCylindrical = true;
  const auto [first, second] = rectify()->getCameras();
  EXPECT_EQ(descriptionOf(first).kind, CameraModelKind::CYLINDRICAL);
  EXPECT_EQ(descriptionOf(second).kind, CameraModelKind::CYLINDRICAL);
}

TEST_F(RectifierSideBySidePair, FocalScaleAppliesToTheInputFocalLengthsOnly) {
  const CameraDescription unscaled = descriptionOf(rectify()->getCameras().first);
  parameters_.tracker.undistortFocalScale = 2;
  const CameraDescription scaled = descriptionOf(rectify()->getCameras().first);
  // Doubling the scale magnifies the image about its principal point, so the focal length doubles
  // while the principal point stays where it was.
  EXPECT_NEAR(scaled.focalLengthX, 2 * unscaled.focalLengthX, 1e-6);
  EXPECT_NEAR(scaled.principalPointX, unscaled.principalPointX, 1e-6);
  EXPECT_NEAR(scaled.principalPointY, unscaled.principalPointY, 1e-6);
}

TEST(StereoRectifierErrors, CoincidentCentresAndMissingMatrices) {
  const CameraDescription intrinsics = describeCamera(CameraModelKind::PINHOLE, 500, 500, 320, 240);
  const odometry::Parameters parameters;
  const std::string coincident =
      "Quorlis error: Stereo rectifier requires non-zero translation between cameras.";
  // Identity() is an Eigen expression with its own type, so it is converted to Matrix4d to give
  // both list elements the same type.
  for (const Eigen::Matrix4d& imuToCamera :
       {Eigen::Matrix4d(Eigen::Matrix4d::Identity()), eurocImuToCamera()}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] {
                StereoRectifier::create(640, 480, intrinsics, intrinsics,
                                        {imuToCamera, imuToCamera}, parameters);
              }),
              coincident);
  }
  // Rotated but not moved.
  Eigen::Matrix4d turned = eurocImuToCamera();
  // Eigen evaluates a matrix product into a temporary before assigning it, so the same block can
  // be read and written here.
  turned.topLeftCorner<3, 3>() =
      Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()).toRotationMatrix() *
      turned.topLeftCorner<3, 3>();
  // Turning the translation by the same rotation keeps the camera centre in place: the centre is
  // -R^T t, and the added rotation cancels out of it. The translation columns of the two matrices
  // do differ, so comparing those columns alone would not detect this case.
  turned.topRightCorner<3, 1>() = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                                  eurocImuToCamera().topRightCorner<3, 1>().eval();
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              StereoRectifier::create(640, 480, intrinsics, intrinsics,
                                      {eurocImuToCamera(), turned}, parameters);
            }),
            coincident);

  // One matrix for two cameras. std::out_of_range derives from std::logic_error, so this failure
  // is distinct from the runtime errors checked around it.
  EXPECT_THROW(StereoRectifier::create(640, 480, intrinsics, intrinsics,
                                       {Eigen::Matrix4d::Identity()}, parameters),
               std::out_of_range);
  // The baseline is valid here, which leaves the zero width as the reason for the error.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              StereoRectifier::create(0, 480, intrinsics, intrinsics,
                                      {Eigen::Matrix4d::Identity(), translation(-0.1, 0, 0)},
                                      parameters);
            }),
            "Quorlis error: Invalid stereo rectifier image size (0x480).");
}

// ---------------------------------------------------------------------------------------------
// A synthetic pair of real-looking lenses with a slightly rotated second camera, looking at a
// textured slanted wall and a box.

const std::vector<double> kEurocCoefficients = {-0.28340811, 0.07395907, 0.00019359, 1.76187114e-05,
                                                0,           0,          0,          0};

class RectifierSyntheticPair : public ::testing::Test {
 protected:
  RectifierSyntheticPair()
      : firstDescription_(describeCamera(CameraModelKind::BROWN_CONRADY, 458.654, 457.296, 367.215,
                                         248.375, kEurocCoefficients)),
        secondDescription_(describeCamera(CameraModelKind::BROWN_CONRADY, 457.587, 456.134, 379.999,
                                          255.238, kEurocCoefficients)),
        firstInput_(createCamera(firstDescription_, 752, 480)),
        secondInput_(createCamera(secondDescription_, 752, 480)),
        scene_(11) {
    scene_.addPlane(Eigen::Vector3d(0, 0, 4), Eigen::Vector3d(0.3, 0.1, -1));
    Eigen::Isometry3d box = Eigen::Isometry3d::Identity();
    box.translate(Eigen::Vector3d(-0.3, 0.2, 2.2));
    // Eigen's translate and rotate multiply from the right, so the box turns about its own origin
    // and is then moved into place. In the opposite order the rotation would also swing its
    // position.
    box.rotate(Eigen::AngleAxisd(0.5, Eigen::Vector3d(0.2, 1, 0.1).normalized()));
    scene_.addBox(box, Eigen::Vector3d(0.6, 0.5, 0.4));

    const Eigen::Matrix3d rightToLeft = (Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitY()) *
                                         Eigen::AngleAxisd(-0.015, Eigen::Vector3d::UnitX()) *
                                         Eigen::AngleAxisd(0.01, Eigen::Vector3d::UnitZ()))
                                            .toRotationMatrix();
    poses_ = test_support::stereoPoses(
        test_support::lookAt(Eigen::Vector3d(0.05, -0.1, 0), Eigen::Vector3d(0, 0, 4)), 0.11,
        rightToLeft);
    // Any IMU placement: only the relative pose of the cameras matters.
    const Eigen::Matrix4d imuToFirst = eurocImuToCamera();
    // Takes a point from the left camera to the world and from there into the right camera.
    // Chaining it after imuToFirst makes the second matrix consistent with the first, so the IMU
    // part cancels when the relative pose is formed.
    const Eigen::Matrix4d firstToSecond =
        (poses_.rightToWorld.inverse() * poses_.leftToWorld).matrix();
    imuToCameras_ = {imuToFirst, firstToSecond * imuToFirst};
  }

  std::unique_ptr<StereoRectifier> rectify(const odometry::Parameters& parameters) const {
    return StereoRectifier::create(752, 480, firstDescription_, secondDescription_, imuToCameras_,
                                   parameters);
  }

  // Members are initialised in declaration order, whatever the order in the constructor's list.
  // The descriptions must stay above the input cameras that are built from them.
  const CameraDescription firstDescription_;
  const CameraDescription secondDescription_;
  const std::shared_ptr<const Camera> firstInput_;
  const std::shared_ptr<const Camera> secondInput_;
  test_support::Scene scene_;
  test_support::StereoPoses poses_;
  Matrices imuToCameras_;
};

// One set of tracker settings for the geometry test; the name appears in the trace of a failing
// check.
struct ParameterCase {
  const char* name;
  int undistortWidth;
  float focalScale;
  float shiftX;
  float shiftY;
};

// The expected points do not depend on these settings, so the rectified cameras and the disparity
// matrix must absorb each change together. In the shifted cases zero disparity no longer means
// infinite distance.
const ParameterCase kParameterCases[] = {
    {"defaults", 0, 1, 0, 0},
    {"shifted", 0, 1, 0.1f, -0.05f},
    {"narrow and zoomed out", 500, 0.7f, 0.05f, 0.02f},
};

odometry::Parameters parametersOf(const ParameterCase& c) {
  odometry::Parameters parameters;
  parameters.tracker.undistortWidth = c.undistortWidth;
  parameters.tracker.undistortFocalScale = c.focalScale;
  parameters.tracker.rectifiedShiftX = c.shiftX;
  parameters.tracker.rectifiedShiftY = c.shiftY;
  return parameters;
}

// Scene points seen by both rectified cameras lie on the same row, and the disparity-to-depth
// matrix takes them back to the point in the first camera's frame.
TEST_F(RectifierSyntheticPair, RowsAgreeAndDisparityGivesThePoint) {
  for (const ParameterCase& c : kParameterCases) {
    SCOPED_TRACE(c.name);
    const auto rectifier = rectify(parametersOf(c));
    const auto [first, second] = rectifier->getCameras();
    // The views use the poses of the physical cameras. Any turn made by rectification is part of
    // the rectified Camera itself and must not be added to the pose as well.
    const test_support::View firstView{*first, poses_.leftToWorld};
    const test_support::View secondView{*second, poses_.rightToWorld};
    const std::vector<test_support::Correspondence> matches =
        test_support::findCorrespondences(scene_, firstView, secondView, {12, 2});
    // Guards the checks below: without matches both worst values would stay at zero and the test
    // would pass without testing anything.
    ASSERT_GT(matches.size(), 300u);

    const Eigen::Matrix4d M = rectifier->getDisparityToDepth();
    double worstRow = 0, worstPoint = 0;
    for (const test_support::Correspondence& match : matches) {
      worstRow = std::max(worstRow, std::abs(match.pixelA.y() - match.pixelB.y()));
      const double disparity = match.pixelA.x() - match.pixelB.x();
      const Eigen::Vector4d h =
          M * Eigen::Vector4d(match.pixelA.x(), match.pixelA.y(), disparity, 1);
      // Dividing by the last coordinate turns the homogeneous result into metres, in the frame of
      // the unrectified first camera.
      const Eigen::Vector3d point = h.head<3>() / h.w();
      const Eigen::Vector3d expected = poses_.leftToWorld.inverse() * match.worldPoint;
      // The error is relative to the distance, so near and far points are held to the same
      // standard.
      worstPoint = std::max(worstPoint, (point - expected).norm() / expected.norm());
    }
    EXPECT_LT(worstRow, 1e-6);
    EXPECT_LT(worstPoint, 1e-5);
  }
}

// Rectifying rendered images of the distorted pair gives what the rectified cameras see.
TEST_F(RectifierSyntheticPair, RectifiedImagesMatchTheRectifiedCamerasRendering) {
  odometry::Parameters parameters;
  parameters.tracker.undistortEnabled = true;
  const auto rectifier = rectify(parameters);
  const auto [first, second] = rectifier->getCameras();
  struct Side {
    std::shared_ptr<const Camera> input;
    std::shared_ptr<const Camera> rectified;
    Eigen::Isometry3d pose;
  };
  for (const Side& side : {Side{firstInput_, first, poses_.leftToWorld},
                           Side{secondInput_, second, poses_.rightToWorld}}) {
    // The undistorter is made for the target camera, while the source camera is passed with the
    // image in process(). The expected image is rendered directly through the target camera from
    // the same pose.
    const auto undistorter =
        FrameUndistorter::createFor(752, 480, side.rectified, parameters.tracker);
    const cv::Mat raw = test_support::renderImage(scene_, {*side.input, side.pose});
    const cv::Mat rectified =
        undistorter->process(*util::Bitmap::createFromMat(raw), side.input).image->getMatConst();
    const cv::Mat expected = test_support::renderImage(scene_, {*side.rectified, side.pose});

    double sum = 0;
    int count = 0;
    for (int y = 0; y < rectified.rows; ++y) {
      for (int x = 0; x < rectified.cols; ++x) {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        // Follows the rectified pixel back to its source. Pixels without a ray or a projection are
        // skipped, as are sources within 2 pixels of the border of the 752x480 input, whose last
        // column is 751 and last row 479. There the rectified image may lack data that the direct
        // rendering has.
        if (!side.rectified->pixelToRay(Eigen::Vector2d(x, y), ray) ||
            !side.input->rayToPixel(ray, pixel) || pixel.x() < 2 || pixel.y() < 2 ||
            pixel.x() > 749 || pixel.y() > 477) {
          continue;
        }
        // The 8-bit values are promoted to int before the subtraction, so a negative difference
        // does not wrap around.
        sum += std::abs(rectified.at<std::uint8_t>(y, x) - expected.at<std::uint8_t>(y, x));
        ++count;
      }
    }
    // More than 70 percent of the pixels must have been compared, which also rules out a division
    // by zero below. Multiplying before dividing keeps the integer arithmetic from losing the
    // fraction.
    ASSERT_GT(count, rectified.total() * 7 / 10);
    // A mean difference in grey levels leaves room for the smoothing that resampling causes at
    // texture edges.
    EXPECT_LT(sum / count, 2.5);
  }
}

// ---------------------------------------------------------------------------------------------
// Real stereo frames.

// The vertical offset of the patch around `corner` of `left` in `right`, searched over the
// disparities of a near scene and a few rows up and down, with a sub-pixel parabola fit;
// nothing when the best match is weak.
std::optional<double> rowOffset(const cv::Mat& left, const cv::Mat& right, cv::Point corner) {
  // These give a 15x15 patch and, away from the borders, a 139x27 search area, so the score map
  // has 125 columns and 13 rows. The rows stand for offsets from -6 to +6.
  constexpr int kHalfPatch = 7;
  constexpr int kRows = 6;
  constexpr int kMaxDisparity = 120;
  const cv::Rect patch(corner.x - kHalfPatch, corner.y - kHalfPatch, 2 * kHalfPatch + 1,
                       2 * kHalfPatch + 1);
  // A point appears further left in the right image by its disparity, so the area reaches 120
  // pixels to the left and just 4 to the right. It is then clipped to the image.
  const cv::Rect search =
      cv::Rect(corner.x - kHalfPatch - kMaxDisparity, corner.y - kHalfPatch - kRows,
               2 * kHalfPatch + 1 + kMaxDisparity + 4, 2 * kHalfPatch + 1 + 2 * kRows) &
      cv::Rect(0, 0, right.cols, right.rows);
  // The patch must lie wholly inside the left image. The clipped area must leave at least three
  // score rows and columns, since the parabola needs a row on either side of the peak.
  if ((patch & cv::Rect(0, 0, left.cols, left.rows)) != patch || search.height < patch.height + 2 ||
      search.width < patch.width + 2) {
    return std::nullopt;
  }
  cv::Mat scores;
  // This score subtracts the mean and normalises, so a difference in brightness or contrast
  // between the two cameras does not lower it. A perfect match scores 1.
  cv::matchTemplate(right(search), left(patch), scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(scores, nullptr, &best, nullptr, &at);
  // A peak on the first or last row may belong to a better match outside the area, and reading its
  // neighbours below would leave the score map.
  if (best < 0.9 || at.y == 0 || at.y == scores.rows - 1) return std::nullopt;
  const float above = scores.at<float>(at.y - 1, at.x);
  const float centre = scores.at<float>(at.y, at.x);
  const float below = scores.at<float>(at.y + 1, at.x);
  const double curvature = above - 2.0 * centre + below;
  // Places the peak of the parabola through the three scores. With 0.90, 0.98 and 0.94 the
  // curvature is -0.12 and the result is 0.5 * -0.04 / -0.12, about 0.17 rows down. Equal scores
  // have no curvature and give 0, which avoids dividing by zero.
  const double subpixel = curvature < 0 ? 0.5 * (above - below) / curvature : 0.0;
  // Converts the score row back to an image row at the patch centre, using the clipped top of the
  // area. For a corner on row 100 the unclipped area starts at row 87, so a peak in score row 6
  // gives 87 + 6 + 7 = 100, an offset of zero.
  const double rightRow = search.y + at.y + subpixel + kHalfPatch;
  return rightRow - corner.y;
}

TEST(StereoRectifierRealData, EurocPairRowsAgree) {
  QUORLIS_REQUIRE_SHARED_DATA(test_support::kEurocFolder);
  CommandLineParameters run(0, nullptr, true);
  run.cameras = test_support::readEurocCalibration();
  ASSERT_EQ(run.cameras.size(), 2u);
  run.parameters.tracker.undistortEnabled = true;

  // The matrices must be in the same order as the two calibrations passed below, first camera
  // first.
  const Matrices imuToCameras = {run.cameras[0].imuToCamera, run.cameras[1].imuToCamera};
  const auto rectifier =
      StereoRectifier::create(run.cameras[0].imageWidth, run.cameras[0].imageHeight, run.cameras[0],
                              run.cameras[1], imuToCameras, run.parameters);
  const auto rectifiedCameras = rectifier->getCameras();
  const std::shared_ptr<const Camera> rectified[2] = {rectifiedCameras.first,
                                                      rectifiedCameras.second};
  // The pair's baseline is about 11 cm: q is the inverse baseline.
  EXPECT_NEAR(1 / rectifier->getDisparityToDepth()(3, 2), 0.11, 0.005);

  for (const char* frame : {"1403715273262142976.png", "1403715275262142976.png"}) {
    SCOPED_TRACE(frame);
    cv::Mat images[2];
    for (int i = 0; i < 2; ++i) {
      const api::CameraCalibration& camera = run.cameras[i];
      // Built from the calibration of the recorded camera, so its lens distortion is undone when
      // the frame is mapped to the rectified camera.
      const std::shared_ptr<const Camera> input =
          createCamera(camera, camera.imageWidth, camera.imageHeight);
      const cv::Mat raw = readGreyPng(test_support::eurocFramePath(i, frame));
      ASSERT_FALSE(raw.empty());
      const auto undistorter =
          FrameUndistorter::createFor(raw.cols, raw.rows, rectified[i], run.parameters.tracker);
      images[i] =
          undistorter->process(*util::Bitmap::createFromMat(raw), input).image->getMatConst();
    }

    std::vector<cv::Point2f> corners;
    cv::goodFeaturesToTrack(images[0], corners, 400, 0.01, 12);
    std::vector<double> offsets;
    for (const cv::Point2f& corner : corners) {
      // The patch needs whole pixels. Rounding adds no bias, because the offset is measured from
      // the same rounded position.
      const std::optional<double> offset =
          rowOffset(images[0], images[1], cv::Point(cvRound(corner.x), cvRound(corner.y)));
      // The magnitude is kept so that offsets up and down cannot cancel out. Corners without a
      // reliable match are left out.
      if (offset) offsets.push_back(std::abs(*offset));
    }
    // Ensures that the quantiles below rest on a reasonable number of matches.
    ASSERT_GT(offsets.size(), 60u) << "of " << corners.size() << " corners";
    // Quantiles are used instead of the maximum because a few corners can match the wrong place,
    // for example on repeating texture. Half of the offsets must stay below about half a pixel and
    // nine tenths below one.
    EXPECT_LT(quantile(offsets, 0.5), 0.5);
    EXPECT_LT(quantile(offsets, 0.9), 1.0);
  }
}

}  // namespace
}  // namespace tracker
