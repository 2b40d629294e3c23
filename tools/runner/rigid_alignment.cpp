/*
 * Fits a motion between two sets of matching points, held as matrix columns, and gives either the
 * motion as a 4x4 transform or what is left between the sets after it. Column i of one matrix must
 * belong to column i of the other. One pair of functions allows a full rotation through Eigen's
 * umeyama, the other a turn about z through fitYaw.
 */
#include "tools/runner/rigid_alignment.h"

#include <cmath>
#include <cstddef>

#include <Eigen/Geometry>

namespace tools {

Eigen::Matrix3Xd pointColumns(const std::vector<Eigen::Vector3d>& points) {
  Eigen::Matrix3Xd columns(3, static_cast<Eigen::Index>(points.size()));
  for (std::size_t i = 0; i < points.size(); ++i) {
    columns.col(static_cast<Eigen::Index>(i)) = points[i];
  }
  return columns;
}

// The final false turns off umeyama's scale estimate, so a wrong scale in the estimate remains
// visible in the residuals.
Eigen::Matrix4d rigidAlignment(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth) {
  return Eigen::umeyama(estimated, truth, false);
}

Eigen::Matrix3Xd rigidAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                         const Eigen::Matrix3Xd& truth) {
  const Eigen::Matrix4d alignment = rigidAlignment(estimated, truth);
  const Eigen::Matrix3Xd aligned =
      (alignment.topLeftCorner<3, 3>() * estimated).colwise() + alignment.topRightCorner<3, 1>();
  return aligned - truth;
}

namespace {

// The turn about the vertical that best aligns `estimated` onto `truth` about their means.
struct YawFit {
  Eigen::Vector3d estimatedMean;
  Eigen::Vector3d truthMean;
  Eigen::Matrix3d rotation;
};

// Solves for the angle in closed form. A centred estimate (1, 0) with its truth at (0, 1) gives
// cosine 0 and sine 1, so atan2 yields a quarter turn, which carries x onto y. Heights affect the
// means but not the angle.
YawFit fitYaw(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth) {
  YawFit fit;
  fit.estimatedMean = estimated.rowwise().mean();
  fit.truthMean = truth.rowwise().mean();
  const Eigen::Matrix3Xd e = estimated.colwise() - fit.estimatedMean;
  const Eigen::Matrix3Xd g = truth.colwise() - fit.truthMean;
  // Maximises the sum of g · Rz(yaw) e over the horizontal components.
  const double cosine = (g.row(0).cwiseProduct(e.row(0)) + g.row(1).cwiseProduct(e.row(1))).sum();
  const double sine = (g.row(1).cwiseProduct(e.row(0)) - g.row(0).cwiseProduct(e.row(1))).sum();
  fit.rotation =
      Eigen::AngleAxisd(std::atan2(sine, cosine), Eigen::Vector3d::UnitZ()).toRotationMatrix();
  return fit;
}

}  // namespace

Eigen::Matrix4d yawAlignment(const Eigen::Matrix3Xd& estimated, const Eigen::Matrix3Xd& truth) {
  const YawFit fit = fitYaw(estimated, truth);
  Eigen::Matrix4d alignment = Eigen::Matrix4d::Identity();
  alignment.topLeftCorner<3, 3>() = fit.rotation;
  // Chosen so that the estimate's mean lands exactly on the truth's.
  alignment.topRightCorner<3, 1>() = fit.truthMean - fit.rotation * fit.estimatedMean;
  return alignment;
}

Eigen::Matrix3Xd yawAlignmentResiduals(const Eigen::Matrix3Xd& estimated,
                                       const Eigen::Matrix3Xd& truth) {
  const YawFit fit = fitYaw(estimated, truth);
  // Both sides are taken about their means, so the translation cancels; the result equals applying
  // yawAlignment and subtracting the truth.
  return fit.rotation * (estimated.colwise() - fit.estimatedMean) -
         (truth.colwise() - fit.truthMean);
}

}  // namespace tools
