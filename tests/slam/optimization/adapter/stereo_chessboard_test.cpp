// A real stereo calibration problem through the built-in problem: 13 views of a 9x6 chessboard
// (25 mm squares) by two 640x480 cameras. OpenCV finds the corners and each camera's intrinsics;
// the corners, undistorted to normalised coordinates, observe the board points from 13 board
// poses, camera 0 fixed and camera 1's transform free. Compared with cv::stereoCalibrate with the
// intrinsics fixed, and with the same problem solved by the Ceres problem.
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "parameters/parameters.h"
#include "slam/optimization/core/problem_adapter.h"
#include "tests/support/random_draws.h"
#include "tests/support/shared_data.h"

namespace {

constexpr char kFolder[] = "chessboard-stereo-640x480";
constexpr int kColumns = 9;
constexpr int kRows = 6;
constexpr double kSquare = 0.025;
const int kPairs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 13, 14};

struct CameraCorners {
  cv::Mat matrix;
  cv::Mat distortion;
  // Per image, the corners in pixels and undistorted to normalised coordinates.
  std::vector<std::vector<cv::Point2f>> pixels;
  std::vector<std::vector<cv::Point2f>> normalized;
};

std::vector<cv::Point3f> boardPoints() {
  std::vector<cv::Point3f> points;
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      points.emplace_back(static_cast<float>(column * kSquare), static_cast<float>(row * kSquare),
                          0.0f);
    }
  }
  return points;
}

// The chessboard corners of both cameras in every pair; false when a board is not found.
bool findCorners(std::array<CameraCorners, 2>& cameras, cv::Size& imageSize) {
  for (const int pair : kPairs) {
    for (int c = 0; c < 2; ++c) {
      char name[32];
      std::snprintf(name, sizeof name, "%s%02d.jpg", c == 0 ? "left" : "right", pair);
      const cv::Mat image = cv::imread(
          test_support::sharedDataPath(std::string(kFolder) + "/" + name), cv::IMREAD_GRAYSCALE);
      if (image.empty()) return false;
      imageSize = image.size();
      std::vector<cv::Point2f> corners;
      if (!cv::findChessboardCorners(image, cv::Size(kColumns, kRows), corners,
                                     cv::CALIB_CB_ADAPTIVE_THRESH | cv::CALIB_CB_NORMALIZE_IMAGE)) {
        return false;
      }
      cv::cornerSubPix(image, corners, cv::Size(11, 11), cv::Size(-1, -1),
                       cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30, 0.01));
      cameras[c].pixels.push_back(corners);
    }
  }
  return true;
}

// The problem's values: 13 board poses (camera 0 in the board frame), camera 1's transform from
// camera 0, and the 54 board points.
struct CalibrationValues {
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 4>> orientations;
  std::array<double, 3> fixedTranslation = {0, 0, 0};
  std::array<double, 4> fixedRotation = {0, 0, 0, 1};
  std::array<double, 3> translation;
  std::array<double, 4> rotation;
  std::vector<std::array<double, 3>> points;
};

std::array<double, 4> coefficients(const Eigen::Quaterniond& q) {
  return {q.x(), q.y(), q.z(), q.w()};
}

// Three corners held on the grid: two ends of the first row and the far end of the first column.
bool isHeld(int point) {
  return point == 0 || point == kColumns - 1 || point == (kRows - 1) * kColumns;
}

// Builds the problem with the trivial loss and residuals in pixels (weights f_x, f_y); with
// `posesOnly` camera 1 and every point are held.
void addCalibration(slam::ProblemAdapter& adapter, CalibrationValues& values,
                    const std::array<CameraCorners, 2>& cameras, bool posesOnly = false) {
  for (std::size_t k = 0; k < values.positions.size(); ++k) {
    adapter.addPose({values.positions[k].data(), values.orientations[k].data(), false, false});
  }
  adapter.addCamera(
      {values.fixedTranslation.data(), values.fixedRotation.data(), nullptr, 0, true, true, true});
  adapter.addCamera(
      {values.translation.data(), values.rotation.data(), nullptr, 0, posesOnly, posesOnly, true});
  for (std::size_t p = 0; p < values.points.size(); ++p) {
    adapter.addPoint({values.points[p].data(), posesOnly || isHeld(static_cast<int>(p))});
  }
  for (int c = 0; c < 2; ++c) {
    const auto fx = static_cast<float>(cameras[c].matrix.at<double>(0, 0));
    const auto fy = static_cast<float>(cameras[c].matrix.at<double>(1, 1));
    double* translation = c == 0 ? values.fixedTranslation.data() : values.translation.data();
    double* rotation = c == 0 ? values.fixedRotation.data() : values.rotation.data();
    for (std::size_t k = 0; k < values.positions.size(); ++k) {
      for (std::size_t p = 0; p < values.points.size(); ++p) {
        const cv::Point2f& n = cameras[c].normalized[k][p];
        adapter.addReprojectionError({{n.x, n.y},
                                      {fx, 0, 0, fy},
                                      0,
                                      nullptr,
                                      {values.positions[k].data(), values.orientations[k].data(),
                                       values.points[p].data(), translation, rotation}});
      }
    }
  }
  adapter.finalizeVariableOrdering();
}

// The built-in problem in either precision, or the Ceres problem; all with the plain loss.
std::unique_ptr<slam::ProblemAdapter> makeAdapter(bool singlePrecision, bool ceresProblem = false) {
  odometry::Parameters parameters;
  parameters.slam.singlePrecisionSolver = singlePrecision;
  parameters.slam.huberThreshold = 0;
  return ceresProblem ? slam::createCeresProblemAdapter(parameters)
                      : slam::createSparseLmProblemAdapter(parameters, 0);
}

TEST(StereoChessboard, CalibratesCameraOneLikeStereoCalibrate) {
  QUORLIS_REQUIRE_SHARED_DATA(kFolder);
  std::array<CameraCorners, 2> cameras;
  cv::Size imageSize;
  ASSERT_TRUE(findCorners(cameras, imageSize));
  const std::size_t views = std::size(kPairs);
  const std::vector<std::vector<cv::Point3f>> objectPoints(views, boardPoints());
  for (CameraCorners& camera : cameras) {
    std::vector<cv::Mat> rotations, translations;
    cv::calibrateCamera(objectPoints, camera.pixels, imageSize, camera.matrix, camera.distortion,
                        rotations, translations);
    for (const auto& pixels : camera.pixels) {
      std::vector<cv::Point2f> normalized;
      cv::undistortPoints(pixels, normalized, camera.matrix, camera.distortion);
      camera.normalized.push_back(normalized);
    }
  }
  cv::Mat stereoRotation, stereoTranslation, essential, fundamental;
  const double stereoRms = cv::stereoCalibrate(
      objectPoints, cameras[0].pixels, cameras[1].pixels, cameras[0].matrix, cameras[0].distortion,
      cameras[1].matrix, cameras[1].distortion, imageSize, stereoRotation, stereoTranslation,
      essential, fundamental, cv::CALIB_FIX_INTRINSIC);
  const double stereoBaseline = cv::norm(stereoTranslation);

  // The start: camera 0's board poses by PnP, camera 1 a rough guess, each a few degrees and
  // centimetres off; the board points on the grid, moved by millimetres except the held three.
  std::mt19937 generator(5);
  std::normal_distribution<double> normal;
  const auto turn = [&](double degrees) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(
        degrees * M_PI / 180, test_support::drawVector<3>(normal, generator).normalized()));
  };
  const auto shift = [&](double metres) -> Eigen::Vector3d {
    return metres * test_support::drawVector<3>(normal, generator).normalized();
  };
  CalibrationValues start;
  for (std::size_t k = 0; k < views; ++k) {
    cv::Mat rvec, tvec, rotation;
    cv::solvePnP(objectPoints[k], cameras[0].pixels[k], cameras[0].matrix, cameras[0].distortion,
                 rvec, tvec);
    cv::Rodrigues(rvec, rotation);
    Eigen::Matrix3d boardToCamera;
    Eigen::Vector3d t;
    cv::cv2eigen(rotation, boardToCamera);
    cv::cv2eigen(tvec, t);
    // Camera 0 in the board frame.
    const Eigen::Quaterniond orientation = Eigen::Quaterniond(boardToCamera.transpose()) * turn(3);
    const Eigen::Vector3d position = -boardToCamera.transpose() * t + shift(0.03);
    start.positions.push_back({position.x(), position.y(), position.z()});
    start.orientations.push_back(coefficients(orientation));
  }
  Eigen::Matrix3d cameraRotation;
  Eigen::Vector3d cameraTranslation;
  cv::cv2eigen(stereoRotation, cameraRotation);
  cv::cv2eigen(stereoTranslation, cameraTranslation);
  const Eigen::Vector3d startTranslation = cameraTranslation + shift(0.03);
  start.translation = {startTranslation.x(), startTranslation.y(), startTranslation.z()};
  start.rotation = coefficients(Eigen::Quaterniond(cameraRotation) * turn(3));
  for (std::size_t p = 0; p < kColumns * kRows; ++p) {
    const cv::Point3f& grid = objectPoints[0][p];
    Eigen::Vector3d point(grid.x, grid.y, grid.z);
    if (!isHeld(static_cast<int>(p))) point += shift(0.005);
    start.points.push_back({point.x(), point.y(), point.z()});
  }

  // OpenCV's camera 1 with the points on the grid, only the board poses refined: the
  // reprojection error of its solution in the units of this problem.
  CalibrationValues reference = start;
  reference.translation = {cameraTranslation.x(), cameraTranslation.y(), cameraTranslation.z()};
  reference.rotation = coefficients(Eigen::Quaterniond(cameraRotation));
  for (std::size_t p = 0; p < kColumns * kRows; ++p) {
    const cv::Point3f& grid = objectPoints[0][p];
    reference.points[p] = {grid.x, grid.y, grid.z};
  }
  auto referenceAdapter = makeAdapter(false);
  addCalibration(*referenceAdapter, reference, cameras, true);
  referenceAdapter->solve(100, -1);
  const double observations = 2.0 * views * kColumns * kRows;
  const double referenceRms =
      std::sqrt(referenceAdapter->evaluate(nullptr, nullptr, nullptr, nullptr) / observations);

  double finalCosts[2];
  for (const bool single : {false, true}) {
    SCOPED_TRACE(single ? "single precision" : "double precision");
    CalibrationValues values = start;
    auto adapter = makeAdapter(single);
    addCalibration(*adapter, values, cameras);
    Eigen::VectorXd startGradient;
    adapter->evaluate(nullptr, nullptr, nullptr, &startGradient);
    EXPECT_EQ(adapter->solve(100, -1), slam::SolveResult::IMPROVED);

    // Evaluated in double precision whichever precision solved.
    CalibrationValues evaluated = values;
    auto full = makeAdapter(false);
    addCalibration(*full, evaluated, cameras);
    Eigen::VectorXd gradient;
    const double cost = full->evaluate(nullptr, nullptr, nullptr, &gradient);
    finalCosts[single] = cost;
    if (!single) {
      EXPECT_LT(gradient.norm(), 1e-6 * startGradient.norm());
    }
    // The cost is ½|r|² over two coordinates per observation.
    const double rms = std::sqrt(cost / observations);
    const double baseline =
        Eigen::Vector3d(values.translation[0], values.translation[1], values.translation[2]).norm();
    EXPECT_NEAR(baseline, stereoBaseline, 0.01 * stereoBaseline);
    double offGrid = 0;
    for (std::size_t p = 0; p < values.points.size(); ++p) {
      const cv::Point3f& grid = objectPoints[0][p];
      offGrid = std::max(offGrid, (Eigen::Vector3d(values.points[p].data()) -
                                   Eigen::Vector3d(grid.x, grid.y, grid.z))
                                      .norm());
    }
    std::printf("largest distance of a board point from the grid: %.2f mm\n", 1e3 * offGrid);
    std::printf(
        "%s: RMS %.6f px per image coordinate, baseline %.5f m, gradient %.3g of its start; "
        "cv::stereoCalibrate (fixed intrinsics): returned RMS %.4f px, baseline %.5f m; its "
        "camera 1 with the points on the grid: RMS %.6f px per image coordinate\n",
        single ? "single" : "double", rms, baseline, gradient.norm() / startGradient.norm(),
        stereoRms, stereoBaseline, referenceRms);
  }
  EXPECT_LT(std::abs(finalCosts[1] - finalCosts[0]), 1e-4 * finalCosts[0]);
  std::printf("final cost %.10g (double), %.10g (single), relative difference %.2e\n",
              finalCosts[0], finalCosts[1],
              std::abs(finalCosts[1] - finalCosts[0]) / finalCosts[0]);

  // The Ceres problem, solved again until its cost stops falling (each solve ends at Ceres'
  // tolerances), reaches the built-in problem's cost.
  CalibrationValues values = start;
  auto ceresProblem = makeAdapter(false, true);
  addCalibration(*ceresProblem, values, cameras);
  int solves = 0;
  while (solves < 10 && ceresProblem->solve(100, -1) == slam::SolveResult::IMPROVED) ++solves;
  EXPECT_GT(solves, 0);
  auto full = makeAdapter(false);
  addCalibration(*full, values, cameras);
  const double ceresCost = full->evaluate(nullptr, nullptr, nullptr, nullptr);
  EXPECT_LT(std::abs(ceresCost - finalCosts[0]), 1e-6 * finalCosts[0]);
  std::printf("Ceres: final cost %.10g after %d solves, relative difference %.2e\n", ceresCost,
              solves, std::abs(ceresCost - finalCosts[0]) / finalCosts[0]);
}

}  // namespace
