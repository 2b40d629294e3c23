#include "slam/files/calibration_result_file.h"

#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "camera/calibration_reader.h"

namespace slam {
namespace {

// Writes `text` to a temporary file beside `path` and renames it over `path`; on any failure the
// temporary file is removed and the failure is reported naming `what` and the path.
bool replaceFile(const std::string& path, const std::string& text, const char* what) {
  const std::string temporary = path + ".tmp";
  bool written = false;
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) {
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      written = !out.fail();
    }
  }
  if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  std::fprintf(stderr, "Quorlis ERROR: Failed to save %s to %s\n", what, path.c_str());
  return false;
}

}  // namespace

bool writeCalibrationSuccess(const std::string& path, const tracker::Matrix4dList& transforms,
                             std::int32_t stereoMatches, double rmse, double mae) {
  nlohmann::json document;
  for (const Eigen::Matrix4d& transform : transforms) {
    document["cameras"].push_back({{"imuToCamera", api::matrixToJson(transform)}});
  }
  document["calibrationResult"] = {
      {"mae", mae}, {"rmse", rmse}, {"status", "SUCCESS"}, {"stereoMatches", stereoMatches}};
  return replaceFile(path, document.dump(), "optimized calibration");
}

bool writeCalibrationFailure(const std::string& path, const std::string& error) {
  const nlohmann::json document = {{"calibrationResult", {{"error", error}, {"status", "FAILED"}}}};
  return replaceFile(path, document.dump(), "failed calibration result");
}

}  // namespace slam
