#ifndef QUORLIS_REPLAY_FILTERS_INTERNAL_OPTION_TEXT_H
#define QUORLIS_REPLAY_FILTERS_INTERNAL_OPTION_TEXT_H

#include <string>
#include <vector>

// The grammar shared by the replay's option texts (pauseData, shiftTime, poseOffset,
// velocityOffset): items separated by ":", tokens of an item separated by ",".
namespace odometry {

// Two separators in a row give an empty token; a separator at the very end adds none.
std::vector<std::string> splitOptionTokens(const std::string& text, char separator);

// A number of an offset option: a plain value, or a percentage when the token ends with "%".
// Read as single precision by std::stof, whose std::invalid_argument or std::out_of_range a token
// that does not begin with a number throws.
struct OffsetValue {
  double value = 0.0;  // the number, or percent / 100
  bool percentage = false;
};
OffsetValue parseOffsetValue(const std::string& token);

}  // namespace odometry

#endif
