#ifndef QUORLIS_WRAPPERS_CALIBRATION_RUNNER_ARGUMENT_CHECKS_H
#define QUORLIS_WRAPPERS_CALIBRATION_RUNNER_ARGUMENT_CHECKS_H

// The two steps that validate and complete the run's Args: checkArgs before anything is read,
// setupPattern once the dataset is loaded (it needs the camera count and whether there is IMU
// data). Both change the record in place; what they set stays set if they throw, and a second run
// on the same record starts from it.

#include "wrappers/calibration/core/args.h"

namespace quorlis {
namespace calibration {

// False, after "No such video file: <dataset_path>" (for a path named like a video file) or
// "No such folder: <dataset_path>" on standard error, when nothing exists at dataset_path.
// Otherwise: with use_base_calibration and no base_calibration_path, sets base_calibration_path
// to the dataset folder's calibration.json (throws "Quorlis ERROR: --use_base_calibration is not
// supported for video file input." for a video file); sets visual_only for a video file; gives a
// non-empty work_folder a trailing "/" and creates that folder (one level) when absent.
// File-system errors propagate as std::filesystem_error.
bool checkArgs(Args& args);

// Fills pattern_json: the whole file calib_pattern_path when given, else the pattern JSON built
// from pattern_type and tag_size. With neither a pattern file nor a positive tag size, a single-
// camera dataset without IMU data (or with visual_only set) is calibrated visual-only with a tag
// size of 0.05; "Enabling visual-only calibration mode." is printed whenever visual_only ends up
// set. Throws std::runtime_error "Quorlis ERROR: ..." when both or neither of pattern file and
// tag size are given (and the run cannot be made visual-only), when the pattern file cannot be
// read, and for a pattern type that is not one of the three kinds followed by "-", a positive
// column count, "x" and a positive row count ("Invalid pattern definition: <type>, <size>").
void setupPattern(Args& args, bool singleCamera, bool hasImu);

}  // namespace calibration
}  // namespace quorlis

#endif
