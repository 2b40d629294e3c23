/*
 * Evaluates a rotation spline and its body angular velocity by walking the four neighbouring knot
 * pairs of the segment that contains the requested time. Cumulative weights scale each pair's
 * relative rotation, and their time derivatives drive the velocity recursion. Jacobians are first
 * formed per pair; each inner knot then collects one term from the pair it ends and one of
 * opposite sign from the pair it starts.
 */
#include "wrappers/calibration/spline/so3_spline.h"

#include "util/so3_jacobians.h"
#include "wrappers/calibration/spline/internal/spline_segment.h"

namespace rigcal {

using namespace spline_internal;

namespace {

using SO3 = util::SO3;
using Vec3 = Eigen::Vector3d;
using Mat3 = Eigen::Matrix3d;

// Log(p_i⁻¹ p_{i+1}).
Vec3 knotDifference(const SO3& earlier, const SO3& later) { return (earlier.inverse() * later).log(); }

}  // namespace

So3Spline<5, double>::So3Spline(std::int64_t dt_ns, std::int64_t start_t_ns)
    : dt_ns_(dt_ns), start_t_ns_(start_t_ns) {
  fillInversePowers(dt_ns_, pow_inv_dt_);
}

// With five knots, start 0 and an interval of 10 the last valid time is 9. With fewer than five
// the result lies before the start, so the range is empty.
std::int64_t So3Spline<5, double>::maxTimeNs() const {
  return start_t_ns_ + (static_cast<std::int64_t>(knots_.size()) - (N - 1)) * dt_ns_ - 1;
}

SO3 So3Spline<5, double>::evaluate(std::int64_t time_ns, JacobianStruct* J) const {
  const Segment segment =
      locateSegment(time_ns, start_t_ns_, dt_ns_, knots_.size(), __PRETTY_FUNCTION__);
  const Vector5d c = cumulativeBlendingMatrix() * powerBasis(0, segment.u);
  const auto knot = [&](int k) -> const SO3& { return knots_[segment.s + k]; };

  SO3 r = knot(0);
  // H is the effect of the current knot through the pairs already processed. It starts as identity
  // because knot 0 rotates the whole product directly.
  Mat3 H = Mat3::Identity();
  for (int i = 0; i < N - 1; ++i) {
    const SO3 inverse = knot(i).inverse();
    const Vec3 delta = (inverse * knot(i + 1)).log();
    const Vec3 scaled = c[i + 1] * delta;
    if (J != nullptr) {
      Mat3 left, leftInverse;
      util::leftJacobianSO3(scaled, left);
      util::leftJacobianInvSO3(delta, leftInverse);
      J->knot_jacobians[i] = H;
      // This needs the prefix r from before pair i is multiplied in. Knot i + 1 gets H and knot i
      // gets its negative, so the five Jacobians telescope to the identity: turning all knots
      // alike turns the result alike.
      H = c[i + 1] * r.matrix() * left * leftInverse * inverse.matrix();
      J->knot_jacobians[i] -= H;
    }
    r = r * SO3::exp(scaled);
  }
  if (J != nullptr) {
    J->start_idx = static_cast<std::size_t>(segment.s);
    J->knot_jacobians[N - 1] = H;
  }
  return r;
}

Vec3 So3Spline<5, double>::velocityBody(std::int64_t time_ns) const {
  const Segment segment =
      locateSegment(time_ns, start_t_ns_, dt_ns_, knots_.size(), __PRETTY_FUNCTION__);
  const Vector5d c = cumulativeBlendingMatrix() * powerBasis(0, segment.u);
  const Vector5d dc = pow_inv_dt_[1] * (cumulativeBlendingMatrix() * powerBasis(1, segment.u));
  Vec3 omega = Vec3::Zero();
  for (int j = 1; j < N; ++j) {
    const Vec3 delta = knotDifference(knots_[segment.s + j - 1], knots_[segment.s + j]);
    // Re-expresses the velocity so far in the frame after this pair's rotation, then adds the
    // pair's own rate. In the first pass omega is zero, which leaves dc[1] times the first
    // difference.
    omega = SO3::exp(-c[j] * delta) * omega + dc[j] * delta;
  }
  return omega;
}

// A null J is accepted and skips just the final assembly; the two passes run either way.
Vec3 So3Spline<5, double>::velocityBody(std::int64_t time_ns, JacobianStruct* J) const {
  const Segment segment =
      locateSegment(time_ns, start_t_ns_, dt_ns_, knots_.size(), __PRETTY_FUNCTION__);
  const Vector5d c = cumulativeBlendingMatrix() * powerBasis(0, segment.u);
  const Vector5d dc = pow_inv_dt_[1] * (cumulativeBlendingMatrix() * powerBasis(1, segment.u));
  const auto knot = [&](int k) -> const SO3& { return knots_[segment.s + k]; };

  // Backward pass: per knot pair i the difference δ_i, A_i = d δ_i / d(left increment of the
  // later knot), B_i = J_r(−c δ_i), C_i = R(E_3 ⋯ E_{i+1}) and E_i = Exp(−c δ_i).
  std::array<Vec3, N - 1> delta;
  std::array<Mat3, N - 1> A, B, C;
  std::array<SO3, N - 1> E;
  SO3 Q;
  for (int i = N - 2; i >= 0; --i) {
    delta[i] = knotDifference(knot(i), knot(i + 1));
    Mat3 rightInverse;
    util::rightJacobianInvSO3(delta[i], rightInverse);
    A[i] = rightInverse * knot(i + 1).inverse().matrix();
    util::rightJacobianSO3(-c[i + 1] * delta[i], B[i]);
    // Stored before Q takes in E[i], so C[i] holds the rotations of the later pairs alone and C[3]
    // is the empty product.
    C[i] = Q.matrix();
    E[i] = SO3::exp(-c[i + 1] * delta[i]);
    Q = Q * E[i];
  }

  // Forward pass: ω_{j+1} = E_j ω_j + c′_{j+1} δ_j and G_j = dω / dδ_j · A_j.
  std::array<Mat3, N - 1> G;
  Vec3 omega = dc[1] * delta[0];
  G[0] = dc[1] * C[0] * A[0];
  for (int j = 1; j < N - 1; ++j) {
    // Uses omega from before this pair, so it must precede the update below. C[j - 1] already
    // contains E[j], the factor left over from differentiating Exp(-c δ) ω.
    G[j] = (c[j + 1] * C[j - 1] * util::SO3::hat(omega) * B[j] + dc[j + 1] * C[j]) * A[j];
    omega = E[j] * omega + dc[j + 1] * delta[j];
  }

  if (J != nullptr) {
    J->start_idx = static_cast<std::size_t>(segment.s);
    J->knot_jacobians[0] = -G[0];
    // Knot k ends pair k - 1 and starts pair k, hence the opposite signs. The five blocks sum to
    // zero, as a common world rotation leaves the body velocity unchanged.
    for (int k = 1; k < N - 1; ++k) J->knot_jacobians[k] = G[k - 1] - G[k];
    J->knot_jacobians[N - 1] = G[N - 2];
  }
  return omega;
}

}  // namespace rigcal
