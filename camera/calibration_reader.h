#ifndef QUORLIS_CAMERA_CALIBRATION_READER_H
#define QUORLIS_CAMERA_CALIBRATION_READER_H

#include <array>
#include <iosfwd>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

class CommandLineParameters;

namespace api {

// Reads a calibration.json document: replaces `parameters.cameras` (one record per element of
// `cameras`) and the lidar list, writes `imuToOutput` and `imuToMagnetometer` (identity when
// absent) and, where the document has them, `imuToGnss`, `imuForward` and the additive sensor
// biases. Camera 0 or 1 with a fisheye model ("kannala-brandt4", "kannala-brandt18", "omnidir")
// turns on the tracker's `rectifyFrames`.
// Throws std::runtime_error ("Quorlis error: ...") or the JSON library's type errors for a bad
// document (among them "Quorlis error: calibration.json is nested deeper than 64 levels.", raised
// while parsing); what was read before the error stays in `parameters`. Recoverable problems
// (missing focal lengths or image size, a repaired or invalid rotation) are warned about on stderr.
void readCalibrationJson(CommandLineParameters& parameters, std::istream& stream);

// The 4x4 or 3x3 matrix in member `name` of `object`, written as an array of rows.
// Throws when the member is missing or has the wrong number of rows or columns.
Eigen::Matrix4d readMatrix4(const nlohmann::json& object, const std::string& name);
Eigen::Matrix3d readMatrix3(const nlohmann::json& object, const std::string& name);

// Writes member `name` of `object`, an array of three numbers, to `output`; leaves `output`
// unchanged when `object` is not an object or lacks the member. Throws for any other value.
void readVector3(const nlohmann::json& object, const std::string& name,
                 std::array<double, 3>& output);

// Warns about a matrix that is not a rotation (|1 - det| > 1e-3 or |I - R Rᵀ|_F > 1e-2) and
// replaces it by the nearest rotation through a normalised quaternion when that one passes.
// `name` identifies the matrix in the warning. Never throws.
void checkRotation(Eigen::Matrix3d& rotation, const std::string& name);

// checkRotation on the rotation block, and a warning when the bottom row is not (0, 0, 0, 1)
// within 1e-3 (reported only, never repaired). Never throws.
void checkRigidTransform(Eigen::Matrix4d& transform, const std::string& name);

// The matrix as an array of 4 rows of 4 floating-point numbers: what readMatrix4 reads back.
nlohmann::json matrixToJson(const Eigen::Matrix4d& matrix);

}  // namespace api

#endif
