#include "wrappers/calibration/runner/argument_checks.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "wrappers/calibration/core/errors.h"
#include "wrappers/calibration/core/paths.h"

namespace quorlis {
namespace calibration {
namespace {

namespace fs = std::filesystem;

constexpr float kForcedTagSize = 0.05f;

// A count of the pattern as its JSON takes it: decimal digits without a leading zero, at least 1
// and at most INT_MAX. Anything else would reach the JSON text unchecked.
bool isPositiveCount(const std::string& text) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::strtoll(text.c_str(), nullptr, 10) <= INT_MAX;
}

// The pattern type's kind and its column and row counts; false when they cannot be read.
bool readPatternType(const std::string& patternType, std::string& kind, std::string& columns,
                     std::string& rows) {
  std::istringstream type(patternType);
  if (!std::getline(type, kind, '-')) return false;
  std::string token;
  type >> token;
  std::replace(token.begin(), token.end(), 'x', ' ');
  std::istringstream dimensions(token);
  return static_cast<bool>(dimensions >> columns >> rows) && isPositiveCount(columns) &&
         isPositiveCount(rows);
}

// The size as a double's default stream text: 6 significant digits, no trailing zeros.
std::string sizeText(float tagSize) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << static_cast<double>(tagSize);
  return text.str();
}

// The pattern JSON of a pattern type and size, one member per line; empty for a pattern type
// that cannot be read.
std::string patternTemplate(const std::string& patternType, float tagSize) {
  std::string kind, columns, rows;
  if (!readPatternType(patternType, kind, columns, rows)) return "";
  const std::string size = sizeText(tagSize);
  std::vector<std::pair<std::string, std::string>> members;
  if (kind == "aprilgrid") {
    members = {{"kind", "\"aprilgrid\""},
               {"tagCols", columns},
               {"tagRows", rows},
               {"tagSize", size},
               {"tagSpacing", "0.3"}};
  } else if (kind == "circlegrid") {
    members = {{"kind", "\"circlegrid\""},
               {"cols", columns},
               {"rows", rows},
               {"pointDistanceMeters", size}};
  } else if (kind == "checkerboard") {
    members = {{"kind", "\"checkerboard\""},
               {"targetCols", columns},
               {"targetRows", rows},
               {"rowSpacingMeters", size},
               {"colSpacingMeters", size}};
  } else {
    return "";
  }
  std::string json = "{\n";
  for (std::size_t i = 0; i < members.size(); ++i) {
    json += "  \"" + members[i].first + "\": " + members[i].second;
    json += i + 1 < members.size() ? ",\n" : "\n";
  }
  return json + "}";
}

}  // namespace

bool checkArgs(Args& args) {
  if (!fs::exists(args.dataset_path)) {
    // A path named like a video file is read as one, any other as a recording folder.
    std::cerr << (isVideoFile(args.dataset_path) ? "No such video file: " : "No such folder: ")
              << args.dataset_path << std::endl;
    return false;
  }
  const bool videoInput = isVideoFile(args.dataset_path);
  if (args.use_base_calibration && args.base_calibration_path.empty()) {
    if (videoInput) {
      rigcal::throwCalibrationError("--use_base_calibration is not supported for video file input.");
    }
    args.base_calibration_path = joinPath(args.dataset_path, "calibration.json");
  }
  if (videoInput) args.visual_only = true;
  if (!args.work_folder.empty()) {
    if (args.work_folder.back() != '/') args.work_folder += '/';
    if (!fs::exists(args.work_folder)) fs::create_directory(args.work_folder);
  }
  return true;
}

void setupPattern(Args& args, bool singleCamera, bool hasImu) {
  const bool sizeGiven = args.tag_size > 0.0f;
  const bool fileGiven = !args.calib_pattern_path.empty();
  const bool forceable = singleCamera && (!hasImu || args.visual_only);
  if (fileGiven && sizeGiven) {
    rigcal::throwCalibrationError(
        "Both --tag_size and --calib_pattern_path provided. Please provide only one.");
  }
  if (!fileGiven && !sizeGiven) {
    if (!forceable) {
      rigcal::throwCalibrationError("No calibration pattern provided. Please provide --tag_size.");
    }
    args.tag_size = kForcedTagSize;
    args.visual_only = true;
  }
  if (args.visual_only) std::cout << "Enabling visual-only calibration mode." << std::endl;

  if (fileGiven) {
    std::ifstream file(args.calib_pattern_path, std::ios::binary);
    if (!file) {
      rigcal::throwCalibrationError("Could not read calibration pattern file: %s",
                                    args.calib_pattern_path.c_str());
    }
    std::ostringstream contents;
    contents << file.rdbuf();
    args.pattern_json = contents.str();
    return;
  }
  args.pattern_json = patternTemplate(args.pattern_type, args.tag_size);
  if (args.pattern_json.empty()) {
    rigcal::throwCalibrationError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                                  static_cast<double>(args.tag_size));
  }
}

}  // namespace calibration
}  // namespace quorlis
