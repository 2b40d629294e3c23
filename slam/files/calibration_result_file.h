#ifndef QUORLIS_SLAM_FILES_CALIBRATION_RESULT_FILE_H
#define QUORLIS_SLAM_FILES_CALIBRATION_RESULT_FILE_H

#include <cstdint>
#include <string>
#include <vector>

#include "camera/camera.h"

namespace slam {

// The online calibration's result file: one compact JSON object with sorted keys, no line break.
// Success: {"calibrationResult":{"mae":…,"rmse":…,"status":"SUCCESS","stereoMatches":…},
// "cameras":[{"imuToCamera":[[4 numbers] × 4]}, …]}, the cameras in id order and left out when
// there are no transforms; failure: {"calibrationResult":{"error":…,"status":"FAILED"}}.
// Numbers are the shortest texts that read back (".0" after integral values, null for values that
// are not finite).
//
// The document goes to a temporary file in the path's folder that then replaces the path, so an
// earlier file stays whole until the new one is complete. When the file cannot be written nothing
// is left behind and one line goes to standard error: "Quorlis ERROR: Failed to save optimized
// calibration to <path>" (success) or "Quorlis ERROR: Failed to save failed calibration result to
// <path>" (failure). Both return whether the file was written.
bool writeCalibrationSuccess(const std::string& path, const tracker::Matrix4dList& transforms,
                             std::int32_t stereoMatches, double rmse, double mae);
bool writeCalibrationFailure(const std::string& path, const std::string& error);

}  // namespace slam

#endif
