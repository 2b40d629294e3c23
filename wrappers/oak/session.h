#ifndef QUORLIS_WRAPPERS_OAK_SESSION_H
#define QUORLIS_WRAPPERS_OAK_SESSION_H

// A live VIO session on an OAK device: made by startSession from a Pipeline and the
// depthai.Device that runs its graph. One reader thread moves IMU samples and synchronised frames
// from the device queues into the engine; the application polls or waits for outputs, adds
// triggers, absolute poses and GNSS fixes, and closes the session.
//
// After close every engine call raises "Quorlis ERROR: session is closed (<call>)". An error that
// stops the reader is raised by the next hasOutput, getOutput or waitForOutput.

#include <memory>

#include <pybind11/pybind11.h>

#include "quorlis/camera.h"
#include "quorlis/types.h"
#include "quorlis/vio_output.h"
#include "wrappers/oak/configuration.h"
#include "wrappers/oak/pipeline.h"

namespace quorlis {
namespace daiPlugin {

class Session {
 public:
  virtual ~Session() = default;
  virtual bool hasOutput() = 0;
  virtual std::shared_ptr<const VioOutput> getOutput() = 0;
  // Waits with the interpreter lock released.
  virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
  // Deprecated: always throws.
  virtual bool work() = 0;
  virtual void addTrigger(double time, int tag) = 0;
  virtual void addAbsolutePose(const Pose& pose, const Matrix3d& positionCovariance,
                               double orientationVariance) = 0;
  virtual void addGnss(double time, const WgsCoordinates& coordinates,
                       const Matrix3d& positionCovariance) = 0;
  // The pose of the colour camera at the output: its primary camera pose times rgbToPrimary.
  virtual CameraPose getRgbCameraPose(const VioOutput& output) const = 0;
  // Stops the reader and destroys the engine, with the interpreter lock released while it waits.
  // Later calls do nothing.
  virtual void close() = 0;
};

// Opens the device queues, checks the USB link, builds the engine from the pipeline's YAML and the
// device calibration, and starts the reader. Needs the interpreter lock.
std::unique_ptr<Session> startSession(Pipeline& pipeline, const pybind11::object& device);

// UNKNOWN speeds warn (unless silenced); speeds below SUPER throw with
// ensureSufficientUsbSpeed, else warn.
void checkUsbSpeed(const pybind11::object& device, const Configuration& configuration);

}  // namespace daiPlugin
}  // namespace quorlis

#endif
