#ifndef QUORLIS_REPLAY_INPUT_INPUT_JSONL_H
#define QUORLIS_REPLAY_INPUT_INPUT_JSONL_H

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "replay/input/input_filter.h"

namespace odometry {

// The source of the replay's input chain: reads data.jsonl of a recording folder one line at a
// time, one record per line, and answers the camera setup's questions about the folder's video
// files and frame rate.
class InputJSONL : public InputI {
 public:
  // The values of the replay's parameters that the reader uses.
  struct Settings {
    // Pose lines of this name (and externalPose objects when it is "externalPose") become `pose`.
    std::string externalPoseName = "externalPose";
    // Added to the times of "RoboSense M1 XYZIRT" scans, seconds.
    double lidarTimeOffset = 0.0;
    // A pose carried by a vps line is read only when both are on.
    bool useVpsPose = false;
    bool useVpsPoseAsExternalPose = false;
    // The camera of vps lines that name none.
    int defaultVpsCameraIndex = 0;
    // globalPose lines are read only when on.
    bool readGlobalPose = false;
  };

  // Opens data.jsonl of `folder` ("Quorlis error: Could not open <path>." when it does not open)
  // and counts the cameras that have a video file or image folder.
  static std::unique_ptr<InputI> create(const std::string& folder, const Settings& settings);

  bool read(InputData& data) override;
  // Reopens data.jsonl at its start; a failed reopen ends the stream without an error.
  void rewind() override;
  std::string findVideoFile(int cameraIndex, bool& isImageFolder) const override;
  std::string dataFilePath() const override { return dataFilePath_; }
  int cameraCount() const override { return cameraCount_; }
  bool estimateFrameRate(double& fps) const override;

 private:
  InputJSONL(const std::string& folder, const Settings& settings);
  // A pose line or externalPose object: kept as `pose` (or `geoPose` with coordinates) only under
  // the configured external pose name, and externalPose objects only until a vps line gave a pose.
  void readNamedPose(const std::string& name, const nlohmann::json& object, InputData& data);
  void readVps(const nlohmann::json& vps, InputData& data);
  // Refuses a frames entry that has an image (a colour format other than none, no missing bitmap)
  // for a camera whose pixels the recording does not hold, naming the files looked for.
  void checkImageSources(const std::vector<InputData::Frame>& frames);

  std::string folder_;
  std::string dataFilePath_;
  Settings settings_;
  std::ifstream stream_;
  std::string line_;
  int lineNumber_ = 0;
  int cameraCount_ = 0;
  bool lidarWarningGiven_ = false;
  bool vpsPoseSeen_ = false;
  std::map<int, bool> hasImageSource_;  // per camera beyond cameraCount_: found in the folder
};

}  // namespace odometry

#endif
