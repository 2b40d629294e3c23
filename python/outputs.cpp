#include <memory>
#include <stdexcept>

#include <pybind11/stl.h>

#include "api/output.h"
#include "python/registration.h"
#include "python/value_access.h"
#include "quorlis/vio_output.h"

// The engine's outputs: read-only windows on records that the engine has finished. The engine
// hands them out as shared pointers to const; the bindings never write to them.
namespace bindings {
namespace {

// A camera index outside the output's cameras raises IndexError, as an index beyond a Python
// sequence does; the engine refuses it with its one kind of error.
template <class Call>
quorlis::CameraPose cameraPoseAtIndex(const Call& call) {
  try {
    return call();
  } catch (const std::runtime_error& error) {
    throw py::index_error(error.what());
  }
}

// A new global pose equal to `pose`, owned by Python alone; null for null.
std::shared_ptr<quorlis::GnssVioOutput> copyOf(
    const std::shared_ptr<const quorlis::GnssVioOutput>& pose) {
  if (!pose) return nullptr;
  const auto* engineRecord = dynamic_cast<const api::GnssVioOutputImpl*>(pose.get());
  if (engineRecord == nullptr) {
    throw std::logic_error("a global pose of a class the bindings cannot copy");
  }
  return std::make_shared<api::GnssVioOutputImpl>(*engineRecord);
}

}  // namespace

void registerGnssVioOutput(py::module_& module) {
  using quorlis::GnssVioOutput;

  py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>> output(module, "GnssVioOutput",
                                                                   "GNSS-VIO output");
  defineCopiedField<&GnssVioOutput::coordinates>(output, "coordinates",
                                                 "current :class:`.WgsCoordinates`");
  defineCopiedField<&GnssVioOutput::orientation>(output, "orientation",
                                                 "current :class:`.Quaternion`");
  defineCopiedField<&GnssVioOutput::velocity>(
      output, "velocity", "current :class:`.Vector3d` instantaneous velocity in ENU coordinates");
  defineCopiedField<&GnssVioOutput::angularVelocity>(
      output, "angularVelocity",
      "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates");
  // Nested lists here, unlike the arrays of VioOutput.
  defineCopiedField<&GnssVioOutput::enuPositionCovariance>(
      output, "enuPositionCovariance", "enu position uncertainty, 3x3 covariance matrix");
  defineCopiedField<&GnssVioOutput::velocityCovariance>(
      output, "velocityCovariance", "velocity uncertainty, 3x3 covariance matrix");
  defineCopiedField<&GnssVioOutput::status>(output, "status",
                                            "current :class:`.GnssVioOutputStatus`");
  output.def(
      "getEnuCameraPose",
      [](const GnssVioOutput& value, int cameraId, quorlis::WgsCoordinates enuOrigin) {
        return cameraPoseAtIndex([&] { return value.getEnuCameraPose(cameraId, enuOrigin); });
      },
      "Get the global pose of a particular camera. The \"world\" coordinate system of the "
      "camera pose is an East-North-Up system, whose origin is at the given WGS84 "
      "coordinates.");
}

void registerVioOutput(py::module_& module) {
  using quorlis::VioOutput;

  py::class_<VioOutput, std::shared_ptr<VioOutput>> output(module, "VioOutput",
                                                           "Main output structure");
  // Values and copies throughout: an application keeps what it reads of an output, and an object
  // that kept the output would keep it out of the engine's store, where every output held is one
  // fewer for the outputs to come.
  defineCopiedField<&VioOutput::status>(output, "status", "current :class:`.TrackingStatus`");
  defineCopiedField<&VioOutput::pose>(output, "pose", "latest :class:`.Pose`");
  defineCopiedField<&VioOutput::positionCovariance, &toArray<3, 3>>(
      output, "positionCovariance", "position uncertainty, 3x3 covariance matrix");
  defineCopiedField<&VioOutput::velocityCovariance, &toArray<3, 3>>(
      output, "velocityCovariance", "velocity uncertainty, 3x3 covariance matrix");
  defineCopiedField<&VioOutput::velocity>(output, "velocity",
                                          "current velocity (:class:`.Vector3d`)");
  defineCopiedField<&VioOutput::angularVelocity>(
      output, "angularVelocity", "angular velocity vector in SI units (:class:`.Vector3d`)");
  defineCopiedField<&VioOutput::poseTrail, &copiesToPython<quorlis::Pose>>(
      output, "poseTrail", "trail of smoothed historical poses (list of :class:`.Pose` objects)");
  defineCopiedField<&VioOutput::tag>(output, "tag",
                                     "input tag from ``addTrigger``. Set to 0 for other outputs.");
  // A copy too: the global pose comes from a store of its own, and an output whose global pose
  // finds the store empty is lost.
  output.def_property_readonly(
      "globalPose", [](const VioOutput& value) { return objectOrNone(copyOf(value.globalPose)); },
      ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided via "
      ":class:`.Session`.addGnss(...)");
  output.def(
      "getCameraPose",
      [](const VioOutput& value, int cameraId) {
        return cameraPoseAtIndex([&] { return value.getCameraPose(cameraId); });
      },
      ":class:`.CameraPose` corresponding to a camera whose index is given as the "
      "parameter. Index 0 corresponds to the *primary* camera and index 1 the *secondary* "
      "camera. ");
  output.def("asJson", &VioOutput::asJson, "a JSON representation of this object");
}

}  // namespace bindings
