// depthai.Pipeline: the DepthAI plug-in's device graph, built on a user's depthai.Pipeline, with
// its node objects, IMU-to-left-camera override, generated VIO configuration and hooks.

#include <memory>
#include <string>

#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "python/callback_bridge.h"
#include "python/registration.h"
#include "python/typed_object.h"
#include "quorlis/mapping.h"
#include "wrappers/oak/pipeline.h"
#include "wrappers/oak/session.h"

namespace bindings {

namespace {

using quorlis::daiPlugin::Configuration;
using quorlis::daiPlugin::DeviceNode;
using quorlis::daiPlugin::Hooks;
using quorlis::daiPlugin::MapperCallback;
using quorlis::daiPlugin::Matrix4;
using quorlis::daiPlugin::Pipeline;

const char* const kPipelineDoc =
    "Quorlis pipeline for Depth AI API. It is recommended to build this using the constructors "
    "provided, but it is also possible to replace or configure all parts manually. The class "
    "properties correspond to Depth AI objects created by the Quorlis SDK and it is possbile to "
    "share them, e.g., by creating new output links from them, but modifying their settings "
    "(e.g., changing camera FPS), might affect VIO performance.";

// The engine hands each mapper output to this callback on its output thread.
// Seam: the Python class of mapping.MapperOutput is registered with the mapping outputs; until it
// is, a call reports the failed argument conversion through sys.unraisablehook.
MapperCallback mapperCallback(py::handle callable) {
  return makeCallback<std::shared_ptr<const quorlis::mapping::MapperOutput>>(
      callable, "Quorlis mapper callback");
}

// What Pipeline.hooks takes, which its setter checks so as to name the attribute.
struct HooksType {
  static constexpr char name[] = "quorlis.depthai.Hooks";
};

// A 4 x 4 matrix as rows, which matrixFromPython checks.
struct MatrixType {
  static constexpr char name[] =
      "collections.abc.Sequence[collections.abc.Sequence[typing.SupportsFloat]]";
};
// What mapperCallback turns into the plug-in's mapper callback.
struct MapperCallbackType {
  static constexpr char name[] = "collections.abc.Callable[[quorlis.mapping.MapperOutput], None]";
};

Matrix4 matrixFromPython(const py::object& value) {
  const auto fail = [] { throw py::type_error("expected 4 sequences of 4 numbers"); };
  if (!py::isinstance<py::sequence>(value) || py::len(value) != 4) fail();
  Matrix4 matrix{};
  const py::sequence rows = value;
  for (int r = 0; r < 4; ++r) {
    const py::object row = rows[r];
    if (!py::isinstance<py::sequence>(row) || py::len(row) != 4) fail();
    for (int c = 0; c < 4; ++c) {
      const py::object element = py::sequence(row)[c];
      py::detail::make_caster<double> number;
      if (!number.load(element, true)) fail();
      matrix[r][c] = static_cast<double>(number);
    }
  }
  return matrix;
}

py::typing::List<py::typing::List<double>> matrixToPython(const Matrix4& matrix) {
  py::typing::List<py::typing::List<double>> rows;
  for (const auto& row : matrix) {
    py::typing::List<double> values;
    for (const double value : row) values.append(value);
    rows.append(values);
  }
  return rows;
}

void defineNode(py::class_<Pipeline>& cls, const char* name, DeviceNode Pipeline::*member,
                const char* doc) {
  const auto get = [member](const Pipeline& p) -> py::object {
    const DeviceNode& node = p.*member;
    return node.present() ? node.node() : py::none();
  };
  const auto set = [member](Pipeline& p, py::object node) { (p.*member).replaceNode(node); };
  if (doc != nullptr) {
    cls.def_property(name, get, set, doc);
  } else {
    cls.def_property(name, get, set);
  }
}

}  // namespace

void registerDepthaiPipeline(py::module_& depthai) {
  py::class_<Pipeline> cls(depthai, "Pipeline", kPipelineDoc);
  cls.def(py::init([](py::object pipeline) { return Pipeline(pipeline); }));
  cls.def(py::init([](py::object pipeline, const Configuration& configuration) {
            return Pipeline(pipeline, configuration);
          }),
          "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
  cls.def(py::init([](py::object pipeline, const Configuration& configuration,
                      const TypedObject<MapperCallbackType>& callback) {
            return Pipeline(pipeline, configuration, mapperCallback(callback));
          }),
          "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a "
          "mapper callback function");
  cls.def(py::init([](py::object pipeline, py::kwargs kwargs) {
            Configuration configuration;
            {
              py::object view = py::cast(&configuration, py::return_value_policy::reference);
              view.attr("update")(**kwargs);
            }
            return Pipeline(pipeline, configuration);
          }),
          "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");

  cls.def(
      "startSession",
      [](Pipeline& p, py::object device) { return quorlis::daiPlugin::startSession(p, device); },
      "Start a VIO session. The argument must be a ``depthai.Device``");
  // Reading gives a view of the pipeline's own hooks; assigning copies another pipeline's.
  cls.def_property(
      "hooks", [](Pipeline& p) -> Hooks& { return p.hooks; },
      [](Pipeline& p, const TypedObject<HooksType>& value) {
        if (!py::isinstance<Hooks>(value)) {
          throw py::type_error("Pipeline.hooks takes the hooks of a Pipeline, not " +
                               std::string(py::repr(value)));
        }
        p.hooks = value.cast<const Hooks&>();
      },
      "Hooks to access raw data received from DepthAI such as IMU, tracked features "
      "and depth frames");
  cls.def_property(
      "imuToCameraLeft", [](const Pipeline& p) { return matrixToPython(p.imuToCameraLeft); },
      [](Pipeline& p, const TypedObject<MatrixType>& value) {
        p.imuToCameraLeft = matrixFromPython(value);
      },
      "IMU to left camera extrinsic matrix");
  cls.def_readwrite("quorlisConfigurationYAML", &Pipeline::quorlisConfigurationYAML,
                    "SDK internal override parameters (do not touch)");
  defineNode(cls, "imu", &Pipeline::imu, "DepthAI IMU node");
  defineNode(cls, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
  defineNode(cls, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
  defineNode(cls, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
  defineNode(cls, "monoSecondary", &Pipeline::monoSecondary,
             "DepthAI secondary monocular camera node");
  defineNode(cls, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
  defineNode(cls, "colorRight", &Pipeline::colorRight, "DepthAI right color stereo camera node");
  defineNode(cls, "colorPrimary", &Pipeline::colorPrimary,
             "DepthAI primary color stereo camera node");
  defineNode(cls, "colorSecondary", &Pipeline::colorSecondary,
             "DepthAI secondary color stereo camera node");
  defineNode(cls, "color", &Pipeline::color,
             "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see "
             ":class:`.Configuration`).");
  defineNode(cls, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
  defineNode(cls, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
  defineNode(cls, "xoutImu", &Pipeline::xoutImu, nullptr);
  defineNode(cls, "xoutLeft", &Pipeline::xoutLeft, nullptr);
  defineNode(cls, "xoutRight", &Pipeline::xoutRight, nullptr);
  defineNode(cls, "xoutFeatures", &Pipeline::xoutFeatures, nullptr);
  defineNode(cls, "xoutDepth", &Pipeline::xoutDepth, nullptr);
}

}  // namespace bindings
