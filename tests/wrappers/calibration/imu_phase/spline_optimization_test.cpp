// The camera-IMU optimisation state: trajectory sizing and seeding, the parameter layout, the
// terms' block structure and time windows, and the damping of the Levenberg-Marquardt iteration.
#include <cmath>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "tests/wrappers/calibration/imu_phase/spline_state_fixture.h"
#include "tests/wrappers/calibration/model_cases.h"

namespace rigcal {
namespace {

using namespace testing_support;

// Built once, on the first call, and shared by the tests after that. Callers that need a model of
// their own copy it.
const AnyCameraModel& pinhole() {
  static const AnyCameraModel model(ModelCase<PinholeCamera<double>>::make());
  return model;
}

// A state with no measurements and no cameras, but with both calibration records allocated, as the
// tests write to calib before calling init and init points its common data at that record.
std::unique_ptr<Optimization> emptyState() {
  auto state = std::make_unique<Optimization>();
  state->calib = std::make_shared<Calibration<double>>();
  state->mocap_calib = std::make_shared<MocapCalibration<double>>();
  return state;
}

// The time range starts inverted, with the minimum at the largest integer and the maximum at the
// smallest, so that the first measurement sets both ends. The knot interval is 10,000,000 ns,
// which is 10 ms.
TEST(SplineOptimization, ConstructedValues) {
  const Optimization state;
  EXPECT_EQ(state.pose_var_inv, 1e4);
  EXPECT_EQ(state.lambda, 1e-12);
  EXPECT_EQ(state.min_lambda, 1e-18);
  EXPECT_EQ(state.max_lambda, 100);
  EXPECT_EQ(state.lambda_vee, 2);
  EXPECT_EQ(state.dt_ns, 10000000);
  EXPECT_EQ(state.spline.getDtNs(), 10000000);
  EXPECT_EQ(state.min_time_ns, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(state.max_time_ns, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(state.numKnots(), 0u);
}

// The knot count is the time range divided by the 10 ms interval, plus 6: 1 s gives 100 + 6 = 106,
// 250 ms gives 25 + 6 = 31, and a range of 0 still gives 6.
TEST(SplineOptimization, InitSizesTheTrajectoryAndLaysOutTheParameters) {
  struct Case {
    const char* what;
    std::int64_t range;
    std::vector<AnyCameraModel> models;
    std::size_t knots;
  };
  const std::vector<Case> cases = {
      {"range 0", 0, {}, 6},
      {"1 s, one pinhole camera", 1000000000, {pinhole()}, 106},
      {"two cameras of 8 and 4 parameters", 250000000,
       {AnyCameraModel(ModelCase<KannalaBrandtCamera4<double>>::make()), pinhole()}, 31},
  };
  for (const Case& c : cases) {
    auto state = emptyState();
    for (const AnyCameraModel& model : c.models) {
      state->calib->T_i_c.emplace_back();
      state->calib->camera_models.push_back(model);
    }
    // The pose sets the start of the range and the accelerometer sample its end; with a range of 0
    // both fall on the same time.
    state->addPoseMeasurement(kStateStart, poseAt(kStateStart));
    state->addAccelMeasurement(kStateStart + c.range, Eigen::Vector3d::Zero());
    state->init();
    const std::size_t K = c.knots;
    // Stops the test on a mismatch, since the offsets expected below are all computed from K.
    ASSERT_EQ(state->numKnots(), K) << c.what;
    EXPECT_EQ(state->spline.minTimeNs(), kStateStart);
    EXPECT_EQ(state->bias_block_offset, 6 * K);
    // Each offset list has one entry more than there are cameras, so that a block's end is the
    // next entry. For the one-camera case with K = 106 the biases start at 636, T_i_c is {660,
    // 666}, the intrinsics are {666, 670}, the motion-capture block starts at 670 and the problem
    // has 684 entries.
    std::vector<std::size_t> T_i_c = {6 * K + 24}, intrinsics;
    for (std::size_t i = 0; i < c.models.size(); ++i) T_i_c.push_back(T_i_c.back() + 6);
    intrinsics.push_back(T_i_c.back());
    for (const AnyCameraModel& model : c.models) {
      intrinsics.push_back(intrinsics.back() + static_cast<std::size_t>(model.paramCount()));
    }
    EXPECT_EQ(state->offset_T_i_c, T_i_c) << c.what;
    EXPECT_EQ(state->offset_cam_intrinsics, intrinsics) << c.what;
    EXPECT_EQ(state->mocap_block_offset, intrinsics.back());
    EXPECT_EQ(state->problem_size, intrinsics.back() + 14);
    EXPECT_EQ(state->ccd.calib_record, state->calib.get());
    EXPECT_TRUE(state->ccd.opt_g);
  }
  // The two-camera layout of 8 + 4 intrinsics: 6K + 62 entries.
  auto state = emptyState();
  for (const AnyCameraModel& model : {AnyCameraModel(ModelCase<KannalaBrandtCamera4<double>>::make()),
                                      pinhole()}) {
    state->calib->T_i_c.emplace_back();
    state->calib->camera_models.push_back(model);
  }
  state->addPoseMeasurement(0, util::SE3());
  state->init();
  // After the 6K knot entries come 24 from the bias offset on, 2 × 6 for the camera transforms, 8
  // + 4 for the intrinsics and 14 at the end, which makes 62.
  EXPECT_EQ(state->problem_size, 6 * state->numKnots() + 62);
}

TEST(SplineOptimization, InitSeedsTheKnotsFromThePoses) {
  // Poses along a smooth path every 50 ms over 2 s: the seeded trajectory follows them (it lags
  // by the coarse spline's look-ahead, so only loosely).
  auto state = emptyState();
  for (std::int64_t t = kStateStart; t <= kStateStart + 2000000000; t += 50000000) {
    state->addPoseMeasurement(t, poseAt(t));
  }
  state->init();
  EXPECT_EQ(state->numKnots(), 206u);
  // Compares only the middle second, away from both ends of the trajectory.
  for (std::int64_t t = kStateStart + 500000000; t < kStateStart + 1500000000; t += 100000000) {
    const util::SE3 seeded = state->spline.pose(t);
    EXPECT_LT((seeded.translation() - poseAt(t).translation()).norm(), 0.1) << t;
    EXPECT_LT((seeded.so3().inverse() * poseAt(t).so3()).log().norm(), 0.2) << t;
  }
  // The weights of the inertial terms are the calibration's densities at its rate.
  EXPECT_NEAR(state->ccd.gyro_var_inv.x(), 1 / (200 * 0.000282 * 0.000282), 1e-6);
  // The variance of a sample is the squared density times the rate: 200 × 0.016² = 0.0512, so the
  // weight is 19.53125.
  EXPECT_NEAR(state->ccd.accel_var_inv.z(), 1 / (200 * 0.016 * 0.016), 1e-9);
  EXPECT_EQ(state->ccd.mocap_var_inv, 1e4);
}

// The pose and the gyroscope sample span 100 ms, which gives 16 knots. A spline of order 5 covers
// 16 − 4 = 12 intervals with them, so its last time is the start plus 120 ms less 1 ns.
TEST(SplineOptimization, InitTrimsMotionCaptureAndNeedsAPose) {
  auto state = emptyState();
  state->addPoseMeasurement(kStateStart, poseAt(kStateStart));
  state->addGyroMeasurement(kStateStart + 100000000, Eigen::Vector3d::Zero());
  // Motion-capture samples never widen the range, and those within a knot interval of either
  // end go.
  const std::int64_t stamps[] = {kStateStart - 5,          kStateStart + 10000000,
                                 kStateStart + 10000001,   kStateStart + 50000000,
                                 kStateStart + 110000000 - 2, kStateStart + 110000000 - 1,
                                 kStateStart + 400000000};
  // The stamps sit on both sides of each limit. A sample exactly one interval after the start is
  // dropped and one a nanosecond later is kept; likewise the last time minus one interval,
  // 110000000 − 1, is dropped and 110000000 − 2 is kept.
  for (std::int64_t t : stamps) state->addMocapMeasurement(t, util::SE3());
  // The sample at 400 ms has been added by now, yet the range still ends at the gyroscope sample.
  EXPECT_EQ(state->max_time_ns, kStateStart + 100000000);
  state->init();
  ASSERT_EQ(state->numKnots(), 16u);
  ASSERT_EQ(state->spline.maxTimeNs(), kStateStart + 120000000 - 1);
  std::vector<std::int64_t> kept;
  for (const MocapPoseData& m : state->mocap_measurements) kept.push_back(m.timestamp_ns);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{kStateStart + 10000001, kStateStart + 50000000,
                                              kStateStart + 110000000 - 2}));

  // An accelerometer sample gives a time range but nothing to seed the knots from, so init throws.
  // The exception is caught by hand to compare its whole message.
  auto noPoses = emptyState();
  noPoses->addAccelMeasurement(kStateStart, Eigen::Vector3d::Zero());
  try {
    noPoses->init();
    FAIL() << "init without a pose measurement";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()),
              "Quorlis ERROR: no pose measurement to start the camera-IMU trajectory from");
  }
}

// Blocks of an accumulator by shape and by whether they lie among the knots.
std::multiset<std::tuple<int, int, bool, bool>> blockShapes(const Linearizer& lopt,
                                                            std::size_t knot_end) {
  // A multiset, because many blocks share a shape and their number matters. The two flags tell
  // knot blocks from the blocks of the calibration parameters that follow the knots.
  std::multiset<std::tuple<int, int, bool, bool>> shapes;
  for (const auto& [key, block] : lopt.accum.blocks()) {
    shapes.emplace(key.rows, key.cols, static_cast<std::size_t>(key.row) < knot_end,
                   static_cast<std::size_t>(key.col) < knot_end);
    // Only the lower triangle of the symmetric system is stored, so an off-diagonal pair of
    // parameters appears once, with the later one as the row.
    EXPECT_GE(key.row, key.col);
  }
  return shapes;
}

// Derives the block counts from which parameters one measurement touches. At order 5 a time
// depends on five knots, and five knots make 5 × 6 / 2 = 15 pairs in the lower triangle, the
// diagonal included. Each term gets a new lineariser so that blocks of one do not mix with
// another's.
TEST(SplineOptimization, BlocksOfOneMeasurement) {
  auto state = makeSmallState(pinhole());
  const std::size_t knot_end = 6 * state->numKnots();
  const std::int64_t t = kStateStart + 23456789;
  using Shapes = std::multiset<std::tuple<int, int, bool, bool>>;
  const auto repeat = [](Shapes& shapes, int count, std::tuple<int, int, bool, bool> shape) {
    for (int i = 0; i < count; ++i) shapes.insert(shape);
  };
  {
    Linearizer lopt(state->problem_size, &state->spline, state->ccd);
    lopt.accumulate_poses(AlignedDeque<PoseData>{PoseData{t, poseAt(t)}});
    Shapes expected;
    // Position and rotation are tied to separate 3 × 3 blocks here, with no block between the two:
    // 15 pairs for each make 30.
    repeat(expected, 30, {3, 3, true, true});
    EXPECT_EQ(blockShapes(lopt, knot_end), expected) << "pose";
    EXPECT_EQ(lopt.num_points, 0);
  }
  {
    LinearizeBase<double>::CalibCommonData ccd = state->ccd;
    ccd.huber_thresh = 4;
    Linearizer lopt(state->problem_size, &state->spline, ccd);
    lopt.accumulate_corners(exactCorners(*state, t, 0, Eigen::Vector2d(0.5, 0.1)),
                            state->calib->camera_models[0]);
    Shapes expected;
    // A corner record couples position and rotation, so the knot blocks are 6 × 6. The camera
    // transform adds one block against each of the five knots and one on its own diagonal. With
    // the flags off, no intrinsics or time offset blocks appear.
    repeat(expected, 15, {6, 6, true, true});
    repeat(expected, 5, {6, 6, false, true});
    repeat(expected, 1, {6, 6, false, false});
    EXPECT_EQ(blockShapes(lopt, knot_end), expected) << "corners, flags off";
    EXPECT_EQ(lopt.num_points, 36);
  }
  {
    Linearizer lopt(state->problem_size, &state->spline, state->ccd);
    lopt.accumulate_mocap(AlignedDeque<MocapPoseData>{MocapPoseData{t, util::SE3()}});
    Shapes expected;
    // Two transforms and one time offset join the five knots. The transforms give 2 × 5 blocks
    // against knots and 3 among themselves, two diagonal and one cross. The offset gives a single
    // row against each knot, one against each transform, and its own 1 × 1 diagonal: 36 blocks in
    // all.
    repeat(expected, 15, {6, 6, true, true});
    repeat(expected, 10, {6, 6, false, true});
    repeat(expected, 5, {1, 6, false, true});
    repeat(expected, 3, {6, 6, false, false});
    repeat(expected, 2, {1, 6, false, false});
    repeat(expected, 1, {1, 1, false, false});
    EXPECT_EQ(blockShapes(lopt, knot_end), expected) << "mocap";
  }
}

TEST(SplineOptimization, TimeWindowsOfTheTerms) {
  auto state = makeSmallState(pinhole());
  // A copy, so that setting the Huber threshold leaves the state's own common data as it was.
  LinearizeBase<double>::CalibCommonData ccd = state->ccd;
  ccd.huber_thresh = 4;
  const std::int64_t last = state->spline.maxTimeNs();
  const std::int64_t offset = state->calib->camera_time_offset_ns;
  // A corner record whose shifted time is the spline's last time is left out; one nanosecond
  // earlier it counts. Inertial samples at the last time are used.
  for (const auto& [stamp, points] :
       std::vector<std::pair<std::int64_t, int>>{{last - offset, 0}, {last - offset - 1, 36}}) {
    Linearizer lopt(state->problem_size, &state->spline, ccd);
    Evaluator eopt(state->problem_size, &state->spline, ccd);
    // The corners are projected from a pose at a time the trajectory covers, and the record then
    // gets the stamp under test. Without the min the first case would ask for the pose at the
    // excluded time.
    PatternCornersData record = exactCorners(*state, std::min(stamp, last - offset - 1), 0,
                                             Eigen::Vector2d(0.2, 0));
    record.timestamp_ns = stamp;
    lopt.accumulate_corners(record, state->calib->camera_models[0]);
    eopt.accumulate_corners(record, state->calib->camera_models[0]);
    EXPECT_EQ(lopt.num_points, points);
    EXPECT_EQ(eopt.num_points, points);
    EXPECT_EQ(lopt.accum.blocks().empty(), points == 0);
  }
  {
    Evaluator eopt(state->problem_size, &state->spline, ccd);
    // One sample sits at the spline's very last time and one at its first, so both ends of the
    // closed range are used.
    eopt.accumulate_accel(AlignedDeque<AccelData>{AccelData{last, exactAccel(*state, last)},
                                                  AccelData{state->spline.minTimeNs(), Eigen::Vector3d::Zero()}});
    eopt.accumulate_gyro(AlignedDeque<GyroData>{GyroData{last, {0.1, 0, 0}}});
    EXPECT_GT(eopt.error, 0);
    // The point count belongs to corners alone; inertial samples add to the error but not to it.
    EXPECT_EQ(eopt.num_points, 0);
  }
  // Huber: a residual of 2δ adds 3δ² to the error and 2δ to the reprojection error.
  const std::int64_t t = kStateStart + 20000000;
  PatternCornersData one = exactCorners(*state, t, 0, Eigen::Vector2d::Zero());
  // Two corners are enough, one on each side of the threshold. The other corners would add
  // nothing, as they are exact.
  one.corner_pos.resize(2);
  one.corner_id.resize(2);
  one.corner_pos[0].x() += 8;    // 2δ
  one.corner_pos[1].y() -= 1.5;  // inside δ
  Linearizer lopt(state->problem_size, &state->spline, ccd);
  Evaluator eopt(state->problem_size, &state->spline, ccd);
  lopt.accumulate_corners(one, state->calib->camera_models[0]);
  eopt.accumulate_corners(one, state->calib->camera_models[0]);
  // With δ = 4 and a residual r = 8, the Huber cost δ(2r − δ) is 4 × 12 = 48, or 3δ². The second
  // corner lies inside δ and counts as its square, 2.25, so the sum is 50.25. The reprojection
  // error adds plain lengths, 8 + 1.5.
  EXPECT_NEAR(eopt.error, 3 * 16 + 1.5 * 1.5, 1e-7);
  EXPECT_NEAR(eopt.reprojection_error, 8 + 1.5, 1e-8);
  EXPECT_EQ(lopt.error, eopt.error);
}

// Out-of-range inertial and pose samples abort, unlike corner records, which are skipped. Each
// statement dies in a child process, so the lineariser here stays usable for the next one.
TEST(SplineOptimizationDeathTest, InertialSamplesOutsideTheTrajectoryStop) {
  // This style runs the test binary anew for each death check instead of continuing in a forked
  // copy, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto state = makeSmallState(pinhole());
  const std::int64_t last = state->spline.maxTimeNs();
  Linearizer lopt(state->problem_size, &state->spline, state->ccd);
  EXPECT_DEATH(lopt.accumulate_accel(AlignedDeque<AccelData>{AccelData{last + 1, Eigen::Vector3d::Zero()}}),
               "t [0-9]+ spline.maxTime\\(\\) [0-9]+\n.*Assertion \\(t <= spline->maxTimeNs\\(\\)\\)");
  EXPECT_DEATH(lopt.accumulate_gyro(AlignedDeque<GyroData>{GyroData{kStateStart - 1, Eigen::Vector3d::Zero()}}),
               "Assertion \\(t_ns >= spline->minTimeNs\\(\\)\\)");
  // The stamps in the expected text fix kStateStart at 5 s: one nanosecond earlier is 4999999999.
  // A change to that constant must be made here too.
  EXPECT_DEATH(lopt.accumulate_poses(AlignedDeque<PoseData>{PoseData{kStateStart - 1, util::SE3()}}),
               "time 4999999999 spline.minTimeNs\\(\\) 5000000000\n.*time_ns >= spline->minTimeNs");
  EXPECT_DEATH(Linearizer(state->problem_size, nullptr, state->ccd), "Assertion \\(spline\\)");
}

// A state with a full set of measurements, all slightly off.
std::unique_ptr<Optimization> busyState() {
  // Inertial samples come every 5 ms up to and including the last time. Corner records lie at 0,
  // 20 and 40 ms, and motion-capture samples 5 ms after each.
  auto state = makeSmallState(pinhole());
  for (std::int64_t t = kStateStart; t <= state->spline.maxTimeNs(); t += 5000000) {
    state->accel_measurements.push_back(
        AccelData{t, exactAccel(*state, t) + Eigen::Vector3d(0.02, -0.01, 0.03)});
    state->gyro_measurements.push_back(
        GyroData{t, exactGyro(*state, t) + Eigen::Vector3d(0.001, 0.002, -0.001)});
  }
  for (std::int64_t t = kStateStart; t < kStateStart + 60000000; t += 20000000) {
    state->corner_measurements.push_back(exactCorners(*state, t, 0, Eigen::Vector2d(0.4, -0.3), true));
    state->mocap_measurements.push_back(MocapPoseData{t + 5000000, exactMocap(*state, t + 5000000)});
  }
  return state;
}

// The lineariser and the evaluator must agree, since a step is judged by comparing the error
// before it with the error after it. The optional parameters are switched on so that their paths
// are compared as well.
TEST(SplineOptimization, EvaluatorSumsEqualTheLinearisers) {
  auto state = busyState();
  LinearizeBase<double>::CalibCommonData ccd = state->ccd;
  ccd.huber_thresh = 4;
  ccd.opt_intrinsics = ccd.opt_cam_time_offset = ccd.opt_imu_scale = true;
  Linearizer lopt(state->problem_size, &state->spline, ccd);
  Evaluator eopt(state->problem_size, &state->spline, ccd);
  for (const PatternCornersData& record : state->corner_measurements) {
    lopt.accumulate_corners(record, state->calib->camera_models[0]);
    eopt.accumulate_corners(record, state->calib->camera_models[0]);
  }
  lopt.accumulate_poses(state->pose_measurements);
  eopt.accumulate_poses(state->pose_measurements);
  lopt.accumulate_mocap(state->mocap_measurements);
  eopt.accumulate_mocap(state->mocap_measurements);
  lopt.accumulate_accel(state->accel_measurements);
  eopt.accumulate_accel(state->accel_measurements);
  lopt.accumulate_gyro(state->gyro_measurements);
  eopt.accumulate_gyro(state->gyro_measurements);
  EXPECT_GT(lopt.error, 0);
  // Exact equality holds only if both add the same terms in the same order, as floating-point sums
  // depend on it. The calls above therefore run in matching pairs.
  EXPECT_EQ(lopt.error, eopt.error);
  EXPECT_EQ(lopt.reprojection_error, eopt.reprojection_error);
  EXPECT_EQ(lopt.num_points, eopt.num_points);
  EXPECT_GT(lopt.num_points, 0);
}

// Collects the damping of each printed attempt with the given tag, in the order printed. The tag
// goes into the pattern as it is, so it must hold no regex characters; the result is empty if no
// line matches.
std::vector<double> printedLambdas(const std::string& output, const std::string& tag) {
  std::vector<double> lambdas;
  const std::regex line("\\t\\[" + tag + "\\] lambda:([^ ]+) step_quality: ");
  for (std::sregex_iterator it(output.begin(), output.end(), line), end; it != end; ++it) {
    lambdas.push_back(std::stod((*it)[1]));
  }
  return lambdas;
}

TEST(SplineOptimization, AcceptedStepsAndUntouchedParameters) {
  auto state = busyState();
  // Copies of the records, not of the shared pointers, which would follow the update and make the
  // comparisons below meaningless.
  const Calibration<double> before = *state->calib;
  const MocapCalibration<double> mocapBefore = *state->mocap_calib;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  ::testing::internal::CaptureStdout();
  const bool converged = state->optimizeIteration(false, false, true, false, false, false, 4.0,
                                                  1e-8, error, num_points, reprojection_error, true);
  const std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(converged);
  EXPECT_NE(output.find("[LINEARIZE] Error: "), std::string::npos) << output;
  const std::vector<double> accepted = printedLambdas(output, "ACCEPTED");
  ASSERT_EQ(accepted.size(), 1u) << output;
  // The line shows the damping the attempt was made with; the value for the next iteration is
  // checked further down.
  EXPECT_EQ(accepted[0], 1e-12);
  EXPECT_EQ(state->num_rejected_steps, 0);
  EXPECT_EQ(state->lambda_vee, 2);
  // After an accepted step the damping falls to a third at the least and doubles at the most, so
  // from 1e-12 it must end between about 3.33e-13 and 2e-12. The factor just below 1 allows for
  // rounding.
  EXPECT_GE(state->lambda, 1e-12 / 3 * (1 - 1e-15));
  EXPECT_LE(state->lambda, 2e-12);
  EXPECT_GT(num_points, 0);
  EXPECT_DOUBLE_EQ(state->last_mean_reprojection_error, reprojection_error / num_points);
  // Entries no enabled term touches do not move at all.
  EXPECT_EQ(state->calib->camera_time_offset_ns, before.camera_time_offset_ns);
  Eigen::VectorXd intrinsicsBefore, intrinsicsAfter;
  before.camera_models[0].getParameters(intrinsicsBefore);
  state->calib->camera_models[0].getParameters(intrinsicsAfter);
  EXPECT_EQ(intrinsicsAfter, intrinsicsBefore);
  EXPECT_EQ(state->mocap_calib->T_moc_w.matrix(), mocapBefore.T_moc_w.matrix());
  EXPECT_EQ(state->mocap_calib->T_i_mark.matrix(), mocapBefore.T_i_mark.matrix());
  EXPECT_EQ(state->mocap_calib->mocap_time_offset_ns, mocapBefore.mocap_time_offset_ns);
  // Guards the checks above: the step did move a parameter that the corner terms reach.
  EXPECT_NE(state->calib->T_i_c[0].matrix(), before.T_i_c[0].matrix());
  // The same iteration without printing prints nothing.
  ::testing::internal::CaptureStdout();
  state->optimizeIteration(false, false, true, false, false, false, 4.0, 1e-8, error, num_points,
                           reprojection_error, false);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST(SplineOptimization, TenRejectionsEndTheOptimisationUnchanged) {
  // Every corner record lies outside the trajectory, so no attempt can leave a corner in view:
  // each is rejected and the damping grows by 2, 4, 8, ... up to 100.
  auto state = busyState();
  // One second earlier than the trajectory's start region, so the records fall before its first
  // time and are skipped without an assertion.
  for (PatternCornersData& record : state->corner_measurements) record.timestamp_ns -= 1000000000;
  const Se3Spline<5, double> splineBefore = state->spline;
  const Eigen::Vector3d gBefore = state->g;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  ::testing::internal::CaptureStdout();
  // Running out of attempts is reported as converged, so that a caller looping until convergence
  // stops.
  EXPECT_TRUE(state->optimizeIteration(false, false, true, false, false, false, 4.0, 1e-8, error,
                                       num_points, reprojection_error, true));
  const std::string output = ::testing::internal::GetCapturedStdout();
  const std::vector<double> rejected = printedLambdas(output, "REJECTED");
  ASSERT_EQ(rejected.size(), 10u) << output;
  double expected = 1e-12;
  for (int k = 0; k < 10; ++k) {
    EXPECT_NEAR(rejected[k], expected, 1e-5 * expected) << k;
    // The growth factor itself doubles, so attempt k uses 1e-12 × 2^(k(k+1)/2): 1e-12, 2e-12,
    // 8e-12, 6.4e-11 and so on to about 35.2 for the tenth. Only the update after that one, by
    // 1024, reaches the cap of 100.
    expected = std::min(100.0, expected * std::pow(2.0, k + 1));
  }
  EXPECT_EQ(state->lambda, 100);
  EXPECT_EQ(state->num_rejected_steps, 10);
  EXPECT_NE(output.find("[CONVERGED]\n"), std::string::npos);
  EXPECT_EQ(num_points, 0);
  EXPECT_GT(error, 0);  // the linearisation's inertial error of the unchanged state
  EXPECT_EQ(state->g, gBefore);
  // Compared bit for bit. Undoing a step by subtracting its increment could leave rounding
  // residue, so the knots have to come back exactly as they were.
  for (std::size_t k = 0; k < state->numKnots(); ++k) {
    EXPECT_EQ(state->spline.posSpline().getKnots()[k], splineBefore.posSpline().getKnots()[k]);
    EXPECT_EQ(state->spline.so3Spline().getKnots()[k].unitQuaternion().coeffs(),
              splineBefore.so3Spline().getKnots()[k].unitQuaternion().coeffs());
  }
}

// Starts at the floor, where an accepted step that would lower the damping further must leave it
// at 1e-18.
TEST(SplineOptimization, DampingStaysAtItsFloor) {
  auto state = busyState();
  state->lambda = state->min_lambda;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  EXPECT_FALSE(state->optimizeIteration(false, false, true, false, false, false, 4.0, 1e-8, error,
                                        num_points, reprojection_error));
  EXPECT_EQ(state->num_rejected_steps, 0);
  EXPECT_EQ(state->lambda, 1e-18);
}

TEST(SplineOptimization, StepsThatAreNotNumbersAreRejected) {
  // One accelerometer sample that is not a number poisons the system: no attempt is taken, the
  // state stays as it was and the ten rejections end the optimisation.
  auto state = busyState();
  // Sample 3 lies 15 ms after the start, inside the trajectory, so it enters the sums and turns
  // the total error into NaN.
  state->accel_measurements[3].value.y() = std::numeric_limits<double>::quiet_NaN();
  const Se3Spline<5, double> splineBefore = state->spline;
  const Calibration<double> before = *state->calib;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  EXPECT_TRUE(state->optimizeIteration(false, false, true, false, false, false, 4.0, 1e-8, error,
                                       num_points, reprojection_error));
  EXPECT_EQ(state->num_rejected_steps, 10);
  EXPECT_TRUE(std::isnan(error));
  // Equality also proves that no NaN got into the state, as NaN never equals itself.
  EXPECT_EQ(state->calib->T_i_c[0].matrix(), before.T_i_c[0].matrix());
  EXPECT_EQ(state->calib->accelerometer_calibration_bias, before.accelerometer_calibration_bias);
  for (std::size_t k = 0; k < state->numKnots(); ++k) {
    EXPECT_EQ(state->spline.posSpline().getKnots()[k], splineBefore.posSpline().getKnots()[k]);
  }
}

TEST(SplineOptimization, WithoutCornersNoMeanToConvergeOn) {
  // Without corner terms an accepted step's mean reprojection error is 0/0: not converged.
  auto state = busyState();
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  // Pose and motion-capture terms are on and the corner terms off, so the corner records of the
  // busy state are not counted.
  EXPECT_FALSE(state->optimizeIteration(false, true, false, false, false, true, 4.0, 1e-8, error,
                                        num_points, reprojection_error));
  EXPECT_EQ(num_points, 0);
  EXPECT_EQ(reprojection_error, 0);
  // Comparisons with NaN are false, so a test of the mean's change against the stop threshold
  // cannot succeed. The step itself was accepted, as the count of rejections shows.
  EXPECT_TRUE(std::isnan(state->last_mean_reprojection_error));
  EXPECT_EQ(state->num_rejected_steps, 0);
}

}  // namespace
}  // namespace rigcal
