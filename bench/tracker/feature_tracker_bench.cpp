// Runs the feature tracker over the stereo frames of the EuRoC excerpt, once with the left camera
// alone and once with both, with default parameters, and prints per frame set: the tracks output,
// how many of them are new (first output), how many tracks of the previous output are gone, how
// many current tracks the two-view and epipolar checks rejected, and the time of the call. A
// summary with the median time per frame set closes each run.
//
// The frames are decoded beforehand, so the time is the tracker's alone: pyramid, optical flow,
// checks, pruning and detection of up to maxFeaturesPerImage (200) features, with OpenCV on one
// thread.
// Usage: feature_tracker_bench [repetitions]   (default 3; timings are the median over all
// repetitions of each frame set, statistics those of the first repetition). Pin it to one CPU for
// stable figures, e.g. `taskset -c 2 feature_tracker_bench`.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>

#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/tracker_session.h"
#include "tracker/frames/feature.h"
#include "tracker/tracking/feature_tracker.h"

namespace {

using tracker::Feature;
using tracker::isValid;

struct Frame {
  double time = 0.0;
  cv::Mat left;
  cv::Mat right;
};

// The excerpt's stereo frames in time order; both cameras share the file names (nanoseconds).
std::vector<Frame> readFrames() {
  const std::filesystem::path folder = std::filesystem::path(QUORLIS_SHARED_DATA_DIR) /
                                       test_support::kEurocFolder / "mav0/cam0/data";
  std::vector<std::string> names;
  if (std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".png") names.push_back(entry.path().filename().string());
    }
  }
  std::sort(names.begin(), names.end());
  std::vector<Frame> frames;
  for (const std::string& name : names) {
    Frame frame;
    frame.time = std::stod(name.substr(0, name.size() - 4)) * 1e-9;
    frame.left = test_support::readGreyPng(test_support::eurocFramePath(0, name));
    frame.right = test_support::readGreyPng(test_support::eurocFramePath(1, name));
    frames.push_back(frame);
  }
  return frames;
}

// Counts the rejected tracks of the list the tracker hands over before pruning; the second list
// of a frame set (the detection candidates) is not looked at.
class RejectionCounter : public odometry::FrameObserver {
 public:
  void onFeatureList(const std::vector<Feature>* features) override {
    if (candidatesNext_) {
      candidatesNext_ = false;
      return;
    }
    rejected_ = 0;
    for (const Feature& track : *features) {
      for (Feature::Status status : track.status) {
        if (status == Feature::Status::OUTLIER ||
            (getenv("EPI") && status == Feature::Status::EPIPOLAR_OUTLIER)) {
          ++rejected_;
          break;
        }
      }
    }
    candidatesNext_ = true;
  }
  // Rejections of the last frame set; a frame set that tracked nothing hands over no lists.
  std::size_t takeRejected() {
    const std::size_t rejected = rejected_;
    rejected_ = 0;
    candidatesNext_ = false;
    return rejected;
  }

 private:
  std::size_t rejected_ = 0;
  bool candidatesNext_ = false;
};

struct FrameStatistics {
  std::size_t tracks = 0;
  std::size_t fresh = 0;
  std::size_t lost = 0;
  std::size_t rejected = 0;
  std::size_t stereo = 0;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

// One pass over the frames with a fresh tracker; fills one statistics record and one time (ms)
// per frame set.
void runOnce(const std::vector<Frame>& frames, bool stereo,
             std::vector<FrameStatistics>& statistics, std::vector<double>& milliseconds) {
  const test_support::StereoRig rig = test_support::eurocStereoRig();
  odometry::Parameters parameters;
  parameters.tracker.publishTrackerFeatures = true;
  std::vector<std::shared_ptr<const tracker::Camera>> cameras = {rig.cameras[0]};
  tracker::Matrix4dList imuToCamera = {rig.imuToCamera[0]};
  if (stereo) {
    cameras.push_back(rig.cameras[1]);
    imuToCamera.push_back(rig.imuToCamera[1]);
  }
  test_support::TrackerSession session(parameters, cameras, imuToCamera);
  RejectionCounter counter;
  session.tracker().setObserver(&counter);

  std::set<int> previousIds;
  statistics.clear();
  milliseconds.clear();
  for (const Frame& frame : frames) {
    std::vector<cv::Mat> images = {frame.left};
    if (stereo) images.push_back(frame.right);
    auto frameSet = session.frameSet(images, frame.time);
    const auto start = std::chrono::steady_clock::now();
    const tracker::FeatureTracker::Output& output = session.track(std::move(frameSet));
    const auto end = std::chrono::steady_clock::now();
    milliseconds.push_back(std::chrono::duration<double, std::milli>(end - start).count());

    FrameStatistics record;
    record.rejected = counter.takeRejected();
    std::set<int> ids;
    for (const Feature& track : output.tracks) {
      ids.insert(track.id);
      if (track.trackLength == 1) ++record.fresh;
      if (isValid(track.status[1])) ++record.stereo;
    }
    record.tracks = ids.size();
    for (int id : previousIds) record.lost += ids.count(id) ? 0 : 1;
    previousIds = std::move(ids);
    statistics.push_back(record);
  }
}

void report(const std::vector<Frame>& frames, bool stereo, int repetitions) {
  std::vector<FrameStatistics> statistics;
  std::vector<std::vector<double>> times(frames.size());
  std::vector<FrameStatistics> firstStatistics;
  for (int repetition = 0; repetition < repetitions; ++repetition) {
    std::vector<double> milliseconds;
    runOnce(frames, stereo, statistics, milliseconds);
    if (repetition == 0) firstStatistics = statistics;
    for (std::size_t i = 0; i < frames.size(); ++i) times[i].push_back(milliseconds[i]);
  }

  std::printf("\n%s: %zu frame sets, %d repetitions\n", stereo ? "stereo" : "mono", frames.size(),
              repetitions);
  std::printf("%5s %7s %5s %5s %8s %7s %9s\n", "frame", "tracks", "new", "lost", "rejected",
              stereo ? "stereo" : "", "time ms");
  std::vector<double> frameMedians;
  std::vector<double> survival;
  std::size_t tracks = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const FrameStatistics& record = firstStatistics[i];
    const double time = median(times[i]);
    frameMedians.push_back(time);
    tracks += record.tracks;
    if (i > 0 && firstStatistics[i - 1].tracks > 0) {
      survival.push_back(1.0 - static_cast<double>(record.lost) / firstStatistics[i - 1].tracks);
    }
    if (stereo) {
      std::printf("%5zu %7zu %5zu %5zu %8zu %7zu %9.3f\n", i, record.tracks, record.fresh,
                  record.lost, record.rejected, record.stereo, time);
    } else {
      std::printf("%5zu %7zu %5zu %5zu %8zu %7s %9.3f\n", i, record.tracks, record.fresh,
                  record.lost, record.rejected, "", time);
    }
  }
  // The first two frame sets track nothing; leave them out of the steady-state figures.
  const std::vector<double> steady(frameMedians.begin() + std::min<std::size_t>(2, frames.size()),
                                   frameMedians.end());
  std::printf(
      "%s summary: mean tracks %.1f, median survival to the next frame set %.3f, "
      "median time %.3f ms (max %.3f ms) per frame set\n",
      stereo ? "stereo" : "mono", static_cast<double>(tracks) / frames.size(), median(survival),
      median(steady), steady.empty() ? 0.0 : *std::max_element(steady.begin(), steady.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::vector<Frame> frames = readFrames();
  if (frames.empty()) {
    std::fprintf(stderr, "No EuRoC frames under %s/%s; nothing to measure.\n",
                 QUORLIS_SHARED_DATA_DIR, test_support::kEurocFolder);
    return 1;
  }
  cv::setNumThreads(1);
  report(frames, false, repetitions);
  report(frames, true, repetitions);
  return 0;
}
