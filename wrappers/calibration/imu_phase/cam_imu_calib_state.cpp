/*
 * Sets up and steps the joint camera-IMU optimisation, whose problem, working calibration and
 * trajectory live in `calib_opt`. `setCalibration` comes first because it creates that object;
 * `computeInitialPosesForImuPhase` then fills `initial_poses`, from which `initImuToCamExtrinsics`
 * aligns the cameras with the gyroscope. `initOptimization` uses those extrinsics to turn camera
 * poses into IMU poses, so it has to follow, and `initMocap` needs the trajectory it starts.
 * `optimizeStep` runs one iteration per call and refreshes `reprojected_corners`.
 */
#include "wrappers/calibration/imu_phase/cam_imu_calib_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <vector>

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/spline/imu_bias.h"

namespace rigcal {
namespace {

const char* const kRule = "==================================";
// Intervals of the gyroscope list that give the IMU rate.
constexpr std::size_t kRateIntervals = 100;
// Below this ratio of the smallest to the largest eigenvalue of the velocities' moment matrix the
// rotations turned about one axis only and the fitted rotation is poorly determined.
constexpr double kMinMomentRatio = 1e-3;
constexpr double kSecondsPerNanosecond = 1e-9;

// The rotational velocity between two orientations `dt` apart, from the body frame at the first
// one into the frame of `to_imu`.
Eigen::Vector3d rotationalVelocity(const util::SO3& a, const util::SO3& b, const util::SO3& to_imu,
                                   double dt) {
  // The relative rotation as seen from the first orientation; its logarithm is axis times angle. A
  // turn of 0.02 rad within 0.1 s gives a velocity of length 0.2 rad/s.
  const util::SO3 delta = a.inverse() * b;
  return (to_imu * delta.log()) / dt;
}

// The gyroscope value nearest in time to each of `times`, searched among samples 1 .. M − 1 (the
// lower index wins a tie); as measured, without bias or scale.
std::vector<Eigen::Vector3d> nearestGyroscopeValues(const AlignedVector<GyroData>& gyro,
                                                    const std::vector<std::int64_t>& times) {
  std::vector<Eigen::Vector3d> values;
  values.reserve(times.size());
  for (const std::int64_t t : times) {
    // Tested inside the loop, so an empty `times` gives an empty result even without IMU data.
    if (gyro.size() <= 1) throwCalibrationError("No IMU data found. Use `--visual_only`.");
    std::size_t best = 1;
    for (std::size_t k = 2; k < gyro.size(); ++k) {
      // The strict comparison keeps the earlier sample on a tie: for samples at 0, 10 and 20 and t
      // = 15, index 1 stays. Each time scans the whole list, so the cost is times multiplied by
      // samples.
      if (std::llabs(gyro[k].time_ns - t) < std::llabs(gyro[best].time_ns - t)) best = k;
    }
    values.push_back(gyro[best].value);
  }
  return values;
}

// The rotation nearest to the least-squares map of `from` onto `to`: (Wto Wfromᵀ)(Wfrom Wfromᵀ)⁻¹
// through a quaternion and its angle and axis, so that the map's scale drops out. Not finite when
// the moment matrix is singular. Warns, naming `what`, when the moments show rotation about one
// axis only.
Eigen::Matrix3d fitRotation(const std::vector<Eigen::Vector3d>& from,
                            const std::vector<Eigen::Vector3d>& to, const char* what) {
  if (from.size() != to.size()) {
    std::cerr << "rot_vel_cam.size() " << from.size() << " rot_vel_imu.size() " << to.size()
              << std::endl;
    // Both lists must be index-parallel, element j of each belonging to the same moment; the sizes
    // are printed first because the assertion's condition does not show them.
    RIGCAL_ASSERT(from.size() == to.size());
  }
  const auto n = static_cast<Eigen::Index>(from.size());
  Eigen::Matrix3Xd w_from(3, n), w_to(3, n);
  for (Eigen::Index j = 0; j < n; ++j) {
    w_from.col(j) = from[static_cast<std::size_t>(j)];
    w_to.col(j) = to[static_cast<std::size_t>(j)];
  }
  // The sum of w·wᵀ over all velocities. It can be inverted only when they span three directions;
  // with no velocities at all it is zero, and the inverse below turns the map into NaN, which
  // callers detect.
  const Eigen::Matrix3d moments = w_from * w_from.transpose();
  const Eigen::Matrix3d map = (w_to * w_from.transpose()) * moments.inverse();
  const Eigen::Quaterniond quaternion(map);
  // The fitted map is a general 3x3 matrix. The conversion normalises the axis, so what comes back
  // out is a proper rotation.
  const Eigen::AngleAxisd angle_axis(quaternion);
  const Eigen::Matrix3d rotation = angle_axis.toRotationMatrix();
  // A non-finite result gets no warning here, because the callers throw for it.
  if (rotation.allFinite()) {
    const Eigen::Vector3d eigenvalues =
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>(moments, Eigen::EigenvaluesOnly)
            .eigenvalues();
    // Eigenvalues 0.004, 0.006 and 5 give 0.0008, below the limit of 0.001, and so a warning. The
    // rotation is still returned.
    const double ratio = eigenvalues.minCoeff() / eigenvalues.maxCoeff();
    if (ratio < kMinMomentRatio) {
      std::fprintf(stderr,
                   "Quorlis WARN: the %s turned about one axis only (smallest to largest "
                   "eigenvalue of the rotational velocities' moments %.3g); the fitted rotation "
                   "is poorly determined.\n",
                   what, ratio);
    }
  }
  return rotation;
}

// With zero translation, multiplying this from the left onto a transform rotates both its
// orientation and its translation: (R, 0)·(Q, t) = (R·Q, R·t).
util::SE3 pureRotation(const Eigen::Matrix3d& rotation) {
  return util::SE3(util::SO3(Eigen::Quaterniond(rotation)), Eigen::Vector3d::Zero());
}

}  // namespace

// Starts over with a new optimisation object, so measurements and trajectory of an earlier one are
// gone. The calibration is copied, and later changes do not reach the caller's.
void CamImuCalibState::setCalibration(const Calibration<double>& calib) {
  calib_opt = std::make_shared<SplineOptimization<5, double>>();
  calib_opt->calib = std::make_shared<Calibration<double>>(calib);
  Calibration<double>& working = *calib_opt->calib;
  // The order in `imu_noise_std` is fixed: accelerometer noise, gyroscope noise, accelerometer
  // bias, gyroscope bias.
  working.accelerometer_noise_std.setConstant(imu_noise_std[0]);
  working.gyroscope_noise_std.setConstant(imu_noise_std[1]);
  working.accelerometer_bias_std.setConstant(imu_noise_std[2]);
  working.gyroscope_bias_std.setConstant(imu_noise_std[3]);
  calib_opt->mocap_calib = std::make_shared<MocapCalibration<double>>();
  // A second, separate copy that stays as passed in while the optimisation changes the working
  // one.
  if (keep_camera_phase_calib) camera_phase_calib = std::make_shared<Calibration<double>>(calib);
  poses_opt.reset();
  // These were projected with the previous trajectory; the map stays empty until
  // `computeImuPhaseProjections` runs again.
  reprojected_corners.clear();
}

void CamImuCalibState::computeInitialPosesForImuPhase() {
  if (!calib_opt) {
    throwCalibrationError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
  }
  if (verbose) std::cout << "\nStarted initial camera pose computation " << std::endl;
  computeInitialPoses(*calib_opt->calib, *pattern, detected_corners, initial_poses, min_corners,
                      pose_ransac_options);
  // The methods below take the presence of a key in `initial_poses` as proof of a usable pose, so
  // invalid ones have to be dropped here.
  removeInvalidPoses(initial_poses);
}

// Finds the rotation that, multiplied from the left onto the camera's current `T_i_c`, brings the
// camera's turning into line with the gyroscope. Needs `initial_poses` to be filled; the
// translation is not estimated.
util::SE3 CamImuCalibState::computeCamImuCorrection(std::size_t camera) {
  // Camera velocities are first turned with the present extrinsics, so the fit yields just the
  // remaining error: about identity when `T_i_c` is already right.
  const util::SO3 q_ic = calib_opt->calib->T_i_c.at(camera).so3();
  const std::vector<std::int64_t>& ts = dataset->get_camera_timestamps(static_cast<int>(camera));
  std::vector<std::int64_t> times;
  std::vector<Eigen::Vector3d> rot_vel_cam;
  for (std::size_t k = 1; k < ts.size(); ++k) {
    const auto a = initial_poses.find(ImageKey{ts[k - 1], camera});
    const auto b = initial_poses.find(ImageKey{ts[k], camera});
    // A velocity needs poses at two neighbouring camera times. With times 0, 1, 2, 3 and no pose
    // at 2, the pairs (1, 2) and (2, 3) both drop out and (0, 1) remains.
    if (a == initial_poses.end() || b == initial_poses.end()) continue;
    const double dt = static_cast<double>(ts[k] - ts[k - 1]) * kSecondsPerNanosecond;
    // The velocity is matched to the gyroscope at the start of its interval. This list and
    // `rot_vel_cam` must grow together.
    times.push_back(ts[k - 1]);
    rot_vel_cam.push_back(
        rotationalVelocity(a->second.T_a_c.so3(), b->second.T_a_c.so3(), q_ic, dt));
  }
  const std::vector<Eigen::Vector3d> rot_vel_imu =
      nearestGyroscopeValues(dataset->get_gyro_samples(), times);
  const Eigen::Matrix3d rotation = fitRotation(rot_vel_cam, rot_vel_imu, "cameras");
  // Reached when no pair of neighbouring poses was found, or when the velocities do not determine
  // a rotation.
  if (!rotation.allFinite()) throwCalibrationError("Failed to compute cam-IMU correction.");
  return pureRotation(rotation);
}

void CamImuCalibState::initImuToCamExtrinsics(bool verbose_output) {
  if (!calib_opt) {
    throwCalibrationError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
  }
  AlignedVector<util::SE3>& T_i_c = calib_opt->calib->T_i_c;
  // A base calibration takes precedence over any fit. Its extrinsics alone are copied; the camera
  // models in the working calibration stay as they are.
  if (const Calibration<double>* base = dataset->get_base_calibration()) {
    for (std::size_t n = 0; n < dataset->get_camera_count(); ++n) T_i_c.at(n) = base->T_i_c.at(n);
    if (verbose_output) {
      std::cout << "Initialized IMU-to-cam extrinsics from base calibration." << std::endl;
    }
    return;
  }
  if (keep_camera_phase_calib) {
    // Computed once, before the loop changes camera 0. The same correction C for every camera
    // keeps their relative poses, since (C·T0)⁻¹·(C·Tn) = T0⁻¹·Tn.
    const util::SE3 correction = computeCamImuCorrection(0);
    for (std::size_t n = 0; n < dataset->get_camera_count(); ++n) {
      T_i_c.at(n) = correction * T_i_c.at(n);
    }
  } else {
    for (std::size_t n = 0; n < dataset->get_camera_count(); ++n) {
      // Here each camera is aligned with the gyroscope by itself, so the relative poses between
      // cameras can change.
      T_i_c.at(n) = computeCamImuCorrection(n) * T_i_c.at(n);
    }
  }
  if (verbose_output) {
    std::cout << "Done Camera-IMU extrinsics initialization:" << std::endl;
    for (std::size_t n = 0; n < dataset->get_camera_count(); ++n) {
      std::cout << "T_i_c" << n << ":\n" << T_i_c.at(n).matrix() << std::endl;
    }
  }
}

// Finds the first and last frame time with a detected corner and starts the optimisation on that
// range.
void CamImuCalibState::initOptimizationFromCorners() {
  if (!calib_opt) {
    throwCalibrationError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
  }
  // The extreme values mark "nothing found yet". Frame times increase strictly, so the first hit
  // is the start and the latest hit the end.
  std::int64_t start = std::numeric_limits<std::int64_t>::max();
  std::int64_t end = std::numeric_limits<std::int64_t>::min();
  const std::size_t cameras = calib_opt->calib->camera_models.size();
  for (const std::int64_t t : dataset->get_frame_timestamps()) {
    for (std::size_t i = 0; i < cameras; ++i) {
      const auto record = detected_corners.find(ImageKey{t, i});
      // A single corner is enough here; `initOptimization` narrows the range to images with at
      // least `min_imu_phase_corners`.
      if (record == detected_corners.end() || record->second.corners.empty()) continue;
      if (start == std::numeric_limits<std::int64_t>::max()) start = t;
      end = t;
    }
  }
  if (end == std::numeric_limits<std::int64_t>::min()) {
    std::cout << "No corners found, cannot initialize." << std::endl;
    // Optimising a state without measurements would report an unchanged calibration as a result.
    throwCalibrationError("No corners found, cannot initialize.");
  }
  initOptimization(start, end);
}

// Fills the optimisation with the measurements of a time window and starts its trajectory. Both
// bounds are inclusive. Expects `initial_poses` and the IMU-to-camera extrinsics to be set
// already, and throws when a needed kind of input is missing.
void CamImuCalibState::initOptimization(std::int64_t start_ns, std::int64_t end_ns) {
  if (!calib_opt) {
    throwCalibrationError("assert failed: '%s' at %s:%d", "calib_opt", __FILE__, __LINE__);
  }
  SplineOptimization<5, double>& s = *calib_opt;
  s.setCorners3d(pattern->corner_pos_3d);

  const auto usable = [&](const CalibCornerData& record) {
    return record.corner_ids.size() >= min_imu_phase_corners;
  };
  // Shrinks the window to the first and last usable image, which then bounds all measurements
  // added below. Given 0 to 1000 with usable images at 200 and 700, IMU samples before 200 or
  // after 700 are left out.
  bool first_calib = true;
  std::int64_t min_t = 0, max_t = 0;
  for (const auto& [key, record] : detected_corners) {
    const std::int64_t t = key.frame_time_ns;
    if (!usable(record) || t < start_ns || t > end_ns) continue;
    if (first_calib) {
      min_t = max_t = t;
      first_calib = false;
    }
    min_t = std::min(min_t, t);
    max_t = std::max(max_t, t);
  }
  if (first_calib) {
    throwCalibrationError(
        "No image between %lld and %lld ns has at least %zu corners (min_imu_phase_corners); "
        "the camera-IMU phase cannot start.",
        static_cast<long long>(start_ns), static_cast<long long>(end_ns), min_imu_phase_corners);
  }
  for (const auto& [key, record] : detected_corners) {
    const std::int64_t t = key.frame_time_ns;
    if (!usable(record) || t < min_t || t > max_t) continue;
    s.addCornersMeasurement(t, static_cast<int>(key.camera), record.corners, record.corner_ids);
  }

  // One IMU pose per frame time, from the lowest camera with an initial pose; the first
  // accelerometer sample after a pose time, turned into the pattern frame, is the first gravity.
  const AlignedVector<AccelData>& accel = dataset->get_accel_samples();
  bool gravity_initialized = false;
  Eigen::Vector3d gravity = Eigen::Vector3d::Zero();
  for (const std::int64_t t : dataset->get_frame_timestamps()) {
    if (t < min_t) continue;
    // The frame times are sorted, so nothing after this one can lie in the window.
    if (t > max_t) break;
    for (std::size_t i = 0; i < s.calib->T_i_c.size(); ++i) {
      const auto pose = initial_poses.find(ImageKey{t, i});
      if (pose == initial_poses.end()) continue;
      // T_a_c · T_c_i: the camera's pose in the pattern frame becomes the IMU's, so an error in
      // the extrinsics goes straight into the starting trajectory.
      const util::SE3 T_a_i = pose->second.T_a_c * s.calib->T_i_c[i].inverse();
      s.addPoseMeasurement(t, T_a_i);
      // Searched until the first match and not again for later poses. With samples at 0, 5 and 10
      // ms and a pose at 7 ms, j = 2 matches and the 10 ms sample is used.
      for (std::size_t j = 1; !gravity_initialized && j < accel.size(); ++j) {
        if (accel[j - 1].time_ns <= t && t < accel[j].time_ns) {
          // The whole reading is taken as gravity, so any motion of the device at that moment is
          // part of this starting value.
          gravity = T_a_i.so3() * accel[j].value;
          gravity_initialized = true;
        }
      }
      // One pose per frame time is enough; without the break every further camera with a pose
      // would add another for the same time.
      break;
    }
  }
  // Usable corners do not guarantee a pose, as the pose computation can have dropped it. The
  // fallback below also reads the first element.
  if (s.pose_measurements.empty()) {
    throwCalibrationError(
        "No initial camera pose between %lld and %lld ns; the camera-IMU trajectory cannot start.",
        static_cast<long long>(min_t), static_cast<long long>(max_t));
  }
  // Has to come before the fallback, which reads `accel[0]` without a further test.
  if (accel.empty()) {
    throwCalibrationError("No accelerometer sample; the camera-IMU phase cannot start.");
  }
  if (!gravity_initialized) {
    // No sample brackets a pose time (the IMU starts after or ends before the images): the
    // sample nearest to the first pose.
    const PoseData& first = s.pose_measurements.front();
    std::size_t nearest = 0;
    for (std::size_t j = 1; j < accel.size(); ++j) {
      if (std::llabs(accel[j].time_ns - first.timestamp_ns) <
          std::llabs(accel[nearest].time_ns - first.timestamp_ns)) {
        nearest = j;
      }
    }
    gravity = first.data.so3() * accel[nearest].value;
  }

  for (const AccelData& sample : accel) {
    if (sample.time_ns >= min_t && sample.time_ns <= max_t) {
      s.addAccelMeasurement(sample.time_ns, sample.value);
    }
  }
  const AlignedVector<GyroData>& gyro = dataset->get_gyro_samples();
  for (const GyroData& sample : gyro) {
    if (sample.time_ns >= min_t && sample.time_ns <= max_t) {
      s.addGyroMeasurement(sample.time_ns, sample.value);
    }
  }
  const std::vector<std::int64_t>& mocap_times = dataset->get_ground_truth_timestamps();
  const AlignedVector<util::SE3>& mocap_poses = dataset->get_ground_truth_poses();
  for (std::size_t k = 0; k < mocap_times.size(); ++k) {
    if (mocap_times[k] >= min_t && mocap_times[k] <= max_t) {
      s.addMocapMeasurement(mocap_times[k], mocap_poses.at(k));
    }
  }

  // The rate from the first hundred gyroscope intervals, or from as many as there are.
  if (gyro.size() < 2) {
    throwCalibrationError(
        "%zu gyroscope sample(s): the IMU rate needs at least two; the camera-IMU phase cannot "
        "start.",
        gyro.size());
  }
  const std::size_t intervals = std::min(kRateIntervals, gyro.size() - 1);
  double sum = 0;
  for (std::size_t k = 1; k <= intervals; ++k) {
    sum += static_cast<double>(gyro[k].time_ns - gyro[k - 1].time_ns) * kSecondsPerNanosecond;
  }
  // The inverse of the mean interval: 101 samples 5 ms apart give 0.5 s over 100 intervals, a mean
  // of 0.005 s and so 200 Hz. The start of the whole gyroscope list is used, not the window.
  const double rate = 1.0 / (sum / static_cast<double>(intervals));
  s.calib->update_rate_hz = rate;

  // Gravity, the rate and all measurements are in place before `init`. The projections come after
  // it because they return with nothing while the spline has no knots.
  s.setG(gravity);
  s.init();
  computeImuPhaseProjections();
  std::printf("Initialized optimization. IMU frequency: %.0fHz\n", rate);
  std::fflush(stdout);
}

// Estimates the marker body's rotation against the IMU from the gyroscope, then places the mocap
// world relative to the trajectory. A missing optimisation or too few mocap poses is reported and
// leaves everything unchanged; a failed fit throws.
void CamImuCalibState::initMocap() {
  if (!calib_opt || !calib_opt->calib) {
    std::cerr << "Initalize optimization first." << std::endl;
    return;
  }
  const std::vector<std::int64_t>& times = dataset->get_ground_truth_timestamps();
  const AlignedVector<util::SE3>& poses = dataset->get_ground_truth_poses();
  const std::size_t n = times.size();
  if (n < 2) {
    std::cerr << "The dataset contains no mocap data. Aborting mocap optimization." << std::endl;
    return;
  }
  MocapCalibration<double>& mocap = *calib_opt->mocap_calib;
  if (const Calibration<double>* base = dataset->get_base_calibration()) {
    // Takes over the rotation alone; the translation of `T_i_mark` keeps its value.
    mocap.T_i_mark.so3() = base->T_i_o.so3();
    std::cout << "Initialized mocap transform from dataset." << std::endl;
  }

  // Read after the base calibration has been applied, so the fit below is a correction on top of
  // it.
  const util::SO3 q0 = mocap.T_i_mark.so3();
  std::vector<std::int64_t> pair_times;
  std::vector<Eigen::Vector3d> marker_velocities;
  for (std::size_t k = 1; k < n; ++k) {
    const double dt = static_cast<double>(times[k] - times[k - 1]) * kSecondsPerNanosecond;
    // Guards the division by `dt` for equal or decreasing times.
    if (dt <= 0) continue;
    pair_times.push_back(times[k - 1]);
    marker_velocities.push_back(
        rotationalVelocity(poses.at(k - 1).so3(), poses.at(k).so3(), q0, dt));
  }
  const std::vector<Eigen::Vector3d> gyro_values =
      nearestGyroscopeValues(dataset->get_gyro_samples(), pair_times);
  const Eigen::Matrix3d rotation = fitRotation(marker_velocities, gyro_values, "marker body");
  if (!rotation.allFinite()) throwCalibrationError("Failed to initialize mocap.");
  // Multiplied from the left because the velocities were already turned by `q0`, as for the
  // cameras.
  mocap.T_i_mark = pureRotation(rotation) * mocap.T_i_mark;

  // The measured marker pose is T_moc_w · T_w_i(t) · T_i_mark: solved at the first time of the
  // track's second half that the trajectory covers.
  for (std::size_t j = n / 2; j < n; ++j) {
    const std::int64_t t = times[j];
    if (t < calib_opt->min_time_ns || t > calib_opt->max_time_ns) continue;
    // With the measured pose M = T_moc_w · T_w_i · T_i_mark, the product T_w_i · T_i_mark · M⁻¹ is
    // T_moc_w⁻¹, hence the outer inverse. One measurement sets the whole transform.
    mocap.T_moc_w = (calib_opt->spline.pose(t) * mocap.T_i_mark * poses.at(j).inverse()).inverse();
    return;
  }
  // No time in the second half lies on the trajectory. `T_i_mark` has already been changed at this
  // point.
  throwCalibrationError("Failed to initialize mocap.");
}

// Projects the pattern's corners into every camera at each frame time the trajectory covers, using
// the current calibration.
void CamImuCalibState::computeImuPhaseProjections() {
  // Cleared before the early returns, so that a call that cannot project leaves an empty map
  // instead of old points.
  reprojected_corners.clear();
  if (!calib_opt || !dataset) return;
  const SplineOptimization<5, double>& s = *calib_opt;
  const Calibration<double>& calib = *s.calib;
  if (calib.camera_models.empty() || s.numKnots() == 0) return;
  for (const std::int64_t t : dataset->get_frame_timestamps()) {
    // Moves the frame time onto the trajectory's clock. An offset of 5 ms reads the pose for a
    // frame at 100 ms at 105 ms, so frames near either end can fall outside.
    const std::int64_t shifted = t + calib.camera_time_offset_ns;
    if (shifted < s.min_time_ns || shifted > s.max_time_ns) continue;
    // The spline's own range is tested besides the measurements' range, as the pose is evaluated
    // from the spline right after.
    if (shifted < s.spline.minTimeNs() || shifted > s.spline.maxTimeNs()) continue;
    const util::SE3 T_w_i = s.spline.pose(shifted);
    for (std::size_t i = 0; i < calib.camera_models.size(); ++i) {
      const util::SE3 T_w_c = T_w_i * calib.T_i_c.at(i);
      ProjectedPoints corners;
      // The corner positions are given in the pattern frame, which serves as the world here, so
      // the projection needs the world-to-camera transform.
      calib.camera_models[i].projectPoints(pattern->corner_pos_3d, T_w_c.inverse().matrix(),
                                           corners.points, corners.valid);
      // Stored under the unshifted frame time, the same key that `detected_corners` uses, so that
      // detected and projected corners can be matched.
      reprojected_corners.emplace(ImageKey{t, i}, std::move(corners));
    }
  }
}

// Runs one iteration and returns whether it converged. `print_info` selects the full report;
// otherwise a single progress line is rewritten.
bool CamImuCalibState::optimizeStep(bool print_info, const char* prefix,
                                    const StepOptions& options) {
  // Reports convergence when there is nothing to optimise, so that a caller repeating until true
  // stops.
  if (!calib_opt) return true;
  SplineOptimization<5, double>& s = *calib_opt;
  double error = 0, reprojection_error = 0;
  int num_points = 0;
  const auto t0 = std::chrono::system_clock::now();
  const bool converged = s.optimizeIteration(
      options.opt_intrinsics, options.use_poses, options.use_corners, options.opt_cam_time_offset,
      options.opt_imu_scale, options.opt_mocap, options.huber_threshold, options.stop_threshold,
      error, num_points, reprojection_error, print_info);
  const auto t1 = std::chrono::system_clock::now();
  const double points = static_cast<double>(num_points);

  if (!print_info) {
    // The carriage return overwrites the previous progress line; without a newline the output
    // needs the explicit flush.
    std::printf("\r%sMean reprojection error: %.8f", prefix, reprojection_error / points);
    std::fflush(stdout);
  } else {
    const Calibration<double>& calib = *s.calib;
    const MocapCalibration<double>& mocap = *s.mocap_calib;
    std::cout << kRule << std::endl;
    for (std::size_t i = 0; i < dataset->get_camera_count(); ++i) {
      Eigen::VectorXd params;
      calib.camera_models.at(i).getParameters(params);
      std::cout << "Intrinsics camera" << i << ": " << params.transpose() << std::endl;
      std::cout << "IMU-to-camera" << i << ":\n"
                << calib.T_i_c.at(i).inverse().matrix() << std::endl;
    }
    if (options.opt_mocap) {
      std::cout << "IMU-to-mocap:\n" << mocap.T_i_mark.inverse().matrix() << std::endl;
      std::cout << "Mocap time offset (s): "
                << static_cast<double>(mocap.mocap_time_offset_ns) * kSecondsPerNanosecond
                << std::endl;
    }
    if (options.opt_cam_time_offset) {
      std::cout << "IMU-camera time offset (s): "
                << static_cast<double>(calib.camera_time_offset_ns) * kSecondsPerNanosecond
                << std::endl;
    }
    Eigen::Vector3d accel_bias, gyro_bias;
    Eigen::Matrix3d accel_scale, gyro_scale;
    getBiasAndScale(calib.accelerometer_calibration_bias, accel_bias, accel_scale);
    getBiasAndScale(calib.gyroscope_calibration_bias, gyro_bias, gyro_scale);
    std::cout << "Accelerometer bias additive: [" << accel_bias.transpose() << "]" << std::endl;
    if (options.opt_imu_scale) {
      std::cout << "Accelerometer bias scale:\n"
                << Eigen::Matrix3d::Identity() + accel_scale << std::endl;
      std::cout << "Gyroscope bias additive: [" << gyro_bias.transpose() << "]" << std::endl;
      std::cout << "Gyroscope bias scale:\n"
                << Eigen::Matrix3d::Identity() + gyro_scale << std::endl;
    } else {
      std::cout << "Gyroscope bias additive: [" << gyro_bias.transpose() << "]" << std::endl;
    }
    std::cout << "Gravity: [" << s.g.transpose() << "], norm: " << s.g.norm() << std::endl;
    if (options.opt_mocap) {
      // The same gravity vector, rotated into the mocap world; a transform of the mocap world that
      // fits shows it along that world's vertical.
      std::cout << "Gravity mocap: [" << (mocap.T_moc_w.so3() * s.g).transpose() << "]"
                << std::endl;
    }
    std::cout << "Current error: " << error << " num points " << num_points << " mean error "
              << error / points << " reprojection error " << reprojection_error
              << " mean reprojection " << reprojection_error / points << " opt time "
              << std::chrono::duration_cast<std::chrono::milliseconds>(t1 - t0).count() << "ms."
              << std::endl;
    if (converged)
      std::cout << "\n" << kRule << std::endl << "Optimization Converged !!" << std::endl;
    std::cout << kRule << std::endl << std::endl;
  }
  // The iteration may have changed poses, extrinsics, intrinsics and time offset, so the
  // projections are renewed after every step, converged or not.
  computeImuPhaseProjections();
  return converged;
}

}  // namespace rigcal
