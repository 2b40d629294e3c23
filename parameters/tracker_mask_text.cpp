#include "parameters/tracker_mask_text.h"

#include <cmath>
#include <stdexcept>

#include "util/strings.h"

namespace odometry {
namespace {

[[noreturn]] void failPiece(const std::string& piece, const std::string& text) {
  throw std::invalid_argument("invalid number `" + util::excerpt(piece) +
                              "` in trackerMasks: " + util::excerpt(text));
}

}  // namespace

std::vector<std::vector<double>> parseTrackerMaskText(const std::string& text,
                                                      std::size_t partLimit) {
  std::vector<std::string> parts;
  util::splitString(text, parts, '_');
  std::vector<std::vector<double>> numbers(parts.size());
  std::vector<std::string> pieces;
  for (std::size_t k = 0; k < parts.size() && k < partLimit; ++k) {
    pieces.clear();
    util::splitString(parts[k], pieces, ',');
    for (const std::string& piece : pieces) {
      double number = 0;
      try {
        number = std::stod(piece);
      } catch (const std::logic_error&) {  // no number, or one beyond the double range
        failPiece(piece, text);
      }
      // An infinite or undefined image fraction describes no rectangle.
      if (!std::isfinite(number)) failPiece(piece, text);
      numbers[k].push_back(number);
    }
  }
  return numbers;
}

}  // namespace odometry
