// The iterative track triangulation: Gauss-Newton over an inverse-depth point anchored at the
// first observation, with the derivative of the estimate carried through every iteration.
//
// Notation: θ = (α, β, ρ) is the point in the anchor camera in inverse-depth form, X(θ) its
// Cartesian form, T = ∂X/∂θ. The world point is P = c0 + M0ᵀ X; observation j sees
// h_j = M_j (P - c_j) and has the residual r_j = x_j - π(h_j), π(h) = (h.x/h.z, h.y/h.z), with
// Π_j = ∂π/∂h and J_j = ∂r_j/∂θ = -Π_j A_j, A_j = M_j M0ᵀ T.
//
// One iteration solves H δ = g (H = Σ J_jᵀ J_j, g = Σ J_jᵀ r_j) and sets θ' = θ - δ, so for any
// quantity ξ the derivative is dθ' = dθ - H⁻¹ (dg - dH δ). With e_j = r_j - J_j δ,
// dg - dH δ = Σ_j dJ_jᵀ e_j + J_jᵀ (dr_j - dJ_j δ), where d includes the change of θ. The part
// through θ is linear in dθ (a 3x3 matrix K for all columns at once); the rest comes from the
// poses of observation j and the anchor and from observation j's velocity.

#include <cmath>

#include <Eigen/Cholesky>

#include "odometry/visual_update/internal/triangulation_workspace.h"
#include "odometry/visual_update/track_triangulator.h"
#include "odometry/visual_update/two_view_triangulation.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

// The cost before the first iteration, so that at least two iterations run.
constexpr double kInitialCost = 1e10;
// Residuals (normalised coordinates) of a smaller RMS are rounding noise: exact observations of
// the point. Their cost jumps around from one iteration to the next, so its relative change says
// nothing.
constexpr double kNegligibleResidual = 1e-12;

// Π = ∂π/∂h at h.
Eigen::Matrix<double, 2, 3> projectionDerivative(const Eigen::Vector3d& h) {
  const double inverseZ = 1.0 / h.z();
  Eigen::Matrix<double, 2, 3> d;
  d << inverseZ, 0, -h.x() * inverseZ * inverseZ,  //
      0, inverseZ, -h.y() * inverseZ * inverseZ;
  return d;
}

// The change of Π for a change dh of h.
Eigen::Matrix<double, 2, 3> projectionDerivativeChange(const Eigen::Vector3d& h,
                                                       const Eigen::Vector3d& dh) {
  const double inverseZ = 1.0 / h.z();
  const double inverseZ2 = inverseZ * inverseZ;
  const double dz = dh.z();
  Eigen::Matrix<double, 2, 3> d;
  d << -dz * inverseZ2, 0, -dh.x() * inverseZ2 + 2 * h.x() * dz * inverseZ2 * inverseZ,  //
      0, -dz * inverseZ2, -dh.y() * inverseZ2 + 2 * h.y() * dz * inverseZ2 * inverseZ;
  return d;
}

// ∂T/∂θ_i for T = ∂X/∂θ at θ = (α, β, ρ).
std::array<Eigen::Matrix3d, 3> inverseDepthDerivativeChanges(const Eigen::Vector3d& theta) {
  const double inverseRho = 1.0 / theta.z();
  const double inverseRho2 = inverseRho * inverseRho;
  const double inverseRho3 = inverseRho2 * inverseRho;
  std::array<Eigen::Matrix3d, 3> d;
  for (Eigen::Matrix3d& m : d) m.setZero();
  d[0](0, 2) = -inverseRho2;
  d[1](1, 2) = -inverseRho2;
  d[2](0, 0) = d[2](1, 1) = -inverseRho2;
  d[2](0, 2) = 2 * theta.x() * inverseRho3;
  d[2](1, 2) = 2 * theta.y() * inverseRho3;
  d[2](2, 2) = 2 * inverseRho3;
  return d;
}

}  // namespace

TriangulationStatus TrackTriangulator::triangulateIterative(const TriangulationInput& input,
                                                            TriangulationResult& result) {
  const OdometryParameters& settings = parameters_.odometry;
  const std::vector<ObservationPose>& poses = input.poses;
  const int n = static_cast<int>(poses.size());
  const int second = input.layout == TrackLayout::STEREO ? n / 2 - 1 : n - 1;
  // Range-checked: a track needs one observation (two in the stereo layout).
  const ObservationPose& anchor = poses.at(0);
  const ObservationPose& secondPose = poses.at(second);
  const Eigen::Vector2d& secondVelocity = input.velocities.at(second);

  Eigen::Vector3d X;
  Eigen::Matrix<double, 3, 15> startDerivative;
  if (!trackJacobian(anchor, secondPose, input.coordinates.at(0), input.coordinates.at(second),
                     input.velocities.at(0), secondVelocity, input.computeJacobians,
                     input.timeShift, X, startDerivative)) {
    return TriangulationStatus::NO_STARTING_ESTIMATE;
  }
  Eigen::Vector3d theta;
  Eigen::Matrix3d T;
  toInverseDepth(X, theta, &T);

  const bool withDerivatives = input.computeJacobians;
  const int columns = Workspace::columnCount(n);
  const int timeColumn = columns - 1;
  Workspace& work = *workspace_;
  work.reserveColumns(columns);
  auto thetaDerivative = work.thetaDerivative.leftCols(columns);
  auto directTerms = work.directTerms.leftCols(columns);
  if (withDerivatives) {
    result.positionJacobians.clear();
    result.orientationJacobians.clear();
    thetaDerivative.setZero();
    thetaDerivative.middleCols<7>(0) += T * startDerivative.leftCols<7>();
    thetaDerivative.middleCols<7>(7 * second) += T * startDerivative.middleCols<7>(7);
    thetaDerivative.col(timeColumn) = T * startDerivative.col(14);
  }

  const unsigned iterationLimit = settings.triangulationMaxIterations;
  if (iterationLimit == 0) return TriangulationStatus::NOT_CONVERGED;

  const Eigen::Matrix3d& M0 = anchor.rotation;
  const double residualScale = settings.triangulationResidualScale;
  std::vector<Workspace::Projection>& projections = work.projections;
  projections.resize(n);
  Eigen::LDLT<Eigen::Matrix3d> ldlt;
  double previousCost = kInitialCost;
  bool previousNegligible = false;
  const double negligibleSquaredError = kNegligibleResidual * kNegligibleResidual * 2 * n;
  double rcond = 0;
  for (unsigned k = 0;;) {
    Eigen::Vector3d Xtheta;
    toInverseDepth(theta, Xtheta, &T);
    const Eigen::Matrix3d anchorToWorld = M0.transpose() * T;
    const Eigen::Vector3d P = anchor.centre + M0.transpose() * Xtheta;

    Eigen::Matrix3d H = Eigen::Matrix3d::Zero();
    Eigen::Vector3d g = Eigen::Vector3d::Zero();
    double squaredError = 0;
    for (int j = 0; j < n; ++j) {
      const ObservationPose& pose = poses[j];
      Workspace::Projection& o = projections[j];
      o.cameraPoint.noalias() = pose.rotation * (P - pose.centre);
      o.projectionDerivative = projectionDerivative(o.cameraPoint);
      o.residual = input.coordinates.at(j) - o.cameraPoint.head<2>() / o.cameraPoint.z();
      o.thetaToCamera.noalias() = pose.rotation * anchorToWorld;
      o.jacobian.noalias() = -o.projectionDerivative * o.thetaToCamera;
      H.noalias() += o.jacobian.transpose() * o.jacobian;
      g.noalias() += o.jacobian.transpose() * o.residual;
      squaredError += o.residual.squaredNorm();
    }
    ldlt.compute(H);
    const Eigen::Vector3d delta = ldlt.solve(g);

    if (withDerivatives) {
      const std::array<Eigen::Matrix3d, 3> dT = inverseDepthDerivativeChanges(theta);
      std::array<Eigen::Matrix3d, 3> dAnchorToWorld;
      std::array<Eigen::Vector3d, 3> dAnchorToWorldDelta;
      for (int i = 0; i < 3; ++i) {
        dAnchorToWorld[i].noalias() = M0.transpose() * dT[i];
        dAnchorToWorldDelta[i].noalias() = dAnchorToWorld[i] * delta;
      }
      const Eigen::Vector3d TDelta = T * delta;
      const Eigen::Vector3d anchorToWorldDelta = anchorToWorld * delta;
      const Eigen::Vector3d anchorOffset = Xtheta - anchor.imuToCameraTranslation;

      Eigen::Matrix3d K = Eigen::Matrix3d::Zero();
      directTerms.setZero();
      for (int j = 0; j < n; ++j) {
        const ObservationPose& pose = poses[j];
        const Workspace::Projection& o = projections[j];
        const Eigen::Vector2d e = o.residual - o.jacobian * delta;
        const Eigen::Vector3d epsilon = o.projectionDerivative.transpose() * e;
        const Eigen::Vector3d a = o.thetaToCamera * delta;
        const Eigen::Vector3d rotatedEpsilon = pose.rotation.transpose() * epsilon;
        // dg - dH δ of observation j is linear in the change dh of h_j, the change dA of A_j
        // (given as dAᵀ ε and dA δ) and a direct change dr of the residual besides -Π dh:
        //   -Aᵀ dΠ(dh)ᵀ e - dAᵀ ε + Jᵀ (dr - Π dh + dΠ(dh) a + Π dA δ) = Q dh - dAᵀ ε + Jᵀ Π dA δ
        // + Jᵀ dr, with dΠ(dh) the change of Π.
        const Eigen::Matrix<double, 3, 2> jacobianT = o.jacobian.transpose();
        const Eigen::Matrix3d jacobianTPi = jacobianT * o.projectionDerivative;
        Eigen::Matrix3d Q = -jacobianTPi;
        for (int m = 0; m < 3; ++m) {
          const Eigen::Matrix<double, 2, 3> dPi =
              projectionDerivativeChange(o.cameraPoint, Eigen::Vector3d::Unit(m));
          Q.col(m) += -o.thetaToCamera.transpose() * (dPi.transpose() * e) + jacobianT * (dPi * a);
        }
        // Changes of h and of A δ in world coordinates enter through M_j.
        const Eigen::Matrix3d QR = Q * pose.rotation;
        const Eigen::Matrix3d jacobianTPiR = jacobianTPi * pose.rotation;

        // Through θ: dh = A_j e_i, dA = M_j M0ᵀ ∂T/∂θ_i.
        K.noalias() += Q * o.thetaToCamera;
        for (int i = 0; i < 3; ++i) {
          K.col(i) += jacobianTPiR * dAnchorToWorldDelta[i] -
                      dAnchorToWorld[i].transpose() * rotatedEpsilon;
        }
        // The anchor pose moves P: ∂P/∂p0 = I, ∂P/∂q0k = D0kᵀ (X - t0); A_j through M0.
        directTerms.middleCols<3>(0) += QR;
        for (int m = 0; m < 4; ++m) {
          const Eigen::Matrix3d& D0 = anchor.rotationDerivatives[m];
          directTerms.col(3 + m) += QR * (D0.transpose() * anchorOffset) +
                                    jacobianTPiR * (D0.transpose() * TDelta) -
                                    T.transpose() * (D0 * rotatedEpsilon);
        }
        // Observation j's own pose: ∂h/∂p_j = -M_j, ∂h/∂q_jk = D_jk (P - c_j) + M_j D_jkᵀ t_j.
        const int poseColumn = 7 * j;
        directTerms.middleCols<3>(poseColumn) -= QR;
        const Eigen::Vector3d offset = P - pose.centre;
        for (int m = 0; m < 4; ++m) {
          const Eigen::Matrix3d& D = pose.rotationDerivatives[m];
          directTerms.col(poseColumn + 3 + m) +=
              Q * (D * offset) + QR * (D.transpose() * pose.imuToCameraTranslation) +
              jacobianTPi * (D * anchorToWorldDelta) -
              anchorToWorld.transpose() * (D.transpose() * epsilon);
        }
        // The time shift moves the measured coordinates by the velocity.
        if (input.timeShift) directTerms.col(timeColumn) += jacobianT * input.velocities.at(j);
      }
      directTerms.noalias() += K * thetaDerivative;
      thetaDerivative -= ldlt.solve(directTerms);
    }
    theta -= delta;

    rcond = ldlt.rcond();
    const double cost = 0.5 * squaredError / (residualScale * residualScale);
    // A relative change below the tolerance ends the iteration; so do two iterations in a row
    // whose residuals vanish up to rounding, where the relative change is not defined.
    const bool negligible = squaredError <= negligibleSquaredError;
    const bool converged =
        std::abs(cost - previousCost) < settings.triangulationCostTolerance * cost ||
        (negligible && previousNegligible);
    if (converged) break;
    if (++k >= iterationLimit) return TriangulationStatus::NOT_CONVERGED;
    previousCost = cost;
    previousNegligible = negligible;
  }

  if (rcond < settings.triangulationMinReciprocalCondition) {
    return TriangulationStatus::NO_INFORMATION;
  }
  Eigen::Vector3d Xanchor;
  toInverseDepth(theta, Xanchor, &T);
  result.point = anchor.centre + M0.transpose() * Xanchor;
  if (result.point == anchor.centre) return TriangulationStatus::AT_CAMERA_CENTRE;

  if (withDerivatives) {
    // point = c0 + M0ᵀ X(θ): through θ for every column, and directly through the anchor pose.
    const Eigen::Matrix3d anchorToWorld = M0.transpose() * T;
    const Eigen::Vector3d anchorOffset = Xanchor - anchor.imuToCameraTranslation;
    for (int j = 0; j < n; ++j) {
      Eigen::Matrix3d& position = result.positionJacobians.emplace_back();
      position.noalias() = anchorToWorld * thetaDerivative.middleCols<3>(7 * j);
      Eigen::Matrix<double, 3, 4>& orientation = result.orientationJacobians.emplace_back();
      orientation.noalias() = anchorToWorld * thetaDerivative.middleCols<4>(7 * j + 3);
    }
    result.positionJacobians[0] += Eigen::Matrix3d::Identity();
    for (int m = 0; m < 4; ++m) {
      result.orientationJacobians[0].col(m) +=
          anchor.rotationDerivatives[m].transpose() * anchorOffset;
    }
    result.timeShiftJacobian = anchorToWorld * thetaDerivative.col(timeColumn);
  }
  return isInFrontOfAllCameras(result.point, poses) ? TriangulationStatus::SUCCESS
                                                    : TriangulationStatus::BEHIND_CAMERA;
}

}  // namespace odometry
