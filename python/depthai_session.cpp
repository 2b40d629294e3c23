// depthai.Session: a running VIO session on a DepthAI device, made by Pipeline.startSession.

#include <memory>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <pybind11/typing.h>

#include "python/registration.h"
#include "wrappers/oak/session.h"

namespace bindings {

using quorlis::daiPlugin::Session;

namespace {

// An empty pointer becomes None. Otherwise the Python object takes a share in the ownership, so
// the output lives on after the queue, or a closed session, has let go of it.
py::typing::Optional<quorlis::VioOutput> outputToPython(
    std::shared_ptr<const quorlis::VioOutput> output) {
  if (!output) return py::none();
  // The cast removes const from the pointer type without copying the output. Python therefore sees
  // the same object as other holders of the pointer, and what it may change is decided by the
  // members registered for VioOutput.
  return py::cast(std::const_pointer_cast<quorlis::VioOutput>(output));
}

}  // namespace

// No constructor is registered, so calling Session() in Python raises a TypeError.
void registerDepthaiSession(py::module_& depthai) {
  py::class_<Session> cls(depthai, "Session",
                          "VIO session. Should be created via "
                          ":func:`quorlis.depthai.Pipeline.startSession`");
  cls.def("hasOutput", &Session::hasOutput, "Check if there is new output available");
  cls.def("work", &Session::work, "DEPRECATED");
  cls.def(
      "getOutput", [](Session& s) { return outputToPython(s.getOutput()); },
      "Removes the first unread output from an internal queue and returns it");
  cls.def(
      "waitForOutput", [](Session& s) { return outputToPython(s.waitForOutput()); },
      "Waits until there is new output available and returns it");
  cls.def("addTrigger", &Session::addTrigger,
          "Add an external trigger input. Causes additional output corresponding to a certain "
          "timestamp to be generated. ");
  cls.def("addAbsolutePose", &Session::addAbsolutePose,
          "Add external pose information.VIO will correct its estimates to match the pose.");
  cls.def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)");
  cls.def("getRgbCameraPose", &Session::getRgbCameraPose,
          "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain "
          ":class:`.VioOutput`. ");
  cls.def("close", &Session::close,
          "Close VIO session and free resources. Also consider using the ``with`` statement");
  // The session itself, the Python object the with statement was given.
  cls.def("__enter__", [](Session& self) -> Session& { return self; },
          py::return_value_policy::reference);
  // The three arguments are the exception type, value and traceback, which are ignored. The lambda
  // returns nothing, which Python reads as None, so an exception raised in the with block
  // continues after close().
  cls.def("__exit__", [](Session& s, py::object, py::object, py::object) { s.close(); });
}

}  // namespace bindings
