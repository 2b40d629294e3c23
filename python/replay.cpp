#include "quorlis/replay.h"

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "python/callback_argument.h"
#include "python/callback_bridge.h"
#include "python/configuration_yaml.h"
#include "python/native_drivers.h"
#include "python/registration.h"
#include "python/typed_object.h"
#include "quorlis/mapping.h"
#include "quorlis/vio.h"

namespace bindings {
namespace {

using quorlis::Replay;

constexpr char kMapperCallback[] = "Quorlis mapper callback";
constexpr char kOutputCallback[] = "Quorlis output callback";
constexpr char kExtendedOutputCallback[] = "Quorlis extended output callback";

using MapperCallback =
    Callback<kMapperCallback, std::shared_ptr<const quorlis::mapping::MapperOutput>>;
using OutputCallback = Callback<kOutputCallback, std::shared_ptr<const quorlis::VioOutput>>;
using ExtendedOutputCallback =
    Callback<kExtendedOutputCallback, std::shared_ptr<const quorlis::VioOutput>,
             const std::vector<std::shared_ptr<const quorlis::Frame>>&>;

// A start or stop time: None, or seconds as any number that converts to a float, which the
// construction checks itself.
struct SecondsType {
  static constexpr char name[] = "typing.SupportsFloat | typing.SupportsIndex";
};
using OptionalSeconds = TypedObject<SecondsType>;

// A native replay as Python holds it: in the registry of live drivers, so that the interpreter's
// exit closes it, and knowing whether its startReplay thread may still run.
class LiveReplay : public NativeDriver {
 public:
  explicit LiveReplay(Replay& replay) : replay_(replay) {}
  ~LiveReplay() override = default;

  // Closes the replay (its thread, then its engine) with the interpreter lock released, since
  // both deliver outputs to callbacks that take the lock, then destroys it the same way.
  void destroy(Replay* replay) {
    retire();
    runWithoutInterpreterLock([replay] { delete replay; });
  }

  void stopThreads() override { replay_.close(); }

  // Set by startReplay, cleared once close has joined the thread. Read and written under the
  // interpreter lock.
  bool threadStarted = false;

 private:
  Replay& replay_;
};

// The deleter of the Python object's holder; also how the bindings find the LiveReplay of a
// replay (std::get_deleter).
struct ReplayDeleter {
  std::shared_ptr<LiveReplay> live;
  void operator()(Replay* replay) const { live->destroy(replay); }
};

LiveReplay& liveOf(const std::shared_ptr<Replay>& replay) {
  return *std::get_deleter<ReplayDeleter>(replay)->live;
}

std::shared_ptr<Replay> buildReplay(const std::string& folder, const MapperCallback& mapper,
                                    const py::dict& configuration, bool ignoreFolderConfiguration,
                                    const OptionalSeconds& startTime,
                                    const OptionalSeconds& stopTime) {
  // Checked first: a bad key or value leaves every builder untouched.
  const std::string yaml = configurationYaml(configuration);
  quorlis::Vio::Builder vioBuilder = quorlis::Vio::builder();
  if (mapper.function) vioBuilder.setMapperCallback(mapper.function);
  if (!configuration.empty()) vioBuilder.setConfigurationYAML(yaml);
  Replay::Builder builder = Replay::builder(folder, vioBuilder);
  builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
  if (!startTime.is_none()) builder.setStartTime(py::cast<double>(startTime));
  if (!stopTime.is_none()) builder.setStopTime(py::cast<double>(stopTime));
  std::unique_ptr<Replay> replay = builder.build();
  if (!replay) throw py::type_error("pybind11::init(): factory function returned nullptr");
  auto live = std::make_shared<LiveReplay>(*replay);
  return std::shared_ptr<Replay>(replay.release(), ReplayDeleter{std::move(live)});
}

// Replays record after record without the interpreter lock; between records the lock is taken
// to run Python's signal handlers, whose exception (KeyboardInterrupt) ends the call.
void runReplay(const std::shared_ptr<Replay>& replay) {
  if (liveOf(replay).threadStarted) {
    throw std::runtime_error(
        "Quorlis error: runReplay: the replay thread of startReplay is running this replay; "
        "wait for it with close()");
  }
  for (;;) {
    bool more;
    {
      py::gil_scoped_release release;
      more = replay->replayOneLine();
    }
    if (!more) return;
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }
}

using ReplayClass = py::class_<Replay, std::shared_ptr<Replay>>;

}  // namespace

py::object registerReplayClass(py::module_& module) {
  return ReplayClass(module, "Replay", "Replay previously recorded data");
}

void registerReplayMembers(py::handle replayClass) {
  auto replay = py::reinterpret_borrow<ReplayClass>(replayClass);
  replay.def(py::init(&buildReplay), "Build a replay from a given folder containing the dataset",
             py::arg("folder"), py::kw_only(), py::arg("mapperCallback") = py::none(),
             py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
             py::arg("startTime") = py::none(), py::arg("stopTime") = py::none());
  replay.def(py::init(&buildReplay),
             "Build a replay from a given folder containing the dataset with a mapping callback",
             py::arg("folder"), py::arg("mapperCallback"), py::kw_only(),
             py::arg("configuration") = py::dict(), py::arg("ignoreFolderConfiguration") = false,
             py::arg("startTime") = py::none(), py::arg("stopTime") = py::none());
  replay.def("setPlaybackSpeed", &Replay::setPlaybackSpeed,
             "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half "
             "speed, -1.0 == unlimited. Defaults to 1.0.");
  replay.def(
      "startReplay",
      [](const std::shared_ptr<Replay>& self) {
        self->startReplay();
        liveOf(self).threadStarted = true;
      },
      "Starts replaying the data in the background until close() is called or entire session has "
      "been played.");
  replay.def("runReplay", &runReplay,
             "Starts replaying the data and blocks until close() is called or the entire session "
             "has played out");
  replay.def(
      "close",
      [](const std::shared_ptr<Replay>& self) {
        {
          py::gil_scoped_release release;
          self->close();
        }
        liveOf(self).threadStarted = false;
      },
      "Closes replay.");
  replay.def(
      "setOutputCallback",
      [](Replay& self, const OutputCallback& callback) {
        self.setOutputCallback(callback.function);
      },
      "Set a callback that's called for new output");
  replay.def(
      "setExtendedOutputCallback",
      [](Replay& self, const ExtendedOutputCallback& callback) {
        self.setExtendedOutputCallback(callback.function);
      },
      "Set a callback that's called for new output");
}

}  // namespace bindings
