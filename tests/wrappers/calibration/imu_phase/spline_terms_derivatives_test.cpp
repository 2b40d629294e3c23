// Every block of every camera-IMU term against central differences of the evaluated error,
// through the optimiser's own increment rule:
//  - the right-hand side b = Σ JᵀWr is half the gradient of the error, at a state whose
//    residuals are not zero;
//  - the normal matrix H = Σ JᵀWJ is the derivative of b at a state whose residuals are zero,
//    where the second-order terms of the residuals drop out.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/imu_phase/spline_state_fixture.h"
#include "tests/wrappers/calibration/model_cases.h"

namespace rigcal {
namespace {

using namespace testing_support;

// Each value picks one accumulate call in runTerm and with it one measurement list of the state,
// so lists that belong to other terms have no effect on a check.
enum class Term { kPoses, kAccel, kGyro, kCorners, kMocap };

// The tests fill this by position, so the order of the members matters: Flags{false, false, true,
// false} turns the IMU scale on and gravity off. A plain Flags{} optimises gravity and none of the
// other three.
struct Flags {
  bool opt_intrinsics = false;
  bool opt_cam_time_offset = false;
  bool opt_imu_scale = false;
  bool opt_g = true;
};

// Both times lie well inside the 60 ms of trajectory, so a time offset of 1 or 2 ms plus the 1000
// ns difference step still evaluates the spline within its range.
const std::int64_t kMeasurementTimes[] = {kStateStart + 3456789, kStateStart + 27000000};

// Works for the Linearizer and the Evaluator alike because both offer the same accumulate calls.
// That keeps the derivative and the error it is compared with on the same measurements.
template <class Terms>
void runTerm(Terms& terms, const Optimization& state, Term term) {
  switch (term) {
    case Term::kPoses: terms.accumulate_poses(state.pose_measurements); break;
    case Term::kAccel: terms.accumulate_accel(state.accel_measurements); break;
    case Term::kGyro: terms.accumulate_gyro(state.gyro_measurements); break;
    case Term::kCorners:
      for (const PatternCornersData& record : state.corner_measurements) {
        // The camera is fixed to index 0, as the small state has a single one; corner records must
        // therefore be made for camera 0.
        terms.accumulate_corners(record, state.calib->camera_models[0]);
      }
      break;
    case Term::kMocap: terms.accumulate_mocap(state.mocap_measurements); break;
  }
}

LinearizeBase<double>::CalibCommonData commonData(const Optimization& state, const Flags& flags) {
  LinearizeBase<double>::CalibCommonData ccd = state.ccd;
  ccd.opt_intrinsics = flags.opt_intrinsics;
  ccd.opt_cam_time_offset = flags.opt_cam_time_offset;
  ccd.opt_imu_scale = flags.opt_imu_scale;
  ccd.opt_g = flags.opt_g;
  // The perturbed corners are off by at most √(0.7² + 0.5²) ≈ 0.86, below this threshold.
  ccd.huber_thresh = 4.0;
  return ccd;
}

// Linearises one term in a fresh accumulator, so nothing carries over between calls. The dense
// normal matrix is built only when H is given, which keeps the many calls from the difference loop
// cheaper.
Eigen::VectorXd rhs(const Optimization& state, Term term, const Flags& flags,
                    Eigen::MatrixXd* H = nullptr) {
  Linearizer lopt(state.problem_size, &state.spline, commonData(state, flags));
  runTerm(lopt, state, term);
  if (H != nullptr) {
    lopt.accum.collectTriplets();
    // Diagonal blocks are stored whole; the solve reads the lower triangle only.
    const Eigen::MatrixXd lower =
        Eigen::MatrixXd(lopt.accum.systemMatrix()).triangularView<Eigen::Lower>();
    *H = lower + lower.transpose();
    // The sum above counts the diagonal twice: an entry 3 would come out as 6. Writing the
    // diagonal back from `lower` corrects that.
    H->diagonal() = lower.diagonal();
  }
  return lopt.accum.rhs();
}

// Uses the same common data and measurements as rhs, so its differences can be compared with that
// right-hand side.
double evaluatedError(const Optimization& state, Term term, const Flags& flags) {
  Evaluator eopt(state.problem_size, &state.spline, commonData(state, flags));
  runTerm(eopt, state, term);
  return eopt.error;
}

// f at the state moved by ±h along entry i, through applyIncrement.
template <class F>
auto centralDifference(Optimization& state, std::size_t i, double h, F f) {
  // Both moves start from this copy. Restoring it brings back the exact values, whereas adding the
  // opposite increment could leave rounding or a clipped parameter behind. `f` must read `state`
  // itself, not a copy taken earlier.
  const StateCopy copy(state);
  Eigen::VectorXd inc = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(state.problem_size));
  inc[static_cast<Eigen::Index>(i)] = h;
  state.applyIncrement(inc, state.offset_cam_intrinsics);
  const auto plus = f();
  copy.restore(state);
  inc[static_cast<Eigen::Index>(i)] = -h;
  state.applyIncrement(inc, state.offset_cam_intrinsics);
  const auto minus = f();
  copy.restore(state);
  // The conversion to the type of `plus` matters for vectors: Eigen would otherwise return an
  // unevaluated expression that refers to the locals `plus` and `minus`.
  return decltype(plus)((plus - minus) / (2 * h));
}

// Step of the central differences; on the time offsets (seconds) it is a whole 1000 ns.
constexpr double kStep = 1e-6;

// The entries a term leaves out by its flags although its residuals depend on them.
std::vector<bool> frozenEntries(const Optimization& state, const Flags& flags) {
  std::vector<bool> frozen(state.problem_size, false);
  const auto freeze = [&](std::size_t start, std::size_t count) {
    for (std::size_t i = start; i < start + count; ++i) frozen[i] = true;
  };
  // From here the layout is 9 accelerometer entries (3 bias, 6 scale), 12 gyroscope entries (3
  // bias, 9 scale) and 3 for gravity. The scales thus start at o + 3 and o + 9 + 3 = o + 12, and
  // gravity at o + 21.
  const std::size_t o = state.bias_block_offset;
  if (!flags.opt_imu_scale) {
    freeze(o + 3, 6);
    freeze(o + 12, 9);
  }
  if (!flags.opt_g) freeze(o + 21, 3);
  if (!flags.opt_intrinsics) {
    // The last offset serves as the end of the intrinsics, so the range covers the whole block
    // whatever the model's parameter count.
    freeze(state.offset_cam_intrinsics.front(),
           state.offset_cam_intrinsics.back() - state.offset_cam_intrinsics.front());
  }
  // The camera time offset sits in the motion-capture block, not beside the intrinsics.
  if (!flags.opt_cam_time_offset) freeze(state.mocap_block_offset + 13, 1);
  return frozen;
}

// For the chosen term, `exact` must have zero residuals and `perturbed` non-zero ones. Both need
// the same layout, since the size and the frozen entries come from `exact` alone. Each difference
// restores its state, so both come back unchanged and can be reused for the next case.
void checkDerivatives(Optimization& exact, Optimization& perturbed, Term term, const Flags& flags,
                      const std::string& what) {
  const std::size_t n = exact.problem_size;
  const std::vector<bool> frozen = frozenEntries(exact, flags);
  // Gradient of the error = 2 b.
  const Eigen::VectorXd b = rhs(perturbed, term, flags);
  // A zero vector would mean that the measurements do not reach the term. A failure here leaves
  // only this helper; the calling test goes on with its next case.
  ASSERT_GT(b.cwiseAbs().maxCoeff(), 0) << what;
  double worst = 0;
  std::size_t worstEntry = 0;
  double worstNumeric = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (frozen[i]) {
      // Exact equality is intended: a term must write nothing at all to an entry that its flags
      // switch off.
      EXPECT_EQ(b[static_cast<Eigen::Index>(i)], 0) << what << ": entry " << i;
      continue;
    }
    const double numeric = centralDifference(perturbed, i, kStep, [&] {
      return evaluatedError(perturbed, term, flags);
    });
    const double deviation = std::abs(numeric - 2 * b[static_cast<Eigen::Index>(i)]);
    if (deviation > worst) {
      worst = deviation;
      worstEntry = i;
      worstNumeric = numeric;
    }
  }
  // The bound is relative to the largest gradient entry, because small entries drown in the
  // rounding of the error difference. With a largest |b| of 50 it is 1e-6 · 2 · 50 = 1e-4.
  EXPECT_LT(worst, 1e-6 * 2 * b.cwiseAbs().maxCoeff())
      << what << ": gradient at " << worstEntry << " of " << n << ": "
      << 2 * b[static_cast<Eigen::Index>(worstEntry)] << " numerically " << worstNumeric;

  // H = db/dx where the residuals are zero.
  Eigen::MatrixXd H;
  const Eigen::VectorXd b0 = rhs(exact, term, flags, &H);
  // Confirms the precondition of the second half: with residuals left over, their second-order
  // terms would show up as a difference between db/dx and H.
  EXPECT_LT(b0.cwiseAbs().maxCoeff(), 1e-9 * H.cwiseAbs().maxCoeff()) << what;
  Eigen::MatrixXd numericH(H.rows(), H.cols());
  for (std::size_t j = 0; j < n; ++j) {
    if (frozen[j]) {
      // The residuals still react to a frozen entry, so a numeric column would not match H.
      // Copying the column makes the difference zero; the row check below covers it too, as H is
      // symmetric.
      numericH.col(static_cast<Eigen::Index>(j)) = H.col(static_cast<Eigen::Index>(j));
      continue;
    }
    numericH.col(static_cast<Eigen::Index>(j)) =
        centralDifference(exact, j, kStep, [&] { return rhs(exact, term, flags); });
  }
  // Rows of frozen entries: the term adds nothing there.
  Eigen::MatrixXd difference = numericH - H;
  for (std::size_t i = 0; i < n; ++i) {
    if (!frozen[i]) continue;
    EXPECT_LE(H.row(static_cast<Eigen::Index>(i)).cwiseAbs().maxCoeff(), 1e-300) << what << i;
    difference.row(static_cast<Eigen::Index>(i)).setZero();
  }
  Eigen::Index worstRow, worstCol;
  difference.cwiseAbs().maxCoeff(&worstRow, &worstCol);
  EXPECT_LT(difference.cwiseAbs().maxCoeff(), 1e-6 * H.cwiseAbs().maxCoeff())
      << what << ": H at (" << worstRow << ", " << worstCol << "): " << H(worstRow, worstCol)
      << " numerically " << numericH(worstRow, worstCol);
}

struct StatePair {
  std::unique_ptr<Optimization> exact, perturbed;
};

// Two separate states built the same way, so they share a layout but moving one leaves the other
// alone.
StatePair statePair(const AnyCameraModel& model) {
  return {makeSmallState(model), makeSmallState(model)};
}

const AnyCameraModel& pinhole() {
  static const AnyCameraModel model(ModelCase<PinholeCamera<double>>::make());
  return model;
}

TEST(SplineTermDerivatives, PoseTerms) {
  StatePair states = statePair(pinhole());
  for (std::int64_t t : kMeasurementTimes) {
    // The assignment also drops the poses added by makeSmallState, which the irregular knots do
    // not reproduce exactly and which would leave residuals in `exact`.
    states.exact->pose_measurements = {PoseData{t, states.exact->spline.pose(t)}};
    states.perturbed->pose_measurements = {PoseData{
        t, states.perturbed->spline.pose(t) *
               util::SE3(util::SO3::exp(Eigen::Vector3d(0.01, -0.02, 0.015)),
                         Eigen::Vector3d(0.003, 0.001, -0.002))}};
    checkDerivatives(*states.exact, *states.perturbed, Term::kPoses, Flags{},
                     "pose at " + std::to_string(t));
  }
}

TEST(SplineTermDerivatives, InertialTerms) {
  struct Case {
    const char* what;
    Term term;
    Flags flags;
  };
  const std::vector<Case> cases = {
      {"accelerometer", Term::kAccel, Flags{false, false, false, true}},
      {"accelerometer with scale", Term::kAccel, Flags{false, false, true, true}},
      {"accelerometer without gravity", Term::kAccel, Flags{false, false, true, false}},
      {"gyroscope", Term::kGyro, Flags{}},
      {"gyroscope with scale", Term::kGyro, Flags{false, false, true, true}},
  };
  StatePair states = statePair(pinhole());
  for (const Case& c : cases) {
    for (Optimization* state : {states.exact.get(), states.perturbed.get()}) {
      state->accel_measurements.clear();
      state->gyro_measurements.clear();
      // Only the perturbed state gets noise. The exact samples include the non-zero scale in every
      // case, since a flag decides whether it is optimised, not whether it applies.
      const double noise = state == states.perturbed.get() ? 1 : 0;
      for (std::int64_t t : kMeasurementTimes) {
        state->accel_measurements.push_back(
            AccelData{t, exactAccel(*state, t) + noise * Eigen::Vector3d(0.3, -0.2, 0.25)});
        state->gyro_measurements.push_back(
            GyroData{t, exactGyro(*state, t) + noise * Eigen::Vector3d(0.01, 0.02, -0.015)});
      }
    }
    checkDerivatives(*states.exact, *states.perturbed, c.term, c.flags, c.what);
  }
}

TEST(SplineTermDerivatives, MotionCaptureTerms) {
  StatePair states = statePair(pinhole());
  for (std::int64_t t : kMeasurementTimes) {
    // exactMocap adds the offset back, so the spline is evaluated at t itself: 5003456789 becomes
    // the stamp 5002456789 and returns to 5003456789.
    const std::int64_t mocap_t = t - states.exact->mocap_calib->mocap_time_offset_ns;
    states.exact->mocap_measurements = {MocapPoseData{mocap_t, exactMocap(*states.exact, mocap_t)}};
    states.perturbed->mocap_measurements = {MocapPoseData{
        mocap_t, exactMocap(*states.perturbed, mocap_t) *
                     util::SE3(util::SO3::exp(Eigen::Vector3d(-0.01, 0.02, 0.01)),
                               Eigen::Vector3d(0.002, -0.004, 0.001))}};
    checkDerivatives(*states.exact, *states.perturbed, Term::kMocap, Flags{},
                     "mocap at " + std::to_string(t));
  }
}

template <class Model>
class SplineCornerDerivatives : public ::testing::Test {};
TYPED_TEST_SUITE(SplineCornerDerivatives, AllModels);

TYPED_TEST(SplineCornerDerivatives, ReprojectionTermsWithIntrinsicsAndTimeOffset) {
  const AnyCameraModel model(ModelCase<TypeParam>::make());
  StatePair states = statePair(model);
  const std::int64_t t = kStateStart + 23456789;
  states.exact->corner_measurements = {exactCorners(*states.exact, t, 0, Eigen::Vector2d::Zero())};
  // The varying shift gives each corner its own residual: id 0 stays in place, while id 1 moves by
  // sin(1.7) ≈ 0.99 of (0.7, -0.5).
  states.perturbed->corner_measurements = {
      exactCorners(*states.perturbed, t, 0, Eigen::Vector2d(0.7, -0.5), true)};
  // exactCorners skips corners that the model cannot project. At least 31 of the 36 must remain,
  // so that the check does not rest on a handful of points.
  ASSERT_GT(states.exact->corner_measurements[0].corner_id.size(), 30u);
  for (const Flags& flags : {Flags{true, true, false, true}, Flags{false, false, false, true}}) {
    checkDerivatives(*states.exact, *states.perturbed, Term::kCorners, flags,
                     flags.opt_intrinsics ? "corners with intrinsics and time offset" : "corners");
  }
}

}  // namespace
}  // namespace rigcal
