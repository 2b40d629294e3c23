// Cost of the whole EKF odometry per stereo frame set on the real EuRoC excerpt (default
// parameters, the real tracker, OpenCV on one thread, inline processing), against the tracker
// alone on the same frames in the same run. Each frame set's images are read before it is timed;
// for each one the standalone tracker runs first, then the odometry.
//
// The odometry's time per frame set is every `process` call since the previous frame set (the
// per-sample steps, mostly filter prediction) plus the frame set's own call. That call is split by
// a timing visualisation sink: its per-sample part ends with the IMU-sample call and counts as
// prediction; tracking and the visual update (or the filter initialiser while it runs) lie between
// the frame-set call and the tracking status's first task; the rest (trail, output) runs until the
// odometry-pose call. The tracker's share is the standalone tracker's time on the same frames; the
// visual update is the remainder of that middle part (so it also carries the difference between
// the two trackers' runs, which see the same images but different motion predictions).
//
// With the 30-second moving feature sequence present, it also reports the odometry's time per
// frame on those feature tracks (mono, filter initialiser off), where tracking costs little.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>

#include "odometry/core/ekf_odometry.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/odometry_harness.h"
#include "tests/support/recording_visualization_sink.h"
#include "tests/support/shared_data.h"
#include "tests/support/tracker_session.h"

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Marks the moments of the frame step that the odometry announces to its sink, by sample time.
class TimingSink : public test_support::RecordingVisualizationSink {
 public:
  struct FrameMarks {
    Clock::time_point sampleStepEnd;   // the per-sample part is done
    Clock::time_point frameStepStart;  // the frame step begins (before tracking)
    Clock::time_point updateEnd;       // the tracking status has seen the visual update
    Clock::time_point stepEnd;         // the output is made
    bool updateSeen = false;
  };

  void addImuSample(double time, const Eigen::Vector3f& w, const Eigen::Vector3f& a) override {
    latestSampleStepEnd_ = Clock::now();
    RecordingVisualizationSink::addImuSample(time, w, a);
  }
  void addFrameSet(double time, const odometry::PoseTrail& trail,
                   const std::shared_ptr<const tracker::FrameSet>& frameSet,
                   const std::shared_ptr<void>& passThrough) override {
    current_ = FrameMarks();
    current_.sampleStepEnd = latestSampleStepEnd_;
    current_.frameStepStart = Clock::now();
    currentTime_ = time;
    inFrameStep_ = true;
    RecordingVisualizationSink::addFrameSet(time, trail, frameSet, passThrough);
  }
  void addTask(Task task) override {
    if (inFrameStep_ && !current_.updateSeen) {
      current_.updateEnd = Clock::now();
      current_.updateSeen = true;
    }
    RecordingVisualizationSink::addTask(std::move(task));
  }
  void addOdometryPose(double time, const Eigen::Vector3d& position,
                       const Eigen::Vector4d& orientation) override {
    if (inFrameStep_ && current_.updateSeen) {
      current_.stepEnd = Clock::now();
      marks[currentTime_] = current_;
    }
    inFrameStep_ = false;
    RecordingVisualizationSink::addOdometryPose(time, position, orientation);
  }

  std::map<double, FrameMarks> marks;

 private:
  Clock::time_point latestSampleStepEnd_;
  FrameMarks current_;
  double currentTime_ = 0.0;
  bool inFrameStep_ = false;
};

double quantileOf(std::vector<double> values, double q) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1) + 0.5)];
}

void printRow(const char* name, const std::vector<double>& values) {
  double sum = 0.0;
  for (double v : values) sum += v;
  std::printf("  %-30s median %7.3f  p90 %7.3f  mean %7.3f ms\n", name, quantileOf(values, 0.5),
              quantileOf(values, 0.9), values.empty() ? 0.0 : sum / values.size());
}

// Per frame set: the odometry's whole time (the steps since the previous frame set and its own),
// the prediction part, the frame step's tracking-and-update part and the frame step's rest.
struct OdometryTimes {
  std::vector<double> whole;
  std::vector<double> prediction;
  std::vector<double> trackingAndUpdate;
  std::vector<double> rest;
};

// Per timed frame set, in order; frame sets before `firstCounted` (start-up) and those whose
// frame step made no output are left out. `counted` receives the frame numbers kept.
OdometryTimes odometryTimes(const test_support::OdometryHarness& harness, const TimingSink& sink,
                            std::size_t firstCounted, std::vector<std::size_t>& counted) {
  OdometryTimes times;
  double sampleSteps = 0.0;
  std::size_t frame = 0;
  for (const auto& step : harness.stepTimes()) {
    const double stepMs = step.seconds * 1e3;
    if (!step.hasFrameSet) {
      sampleSteps += stepMs;
      continue;
    }
    const auto found = sink.marks.find(step.time);
    if (frame >= firstCounted && found != sink.marks.end()) {
      const TimingSink::FrameMarks& m = found->second;
      const double ownPrediction = stepMs - milliseconds(m.sampleStepEnd, m.stepEnd);
      times.whole.push_back(sampleSteps + stepMs);
      times.prediction.push_back(sampleSteps + ownPrediction);
      times.trackingAndUpdate.push_back(milliseconds(m.frameStepStart, m.updateEnd));
      times.rest.push_back(milliseconds(m.sampleStepEnd, m.frameStepStart) +
                           milliseconds(m.updateEnd, m.stepEnd));
      counted.push_back(frame);
    }
    sampleSteps = 0.0;
    ++frame;
  }
  return times;
}

void benchStereoExcerpt() {
  const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  test_support::TrackerSession odometryFrames(parameters, excerpt.rig.cameras,
                                              excerpt.rig.imuToCamera);
  test_support::TrackerSession trackerAlone(parameters, excerpt.rig.cameras,
                                            excerpt.rig.imuToCamera);
  auto sink = std::make_shared<TimingSink>();
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    auto backend = odometry::EkfOdometry::create(parameters, nullptr, filters);
    backend->setVisualizationSink(holder);
    return backend;
  });
  std::vector<double> trackerMs;
  harness.play(excerpt.imu, excerpt.frameTimes, [&](std::size_t frame) {
    const std::array<cv::Mat, 2> images = excerpt.images(frame);
    const auto alone = trackerAlone.frameSet({images[0], images[1]}, excerpt.frameTimes[frame]);
    const Clock::time_point start = Clock::now();
    trackerAlone.track(alone);
    trackerMs.push_back(milliseconds(start, Clock::now()));
    return odometryFrames.frameSet({images[0], images[1]}, excerpt.frameTimes[frame]);
  });
  harness.finish();
  harness.rethrowFailure();

  // The first two frame sets (start-up of both) are left out.
  const std::size_t skip = 2;
  std::vector<std::size_t> counted;
  const OdometryTimes times = odometryTimes(harness, *sink, skip, counted);
  std::vector<double> tracker;
  std::vector<double> visualUpdate;
  for (std::size_t k = 0; k < counted.size(); ++k) {
    tracker.push_back(trackerMs.at(counted[k]));
    visualUpdate.push_back(times.trackingAndUpdate[k] - tracker.back());
  }
  std::printf("EuRoC excerpt, %zu stereo frame sets timed (one core, default parameters):\n",
              times.whole.size());
  printRow("odometry, whole step", times.whole);
  printRow("tracker alone", tracker);
  printRow("tracking + visual update", times.trackingAndUpdate);
  printRow("visual update (difference)", visualUpdate);
  printRow("filter prediction", times.prediction);
  printRow("rest of the frame step", times.rest);
}

void benchMovingFeatures() {
  const test_support::EurocFeatureSequence sequence = test_support::loadEurocFeatureSequence();
  odometry::Parameters parameters;
  parameters.odometry.vioThread = false;
  parameters.tracker.useStereo = false;
  parameters.odometry.useEkfInit = false;
  test_support::TrackerSession frames(parameters, sequence.rig.cameras, sequence.rig.imuToCamera);
  auto sink = std::make_shared<TimingSink>();
  const std::shared_ptr<odometry::VisualizationSink> holder = sink;
  test_support::OdometryHarness harness(parameters, [&](odometry::AuxiliaryFilters* filters) {
    auto backend = odometry::EkfOdometry::create(parameters, nullptr, filters);
    backend->setVisualizationSink(holder);
    return backend;
  });
  test_support::TrackerSession trackerAlone(parameters, sequence.rig.cameras,
                                            sequence.rig.imuToCamera);
  std::vector<double> trackerMs;
  harness.play(sequence.imu, sequence.frameTimes, [&](std::size_t frame) {
    const auto fill = [&](tracker::FrameSet& set) { sequence.fillFeatureFrame(frame, set); };
    const auto alone = trackerAlone.frameSet(sequence.frameTimes[frame], 1, fill);
    const Clock::time_point start = Clock::now();
    trackerAlone.track(alone);
    trackerMs.push_back(milliseconds(start, Clock::now()));
    return frames.frameSet(sequence.frameTimes[frame], 1, fill);
  });
  harness.finish();
  harness.rethrowFailure();
  std::vector<std::size_t> counted;
  const OdometryTimes times = odometryTimes(harness, *sink, 2, counted);
  std::vector<double> tracker;
  std::vector<double> filterSide;
  for (std::size_t k = 0; k < counted.size(); ++k) {
    tracker.push_back(trackerMs.at(counted[k]));
    filterSide.push_back(times.whole[k] - tracker.back());
  }
  std::printf("EuRoC 30 s feature tracks, %zu mono frames timed (feature input, one core):\n",
              times.whole.size());
  printRow("odometry, whole step", times.whole);
  printRow("tracker alone", tracker);
  printRow("filter side (whole - tracker)", filterSide);
  printRow("tracking + visual update", times.trackingAndUpdate);
  printRow("filter prediction", times.prediction);
  printRow("rest of the frame step", times.rest);
}

}  // namespace

int main() {
  cv::setNumThreads(0);
  if (!std::filesystem::exists(test_support::sharedDataPath(test_support::kEurocFolder))) {
    std::fprintf(stderr, "The EuRoC excerpt is not available.\n");
    return 1;
  }
  benchStereoExcerpt();
  if (std::filesystem::exists(test_support::sharedDataPath(test_support::kEurocMovingFolder))) {
    benchMovingFeatures();
  }
  return 0;
}
