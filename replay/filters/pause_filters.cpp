/*
 * Edits records as they stream past: sensor parts lose their present flag, images are darkened or
 * replaced, and time stamps move. The option-driven filters look up sensor words in one shared
 * table while they are constructed; afterwards a read consults just the parsed intervals or
 * shifts. Pause times count from the first record with frames. Matching an interval marks it
 * active, which is how a read decides to end the stream and how the periodic sweep knows which
 * pauses have finished. The two switch filters share an atomic toggle that another thread may flip
 * while records are being read.
 */
#include "replay/filters/pause_filters.h"

#include <atomic>
#include <cstdio>
#include <utility>

#include <opencv2/core.hpp>

#include "replay/filters/internal/option_text.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace odometry {
namespace {

// Interval sweeps run at most this often, seconds of data time.
constexpr double kSweepIntervalSeconds = 1.0;
// Must not reach shifts_ as an index; the shift constructor rejects words that carry it.
constexpr int kNoShiftIndex = -1;

struct KindWord {
  const char* word;
  SensorKind kind;
  int shiftIndex;  // the slot in FilterShiftTime, kNoShiftIndex when shifts cannot name it
};

// Slots run from 0 to 14 and have to fit the 15 entries of shifts_. They are not the enum's
// values, since kinds without a slot are left out: FEATURES is 11 in the enum but has slot 10.
// Synonyms must carry the same slot, because shiftIndexOf returns the first entry of a kind.
constexpr KindWord kKindWords[] = {
    {"all", SensorKind::ALL, 0},
    {"imu", SensorKind::IMU, 1},
    {"acc", SensorKind::ACCELEROMETER, 2},
    {"accelerometer", SensorKind::ACCELEROMETER, 2},
    {"gyro", SensorKind::GYROSCOPE, 3},
    {"gyroscope", SensorKind::GYROSCOPE, 3},
    {"barometer", SensorKind::BAROMETER, 4},
    {"mag", SensorKind::MAGNETOMETER, 5},
    {"magnetometer", SensorKind::MAGNETOMETER, 5},
    {"frames", SensorKind::FRAMES, 6},
    {"gnss", SensorKind::GNSS, 7},
    {"gps", SensorKind::GNSS, 7},
    {"lidar", SensorKind::LIDAR, 8},
    {"external", SensorKind::EXTERNAL, 9},
    {"externalPose", SensorKind::EXTERNAL, 9},
    {"jsonl", SensorKind::JSONL, kNoShiftIndex},
    {"features", SensorKind::FEATURES, 10},
    {"occlusion", SensorKind::OCCLUSION, kNoShiftIndex},
    {"velocity", SensorKind::VELOCITY, 11},
    {"speed", SensorKind::VELOCITY, 11},
    {"altitude", SensorKind::ALTITUDE, 12},
    {"vps", SensorKind::VPS, 13},
    {"freeze", SensorKind::FREEZE, kNoShiftIndex},
    {"heading", SensorKind::HEADING, 14},
};

// The match is exact and case-sensitive. An unknown word gives null, which both option
// constructors turn into an error.
const KindWord* findKindWord(const std::string& word) {
  for (const KindWord& entry : kKindWords) {
    if (word == entry.word) return &entry;
  }
  return nullptr;
}

int shiftIndexOf(SensorKind kind) {
  for (const KindWord& entry : kKindWords) {
    if (entry.kind == kind) return entry.shiftIndex;
  }
  return kNoShiftIndex;
}

// Scales every channel of the image in place, rounding and saturating as OpenCV's conversion does.
void darken(util::Bitmap& bitmap, float factor) {
  cv::Mat& mat = bitmap.getMat();
  // Type -1 keeps the element type. The bitmap itself changes, so everyone who shares it sees the
  // darker image.
  if (!mat.empty()) mat.convertTo(mat, -1, factor, 0.0);
}

void darkenAll(InputData& data, float factor) {
  for (auto& [camera, bitmap] : data.bitmaps.value) {
    // A camera whose image is missing can have a null bitmap.
    if (bitmap) darken(*bitmap, factor);
  }
}

}  // namespace

FilterPauseData::FilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string& option,
                                 float occlusionBrightnessFactor)
    : ChainedFilter(std::move(upstream)), occlusionBrightnessFactor_(occlusionBrightnessFactor) {
  for (const std::string& item : splitOptionTokens(option, ':')) {
    const std::vector<std::string> tokens = splitOptionTokens(item, ',');
    // A word plus pairs makes an odd count: "frames,2,5,9,end" has five tokens and two intervals.
    // An item without tokens counts as even, so tokens[0] exists below.
    if (tokens.size() % 2 == 0) {
      util::fail("Failed parsing -pauseData type `%s`. Expected odd number of tokens.",
                 item.c_str());
    }
    const std::string& word = tokens[0];
    // Items before "null" stay in force; those after it are not even checked.
    if (word == "null") break;
    const KindWord* kind = findKindWord(word);
    if (!kind) util::fail("Failed to parse -pauseData sensor kind `%s`.", word.c_str());
    // Items that name the same kind, by synonyms too, add to one list.
    std::vector<PauseInterval>& list = intervals_[kind->kind];
    for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
      PauseInterval interval;
      interval.start = std::stod(tokens[i]);
      if (tokens[i + 1] != "end") {
        interval.end = std::stod(tokens[i + 1]);
        if (interval.start > interval.end) {
          std::fprintf(stderr,
                       "Quorlis WARN: -pauseData end time %f before start time %f for `%s`.\n",
                       interval.end, interval.start, word.c_str());
          // Drops this pair only; later pairs of the item still count.
          continue;
        }
      }
      list.push_back(interval);
    }
  }
}

bool FilterPauseData::paused(SensorKind kind, double t) {
  auto found = intervals_.find(kind);
  if (found == intervals_.end()) return false;
  for (PauseInterval& interval : found->second) {
    // The start is included and the end is not: "2,5" catches a record at 2.0 and lets one at 5.0
    // pass.
    if (interval.start <= t && (interval.end < 0.0 || t < interval.end)) {
      interval.active = true;
      return true;
    }
  }
  return false;
}

bool FilterPauseData::read(InputData& data) {
  if (!upstream().read(data)) return false;
  double t = 0.0;
  // Until the first record with frames has been seen, t stays 0, so an interval that starts at 0
  // already covers the records before it. That first frames record also gets t = 0.
  if (firstFrameTimeSet_) {
    t = data.time - firstFrameTime_;
  } else if (data.frames.present) {
    firstFrameTime_ = data.time;
    firstFrameTimeSet_ = true;
  }

  if (paused(SensorKind::ALL, t)) {
    // An open interval never finishes, so the stream ends here instead of yielding empty records
    // until the recording runs out.
    for (const PauseInterval& interval : intervals_[SensorKind::ALL]) {
      if (interval.active && interval.end < 0.0) return false;
    }
    // After a finite pause the stream goes on, so the record passes on emptied; returning false
    // would tell the reader that the data has ended.
    data.clear();
    return true;
  }

  // Clears the flag and leaves the part's value alone. Presence is tested first, so a pause is not
  // marked active by records that lack the part.
  auto drop = [&](auto& part, SensorKind kind) {
    if (part.present && paused(kind, t)) part.present = false;
  };
  // Either the sensor's own pause or an "imu" pause removes the part; the gyroscope below works
  // the same way.
  if (data.accelerometer.present && !paused(SensorKind::ACCELEROMETER, t)) {
    drop(data.accelerometer, SensorKind::IMU);
  } else {
    data.accelerometer.present = false;
  }
  if (data.gyroscope.present && !paused(SensorKind::GYROSCOPE, t)) {
    drop(data.gyroscope, SensorKind::IMU);
  } else {
    data.gyroscope.present = false;
  }
  drop(data.barometer, SensorKind::BAROMETER);
  drop(data.magnetometer, SensorKind::MAGNETOMETER);
  drop(data.worldMagneticField, SensorKind::MAGNETOMETER);
  drop(data.lidar, SensorKind::LIDAR);
  drop(data.pose, SensorKind::EXTERNAL);
  drop(data.jsonLine, SensorKind::JSONL);
  drop(data.frontendOutput, SensorKind::FEATURES);
  drop(data.externalVelocity, SensorKind::VELOCITY);
  drop(data.speed, SensorKind::VELOCITY);
  drop(data.altitude, SensorKind::ALTITUDE);
  drop(data.vpsPoints, SensorKind::VPS);
  drop(data.vpsLatLonAlt, SensorKind::VPS);
  drop(data.heading, SensorKind::HEADING);
  // The pose's kind selects the pause that applies; a pose of neither kind is removed only by
  // "all".
  if (data.geoPose.present) {
    const InputData::PoseKind kind = data.geoPose.value.kind;
    if (kind == InputData::PoseKind::GPS) drop(data.geoPose, SensorKind::GNSS);
    if (kind == InputData::PoseKind::EXTERNAL) drop(data.geoPose, SensorKind::EXTERNAL);
  }

  // Frame entries and images are dropped together, so no images travel on without their entries.
  if (data.frames.present && paused(SensorKind::FRAMES, t)) {
    data.frames.present = false;
    data.bitmaps.present = false;
  } else if (data.bitmaps.present) {
    // Darkening has to come before the freeze. Afterwards it would hit the stored image again with
    // each record: a factor of 0.5 would give 0.5, then 0.25, and so on.
    if (paused(SensorKind::OCCLUSION, t)) darkenAll(data, occlusionBrightnessFactor_);
    if (paused(SensorKind::FREEZE, t)) {
      std::map<int, std::shared_ptr<util::Bitmap>>& bitmaps = data.bitmaps.value;
      // Filled from the first frozen record that has an image. If all its bitmaps are null the
      // store stays empty and the next record tries again.
      if (frozenImages_.empty()) {
        for (const auto& [camera, bitmap] : bitmaps) {
          if (bitmap) frozenImages_[camera] = std::shared_ptr<util::Bitmap>(bitmap->clone());
        }
      }
      for (auto& [camera, bitmap] : bitmaps) {
        auto frozen = frozenImages_.find(camera);
        // Successive records share the one stored bitmap. A camera without a stored image gets
        // null, even if this record brought an image for it.
        bitmap = frozen == frozenImages_.end() ? nullptr : frozen->second;
      }
    }
  }
  sweep(t);
  return true;
}

// Retires finished pauses, at most once per interval of data time to spare the walk through the
// lists. Open intervals stay active. Clearing the stored images makes the next freeze capture new
// ones.
void FilterPauseData::sweep(double t) {
  if (t - lastSweepTime_ <= kSweepIntervalSeconds) return;
  lastSweepTime_ = t;
  for (auto& [kind, list] : intervals_) {
    for (PauseInterval& interval : list) {
      if (interval.active && interval.end >= 0.0 && interval.end <= t) {
        interval.active = false;
        frozenImages_.clear();
      }
    }
  }
}

FilterShiftTime::FilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string& option)
    : ChainedFilter(std::move(upstream)) {
  for (const std::string& item : splitOptionTokens(option, ':')) {
    const std::vector<std::string> tokens = splitOptionTokens(item, ',');
    if (tokens.size() != 2) {
      util::fail("Failed parsing -shiftTime type `%s`. Expected two tokens.", item.c_str());
    }
    if (tokens[0] == "null") break;
    const KindWord* kind = findKindWord(tokens[0]);
    if (!kind || kind->shiftIndex == kNoShiftIndex) {
      util::fail("Failed to parse -shiftTime sensor kind `%s`.", tokens[0].c_str());
    }
    // The last item for a slot wins: "gps,1:gnss,2" leaves 2 seconds.
    shifts_[kind->shiftIndex] = std::stod(tokens[1]);
  }
}

// Call this only with kinds that have a slot; for the others the index would be -1, outside the
// array.
double FilterShiftTime::shift(SensorKind kind) const { return shifts_[shiftIndexOf(kind)]; }

bool FilterShiftTime::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (data.frames.present) {
    for (InputData::Frame& frame : data.frames.value) frame.time += shift(SensorKind::FRAMES);
  }
  const double all = shift(SensorKind::ALL);
  // Exactly zero counts as not set, so "all,0" leaves the shifts of single sensors in force.
  if (all != 0.0) {
    if (data.frames.present) {
      for (InputData::Frame& frame : data.frames.value) frame.time += all;
    }
    data.time += all;
    return true;
  }
  // An accelerometer or gyroscope part adds its own shift and the "imu" one: "acc,0.02:imu,0.01"
  // moves an accelerometer record by 0.03 s.
  double sum = 0.0;
  if (data.accelerometer.present) {
    sum += shift(SensorKind::ACCELEROMETER) + shift(SensorKind::IMU);
  }
  if (data.gyroscope.present) sum += shift(SensorKind::GYROSCOPE) + shift(SensorKind::IMU);
  if (data.barometer.present) sum += shift(SensorKind::BAROMETER);
  if (data.magnetometer.present) sum += shift(SensorKind::MAGNETOMETER);
  if (data.worldMagneticField.present) sum += shift(SensorKind::MAGNETOMETER);
  if (data.lidar.present) sum += shift(SensorKind::LIDAR);
  if (data.pose.present) sum += shift(SensorKind::EXTERNAL);
  if (data.frontendOutput.present) sum += shift(SensorKind::FEATURES);
  if (data.externalVelocity.present) sum += shift(SensorKind::VELOCITY);
  if (data.speed.present) sum += shift(SensorKind::VELOCITY);
  if (data.altitude.present) sum += shift(SensorKind::ALTITUDE);
  if (data.vpsPoints.present) sum += shift(SensorKind::VPS);
  if (data.vpsLatLonAlt.present) sum += shift(SensorKind::VPS);
  if (data.heading.present) sum += shift(SensorKind::HEADING);
  if (data.frames.present) sum += shift(SensorKind::FRAMES);
  if (data.geoPose.present) {
    if (data.geoPose.value.kind == InputData::PoseKind::GPS) sum += shift(SensorKind::GNSS);
    if (data.geoPose.value.kind == InputData::PoseKind::EXTERNAL) {
      sum += shift(SensorKind::EXTERNAL);
    }
  }
  // Only the stamp changes; records keep their place in the stream, so unequal shifts can make
  // times step backwards between records.
  data.time += sum;
  return true;
}

namespace {

// An on/off switch that one thread flips while another reads it, without a lock.
class Toggle {
 public:
  void flip() {
    bool value = on_.load();
    // A failed exchange reloads `value`, so the retry negates the current state. Two flips at the
    // same moment therefore cancel out, where a plain load and store could lose one. The weak form
    // may also fail without cause, which the loop absorbs.
    while (!on_.compare_exchange_weak(value, !value)) {
    }
  }
  bool isOn() const { return on_.load(); }

 private:
  std::atomic<bool> on_{false};
};

class InputFilterGnssPauseImpl : public InputFilterGnssPause {
 public:
  explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> upstream)
      : upstream_(std::move(upstream)) {}
  void toggle() override { switch_.flip(); }
  void rewind() override {}
  bool read(InputData& data) override {
    if (!upstream_->read(data)) return false;
    // Looked at after the upstream read, so a flip made while that read was waiting already
    // applies to this record.
    if (switch_.isOn()) {
      data.pose.present = false;
      data.externalVelocity.present = false;
      const InputData::PoseKind kind = data.geoPose.value.kind;
      // Geodetic poses of other kinds pass even while the switch is on.
      if (kind == InputData::PoseKind::GPS || kind == InputData::PoseKind::EXTERNAL) {
        data.geoPose.present = false;
      }
    }
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  Toggle switch_;
};

class InputFilterSimulatedOcclusionImpl : public InputFilterSimulatedOcclusion {
 public:
  InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> upstream, float factor)
      : upstream_(std::move(upstream)), factor_(factor) {}
  void toggle() override { switch_.flip(); }
  void rewind() override {}
  bool read(InputData& data) override {
    if (!upstream_->read(data)) return false;
    // Changes the pixels in place, so the unaltered image is not kept.
    if (switch_.isOn() && data.bitmaps.present) darkenAll(data, factor_);
    return true;
  }

 private:
  std::shared_ptr<InputFilter> upstream_;
  float factor_;
  Toggle switch_;
};

}  // namespace

// The returned object is both the next link of the filter chain and the handle for `toggle`, so
// the caller keeps this pointer to flip the switch later.
std::shared_ptr<InputFilterGnssPause> createGnssPauseFilter(std::shared_ptr<InputFilter> upstream) {
  return std::make_shared<InputFilterGnssPauseImpl>(std::move(upstream));
}

// The factor is fixed for the filter's life; only the switch changes while the replay runs.
std::shared_ptr<InputFilterSimulatedOcclusion> createSimulatedOcclusionFilter(
    std::shared_ptr<InputFilter> upstream, float occlusionBrightnessFactor) {
  return std::make_shared<InputFilterSimulatedOcclusionImpl>(std::move(upstream),
                                                             occlusionBrightnessFactor);
}

}  // namespace odometry
