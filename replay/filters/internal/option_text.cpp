/*
 * Splits option texts and reads their numbers for the filter constructors that parse them.
 */
#include "replay/filters/internal/option_text.h"

#include "util/strings.h"

namespace odometry {

std::vector<std::string> splitOptionTokens(const std::string& text, char separator) {
  std::vector<std::string> tokens;
  util::splitString(text, tokens, separator);
  return tokens;
}

OffsetValue parseOffsetValue(const std::string& token) {
  const double number = static_cast<double>(std::stof(token));
  // std::stof stops at the "%", so "25%" reads as 25 and gives {0.25, true}.
  if (!token.empty() && token.back() == '%') return {number / 100.0, true};
  return {number, false};
}

}  // namespace odometry
