#ifndef QUORLIS_CAMERA_CALIBRATION_READER_H
#define QUORLIS_CAMERA_CALIBRATION_READER_H

#include <array>
#include <iosfwd>
#include <string>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

class CommandLineParameters;

namespace api {

// Largest image side, in pixels, of a calibrated camera: beyond any sensor used for tracking (the
// largest still-camera sensors are about 14,000 pixels wide), and width times height stays within
// a 32-bit int.
constexpr int kMaxImageSide = 32768;

// Reads a calibration.json document: replaces `parameters.cameras` (one record per element of
// `cameras`) and the lidar list, writes `imuToOutput` and `imuToMagnetometer` (identity when
// absent) and, where the document has them, `imuToGnss`, `imuForward` and the additive sensor
// biases. Camera 0 or 1 with a fisheye model ("kannala-brandt4", "kannala-brandt18", "omnidir")
// turns on the tracker's `rectifyFrames`.
// Throws std::runtime_error "Quorlis error: ..." for a bad document (those of
// parseCalibrationDocument among them: text that does not parse, nesting deeper than 64 levels,
// a number beyond the range of double), a value of the wrong JSON type and an image side beyond
// kMaxImageSide, each naming the camera (or lidar, or top-level member) and the field. What was
// read before the error stays in `parameters`. Everything else is taken as written, with a warning
// on stderr for missing focal lengths or image size, a rotation checkRotation repairs or cannot
// repair, and each implausible value, named with the range it left: an image side other than -1
// (none) or 1 to kMaxImageSide; a focal length outside 1/100 to 100 times the longer image side; a
// principal point outside the image widened by half its size on each side (without an image size,
// the widest range any image size allows); a kept distortion coefficient beyond 1e4 in magnitude;
// an offset (a rigid transform's translation, `imuToGnss`) of 1 km or more.
void readCalibrationJson(CommandLineParameters& parameters, std::istream& stream);

// The document's top-level object (an empty one for null), as readCalibrationJson parses it.
// Throws std::runtime_error "Quorlis error: Malformed calibration.json file. <sourceName> at line
// L, column C: <reason>" for text that does not parse, with the place where the parser stopped
// (readCalibrationJson names the document "calibration.json"; a program that read it from a file
// names the file), "... <sourceName>: number overflow parsing '<number>'" for a number beyond the
// range of double, the nesting error and "Quorlis error: calibration.json must be a JSON object,
// got <type>." for any other top-level value.
nlohmann::json parseCalibrationDocument(std::istream& stream, const std::string& sourceName);

// The 4x4 or 3x3 matrix in member `name` of `object`, written as an array of rows.
// Throws when the member is missing, has the wrong number of rows or columns or holds anything
// but numbers.
Eigen::Matrix4d readMatrix4(const nlohmann::json& object, const std::string& name);
Eigen::Matrix3d readMatrix3(const nlohmann::json& object, const std::string& name);

// Writes member `name` of `object`, an array of three numbers, to `output`; leaves `output`
// unchanged when `object` is not an object or lacks the member. Throws for any other value.
void readVector3(const nlohmann::json& object, const std::string& name,
                 std::array<double, 3>& output);

// Accepts a rotation (|1 - det| <= 1e-3 and |I - R Rᵀ|_F <= 1e-2). A matrix within 0.1 of that
// on both tests is replaced by its rotation through a normalised quaternion, with the warning
// "Calibration: <name> has invalid rotation matrix (automatically normalized)"; any other (zero,
// singular, mirrored, scaled) is left as it is, with the warning "Calibration: <name> has invalid
// rotation matrix!". Never throws. `name` identifies the matrix ("camera0 imuToCamera").
void checkRotation(Eigen::Matrix3d& rotation, const std::string& name);

// checkRotation on the rotation block; warns about a translation of 1 km or more ("Calibration:
// <name> translation is <length> m long, beyond the plausible 1000 m.") and when the bottom row is
// not (0, 0, 0, 1) within 1e-3 (reported only, never repaired). Never throws.
void checkRigidTransform(Eigen::Matrix4d& transform, const std::string& name);

// The matrix as an array of 4 rows of 4 floating-point numbers: what readMatrix4 reads back.
nlohmann::json matrixToJson(const Eigen::Matrix4d& matrix);

}  // namespace api

#endif
