#ifndef QUORLIS_WRAPPERS_CALIBRATION_RUNNER_CALIBRATION_OUTPUT_H
#define QUORLIS_WRAPPERS_CALIBRATION_RUNNER_CALIBRATION_OUTPUT_H

// The calibration.json a run produces: per camera the intrinsics, distortion, image size,
// IMU-to-camera transform and time shift, and the additive IMU biases of a camera-IMU run.

#include <nlohmann/json.hpp>

#include "util/se3.h"
#include "wrappers/calibration/core/args.h"
#include "wrappers/calibration/models/calibration.h"

namespace rigcal {
// The camera-IMU optimiser (imu_phase/spline_optimization.h); declared here only, so that callers
// of the output do not compile the optimiser's templates.
template <int N, typename Scalar>
class SplineOptimization;
}  // namespace rigcal

namespace quorlis {
namespace calibration {

// The 4x4 matrix of `transform` as four rows of four numbers, the last row 0, 0, 0, 1.
nlohmann::json transformToJsonMatrix(const util::SE3& transform);

// The document of `calibration` (members sorted by key; JSON null without cameras and optimiser).
// With `camera_phase`, camera i's "imuToCamera" is camera 0's IMU-to-camera transform of the
// result followed by the camera-phase transform from camera 0 to camera i. With `imu_phase`
// "accelerometer" and "gyroscope" carry its calibration's additive biases. A camera whose model
// has no calibration.json name ("eucm", "ucm") is written without "model" and distortion, with a
// message on standard error. "imuToCameraShiftSeconds" is written when `shift_seconds` is not 0.
nlohmann::json calibrationToJson(const rigcal::Calibration<double>& calibration,
                                 const rigcal::Calibration<double>* camera_phase,
                                 const rigcal::SplineOptimization<5, double>* imu_phase,
                                 double shift_seconds);

// The document with the time shift −(camera_time_offset_ns · 1e-9 + shift_frame_timestamps),
// written (pretty, 4 spaces) to args.output, else to <work_folder>/output/calibration.json, else
// printed after "Calibration result:"; returned. A file that cannot be written throws
// std::runtime_error "Quorlis ERROR: ..." naming the path.
nlohmann::json writeCalibrationJson(const Args& args,
                                    const rigcal::Calibration<double>& calibration,
                                    const rigcal::Calibration<double>* camera_phase,
                                    const rigcal::SplineOptimization<5, double>* imu_phase);

}  // namespace calibration
}  // namespace quorlis

#endif
