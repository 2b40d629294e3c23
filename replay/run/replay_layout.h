#ifndef QUORLIS_REPLAY_RUN_REPLAY_LAYOUT_H
#define QUORLIS_REPLAY_RUN_REPLAY_LAYOUT_H

#include <memory>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <nlohmann/json_fwd.hpp>

#include "replay/filters/image_filters.h"
#include "replay/input/input_filter.h"
#include "replay/video/video_input.h"

class CommandLineParameters;

namespace quorlis {
class Camera;
}

// How a replay reads a recording besides data.jsonl: which cameras' videos, subsampled and scaled
// how, the auxiliary RGB camera, and the filters of the input chain in their fixed order.
namespace replay {

struct CameraLayout {
  odometry::VideoSetup videoSetup;
  // The video of the auxiliary RGB camera (rgb_video.mp4); null when the folder has none.
  std::unique_ptr<odometry::VideoInput> rgbVideoInput;
};

// Opens one video input per camera the replay reads (all cameras with `useStereo`, else camera
// 0), chooses the frame subsampling factor and each camera's image scaling, and opens
// rgb_video.mp4 when the folder has it. Fills `cameraIndices`. Errors of the video inputs
// propagate.
CameraLayout layOutCameras(const std::string& dataFolder, bool allowFfmpeg,
                           const CommandLineParameters& parameters, const odometry::InputI& source,
                           std::vector<int>& cameraIndices, const nlohmann::json& calibration);

// The auxiliary RGB camera of calibration.json's first "auxiliary" entry, and its transform to
// the primary camera ("rgbToPrimary", 3x3 rotation or 4x4). A missing or empty "auxiliary" leaves
// both untouched. A matrix of another shape fails with an internal consistency error; missing or
// mistyped members fail with the JSON library's error.
void readAuxiliaryCamera(const nlohmann::json& calibration,
                         std::shared_ptr<const quorlis::Camera>& camera,
                         Eigen::Matrix4d& rgbToPrimary);

// Puts the input filters around `source` in their fixed order, each only when its settings ask
// for it, and returns the last one. `cameraIndices` and `parameters` must outlive the chain.
// Option texts that do not parse, and the front ends this build lacks ("Compiled without OpenVX
// support.", "Compiled without OpenCV frontend support."), throw.
std::shared_ptr<odometry::InputFilter> assembleInputChain(
    std::shared_ptr<odometry::InputFilter> source, const std::string& dataFolder,
    CommandLineParameters& parameters, std::vector<int>& cameraIndices,
    odometry::VideoSetup videoSetup);

}  // namespace replay

#endif
