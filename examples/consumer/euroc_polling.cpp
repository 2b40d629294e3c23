// euroc_polling EUROC_FOLDER CALIBRATION_JSON
//
// An application of the installed engine that polls for its outputs (`pollVioOutputs: true`)
// instead of taking them in a callback, and that can feed the engine feature points it tracked
// itself, as a camera that tracks features on board would. It plays a EuRoC / ASL recording
// (mav0/imu0, mav0/cam0 and mav0/cam1) three times, each into a new engine:
//   - "stereo images": every stereo pair as images (addFrameStereo);
//   - "mono features": the points this program tracks in cam0 (addFrameFeatures);
//   - "stereo features": those of the points it finds again in cam1, with their place there
//     (addFrameStereoFeatures).
// A reader thread takes the outputs with waitForOutput while the main thread feeds; once the
// feeding is done, the main thread takes those left with getOutput. Each frame carries its number
// as its tag, which comes back in its output, so the program sees that no output was lost. Prints
// one line per run:
//   <run>: frames F, outputs O from frame K, tracking T, discarded D, strayed S m
// Exit status 1 when the engine refuses an input, or a run loses an output, never tracks or tracks
// far from where the device rests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "euroc_folder.h"
#include "quorlis/frame_inputs.h"
#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

namespace {

// The points this program tracks: KLT on cam0 from frame to frame, and from cam0 into cam1.
struct FeatureFrame {
  std::vector<api::MonoFeature> mono;
  std::vector<api::StereoFeature> stereo;
};

constexpr int kMaxPoints = 150;
constexpr double kPointQuality = 0.01;
constexpr double kMinPointDistance = 20.0;  // px
// A match is kept when tracking it back lands this close to where it started.
constexpr float kRoundTripTolerance = 0.5f;  // px
// The cameras are side by side, so a stereo match stays near its row; the images are not
// rectified, and the second camera's rows lie about 12 px lower.
constexpr float kMaxRowOffset = 20.0f;  // px
const cv::Size kTrackingWindow(21, 21);
constexpr int kPyramidLevels = 3;
// The device moves a few millimetres in the recording; a run whose tracked positions stray
// further than this from the first has gone wrong.
constexpr double kLargestPlausibleDistance = 0.5;  // m

// For each point of `from` in `fromImage`: where it is in `toImage`, and whether that passed the
// round trip back to `fromImage`.
std::vector<bool> trackPoints(const cv::Mat& fromImage, const cv::Mat& toImage,
                              const std::vector<cv::Point2f>& from, std::vector<cv::Point2f>& to) {
  std::vector<bool> kept(from.size(), false);
  if (from.empty()) return kept;
  std::vector<cv::Point2f> back;
  std::vector<unsigned char> forwardFound, backwardFound;
  std::vector<float> errors;
  cv::calcOpticalFlowPyrLK(fromImage, toImage, from, to, forwardFound, errors, kTrackingWindow,
                           kPyramidLevels);
  cv::calcOpticalFlowPyrLK(toImage, fromImage, to, back, backwardFound, errors, kTrackingWindow,
                           kPyramidLevels);
  const cv::Rect2f inside(0.0f, 0.0f, static_cast<float>(toImage.cols - 1),
                          static_cast<float>(toImage.rows - 1));
  for (std::size_t i = 0; i < from.size(); ++i) {
    const cv::Point2f roundTrip = back[i] - from[i];
    kept[i] = forwardFound[i] && backwardFound[i] && inside.contains(to[i]) &&
              std::max(std::abs(roundTrip.x), std::abs(roundTrip.y)) < kRoundTripTolerance;
  }
  return kept;
}

class FeatureTracker {
 public:
  FeatureFrame next(const cv::Mat& left, const cv::Mat& right) {
    std::vector<cv::Point2f> points;
    std::vector<int> ids;
    if (!previous_.empty()) {
      std::vector<cv::Point2f> moved;
      const std::vector<bool> kept = trackPoints(previous_, left, points_, moved);
      for (std::size_t i = 0; i < kept.size(); ++i) {
        if (!kept[i]) continue;
        points.push_back(moved[i]);
        ids.push_back(ids_[i]);
      }
    }
    if (static_cast<int>(points.size()) < kMaxPoints) {
      cv::Mat mask(left.size(), CV_8UC1, cv::Scalar(255));
      for (const cv::Point2f& point : points) {
        cv::circle(mask, point, static_cast<int>(kMinPointDistance), cv::Scalar(0), -1);
      }
      std::vector<cv::Point2f> fresh;
      cv::goodFeaturesToTrack(left, fresh, kMaxPoints - static_cast<int>(points.size()),
                              kPointQuality, kMinPointDistance, mask);
      for (const cv::Point2f& point : fresh) {
        points.push_back(point);
        ids.push_back(nextId_++);
      }
    }

    FeatureFrame frame;
    for (std::size_t i = 0; i < points.size(); ++i) {
      frame.mono.push_back({ids[i], points[i].x, points[i].y});
    }
    std::vector<cv::Point2f> inRight;
    const std::vector<bool> matched = trackPoints(left, right, points, inRight);
    for (std::size_t i = 0; i < matched.size(); ++i) {
      if (matched[i] && std::abs(inRight[i].y - points[i].y) < kMaxRowOffset) {
        frame.stereo.push_back({ids[i], points[i].x, points[i].y, inRight[i].x, inRight[i].y});
      }
    }
    previous_ = left.clone();
    points_ = std::move(points);
    ids_ = std::move(ids);
    return frame;
  }

 private:
  cv::Mat previous_;
  std::vector<cv::Point2f> points_;
  std::vector<int> ids_;
  int nextId_ = 1;
};

enum class Input { STEREO_IMAGES, MONO_FEATURES, STEREO_FEATURES };

struct RunCounts {
  std::size_t frames = 0, outputs = 0, tracking = 0;
  int firstTag = 0;       // the first frame with an output: the engine starts after a few frames
  bool inOrder = true;    // from then on every output's tag is the one after the previous output's
  bool leftOver = false;  // an output was still queued after the queue had been drained
  std::uint64_t discarded = 0;
  // How far the tracked positions strayed from the first: the device hardly moves.
  double largestDistance = 0.0;  // m
};

// Takes the outputs of `engine` on a thread of its own, waiting for each, until finish().
class OutputReader {
 public:
  explicit OutputReader(api::PollingAPI& engine)
      : engine_(engine), thread_([this] {
          while (std::shared_ptr<const quorlis::VioOutput> output = engine_.waitForOutput()) {
            take(*output);
          }
        }) {}
  ~OutputReader() {
    if (thread_.joinable()) finish();
  }

  // Once the engine has made its last output: takes what the thread has not taken yet without
  // waiting, ends the thread's wait and returns the counts.
  RunCounts finish() {
    while (std::shared_ptr<const quorlis::VioOutput> output = engine_.getOutput()) take(*output);
    const bool leftOver = engine_.hasOutput();
    engine_.endOutputWaits();
    thread_.join();
    counts_.leftOver = leftOver;
    counts_.discarded = engine_.discardedOutputs();
    return counts_;
  }

 private:
  void take(const quorlis::VioOutput& output) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++counts_.outputs;
    if (output.status == quorlis::TrackingStatus::TRACKING) {
      if (counts_.tracking++ == 0) firstPosition_ = output.pose.position;
      const quorlis::Vector3d& p = output.pose.position;
      counts_.largestDistance = std::max(
          counts_.largestDistance,
          std::hypot(p.x - firstPosition_.x, p.y - firstPosition_.y, p.z - firstPosition_.z));
    }
    if (counts_.firstTag == 0) {
      counts_.firstTag = output.tag;
    } else {
      counts_.inOrder = counts_.inOrder && output.tag == lastTag_ + 1;
    }
    lastTag_ = output.tag;
  }

  api::PollingAPI& engine_;
  std::mutex mutex_;
  RunCounts counts_;
  int lastTag_ = 0;
  quorlis::Vector3d firstPosition_{};
  std::thread thread_;
};

// The feature inputs take the size of the images the points were found in.
RunCounts run(const euroc::Recording& recording, const std::string& calibration, Input input,
              const std::vector<FeatureFrame>& features, cv::Size imageSize) {
  // The engine processes each frame inside the call that gives it, so that a program feeding
  // faster than the engine keeps up still gets an output for every frame; it waits for room in
  // the output queue instead of dropping the oldest output. The mono feature input gives it one
  // camera, which it starts from without the stereo initialisation.
  const std::string configuration =
      std::string("pollVioOutputs: true\nvioThread: false\ndiscardOldOutputs: false\n") +
      (input == Input::MONO_FEATURES ? "useStereo: false\nuseEkfInit: false\n" : "");
  std::unique_ptr<quorlis::Vio> vio = quorlis::Vio::builder()
                                          .setCalibrationJSON(calibration)
                                          .setConfigurationYAML(configuration)
                                          .build();
  auto* polling = dynamic_cast<api::PollingAPI*>(vio.get());
  if (polling == nullptr) throw std::runtime_error("the engine cannot be polled");
  OutputReader reader(*polling);
  std::size_t nextImu = 0;
  auto feedImuUntil = [&](std::int64_t stamp) {
    for (; nextImu < recording.imu.size() && recording.imu[nextImu].stamp <= stamp; ++nextImu) {
      const euroc::ImuRow& row = recording.imu[nextImu];
      vio->addGyro(recording.seconds(row.stamp), row.angularVelocity);
      vio->addAcc(recording.seconds(row.stamp), row.acceleration);
    }
  };
  for (std::size_t i = 0; i < recording.pairs.size(); ++i) {
    const euroc::StereoPair& pair = recording.pairs[i];
    feedImuUntil(pair.stamp);
    const double time = recording.seconds(pair.stamp);
    const int tag = static_cast<int>(i) + 1;
    switch (input) {
      case Input::STEREO_IMAGES: {
        const cv::Mat left = euroc::readGrey(pair.left);
        const cv::Mat right = euroc::readGrey(pair.right);
        vio->addFrameStereo(time, left.cols, left.rows, left.data, right.data,
                            quorlis::ColorFormat::GRAY, tag);
        break;
      }
      case Input::MONO_FEATURES:
        vio->addFrameFeatures(time, imageSize.width, imageSize.height, features[i].mono.data(),
                              features[i].mono.size(), tag);
        break;
      case Input::STEREO_FEATURES:
        vio->addFrameStereoFeatures(time, imageSize.width, imageSize.height,
                                    features[i].stereo.data(), features[i].stereo.size(), tag);
        break;
    }
  }
  // The rows after the last frame let the engine process it; all its outputs are made once the
  // last call returns.
  feedImuUntil(recording.imu.back().stamp);
  RunCounts counts = reader.finish();
  counts.frames = recording.pairs.size();
  return counts;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: euroc_polling EUROC_FOLDER CALIBRATION_JSON\n");
    return 2;
  }
  try {
    const euroc::Recording recording = euroc::readRecording(argv[1]);
    const std::string calibration = euroc::readText(argv[2]);
    FeatureTracker tracker;
    std::vector<FeatureFrame> features;
    cv::Size imageSize;
    for (const euroc::StereoPair& pair : recording.pairs) {
      const cv::Mat left = euroc::readGrey(pair.left);
      imageSize = left.size();
      features.push_back(tracker.next(left, euroc::readGrey(pair.right)));
    }

    bool failed = false;
    const struct {
      Input input;
      const char* name;
    } runs[] = {{Input::STEREO_IMAGES, "stereo images"},
                {Input::MONO_FEATURES, "mono features"},
                {Input::STEREO_FEATURES, "stereo features"}};
    for (const auto& r : runs) {
      const RunCounts counts = run(recording, calibration, r.input, features, imageSize);
      std::printf(
          "%s: frames %zu, outputs %zu from frame %d, tracking %zu, discarded %llu, strayed "
          "%.4f m\n",
          r.name, counts.frames, counts.outputs, counts.firstTag, counts.tracking,
          static_cast<unsigned long long>(counts.discarded), counts.largestDistance);
      const std::size_t framesWithOutput =
          counts.frames + 1 - static_cast<std::size_t>(std::max(counts.firstTag, 1));
      if (counts.outputs != framesWithOutput || !counts.inOrder || counts.leftOver ||
          counts.discarded != 0) {
        std::fprintf(stderr, "euroc_polling: %s: not every frame's output was read in order\n",
                     r.name);
        failed = true;
      }
      if (counts.tracking == 0) {
        std::fprintf(stderr, "euroc_polling: %s: the engine never tracked\n", r.name);
        failed = true;
      }
      if (counts.largestDistance > kLargestPlausibleDistance) {
        std::fprintf(stderr, "euroc_polling: %s: tracking, but far off\n", r.name);
        failed = true;
      }
    }
    return failed ? 1 : 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "euroc_polling: %s\n", error.what());
    return 1;
  }
}
