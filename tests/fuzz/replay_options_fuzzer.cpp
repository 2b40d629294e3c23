// The replay's option grammars: pauseData, shiftTime, poseOffset and velocityOffset. The first
// byte picks the grammar, the rest is the option text; a filter built from it then reads a few
// records. Refusals are "Quorlis error: ..." (std::runtime_error) and the number conversion's
// std::invalid_argument and std::out_of_range.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "replay/filters/offset_filters.h"
#include "replay/filters/pause_filters.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

enum class Grammar : std::uint8_t { PAUSE_DATA, SHIFT_TIME, POSE_OFFSET, VELOCITY_OFFSET, COUNT };

// A frame record, a GPS pose and an external velocity, each at several times.
class Records : public odometry::InputFilter {
 public:
  bool read(odometry::InputData& data) override {
    data.clear();
    if (next_ >= 12) return false;
    data.time = 0.5 * next_;
    switch (next_++ % 3) {
      case 0:
        data.frameNumber = next_;
        data.frames.set({odometry::InputData::Frame()});
        break;
      case 1: {
        odometry::InputData::GeoPose pose;
        pose.latitude = 60.0 + 1e-5 * next_;
        pose.longitude = 24.0;
        pose.altitude = 20.0;
        pose.enuOrientation = {0.0, 0.0, 0.0, 1.0};
        data.geoPose.set(pose);
        break;
      }
      default:
        data.externalVelocity.set({{1.0, 2.0, 3.0}, odometry::InputData::identity()});
    }
    return true;
  }
  void rewind() override {}

 private:
  int next_ = 0;
};

// What the records held after the filter, kept so that reading them is not optimised away.
volatile double timeSink = 0;

std::unique_ptr<odometry::InputFilter> filterOf(Grammar grammar, const std::string& text) {
  auto source = std::make_shared<Records>();
  switch (grammar) {
    case Grammar::PAUSE_DATA:
      return std::make_unique<odometry::FilterPauseData>(source, text, 0.05f);
    case Grammar::SHIFT_TIME:
      return std::make_unique<odometry::FilterShiftTime>(source, text);
    case Grammar::POSE_OFFSET:
      return std::make_unique<odometry::FilterPoseOffset>(source, text);
    default:
      return std::make_unique<odometry::FilterVelocityOffset>(source, text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto grammar =
      static_cast<Grammar>(data[0] % static_cast<std::uint8_t>(Grammar::COUNT));
  const std::string text = fuzzing::textOf(data + 1, size - 1);
  try {
    std::unique_ptr<odometry::InputFilter> filter = filterOf(grammar, text);
    odometry::InputData record;
    while (filter->read(record)) timeSink = timeSink + record.time;
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  } catch (const std::runtime_error& error) {
    if (typeid(error) != typeid(std::runtime_error)) throw;
  }
  return 0;
}
