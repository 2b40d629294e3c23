/*
 * Thins, shortens, checks or repeats the record stream of a replay. A read() pulls one record from
 * upstream into the caller's data, then edits its parts in place; when upstream has ended it
 * returns false, except that the repeating filter may rewind and go on. Dropped content still
 * gives true with a reduced or emptied record, so a consumer has to test the presence flags.
 * Counters and start times live in the filter objects, so a decision can depend on the records
 * read before.
 */
#include "replay/filters/simple_filters.h"

#include <cstdio>
#include <utility>

#include "util/errors.h"

namespace odometry {
namespace {

constexpr int kSubsamplingFactorCheck = 5102;
// Gap between the last record of a pass and the first of the next one, seconds.
constexpr double kRepeatGapSeconds = 0.0001;

}  // namespace

FilterFrameSub::FilterFrameSub(std::shared_ptr<InputFilter> upstream, int factor)
    : ChainedFilter(std::move(upstream)), factor_(factor) {
  // Zero would leave the remainder in read() undefined, so the factor is checked before any record
  // is read.
  util::checkConsistency(factor > 0, kSubsamplingFactorCheck);
}

bool FilterFrameSub::read(InputData& data) {
  if (!upstream().read(data)) return false;
  // The recorded number decides, not a count: with factor 3, numbers 0, 3 and 6 keep their images
  // even if 4 is missing. frameNumber stays set on a thinned record, so a later number check still
  // sees it.
  if (data.frames.present && data.frameNumber % factor_ != 0) {
    data.frames.present = false;
    data.bitmaps.present = false;
  }
  return true;
}

FilterImuSub::FilterImuSub(std::shared_ptr<InputFilter> upstream, int factor)
    : ChainedFilter(std::move(upstream)), factor_(factor) {
  util::checkConsistency(factor > 0, kSubsamplingFactorCheck);
}

bool FilterImuSub::read(InputData& data) {
  if (!upstream().read(data)) return false;
  // The && stops before the increment when no sample is present, so only real samples are counted.
  // With factor 3, counts 0, 1, 2, 3 give keep, drop, drop, keep.
  if (data.accelerometer.present && accelerometerCount_++ % factor_ != 0) {
    data.accelerometer.present = false;
  }
  if (data.gyroscope.present && gyroscopeCount_++ % factor_ != 0) data.gyroscope.present = false;
  return true;
}

FilterSkipUntil::FilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds)
    : ChainedFilter(std::move(upstream)), seconds_(seconds) {}

bool FilterSkipUntil::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (data.frames.present) {
    if (!started_) {
      started_ = true;
      startTime_ = data.time;
    }
    // With seconds 2 and a first frame at 10.0, a frame at 11.9 is emptied and one at 12.0 ends
    // the skipping. Sensor records cannot end it, whatever their time.
    if (data.time - startTime_ >= seconds_) {
      skipping_ = false;
      return true;
    }
  }
  if (skipping_) data.clear();
  return true;
}

FilterRunUntil::FilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds)
    : ChainedFilter(std::move(upstream)), seconds_(seconds) {}

bool FilterRunUntil::read(InputData& data) {
  if (!upstream().read(data)) return false;
  // Records without frames pass untimed, so sensor data before the first frame gets through.
  if (!data.frames.present) return true;
  if (!started_) {
    started_ = true;
    startTime_ = data.time;
  }
  return data.time - startTime_ < seconds_;
}

FilterMaxFrames::FilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t limit)
    : ChainedFilter(std::move(upstream)), limit_(limit) {}

bool FilterMaxFrames::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (data.frames.present) ++framesSeen_;
  // The count stays above the limit once it has passed it, so later records without frames give
  // false too.
  return framesSeen_ <= limit_;
}

FilterConsecutiveCheck::FilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream)
    : ChainedFilter(std::move(upstream)) {}

bool FilterConsecutiveCheck::read(InputData& data) {
  if (!upstream().read(data)) return false;
  const std::int32_t number = data.frameNumber;
  if (number < 0) return true;
  if (firstFramePending_) {
    if (number > 1) std::fprintf(stderr, "Quorlis WARN: First frame number is %d.\n", number);
    firstFramePending_ = false;
  } else {
    // Widened to 64 bits because adding 1 to the largest 32-bit number would overflow.
    const std::int64_t expected = std::int64_t{lastFrameNumber_} + 1;
    if (number > expected) {
      std::fprintf(stderr, "Quorlis WARN: Frame metadata indices are not consecutive: %lld -> %d\n",
                   static_cast<long long>(expected), number);
    } else if (number < expected) {
      std::fprintf(stderr, "Quorlis WARN: missing / duplicate / out-of-order frame %d\n", number);
    }
  }
  // Taken over even after a warning, so a gap is reported once: in 5, 8, 9 only the 8 warns.
  lastFrameNumber_ = number;
  return true;
}

FilterRepeatInput::FilterRepeatInput(std::shared_ptr<InputFilter> upstream, int passes)
    : ChainedFilter(std::move(upstream)), passes_(passes) {}

bool FilterRepeatInput::read(InputData& data) {
  // Once the last pass has ended the stream stays ended: reading on must not start a pass more.
  if (passes_ > 0 && passesFinished_ >= passes_) return false;
  if (!upstream().read(data)) {
    if (++passesFinished_ == passes_) return false;
    upstream().rewind();
    // An input without records ends here instead of being rewound again and again.
    if (!upstream().read(data)) return false;
    // lastTime_ already contains the previous offset, so the gaps add up over the passes. For a
    // recording from 10 to 12 s, the second pass gets the offset 2.0001 and starts at 12.0001.
    timeOffset_ = lastTime_ - data.time + kRepeatGapSeconds;
    // Ids 0 to 9 in the first pass give the offset 10, so the second pass uses 10 to 19.
    featureIdOffset_ = largestFeatureId_ + 1;
  }
  data.time += timeOffset_;
  if (data.frames.present) {
    for (InputData::Frame& frame : data.frames.value) {
      frame.time += timeOffset_;
      for (InputData::Feature& feature : frame.features) {
        feature.id += featureIdOffset_;
        if (feature.id > largestFeatureId_) largestFeatureId_ = feature.id;
      }
    }
  }
  lastTime_ = data.time;
  data.triggerTag = -1;
  return true;
}

FilterKeyframeBitmaps::FilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int interval)
    : ChainedFilter(std::move(upstream)), interval_(interval) {}

bool FilterKeyframeBitmaps::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!data.bitmaps.present || !data.frames.present) return true;
  if (counter_ % interval_ != 0) {
    // Only the image pointers are dropped; the map keeps its camera keys.
    for (auto& camera : data.bitmaps.value) camera.second.reset();
    for (InputData::Frame& frame : data.frames.value) {
      frame.colorFormat = static_cast<std::int32_t>(quorlis::ColorFormat::NONE);
      frame.missingBitmap = true;
    }
  }
  ++counter_;
  return true;
}

FilterRecordingInitTiming::FilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream,
                                                     double seconds, bool useVelocity,
                                                     bool useOrientation)
    : ChainedFilter(std::move(upstream)),
      seconds_(seconds),
      useVelocity_(useVelocity),
      useOrientation_(useOrientation) {}

bool FilterRecordingInitTiming::read(InputData& data) {
  if (!upstream().read(data)) return false;
  if (!started_) {
    if (!data.globalPose.present) {
      data.clear();
      return true;
    }
    started_ = true;
    startTime_ = data.time;
  }
  // Counted from the first global pose, which is itself emptied unless seconds_ is 0 or less.
  if (data.time - startTime_ < seconds_) {
    data.clear();
    return true;
  }
  if (!done_ && data.globalPose.present) {
    if (!useVelocity_) data.globalPose.value.velocity.present = false;
    if (!useOrientation_) data.globalPose.value.orientation.present = false;
    done_ = true;
    return true;
  }
  data.globalPose.present = false;
  return true;
}

}  // namespace odometry
