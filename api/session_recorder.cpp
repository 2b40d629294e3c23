/*
 * Creates session recorders through one replaceable, process-wide factory, which setFactory swaps
 * and create copies under a shared mutex. Both live in function-local statics, so they are ready
 * even during static initialization.
 */
#include "api/session_recorder.h"

#include <mutex>
#include <utility>

#include "util/errors.h"

namespace recorder {
namespace {

std::mutex& factoryMutex() {
  static std::mutex mutex;
  return mutex;
}

Recorder::Factory& installedFactory() {
  static Recorder::Factory factory;
  return factory;
}

}  // namespace

std::unique_ptr<Recorder> Recorder::create(const std::string& folder,
                                           const odometry::Parameters& parameters,
                                           const std::string& eventFileName) {
  // Calling a copy after the mutex is released keeps slow folder creation from blocking
  // setFactory, and lets a factory call setFactory itself without deadlock.
  Factory factory;
  {
    std::lock_guard<std::mutex> lock(factoryMutex());
    factory = installedFactory();
  }
  if (!factory) util::fail("session recording is not available in this build");
  return factory(folder, parameters, eventFileName);
}

Recorder::Factory Recorder::setFactory(Factory factory) {
  std::lock_guard<std::mutex> lock(factoryMutex());
  return std::exchange(installedFactory(), std::move(factory));
}

}  // namespace recorder
