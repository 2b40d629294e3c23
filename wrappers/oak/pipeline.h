#ifndef QUORLIS_WRAPPERS_OAK_PIPELINE_H
#define QUORLIS_WRAPPERS_OAK_PIPELINE_H

// The device graph of the DepthAI plug-in. The constructor adds to a caller's depthai.Pipeline
// every node that VIO needs (IMU, tracking cameras, optionally stereo depth, the feature tracker,
// a colour camera, frame-decimation scripts, video encoders) and the XLink streams
// "quorlis_<suffix>" that carry their output to the host, as the configuration asks. It keeps
// handles of the nodes, the generated VIO configuration YAML, the hooks and the mapper callback,
// which a session needs. Everything here needs the interpreter lock.

#include <functional>
#include <memory>
#include <string>

#include <pybind11/pybind11.h>

#include "wrappers/oak/calibration_text.h"
#include "wrappers/oak/configuration.h"
#include "wrappers/oak/device_node.h"
#include "wrappers/oak/hooks.h"

namespace quorlis {
namespace mapping {
class MapperOutput;
}  // namespace mapping

namespace daiPlugin {

using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

class Pipeline {
 public:
  // Builds the graph on depthaiPipeline. Its own copy of the configuration has useSlam on when a
  // mapper callback or an AprilTag file is given. Throws std::runtime_error ("Quorlis ERROR: ...")
  // for an unsupported combination of switches, a resolution name that does not fit the cameras,
  // and the errors of the YAML; Python errors of depthai calls propagate. Nodes added before an
  // error stay in depthaiPipeline.
  Pipeline(const pybind11::object& depthaiPipeline, const Configuration& configuration,
           MapperCallback mapperCallback);
  Pipeline(const pybind11::object& depthaiPipeline, const Configuration& configuration);
  explicit Pipeline(const pybind11::object& depthaiPipeline);

  Configuration configuration;
  DeviceNode imu;
  DeviceNode monoLeft;  // CAM_B
  DeviceNode monoRight;  // CAM_C
  // monoLeft and monoRight in the roles that VIO uses.
  DeviceNode monoPrimary;
  DeviceNode monoSecondary;
  DeviceNode colorLeft;  // colour stereo cameras, CAM_B and CAM_C
  DeviceNode colorRight;
  DeviceNode colorPrimary;
  DeviceNode colorSecondary;
  DeviceNode color;  // CAM_A
  DeviceNode imageManip;  // grey conversion of the colour preview for the feature tracker
  DeviceNode stereo;
  DeviceNode featureTracker;
  DeviceNode primaryScript;  // frame decimation for SLAM key-frame candidates
  DeviceNode secondaryScript;
  DeviceNode leftEncoder;
  DeviceNode rightEncoder;
  DeviceNode xinControl;
  DeviceNode xoutImu;
  // xoutPrimary and xoutSecondary seen as left and right camera streams.
  DeviceNode xoutLeft;
  DeviceNode xoutRight;
  DeviceNode xoutPrimaryScript;
  DeviceNode xoutSecondaryScript;
  DeviceNode xoutPrimary;
  DeviceNode xoutSecondary;
  DeviceNode xoutFeatures;
  DeviceNode xoutDepth;
  // Overrides the IMU-to-left-camera transform of the device calibration when [4][4] is not 0.
  Matrix4 imuToCameraLeft{};
  std::string quorlisConfigurationYAML;
  Hooks hooks;
  MapperCallback mapperCallback;
};

// The Python text that both frame-decimation Script nodes run: the first and then every N-th
// frame arriving on input "in" is sent on output "out".
std::string frameDecimationScript(int everyNthFrame);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
