#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_BASE_CALIBRATION_READER_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_BASE_CALIBRATION_READER_H

// The calibration tool's reader of calibration.json: the calibration a recording folder carries
// from an earlier calibration, as the starting point of a new one. It understands per camera the
// model, focal lengths, principal point, distortion coefficients, "imuToCamera" and "vignette",
// and at the top level "imuToOutput" and the "gyroscope" and "accelerometer" sections. Image
// sizes are not read.

#include <cstddef>
#include <iosfwd>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "wrappers/calibration/models/calibration.h"

namespace quorlis {
namespace calibration {

// Appends the cameras of the file at `path` to `calibration` (T_i_c, camera_models with every
// parameter optimised, vignette_splines) and overwrites T_i_o and the IMU fields the file gives.
// "imuToCamera" and "imuToOutput" are stored inverted, their rotation normalised through its
// quaternion; without "imuToOutput", T_i_o is the first T_i_c. Models: "doublesphere",
// "kannala-brandt4", "kannala-brandt18", "pinhole-radtan8" or "brown-conrady" (with its maximum
// valid radius computed) and "pinhole"; distortion coefficients given to a double-sphere or pinhole
// camera are ignored with a warning, except that a double-sphere camera without "xi" and "alpha"
// takes them from exactly two coefficients [xi, alpha], as the tool writes them.
//
// Throws std::runtime_error "Quorlis ERROR: ..." for a file that cannot be opened, an unknown
// model ("Unknown camera model: <name>"), a missing key ("Calibration is missing field `<key>`")
// and a coefficient list of the wrong length ("Array `<key>` length is <n>, expected <m>."); the
// JSON library's errors for malformed text and for members of the wrong type or too short;
// std::runtime_error for nesting deeper than 64 levels and for a rotation block whose quaternion
// cannot be normalised; std::out_of_range when neither "imuToOutput" nor any "imuToCamera" is
// given. After a failure the record may hold the cameras read before it.
void readBaseCalibration(const std::string& path, rigcal::Calibration<double>& calibration);
// The same from a stream; `sourceName` names it in messages.
void readBaseCalibration(std::istream& stream, const std::string& sourceName,
                         rigcal::Calibration<double>& calibration);

// Member `key` of a camera object as a number (index −1), or element `index` of that member.
// Throws "Calibration is missing field `<key>`" when `camera` is no object or lacks the member.
double readCalibrationNumber(const nlohmann::json& camera, const std::string& key, int index);

// Requires member `key` of a camera object to be an array of exactly `expected` numbers.
void checkCalibrationArrayLength(const nlohmann::json& camera, const std::string& key,
                                 std::size_t expected);

}  // namespace calibration
}  // namespace quorlis

#endif
