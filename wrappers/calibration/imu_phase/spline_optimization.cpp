/*
 * Fits the IMU trajectory, sensor biases, gravity, camera calibration and motion-capture alignment
 * to the queued measurements by damped Gauss-Newton steps. The add methods fill the queues, init
 * turns them into spline knots and a parameter layout, and optimizeIteration linearises once, then
 * applies, evaluates and keeps or undoes candidate steps. `ccd` carries raw pointers to the
 * calibration, gravity and offsets into the lineariser and the error evaluator, so the state is
 * changed in place. The damping and the rejection count live in the object and carry over from one
 * call to the next.
 */
#include "wrappers/calibration/imu_phase/spline_optimization.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/imu_phase/spline_error_evaluator.h"
#include "wrappers/calibration/imu_phase/spline_linearize.h"

namespace rigcal {

using Optimization = SplineOptimization<5, double>;

namespace {

// Knot interval of the coarse spline that seeds the trajectory from the pose measurements.
constexpr std::int64_t kCoarseKnotIntervalNs = 200000000;
constexpr double kCoarseKnotInterval = 2e8;
// Attempts of one iteration, and the run of rejected attempts that ends the optimisation.
constexpr int kMaxAttempts = 10;
// The run ends when the count exceeds this value, so at the tenth rejection in a row; an accepted
// step sets the count back to 0.
constexpr std::int64_t kMaxRejectedSteps = 9;
// Parameter counts of the fixed blocks behind the knots, and of the motion-capture block.
constexpr std::size_t kImuBlockSize = 24;
constexpr std::size_t kMocapBlockSize = 14;

// Everything an increment changes, to restore a rejected step.
struct Snapshot {
  // Damping and rejection count stay out of the snapshot: they must keep their new values when a
  // step is undone.
  Calibration<double> calib;
  MocapCalibration<double> mocap;
  Se3Spline<5, double> spline;
  Eigen::Vector3d g;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

bool allFinite(const Eigen::VectorXd& v) { return v.allFinite(); }

// The terms of one state in the fixed order: poses, corners, motion capture, accelerometer,
// gyroscope.
template <class Terms>
void accumulateTerms(Terms& terms, const Optimization& state, bool use_poses, bool use_corners,
                     bool use_mocap) {
  // Linearisation and candidate evaluation both go through here with the same flags, so their two
  // errors sum the same terms and can be compared.
  if (use_poses) terms.accumulate_poses(state.pose_measurements);
  if (use_corners) {
    for (const PatternCornersData& record : state.corner_measurements) {
      // `at` throws std::out_of_range for a camera index without a model; a negative cam_id
      // becomes a huge unsigned value and is caught as well.
      terms.accumulate_corners(record, state.calib->camera_models.at(
                                           static_cast<std::size_t>(record.cam_id)));
    }
  }
  if (use_mocap) terms.accumulate_mocap(state.mocap_measurements);
  terms.accumulate_accel(state.accel_measurements);
  terms.accumulate_gyro(state.gyro_measurements);
}

}  // namespace

Optimization::SplineOptimization() : spline(kKnotIntervalNs) {}

void Optimization::updateTimeRange(std::int64_t t_ns) {
  // The range starts inverted (largest value in min_time_ns, smallest in max_time_ns), so the
  // first time stamp sets both ends.
  min_time_ns = std::min(min_time_ns, t_ns);
  max_time_ns = std::max(max_time_ns, t_ns);
}

void Optimization::addPoseMeasurement(std::int64_t t_ns, const util::SE3& T_w_i) {
  updateTimeRange(t_ns);
  pose_measurements.push_back(PoseData{t_ns, T_w_i});
}

void Optimization::addCornersMeasurement(std::int64_t t_ns, int cam_id, const Vec2dList& corner_pos,
                                         const std::vector<int>& corner_id) {
  updateTimeRange(t_ns);
  PatternCornersData record;
  record.timestamp_ns = t_ns;
  record.cam_id = cam_id;
  record.corner_pos = corner_pos;
  record.corner_id = corner_id;
  corner_measurements.push_back(std::move(record));
}

void Optimization::addAccelMeasurement(std::int64_t t_ns, const Eigen::Vector3d& accel) {
  updateTimeRange(t_ns);
  accel_measurements.push_back(AccelData{t_ns, accel});
}

void Optimization::addGyroMeasurement(std::int64_t t_ns, const Eigen::Vector3d& gyro) {
  updateTimeRange(t_ns);
  gyro_measurements.push_back(GyroData{t_ns, gyro});
}

void Optimization::addMocapMeasurement(std::int64_t t_ns, const util::SE3& T_moc_mark) {
  // The time stamp does not reach updateTimeRange, so a sample may lie outside the trajectory;
  // init trims the queue for that reason.
  mocap_measurements.push_back(MocapPoseData{t_ns, T_moc_mark});
}

void Optimization::setCorners3d(const Vec4dList& corners) { calib_corner_pos_3d = corners; }

void Optimization::setG(const Eigen::Vector3d& gravity) { g = gravity; }

void Optimization::seedKnots() {
  if (pose_measurements.empty()) {
    throwCalibrationError("no pose measurement to start the camera-IMU trajectory from");
  }
  const util::SE3& first = pose_measurements.front().data;
  spline.setStartTimeNs(min_time_ns);
  // Integer division drops a partial interval: a range of 1.005 s gives 100 + 6 = 106 knots, a
  // single time stamp gives 6.
  const std::int64_t K = (max_time_ns - min_time_ns) / dt_ns + 6;
  spline.setKnots(first, static_cast<int>(K));

  // Floating-point division, cut to a whole number at the end: 1.3 s gives 6.5 + 6 = 12.5, so 12
  // coarse knots.
  const auto M = static_cast<std::size_t>(
      static_cast<double>(max_time_ns - min_time_ns) / kCoarseKnotInterval + 5 + 1);
  if (M <= 2) return;
  // A coarse spline through the pose measurements (one knot per 0.2 s, each taken from the last
  // pose at or before two knot intervals ahead of its time minus the spline's lag) gives the
  // fine knots a smooth start.
  SplineT coarse(kCoarseKnotIntervalNs, min_time_ns);
  coarse.setKnots(first, static_cast<int>(M));
  std::size_t n = 0;
  for (std::size_t j = 0; j < M; ++j) {
    const auto knot_time = static_cast<std::int64_t>(static_cast<double>(j) * kCoarseKnotInterval +
                                                     static_cast<double>(min_time_ns));
    // With 10 ms fine knots this is knot_time minus 380 ms: coarse knot 3, at 600 ms, takes the
    // last pose no later than 220 ms after min_time_ns. Knots 0 and 1 look before the range and
    // get the first pose. `n` only moves forward, so the poses must be queued in time order.
    const auto h = static_cast<std::int64_t>(static_cast<double>(knot_time) -
                                             2 * kCoarseKnotInterval +
                                             2 * static_cast<double>(dt_ns));
    while (n + 1 < pose_measurements.size() && pose_measurements[n + 1].timestamp_ns <= h) ++n;
    coarse.so3Spline().getKnots()[j] = pose_measurements[n].data.so3();
    coarse.posSpline().getKnots()[j] = pose_measurements[n].data.translation();
  }
  for (std::int64_t i = 0; i < K; ++i) {
    const std::int64_t t = min_time_ns + i * dt_ns;
    spline.so3Spline().getKnots()[i] = coarse.so3Spline().evaluate(t);
    spline.posSpline().getKnots()[i] = coarse.posSpline().evaluate<0>(t);
  }
}

void Optimization::init() {
  if (!calib || !mocap_calib) {
    throwCalibrationError("assert failed: '%s' at %s:%d", "calib && mocap_calib", __FILE__,
                          __LINE__);
  }
  last_mean_reprojection_error = 0;
  num_rejected_steps = 0;
  // The knots must exist before the offsets below are computed, since these start at 6K. Knots
  // already present are kept as they are.
  if (spline.posSpline().getKnots().empty()) seedKnots();

  const std::size_t K = numKnots();
  offset_cam_intrinsics.clear();
  offset_T_i_c.clear();
  bias_block_offset = 6 * K;
  // Each offset list gets one entry more than it has cameras, the last marking the end of its
  // block. With 106 knots and two cameras of 8 parameters, the biases start at 636, the transforms
  // at 660 and 666, the intrinsics at 672 and 680 and motion capture at 688; problem_size is 702.
  offset_T_i_c.push_back(6 * K + kImuBlockSize);
  for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
    offset_T_i_c.push_back(offset_T_i_c.back() + 6);
  }
  offset_cam_intrinsics.push_back(offset_T_i_c.back());
  for (const AnyCameraModel& model : calib->camera_models) {
    offset_cam_intrinsics.push_back(offset_cam_intrinsics.back() +
                                    static_cast<std::size_t>(model.paramCount()));
  }
  mocap_block_offset = offset_cam_intrinsics.back();
  problem_size = mocap_block_offset + kMocapBlockSize;

  // Only the ends are popped, so the queue must be in time order for the trimming to be complete.
  // The raw time stamps are compared, without the motion-capture time offset.
  while (!mocap_measurements.empty() &&
         mocap_measurements.front().timestamp_ns <= spline.minTimeNs() + dt_ns) {
    mocap_measurements.pop_front();
  }
  while (!mocap_measurements.empty() &&
         mocap_measurements.back().timestamp_ns >= spline.maxTimeNs() - dt_ns) {
    mocap_measurements.pop_back();
  }

  // After init, change the objects behind `calib` and `mocap_calib` in place; pointing these
  // members at other objects would not reach the terms, which read through `ccd`.
  ccd.calib_record = calib.get();
  ccd.mocap_calibration = mocap_calib.get();
  ccd.calib_corner_pos_3d = &calib_corner_pos_3d;
  ccd.offset_T_i_c = &offset_T_i_c;
  ccd.offset_intrinsics = &offset_cam_intrinsics;
  ccd.mocap_block_offset = mocap_block_offset;
  ccd.bias_block_offset = bias_block_offset;
  ccd.g = &g;
  ccd.opt_g = true;
  ccd.pose_var_inv = pose_var_inv;
  // Noise densities of the calibration to per-sample standard deviations at the IMU rate.
  const double sqrt_rate = std::sqrt(calib->update_rate_hz);
  // The weight is 1 / (rate · density²) per axis: at 200 Hz a density of 0.01 gives a variance of
  // 0.02 and a weight of 50.
  ccd.gyro_var_inv = (sqrt_rate * calib->gyroscope_noise_std).array().square().inverse();
  ccd.accel_var_inv = (sqrt_rate * calib->accelerometer_noise_std).array().square().inverse();
  // Pose and motion-capture residuals share the weight 1 / 1e-4 = 10000, so a residual component
  // of 0.01 adds 1 to the error.
  ccd.mocap_var_inv = pose_var_inv;
}

void Optimization::applyIncrement(const Eigen::VectorXd& inc,
                                  const std::vector<std::size_t>& offsets) {
  RIGCAL_ASSERT(inc.size() == static_cast<Eigen::Index>(problem_size));
  const auto segment = [&](std::size_t start, std::size_t length) {
    RIGCAL_ASSERT(start + length <= static_cast<std::size_t>(inc.size()));
    return inc.segment(static_cast<Eigen::Index>(start), static_cast<Eigen::Index>(length));
  };
  const std::size_t K = numKnots();
  for (std::size_t k = 0; k < K; ++k) {
    spline.posSpline().getKnots()[k] += segment(6 * k, 3);
    util::SO3& rotation = spline.so3Spline().getKnots()[k];
    rotation = util::SO3::exp(segment(6 * k + 3, 3)) * rotation;
  }
  // These 9 + 12 + 3 entries are the kImuBlockSize entries that init reserves behind the knots;
  // the literal offsets here, 24 included, must change together with that constant.
  calib->accelerometer_calibration_bias += segment(6 * K, 9);
  calib->gyroscope_calibration_bias += segment(6 * K + 9, 12);
  g += segment(6 * K + 21, 3);
  for (std::size_t c = 0; c < calib->T_i_c.size(); ++c) {
    calib->T_i_c[c] = util::decoupledIncrement(calib->T_i_c[c], segment(6 * K + 24 + 6 * c, 6));
  }
  for (std::size_t c = 0; c < calib->camera_models.size(); ++c) {
    AnyCameraModel& model = calib->camera_models[c];
    const Eigen::VectorXd intrinsics =
        segment(offsets.at(c), static_cast<std::size_t>(model.paramCount()));
    model.addIncrement(intrinsics);
  }
  // The last offset is the end of the intrinsics, which is where the motion-capture block starts.
  const std::size_t m = offsets.back();
  mocap_calib->T_moc_w = util::decoupledIncrement(mocap_calib->T_moc_w, segment(m, 6));
  mocap_calib->T_i_mark = util::decoupledIncrement(mocap_calib->T_i_mark, segment(m + 6, 6));
  // The increment is in seconds and the sum is cut towards zero to whole nanoseconds: 100 ns plus
  // 2.5e-9 s becomes 102 ns.
  mocap_calib->mocap_time_offset_ns = static_cast<std::int64_t>(
      segment(m + 12, 1)[0] * 1e9 + static_cast<double>(mocap_calib->mocap_time_offset_ns));
  calib->camera_time_offset_ns = static_cast<std::int64_t>(
      1e9 * segment(m + 13, 1)[0] + static_cast<double>(calib->camera_time_offset_ns));
}

bool Optimization::optimizeIteration(bool opt_intrinsics, bool use_poses, bool use_corners,
                                     bool opt_cam_time_offset, bool opt_imu_scale, bool use_mocap,
                                     double huber_thresh, double stop_thresh, double& error,
                                     int& num_points, double& reprojection_error,
                                     bool print_info) {
  ccd.opt_intrinsics = opt_intrinsics;
  ccd.opt_cam_time_offset = opt_cam_time_offset;
  ccd.opt_imu_scale = opt_imu_scale;
  ccd.huber_thresh = huber_thresh;

  // Built once per call: each attempt below solves this same system with different damping, and
  // `b` refers into its accumulator.
  LinearizeSplineOpt<5, double, SparseHashAccumulator<double>> lopt(problem_size, &spline, ccd);
  accumulateTerms(lopt, *this, use_poses, use_corners, use_mocap);
  // These outputs describe the state before a step. They still hold when all attempts are
  // rejected, because the state is then restored.
  error = lopt.error;
  num_points = lopt.num_points;
  reprojection_error = lopt.reprojection_error;
  if (print_info) {
    std::cout << "[LINEARIZE] Error: " << lopt.error << " num points " << lopt.num_points
              << std::endl;
  }

  lopt.accum.collectTriplets();
  const Eigen::VectorXd diagonal = lopt.accum.systemDiagonal();
  const Eigen::VectorXd& b = lopt.accum.rhs();

  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    // A parameter that no enabled term touches has a zero diagonal entry, so scaling by lambda
    // alone would leave it undamped; the floor min_lambda keeps its damping positive.
    const Eigen::VectorXd damping = (lambda * diagonal).cwiseMax(min_lambda);
    const std::optional<Eigen::VectorXd> solution = lopt.accum.solveLinearSystem(&damping);

    // A failed solve or an increment that is not a number is never applied; such an attempt,
    // one whose error or step quality is not a number, and (with corner terms) one that leaves
    // no corner visible are rejected like an attempt that increases the error.
    bool usable = solution.has_value() && allFinite(*solution);
    Eigen::VectorXd inc;
    double max_inc = std::numeric_limits<double>::quiet_NaN();
    double step_quality = std::numeric_limits<double>::quiet_NaN();
    double candidate_error = std::numeric_limits<double>::quiet_NaN();
    double candidate_reprojection_error = 0;
    int candidate_points = 0;
    std::unique_ptr<Snapshot> snapshot;
    if (usable) {
      // The right-hand side is +JᵀWr, so the step that lowers the error is the negated solution.
      inc = -*solution;
      max_inc = inc.cwiseAbs().maxCoeff();
      // Taken before the step is applied. It stays null when there is no usable solution, and the
      // rejection path then has nothing to restore.
      snapshot.reset(new Snapshot{*calib, *mocap_calib, spline, g});
      applyIncrement(inc, offset_cam_intrinsics);

      ComputeErrorSplineOpt<5, double> eopt(problem_size, &spline, ccd);
      accumulateTerms(eopt, *this, use_poses, use_corners, use_mocap);
      candidate_error = eopt.error;
      candidate_reprojection_error = eopt.reprojection_error;
      candidate_points = eopt.num_points;

      // For a descent step `-inc.dot(b)` is positive, which makes l_diff positive, so the sign of
      // step_quality follows the change in error. A zero increment gives 0 / 0, which is not
      // finite and counts as a rejection.
      const double f_diff = lopt.error - eopt.error;
      const double l_diff = 0.5 * inc.dot(lambda * inc - b);
      step_quality = f_diff / l_diff;
      usable = std::isfinite(step_quality) && std::isfinite(candidate_error) &&
               (!use_corners || candidate_points > 0);
    }

    if (usable && step_quality >= 0) {
      if (print_info) {
        std::cout << "\t[ACCEPTED] lambda:" << lambda << " step_quality: " << step_quality
                  << " max_inc: " << max_inc << " Error: " << candidate_error << " num points "
                  << candidate_points << std::endl;
      }
      lambda_vee = 2;
      // The factor depends on step quality: 1 or more divides lambda by 3, 0.5 leaves it
      // unchanged, and 0 doubles it, although the step was accepted.
      lambda = std::max(min_lambda,
                        lambda * std::max(1.0 / 3, 1 - std::pow(2 * step_quality - 1, 3)));
      error = candidate_error;
      num_points = candidate_points;
      reprojection_error = candidate_reprojection_error;
      num_rejected_steps = 0;
      // With zero points the mean is not finite and the comparison below is false, so such a step
      // is accepted without reporting convergence.
      const double mean = candidate_reprojection_error / static_cast<double>(candidate_points);
      const bool converged = std::abs(mean - last_mean_reprojection_error) < stop_thresh;
      last_mean_reprojection_error = mean;
      if (print_info && converged) std::cout << "[CONVERGED]" << std::endl;
      return converged;
    }

    if (print_info) {
      std::cout << "\t[REJECTED] lambda:" << lambda << " step_quality: " << step_quality
                << " max_inc: " << max_inc << " Error: " << candidate_error << " num points "
                << candidate_points << std::endl;
    }
    // Damping grows faster with each rejection in a row: the factors are 2, 4, 8, so 1e-12 becomes
    // 2e-12, 8e-12 and 6.4e-11, up to max_lambda.
    lambda = std::min(max_lambda, lambda * lambda_vee);
    lambda_vee *= 2;
    // Assigning to the existing objects restores their values and keeps the addresses that `ccd`
    // and `lopt` hold.
    if (snapshot) {
      *calib = snapshot->calib;
      *mocap_calib = snapshot->mocap;
      spline = snapshot->spline;
      g = snapshot->g;
    }
    // The count outlives the call: after a run that ended this way, a further call stops at its
    // first rejection.
    num_rejected_steps += 1;
    const bool converged = num_rejected_steps > kMaxRejectedSteps;
    if (attempt == kMaxAttempts || converged) {
      if (print_info && converged) std::cout << "[CONVERGED]" << std::endl;
      return converged;
    }
  }
  return false;
}

}  // namespace rigcal
