#ifndef QUORLIS_WRAPPERS_CALIBRATION_RUNNER_RUN_H
#define QUORLIS_WRAPPERS_CALIBRATION_RUNNER_RUN_H

#include <string>

#include "wrappers/calibration/core/args.h"

namespace quorlis {
namespace calibration {

// One whole calibration: argument checks, dataset, pattern, the camera phase (corners, initial
// intrinsics, poses and extrinsics, then up to cam_iterations optimisation steps), calibration.json
// and the report. Returns the compact JSON {"calibration": ..., "report": ...}, or an empty text
// when the dataset does not exist or no corner was found ("Aborting."). `args` is completed on
// the way (visual_only, tag_size, base_calibration_path, pattern_json) and stays so. Errors of the
// steps leave as exceptions. Unless the run is visual-only, the camera-IMU phase follows the camera
// phase (up to imu_iterations steps) and its calibration is the result.
std::string run(Args& args);

}  // namespace calibration
}  // namespace quorlis

#endif
