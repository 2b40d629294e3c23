/*
 * Creates one node of a DepthAI pipeline and keeps the Python objects of its ports. A recipe for
 * the kind tells how to create the node and which attributes to read, and the constructor reads
 * them all at once so that handle only searches a list. Script ports are named by the user of the
 * node instead, so they are fetched on first request and cached.
 */
#include "wrappers/oak/device_node.h"

#include <vector>
#include <stdexcept>

#include "wrappers/oak/depthai_access.h"

namespace quorlis {
namespace daiPlugin {

namespace py = pybind11;

namespace {

// One of factory and nodeClass is set and the other is null. The names are string literals, so
// pointers to them stay valid after the recipe is gone.
struct NodeRecipe {
  // A create...() factory of depthai.Pipeline, or null for create(depthai.node.<nodeClass>).
  const char* factory;
  const char* nodeClass;
  std::vector<const char*> handles;
};

NodeRecipe recipe(NodeKind kind) {
  switch (kind) {
    case NodeKind::Imu: return {"createIMU", nullptr, {"out"}};
    case NodeKind::MonoCamera: return {"createMonoCamera", nullptr, {"out", "inputControl"}};
    case NodeKind::ColorCamera:
      return {"createColorCamera", nullptr,
              {"initialControl", "isp", "video", "preview", "inputControl"}};
    case NodeKind::StereoDepth:
      return {"createStereoDepth", nullptr,
              {"initialConfig", "left", "right", "syncedLeft", "syncedRight", "depth",
               "rectifiedLeft", "rectifiedRight"}};
    case NodeKind::FeatureTracker:
      return {"createFeatureTracker", nullptr,
              {"inputImage", "passthroughInputImage", "outputFeatures"}};
    case NodeKind::ImageManip:
      return {"createImageManip", nullptr, {"initialConfig", "inputImage", "out"}};
    case NodeKind::Script: return {nullptr, "Script", {"inputs", "outputs"}};
    case NodeKind::VideoEncoder: return {nullptr, "VideoEncoder", {"input", "bitstream"}};
    case NodeKind::XLinkOut: return {"createXLinkOut", nullptr, {"input"}};
    case NodeKind::XLinkIn: return {"createXLinkIn", nullptr, {"out"}};
  }
  throw std::logic_error("unknown device node kind");
}

// Repeated requests for a name return the same Python object. If the lookup raises, nothing has
// been stored yet and the next call tries again.
py::object cachedItem(std::map<std::string, py::object>& cache, const py::object& items,
                      const std::string& name) {
  const auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  py::object item = items[py::str(name)];
  cache.emplace(name, item);
  return item;
}

}  // namespace

DeviceNode::DeviceNode(const py::object& depthaiPipeline, NodeKind kind) {
  const NodeRecipe r = recipe(kind);
  node_ = r.factory != nullptr
              ? depthaiPipeline.attr(r.factory)()
              : depthaiPipeline.attr("create")(depthaiAttribute({"node", r.nodeClass}));
  // Reading the attributes here makes a name that the package does not have fail at construction,
  // not at first use.
  for (const char* name : r.handles) handles_.emplace_back(name, node_.attr(name));
  present_ = true;
}

// Handles and cached script ports are not read again, so they still refer to the node they came
// from.
void DeviceNode::replaceNode(py::object node) {
  node_ = std::move(node);
  present_ = true;
}

py::object DeviceNode::handle(const char* name) const {
  for (const auto& [handleName, object] : handles_) {
    if (std::string(handleName) == name) return object;
  }
  throw std::logic_error(std::string("device node has no handle ") + name);
}

// Only the Script recipe lists "inputs" and "outputs", so for another kind of node handle throws.
// Inputs and outputs have separate caches, so one name can serve for both.
py::object DeviceNode::scriptInput(const std::string& name) {
  return cachedItem(scriptInputs_, handle("inputs"), name);
}

py::object DeviceNode::scriptOutput(const std::string& name) {
  return cachedItem(scriptOutputs_, handle("outputs"), name);
}

}  // namespace daiPlugin
}  // namespace quorlis
