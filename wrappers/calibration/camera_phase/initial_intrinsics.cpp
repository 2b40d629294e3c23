#include "wrappers/calibration/camera_phase/initial_intrinsics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "wrappers/calibration/camera_phase/internal/grid_rows.h"
#include "wrappers/calibration/camera_phase/internal/pattern_corners.h"

namespace rigcal {

namespace {

// The centre of the pixel grid, pixel centres lying at whole numbers.
Eigen::Vector2d imageCentre(int width, int height) {
  return Eigen::Vector2d(width * 0.5 - 0.5, height * 0.5 - 0.5);
}

// `v` scaled to unit length (not-a-number for a zero vector, which then fails the finite test).
Eigen::Vector3d unitLength(const Eigen::Vector3d& v) { return v * (1.0 / std::sqrt(v.squaredNorm())); }

// The homography from the board plane to the image, fitted over all corners by least squares;
// empty when OpenCV finds none.
cv::Mat boardToImageHomography(const CalibCornerData& record, const CalibrationPattern& pattern) {
  std::vector<cv::Point2f> board;
  std::vector<cv::Point2f> image;
  board.reserve(record.corners.size());
  image.reserve(record.corners.size());
  for (std::size_t j = 0; j < record.corners.size(); ++j) {
    const Eigen::Vector4d& position = patternCorner(pattern, record.corner_ids.at(j));
    board.emplace_back(static_cast<float>(position.x()), static_cast<float>(position.y()));
    image.emplace_back(static_cast<float>(record.corners[j].x()),
                       static_cast<float>(record.corners[j].y()));
  }
  return cv::findHomography(board, image);
}

}  // namespace

std::optional<double> gridRowGamma(const Eigen::MatrixXd& points) {
  // A circle has three degrees of freedom and C four entries: with fewer points the smallest
  // singular vector is not defined (a thin decomposition has no fourth column).
  if (points.rows() < 4) return std::nullopt;
  const Eigen::JacobiSVD<Eigen::MatrixXd> svd(points, Eigen::ComputeThinU | Eigen::ComputeThinV);
  const Eigen::Vector4d c = svd.matrixV().col(3);
  const double t = c[0] * c[0] + c[1] * c[1] + c[2] * c[3];
  if (!(t > 0.0)) return std::nullopt;
  const double s = std::sqrt(1.0 / t);
  const double nx = c[0] * s;
  const double ny = c[1] * s;
  // A row whose plane passes near the optical axis images to a nearly straight line through the
  // centre: the focal length is not observable from it.
  if (std::sqrt(nx * nx + ny * ny) > 0.95) return std::nullopt;
  const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
  return std::abs(c[2] * s / nz);
}

void forEachGridRowCandidate(
    const CalibCornerData& record, const std::vector<std::vector<int>>& rows,
    const Eigen::Vector2d& centre, std::size_t min_corners,
    const std::function<void(const Eigen::MatrixXd& points, std::size_t m)>& evaluate) {
  // Corner id → index into `corners`; a repeated id keeps its last position.
  std::unordered_map<int, std::size_t> cornerIndex;
  for (std::size_t i = 0; i < record.corner_ids.size(); ++i) {
    cornerIndex[record.corner_ids[i]] = i;
  }
  Eigen::MatrixXd points;
  for (const std::vector<int>& row : rows) {
    const std::size_t m = std::min(row.size(), min_corners);
    points.resize(static_cast<Eigen::Index>(row.size()), 4);
    Eigen::Index count = 0;
    for (int id : row) {
      const auto found = cornerIndex.find(id);
      if (found == cornerIndex.end()) continue;
      const Eigen::Vector2d uv = record.corners.at(found->second) - centre;
      points.row(count++) << uv.x(), uv.y(), 0.5, -0.5 * uv.squaredNorm();
      if (static_cast<std::size_t>(count) >= m) evaluate(points.topRows(count), m);
    }
  }
}

bool estimatePinholeFromCorners(
    const std::vector<std::reference_wrapper<const CalibCornerData>>& images,
    const CalibrationPattern& pattern, int width, int height, Eigen::Vector4d& intrinsics) {
  if (images.empty()) return false;
  const Eigen::Vector2d centre = imageCentre(width, height);
  const Eigen::Index equations = 2 * static_cast<Eigen::Index>(images.size());
  Eigen::MatrixXd a(equations, 2);
  Eigen::VectorXd b(equations);
  for (Eigen::Index k = 0; k < static_cast<Eigen::Index>(images.size()); ++k) {
    const cv::Mat fitted = boardToImageHomography(images[static_cast<std::size_t>(k)], pattern);
    if (fitted.empty()) return false;
    Eigen::Matrix3d h;
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) h(r, c) = fitted.at<double>(r, c);
    }
    // Principal point to the origin, so that K = diag(fx, fy, 1) and ω = K⁻ᵀK⁻¹ =
    // diag(1/fx², 1/fy², 1).
    h.row(0) -= centre.x() * h.row(2);
    h.row(1) -= centre.y() * h.row(2);
    const Eigen::Vector3d x = h.col(0);
    const Eigen::Vector3d y = h.col(1);
    const Eigen::Vector3d d1 = unitLength((x + y) / 2);
    const Eigen::Vector3d d2 = unitLength((x - y) / 2);
    const Eigen::Vector3d hx = unitLength(x);
    const Eigen::Vector3d hy = unitLength(y);
    // The board's axes are perpendicular in space (hxᵀ ω hy = 0), and so are its diagonals,
    // the axes having equal scale (d1ᵀ ω d2 = 0).
    a.row(2 * k) << hx[0] * hy[0], hx[1] * hy[1];
    b[2 * k] = -hx[2] * hy[2];
    a.row(2 * k + 1) << d1[0] * d2[0], d1[1] * d2[1];
    b[2 * k + 1] = -d1[2] * d2[2];
  }
  // Eigen's LDLT inverts pivots no larger than the smallest normal double as zero: a singular
  // system gives a zero component, hence an infinite focal length, not an error.
  const Eigen::Vector2d f = (a.transpose() * a).ldlt().solve(a.transpose() * b);
  intrinsics << std::sqrt(std::abs(1.0 / f[0])), std::sqrt(std::abs(1.0 / f[1])), centre.x(),
      centre.y();
  return intrinsics.allFinite();
}

bool estimateIntrinsicsFromGridRows(const CalibCornerData& record, CalibrationPattern& pattern,
                                    int width, int height, Eigen::Vector4d& intrinsics,
                                    std::size_t min_corners, const PoseRansacOptions& options) {
  if (record.corner_ids.empty()) return false;
  const Eigen::Vector2d centre = imageCentre(width, height);
  const std::vector<std::vector<int>> rows = makeCalibrationPattern(pattern)->getCornerIdRows();
  if (rows.empty()) return false;

  double bestScore = std::numeric_limits<double>::max();
  double bestGamma = 0.0;
  bool found = false;
  forEachGridRowCandidate(record, rows, centre, min_corners, [&](const Eigen::MatrixXd& points,
                                                                 std::size_t m) {
    const std::optional<double> gamma = gridRowGamma(points);
    if (!gamma) return;
    // The candidate is judged by the pose RANSAC finds under it and by how well that pose
    // reprojects all the image's corners, not only the row's.
    UnifiedCamera<double>::VecN parameters;
    parameters << *gamma / 2, *gamma / 2, centre.x(), centre.y(), 0.5;
    const UnifiedCamera<double> camera(parameters);
    util::SE3 T_a_c;
    if (estimatePatternPoseRansac(camera, record, pattern, T_a_c, options) < m) return;
    double sum = 0.0;
    const std::size_t measured = sumReprojectionErrors(camera, record, pattern, T_a_c, sum);
    if (measured < m) return;
    const double score = sum / static_cast<double>(measured);
    if (score < bestScore) {
      bestScore = score;
      bestGamma = *gamma;
      found = true;
    }
  });
  if (!found) return false;
  intrinsics << bestGamma / 2, bestGamma / 2, centre.x(), centre.y();
  return true;
}

std::size_t sumReprojectionErrors(const UnifiedCamera<double>& camera,
                                  const CalibCornerData& record,
                                  const CalibrationPattern& pattern,
                                  const util::SE3& T_pattern_camera, double& sum) {
  sum = 0.0;
  if (record.corners.empty()) return 0;
  const util::SE3 T_camera_pattern = T_pattern_camera.inverse();
  const Eigen::Matrix3d rotation = T_camera_pattern.so3().matrix();
  const Eigen::Vector3d& translation = T_camera_pattern.translation();
  const UnifiedCamera<double>::VecN& parameters = camera.getParam();
  const double alpha = parameters[4];
  for (std::size_t i = 0; i < record.corners.size(); ++i) {
    const Eigen::Vector4d& position = patternCorner(pattern, record.corner_ids.at(i));
    const Eigen::Vector3d p = rotation * position.head<3>() + position[3] * translation;
    const double den = alpha * p.norm() + (1 - alpha) * p.z();
    const Eigen::Vector2d projection(parameters[0] * p.x() / den + parameters[2],
                                     parameters[1] * p.y() / den + parameters[3]);
    sum += (projection - record.corners[i]).norm();
  }
  return record.corners.size();
}

}  // namespace rigcal
