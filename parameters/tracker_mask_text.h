#ifndef QUORLIS_PARAMETERS_TRACKER_MASK_TEXT_H
#define QUORLIS_PARAMETERS_TRACKER_MASK_TEXT_H

#include <cstddef>
#include <limits>
#include <string>
#include <vector>

namespace odometry {

// The numbers of a `trackerMasks` text: one list per part, parts separated by "_", numbers within
// a part by "," (util::splitString; "a,,b" has an empty piece, a trailing separator adds none).
// Only the first `partLimit` parts are read (the rest are not wanted and stay empty). Each piece
// is read with std::stod (leading blanks skipped, trailing characters ignored). A piece that is
// not a finite number throws std::invalid_argument
// "invalid number `<piece>` in trackerMasks: <text>", piece and text quoted through util::excerpt.
std::vector<std::vector<double>> parseTrackerMaskText(
    const std::string& text, std::size_t partLimit = std::numeric_limits<std::size_t>::max());

}  // namespace odometry

#endif
