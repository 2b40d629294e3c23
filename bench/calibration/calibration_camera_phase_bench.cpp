// One Levenberg-Marquardt step of the calibration tool's camera phase (linearise, solve, evaluate)
// against one iteration of Ceres on the same residuals: 2 cameras with pinhole-radtan8 lenses,
// 300 frames of a 6 x 6 AprilGrid (144 corners each), camera 0's extrinsic fixed, Huber 4 px,
// Ceres with SPARSE_SCHUR on one thread. The state starts off the truth so that the step moves.
// BM_OwnLinearize, BM_OwnAssembleAndSolve and BM_OwnEvaluate split the own step.
//
// The Ceres residual takes 6-vector increments (υ, ω) of every rig pose and extrinsic, applied as
// the optimiser applies them (T · (Exp(ω), υ)), and the 12 intrinsics directly; its Jacobians are
// those of the increment at zero, which is where a single iteration evaluates them.

#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <ceres/ceres.h>

#include "tests/wrappers/calibration/camera_phase/synthetic_rig.h"
#include "wrappers/calibration/optimization/camera_poses_linearizer.h"
#include "wrappers/calibration/optimization/poses_optimization.h"

namespace {

using rigcal::PinholeRadtan8Camera;
using Model = PinholeRadtan8Camera<double>;

constexpr int kFrames = 300;
constexpr double kHuber = 4.0;

// The translation part of delta comes first and the rotation vector last. The increment multiplies
// on the right, so it acts in T's own axes, and a zero delta gives T back.
util::SE3 applied(const util::SE3& T, const double* delta) {
  return T * util::SE3(util::SO3::exp(Eigen::Vector3d(delta[3], delta[4], delta[5])),
                       Eigen::Vector3d(delta[0], delta[1], delta[2]));
}

// The reprojection of one board corner: parameters pose increment (6), extrinsic increment (6),
// intrinsics (12).
class CornerCost : public ceres::SizedCostFunction<2, 6, 6, 12> {
 public:
  // The two poses are kept as pointers and must outlive the cost and stay at the same address; the
  // point and the observation are copied.
  CornerCost(const util::SE3* T_w_i, const util::SE3* T_i_c, const Eigen::Vector4d& point,
             const Eigen::Vector2d& observed, double rpmax)
      : T_w_i_(T_w_i), T_i_c_(T_i_c), point_(point), observed_(observed), rpmax_(rpmax) {}

  // Moves the board corner through the rig frame (q) into the camera frame (p), projects it and
  // chains the lens derivative d_p back through both transforms. Returning false when projection
  // fails tells Ceres that the evaluation failed, so no residual is used.
  bool Evaluate(double const* const* parameters, double* residuals,
                double** jacobians) const override {
    const util::SE3 A = applied(*T_w_i_, parameters[0]);
    const util::SE3 B = applied(*T_i_c_, parameters[1]);
    const Model model(Eigen::Map<const Model::VecN>(parameters[2]), rpmax_);
    const Eigen::Vector3d q = A.inverse() * point_.head<3>();
    const Eigen::Vector3d p = B.inverse() * q;
    Eigen::Vector2d pixel;
    Model::Mat24 d_p;
    Model::Mat2N d_param;
    if (!model.project(p.homogeneous(), pixel, &d_p, &d_param)) return false;
    Eigen::Map<Eigen::Vector2d> residual(residuals);
    residual = pixel - observed_;
    // Ceres passes a null array when it wants residuals only, and a null entry for a block held
    // constant, as camera 0's extrinsic is here; hence the check before each block.
    if (!jacobians) return true;
    // The homogeneous coordinate of p stays 1, so its column in d_p contributes nothing.
    const Eigen::Matrix<double, 2, 3> J = d_p.leftCols<3>();
    const Eigen::Matrix3d Rb_t = B.so3().matrix().transpose();
    if (jacobians[0]) {
      Eigen::Map<Eigen::Matrix<double, 2, 6, Eigen::RowMajor>> j(jacobians[0]);
      // The increment turns q into Exp(-ω)(q - υ), about q - υ + hat(q)ω, and Rb_t then rotates
      // that change into the camera frame. For q = (0, 0, 1) and ω = (0.01, 0, 0), q moves by (0,
      // 0.01, 0). Ceres stores Jacobians by rows, hence the RowMajor maps.
      j.leftCols<3>() = -J * Rb_t;
      j.rightCols<3>() = J * Rb_t * util::SO3::hat(q);
    }
    if (jacobians[1]) {
      Eigen::Map<Eigen::Matrix<double, 2, 6, Eigen::RowMajor>> j(jacobians[1]);
      // Same derivation one frame later: this increment acts on p directly, so no rotation is left
      // to apply.
      j.leftCols<3>() = -J;
      j.rightCols<3>() = J * util::SO3::hat(p);
    }
    if (jacobians[2]) {
      Eigen::Map<Eigen::Matrix<double, 2, 12, Eigen::RowMajor>> j(jacobians[2]);
      j = d_param;
    }
    return true;
  }

 private:
  const util::SE3* T_w_i_;
  const util::SE3* T_i_c_;
  Eigen::Vector4d point_;
  Eigen::Vector2d observed_;
  double rpmax_;
};

// The input shared by all the benchmarks: the synthetic rig, the displaced start and the list of
// detections. CornerCost objects point into start and startPoses, so neither may change once they
// are built.
struct Problem {
  Problem() {
    const rigcal::AlignedVector<rigcal::AnyCameraModel> lenses = {
        rigcal::testing_support::eurocLens(0), rigcal::testing_support::eurocLens(1)};
    rig = rigcal::testing_support::makeRig(pattern, lenses, kFrames, 0.5, 21, 0, 0);
    // The start: focal lengths and principal point off, every pose moved.
    start = rig.truth;
    for (rigcal::AnyCameraModel& model : start.camera_models) {
      // Parameters after the fourth get a zero increment.
      Eigen::VectorXd step = Eigen::VectorXd::Zero(model.paramCount());
      step.head<4>() << 4, -4, 2, -2;
      model.addIncrement(step);
    }
    // Only camera 1's extrinsic is displaced, since camera 0's is held fixed.
    start.T_i_c[1].translation().x() += 0.003;
    for (std::size_t k = 0; k < rig.times.size(); ++k) {
      startPoses[rig.times[k]] =
          rig.T_w_i[k] * util::SE3(util::SO3::exp(Eigen::Vector3d(0.003, -0.002, 0.001)),
                                   Eigen::Vector3d(0.002, 0, -0.002));
    }
    for (const std::int64_t t : rig.times) {
      for (std::size_t c = 0; c < 2; ++c) {
        const auto record = rig.corners.find(rigcal::ImageKey{t, c});
        // An image without a corner record is left out of frames, so both solvers skip it alike.
        if (record == rig.corners.end()) continue;
        rigcal::FrameCornerData frame;
        frame.timestamp_ns = t;
        frame.cam_id = static_cast<int>(c);
        frame.corners = record->second.corners;
        frame.corner_ids = record->second.corner_ids;
        frames.push_back(frame);
        corners += frame.corners.size();
      }
    }
  }

  // The own optimiser at the start.
  void reset(rigcal::PosesOptimization& opt) const {
    // A fresh copy each time, so that a step taken by the optimiser never alters start.
    opt.calib = std::make_shared<rigcal::Calibration<double>>(start);
    opt.poses_by_time = startPoses;
    opt.frame_corners = frames;
    opt.pattern_corners_3d = pattern.corner_pos_3d;
    opt.lambda = 1e-6;
    opt.lambda_nu = 2.0;
    opt.init();
    // lmStep receives the threshold as an argument, but the linearizer and evaluator built
    // directly in the benchmarks can only get it through common_data.
    opt.common_data.huber_thresh = kHuber;
  }

  const rigcal::CalibrationPattern pattern{rigcal::testing_support::kAprilGrid6x6};
  rigcal::testing_support::SyntheticRig rig;
  rigcal::Calibration<double> start;
  rigcal::PosesByTime startPoses;
  std::vector<rigcal::FrameCornerData> frames;
  std::size_t corners = 0;
};

const Problem& problem() {
  // Built on the first call and then reused; each benchmark calls this before its timed loop, so
  // generating the rig is not measured.
  static const Problem instance;
  return instance;
}

void BM_OwnLmStep(benchmark::State& state) {
  const Problem& p = problem();
  rigcal::PosesOptimization opt;
  double error = 0, reprojection = 0;
  int points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The step moves the calibration and poses, so without this reset later iterations would time
    // a step from a different state.
    p.reset(opt);
    state.ResumeTiming();
    opt.lmStep(kHuber, 1e-8, false, error, points, reprojection);
  }
  state.counters["corners"] = static_cast<double>(p.corners);
  state.counters["mean_px_after"] = reprojection / points;
}

void BM_OwnLinearize(benchmark::State& state) {
  const Problem& p = problem();
  rigcal::PosesOptimization opt;
  p.reset(opt);
  for (auto _ : state) {
    // Constructed inside the loop, so its set-up counts towards the time.
    rigcal::CameraPosesLinearizer lin(opt.common_data, opt.opt_size, &opt.poses_by_time);
    for (const rigcal::FrameCornerData& frame : opt.frame_corners) {
      opt.calib->camera_models[frame.cam_id].visit(
          [&](const auto& cam) { lin.linearizeFrame(frame, cam); });
    }
    benchmark::DoNotOptimize(lin.error);
  }
}

void BM_OwnAssembleAndSolve(benchmark::State& state) {
  const Problem& p = problem();
  rigcal::PosesOptimization opt;
  p.reset(opt);
  rigcal::CameraPosesLinearizer lin(opt.common_data, opt.opt_size, &opt.poses_by_time);
  for (const rigcal::FrameCornerData& frame : opt.frame_corners) {
    opt.calib->camera_models[frame.cam_id].visit(
        [&](const auto& cam) { lin.linearizeFrame(frame, cam); });
  }
  for (auto _ : state) {
    lin.accum.collectTriplets();
    // Damping is proportional to the diagonal, with a floor that keeps it positive: an entry of
    // 20000 gives 0.02, an entry of 0 gives 1e-12. The factor equals the lambda set in reset().
    const Eigen::VectorXd d = (1e-6 * lin.accum.systemDiagonal()).cwiseMax(1e-12);
    benchmark::DoNotOptimize(lin.accum.solveLinearSystem(&d));
  }
}

void BM_OwnEvaluate(benchmark::State& state) {
  const Problem& p = problem();
  rigcal::PosesOptimization opt;
  p.reset(opt);
  for (auto _ : state) {
    rigcal::CameraPosesErrorEvaluator eval(opt.common_data, opt.opt_size, &opt.poses_by_time);
    for (const rigcal::FrameCornerData& frame : opt.frame_corners) {
      opt.calib->camera_models[frame.cam_id].visit(
          [&](const auto& cam) { eval.evaluateFrame(frame, cam); });
    }
    benchmark::DoNotOptimize(eval.error);
  }
}

void BM_CeresIteration(benchmark::State& state) {
  const Problem& p = problem();
  // Ceres identifies parameter blocks by address, so these containers must not be resized or moved
  // once residuals are added.
  std::vector<std::array<double, 6>> poseDeltas(p.rig.times.size());
  std::array<std::array<double, 6>, 2> extrinsicDeltas;
  std::array<Model::VecN, 2> intrinsics;
  std::unordered_map<std::int64_t, std::size_t> poseIndex;
  for (std::size_t k = 0; k < p.rig.times.size(); ++k) poseIndex[p.rig.times[k]] = k;

  ceres::Problem::Options problemOptions;
  problemOptions.cost_function_ownership = ceres::TAKE_OWNERSHIP;
  // All residual blocks share the one huber on the stack, so Ceres must not delete it, whereas it
  // does delete each CornerCost.
  problemOptions.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
  ceres::Problem ceresProblem(problemOptions);
  // Ceres applies the loss to the squared norm: a 3 px residual keeps 9, while a 10 px one counts
  // 2 * 4 * 10 - 16 = 64 instead of 100.
  ceres::HuberLoss huber(kHuber);
  double rpmax[2];
  for (std::size_t c = 0; c < 2; ++c) {
    // Throws if the lens is not a pinhole-radtan8 of doubles.
    const Model& model = std::get<Model>(p.start.camera_models[c].variant);
    intrinsics[c] = model.getParam();
    rpmax[c] = model.getRpmax();
  }
  for (const rigcal::FrameCornerData& frame : p.frames) {
    const std::size_t k = poseIndex.at(frame.timestamp_ns);
    for (std::size_t j = 0; j < frame.corners.size(); ++j) {
      // corner_ids runs parallel to corners and indexes the board's points.
      const Eigen::Vector4d& point =
          p.pattern.corner_pos_3d[static_cast<std::size_t>(frame.corner_ids[j])];
      ceresProblem.AddResidualBlock(
          new CornerCost(&p.startPoses.at(frame.timestamp_ns), &p.start.T_i_c[frame.cam_id],
                         point, frame.corners[j], rpmax[frame.cam_id]),
          &huber, poseDeltas[k].data(), extrinsicDeltas[frame.cam_id].data(),
          intrinsics[frame.cam_id].data());
    }
  }
  // Without a fixed extrinsic, one common motion of the rig frame could be undone in every pose
  // and both extrinsics, leaving six directions undetermined. The block must already belong to the
  // problem, so this follows the loop.
  ceresProblem.SetParameterBlockConstant(extrinsicDeltas[0].data());

  ceres::Solver::Options options;
  options.linear_solver_type = ceres::SPARSE_SCHUR;
  options.num_threads = 1;
  options.max_num_iterations = 1;
  options.minimizer_progress_to_stdout = false;
  options.logging_type = ceres::SILENT;
  ceres::Solver::Summary summary;
  for (auto _ : state) {
    state.PauseTiming();
    // Solve writes its result into these blocks, so they return to the start, in place, before
    // each run.
    for (auto& delta : poseDeltas) delta.fill(0);
    for (auto& delta : extrinsicDeltas) delta.fill(0);
    for (std::size_t c = 0; c < 2; ++c) {
      intrinsics[c] = std::get<Model>(p.start.camera_models[c].variant).getParam();
    }
    state.ResumeTiming();
    ceres::Solve(options, &ceresProblem, &summary);
  }
  // These counters describe the last Solve only.
  state.counters["preprocess_ms"] = 1e3 * summary.preprocessor_time_in_seconds;
  state.counters["jacobian_ms"] = 1e3 * summary.jacobian_evaluation_time_in_seconds;
  state.counters["residual_ms"] = 1e3 * summary.residual_evaluation_time_in_seconds;
  state.counters["linear_solve_ms"] = 1e3 * summary.linear_solver_time_in_seconds;
  // Ceres also records the initial evaluation as iteration 0, so a single step shows as 2.
  state.counters["iterations"] = static_cast<double>(summary.iterations.size());
  // Half the sum of the Huber-weighted squares, hence not comparable with mean_px_after.
  state.counters["final_cost"] = summary.final_cost;
}

BENCHMARK(BM_OwnLmStep)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnLinearize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnAssembleAndSolve)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OwnEvaluate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CeresIteration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
