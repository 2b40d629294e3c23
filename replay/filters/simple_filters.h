#ifndef QUORLIS_REPLAY_FILTERS_SIMPLE_FILTERS_H
#define QUORLIS_REPLAY_FILTERS_SIMPLE_FILTERS_H

#include <cstdint>
#include <memory>

#include "replay/filters/chained_filter.h"

// The simple filters of the replay's input chain: subsampling, skip and run limits, a frame limit,
// the frame-number check, repetition of the whole input, key-frame images and the recording-init
// timing. A frame record is one whose `frames` part is present; emptying a record resets it as
// the reader does before each line, and the empty record still travels down the chain.
namespace odometry {

// Keeps the frames and images of frame numbers 0, n, 2n, ...; other frame records lose both.
class FilterFrameSub : public ChainedFilter {
 public:
  // `factor` must be greater than 0.
  FilterFrameSub(std::shared_ptr<InputFilter> upstream, int factor);
  bool read(InputData& data) override;

 private:
  int factor_;
};

// Keeps the 1st, (n+1)-th, (2n+1)-th ... accelerometer and, counted apart, gyroscope samples.
class FilterImuSub : public ChainedFilter {
 public:
  // `factor` must be greater than 0.
  FilterImuSub(std::shared_ptr<InputFilter> upstream, int factor);
  bool read(InputData& data) override;

 private:
  int factor_;
  int accelerometerCount_ = 0;
  int gyroscopeCount_ = 0;
};

// Empties every record before the first frame record that lies `seconds` or more after the first
// frame record; from there on everything passes.
class FilterSkipUntil : public ChainedFilter {
 public:
  FilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds);
  bool read(InputData& data) override;

 private:
  double seconds_;
  bool started_ = false;  // a first frame at time 0 is a start as well
  double startTime_ = 0.0;
  bool skipping_ = true;
};

// Ends the stream at the first frame record `seconds` or more after the first frame record.
class FilterRunUntil : public ChainedFilter {
 public:
  FilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds);
  bool read(InputData& data) override;

 private:
  double seconds_;
  bool started_ = false;
  double startTime_ = 0.0;
};

// Ends the stream at frame record `limit` + 1.
class FilterMaxFrames : public ChainedFilter {
 public:
  FilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t limit);
  bool read(InputData& data) override;

 private:
  std::uint64_t limit_;
  std::uint64_t framesSeen_ = 0;
};

// Warns about frame numbers that do not follow each other; records pass unchanged.
class FilterConsecutiveCheck : public ChainedFilter {
 public:
  explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream);
  bool read(InputData& data) override;

 private:
  bool firstFramePending_ = true;
  std::int32_t lastFrameNumber_ = 0;
};

// Plays the input `passes` times as one continuous stream (forever for 0 or less): each pass
// continues 0.1 ms after the last record of the one before, with feature ids above all earlier
// ones, and without triggers. Useful directly behind the recording reader, which it rewinds.
class FilterRepeatInput : public ChainedFilter {
 public:
  FilterRepeatInput(std::shared_ptr<InputFilter> upstream, int passes);
  bool read(InputData& data) override;

 private:
  int passes_;
  int passesFinished_ = 0;
  double lastTime_ = 0.0;
  double timeOffset_ = 0.0;
  std::int32_t largestFeatureId_ = 0;
  std::int32_t featureIdOffset_ = 0;
};

// Lets camera images through only on frame records 0, n, 2n, ... among those with images; the
// others keep their camera entries without images, marked as missing.
class FilterKeyframeBitmaps : public ChainedFilter {
 public:
  FilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int interval);
  bool read(InputData& data) override;

 private:
  int interval_;
  int counter_ = 0;
};

// Skips the start of a recording up to `seconds` after its first global pose, then lets one global
// pose through to start the engine from (with its velocity and orientation when asked for) and
// drops every later one.
class FilterRecordingInitTiming : public ChainedFilter {
 public:
  FilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream, double seconds,
                            bool useVelocity, bool useOrientation);
  bool read(InputData& data) override;

 private:
  double seconds_;
  bool useVelocity_;
  bool useOrientation_;
  bool started_ = false;
  double startTime_ = 0.0;
  bool done_ = false;
};

}  // namespace odometry

#endif
