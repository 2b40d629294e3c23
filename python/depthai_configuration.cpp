// The configuration record of the DepthAI plug-in and its companions: the containers
// StringVector and StringStringMap (top-level module), Configuration and Hooks (submodule
// depthai).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl_bind.h>
#include <pybind11/typing.h>

#include "python/registration.h"
#include "python/typed_object.h"
#include "wrappers/oak/configuration.h"
#include "wrappers/oak/hooks.h"

// Both containers are bound classes viewed in place, not lists and dicts converted by value.
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace bindings {

namespace {

using quorlis::daiPlugin::Configuration;
using quorlis::daiPlugin::Hooks;
using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

const char* const kAprilTagPathDoc =
    "Path to .json file with AprilTag information. AprilTag detection is enabled when not empty. "
    "For the file format see: docs/april_tags.md in the Quorlis SDK documentation. "
    "Note: sets useSlam=true";

// Reads and assigns through the attribute protocol, so that any object (a Configuration or a
// view of one) works and each field's own converter runs.
void update(py::object self, py::kwargs kwargs) {
  for (const auto& item : kwargs) py::setattr(self, py::str(item.first), item.second);
}

// A hook: called with each raw DepthAI message of its stream, its result unused. An attribute
// holds no hook until one is assigned; None assigned is called like any other object.
struct HookType {
  static constexpr char name[] = "collections.abc.Callable[[typing.Any], object]";
};

// What the signed 32-bit fields take, which toInt32 checks.
struct IndexType {
  static constexpr char name[] = "typing.SupportsIndex";
};

std::int32_t toInt32(py::handle value, const char* field) {
  const auto refuse = [&] {
    throw py::type_error(std::string("Configuration.") + field +
                         " takes an int from -2147483648 to 2147483647, not " +
                         std::string(py::repr(value)));
  };
  if (PyFloat_Check(value.ptr()) || !PyIndex_Check(value.ptr())) refuse();
  const py::int_ number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0 || result < INT32_MIN || result > INT32_MAX) refuse();
  return static_cast<std::int32_t>(result);
}

StringStringMap mapFromDict(const py::dict& dict) {
  StringStringMap map;
  for (const auto& item : dict) {
    std::string value = py::str(item.second);
    map[py::cast<std::string>(item.first)] = std::move(value);
  }
  return map;
}

void registerContainers(py::module_& module) {
  py::bind_vector<StringVector>(module, "StringVector");
  py::implicitly_convertible<py::iterable, StringVector>();
  py::bind_map<StringStringMap>(module, "StringStringMap")
      .def(py::init(&mapFromDict));
  py::implicitly_convertible<py::dict, StringStringMap>();
}

}  // namespace

void registerDepthaiConfiguration(py::module_& module, py::module_& depthai) {
  py::class_<Configuration> cls(depthai, "Configuration",
                                "Plugin and Quorlis VIO SDK configuration variables.");
  registerContainers(module);
  cls.def(py::init<>());
  cls.def(py::init([](py::kwargs kwargs) {
    Configuration temporary;
    {
      py::object view = py::cast(&temporary, py::return_value_policy::reference);
      view.attr("update")(**kwargs);
    }
    return temporary;
  }));

  // Fields 1 to 33: the members of asDict(), in this order.
  auto names = std::make_shared<std::vector<std::string>>();
  const auto field = [&](const char* name, auto member, const char* doc) {
    if (doc != nullptr) {
      cls.def_readwrite(name, member, doc);
    } else {
      cls.def_readwrite(name, member);
    }
    names->push_back(name);
  };
  // A signed 32-bit field takes an int (or an object with an integer index) of that range; a
  // float, a text or an int beyond the range is refused with TypeError, naming the field.
  const auto intField = [&](const char* name, std::int32_t Configuration::*member,
                            const char* doc) {
    cls.def_property(
        name, [member](const Configuration& c) { return c.*member; },
        [member, name](Configuration& c, const TypedObject<IndexType>& value) {
          c.*member = toInt32(value, name);
        },
        doc);
    names->push_back(name);
  };
  field("useStereo", &Configuration::useStereo,
        "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).");
  field("useSlam", &Configuration::useSlam, "Enable the SLAM module");
  field("lowLatency", &Configuration::lowLatency,
        "When enabled, outputs pose at very low latency on every IMU sample instead of camera "
        "frame");
  field("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking");
  field("mapSavePath", &Configuration::mapSavePath,
        "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd (point "
        "cloud), and .bin (Quorlis SLAM map). NOTE: requires useSlam=true.");
  field("mapLoadPath", &Configuration::mapLoadPath,
        "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: "
        "requires useSlam=true.");
  field("useVioAutoExposure", &Configuration::useVioAutoExposure,
        "Enable Quorlis auto exposure which optimizes exposure parameters for VIO performance "
        "(BETA)");
  field("aprilTagPath", &Configuration::aprilTagPath, kAprilTagPathDoc);
  field("useFeatureTracker", &Configuration::useFeatureTracker,
        "Use Movidius VPU-accelelerated feature tracking");
  field("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings");
  field("forceRectified", &Configuration::forceRectified, nullptr);
  field("forceUnrectified", &Configuration::forceUnrectified, nullptr);
  field("useColor", &Configuration::useColor,
        "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.");
  field("useColorStereoCameras", &Configuration::useColorStereoCameras,
        "When device has stereo color cameras");
  field("useEncodedVideo", &Configuration::useEncodedVideo,
        "Encode stereo camera video on the OAK-D device, cannot be used for live tracking");
  field("meshRectification", &Configuration::meshRectification, "DEPRECATED");
  field("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED");
  field("extendedDisparity", &Configuration::extendedDisparity,
        "Use DepthAI extended disparity mode");
  field("fastImu", &Configuration::fastImu, nullptr);
  field("useReaderThread", &Configuration::useReaderThread, "DEPRECATED");
  intField("imuFrequencyHz", &Configuration::imuFrequencyHz,
        "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead");
  intField("accFrequencyHz", &Configuration::accFrequencyHz, nullptr);
  intField("gyroFrequencyHz", &Configuration::gyroFrequencyHz, nullptr);
  intField("keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
        "When ``useSlam = True``, ``useFeatureTracker = True`` and "
        "``keyframeCandidateEveryNthFrame > 0``, a mono gray image is captured every N frames "
        "for SLAM.");
  field("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed, nullptr);
  field("silenceUsbWarnings", &Configuration::silenceUsbWarnings, nullptr);
  intField("monoQueueSize", &Configuration::monoQueueSize, nullptr);
  intField("depthQueueSize", &Configuration::depthQueueSize, nullptr);
  intField("imuQueueSize", &Configuration::imuQueueSize, nullptr);
  field("inputResolution", &Configuration::inputResolution, nullptr);
  field("recordingFolder", &Configuration::recordingFolder, nullptr);
  field("recordingOnly", &Configuration::recordingOnly,
        "Disables VIO and only records session when recordingFolder is set.");
  field("disableCameras", &Configuration::disableCameras,
        "Disables cameras + VIO, only useful for recording.");

  cls.def_property(
      "imuToGnss",
      [](const Configuration& c) -> py::typing::Optional<quorlis::Vector3d> {
        if (!c.imuToGnss) return py::none();
        return py::cast(quorlis::Vector3d(*c.imuToGnss));
      },
      [](Configuration& c, const quorlis::Vector3d& v) {
        c.imuToGnss = std::make_shared<quorlis::Vector3d>(v);
      },
      ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS "
      "position/antenna");
  cls.def_readwrite("parameterSets", &Configuration::parameterSets,
                    "Parameter sets used, use append unless you really know what you are doing");
  cls.def_readwrite("internalParameters", &Configuration::internalParameters,
                    "Internal SDK parameters (key-value pairs converted to string-string). Not "
                    "safe for unsanitized user input");

  cls.def("update", &update,
          "Update the contents of this object with kwargs corresponding to a subset of the "
          "member names");
  cls.def(
      "asDict",
      [names](py::object self) {
        py::typing::Dict<std::string, py::object> dict;
        for (const std::string& name : *names) dict[py::str(name)] = self.attr(name.c_str());
        return dict;
      },
      "Dictionary representation of this configuration.");

  py::class_<Hooks, std::shared_ptr<Hooks>> hooks(depthai, "Hooks", "DepthAI data hooks");
  const auto hook = [&hooks](const char* name, py::object Hooks::*member, const char* doc) {
    hooks.def_property(
        name, [member](const Hooks& h) -> TypedObject<HookType> { return h.*member; },
        [member](Hooks& h, const TypedObject<HookType>& callable) { h.*member = callable; }, doc);
  };
  hook("imu", &Hooks::imu, "DepthAI IMU data");
  hook("monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
  hook("monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
  hook("depth", &Hooks::depth, "DepthAI depth images");
  hook("color", &Hooks::color, "DepthAI color images");
  hook("trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

}  // namespace bindings
