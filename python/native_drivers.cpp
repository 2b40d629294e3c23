#include "python/native_drivers.h"

#include <mutex>
#include <set>

#include <pybind11/pybind11.h>

#include "python/callback_bridge.h"

namespace bindings {
namespace {

namespace py = pybind11;

struct Registry {
  // Held while the exit handler stops the drivers, so that none is destroyed meanwhile.
  std::mutex mutex;
  std::set<NativeDriver*> drivers;
  bool exitHandlerInstalled = false;  // read and written under the interpreter lock
};

// Never destroyed: drivers may leave it during the program's own shutdown.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

void stopLiveDrivers() {
  runWithoutInterpreterLock([] {
    Registry& live = registry();
    std::lock_guard<std::mutex> lock(live.mutex);
    for (NativeDriver* driver : live.drivers) driver->stopThreads();
    live.drivers.clear();
  });
}

}  // namespace

NativeDriver::NativeDriver() {
  Registry& live = registry();
  // Under the interpreter lock, so only one thread at a time installs the handler.
  if (!live.exitHandlerInstalled) {
    py::module_::import("atexit").attr("register")(py::cpp_function(&stopLiveDrivers));
    live.exitHandlerInstalled = true;
  }
  std::lock_guard<std::mutex> lock(live.mutex);
  live.drivers.insert(this);
}

NativeDriver::~NativeDriver() {
  Registry& live = registry();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.drivers.erase(this);
}

void NativeDriver::retire() {
  runWithoutInterpreterLock([this] {
    {
      Registry& live = registry();
      std::lock_guard<std::mutex> lock(live.mutex);
      live.drivers.erase(this);
    }
    stopThreads();
  });
}

}  // namespace bindings
