#ifndef QUORLIS_WRAPPERS_OAK_DEVICE_NODE_H
#define QUORLIS_WRAPPERS_OAK_DEVICE_NODE_H

// One node of the device graph: made on a depthai.Pipeline by its factory, with the handles of
// the inputs and outputs that the plug-in links. Absent (null handles) until made. Copies share
// the Python objects; copies and destruction need the interpreter lock.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

namespace quorlis {
namespace daiPlugin {

enum class NodeKind {
  Imu,
  MonoCamera,
  ColorCamera,
  StereoDepth,
  FeatureTracker,
  ImageManip,
  Script,
  VideoEncoder,
  XLinkOut,
  XLinkIn,
};

class DeviceNode {
 public:
  DeviceNode() = default;
  // Makes the node on the depthai.Pipeline and fetches its handles in a fixed order.
  DeviceNode(const pybind11::object& depthaiPipeline, NodeKind kind);

  bool present() const { return present_; }
  const pybind11::object& node() const { return node_; }
  // Replaces the node object and marks the node present; the handles stay as they were.
  void replaceNode(pybind11::object node);
  // A handle fetched when the node was made (for example "out" or "inputControl").
  pybind11::object handle(const char* name) const;
  // The input or output of a Script node of that name; the same object on every request.
  pybind11::object scriptInput(const std::string& name);
  pybind11::object scriptOutput(const std::string& name);

 private:
  bool present_ = false;
  pybind11::object node_;
  std::vector<std::pair<const char*, pybind11::object>> handles_;
  std::map<std::string, pybind11::object> scriptInputs_;
  std::map<std::string, pybind11::object> scriptOutputs_;
};

}  // namespace daiPlugin
}  // namespace quorlis

#endif
