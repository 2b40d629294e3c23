#ifndef QUORLIS_TESTS_API_PUBLIC_RUNS_H
#define QUORLIS_TESTS_API_PUBLIC_RUNS_H

// Runs of a quorlis::Vio through its public inputs over the EuRoC recordings, for the tests of
// careless and hostile input. The engine processes and delivers on the feeding thread, so a run is
// repeatable to the bit; each run keeps its outputs and what the engine wrote to standard error.
// The inputs can be disturbed: time stamps scaled, all inputs paused from a time on, IMU samples
// left out, frames made black or random noise, and a hook called before every IMU sample (to add
// absurd samples).

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "api/internal_api_implementation.h"
#include "quorlis/vio.h"
#include "tests/api/vio_fixture.h"
#include "tests/support/euroc_recording.h"
#include "tests/support/shared_data.h"

namespace public_runs {

inline constexpr char kExcerptFolder[] = "euroc-v101-excerpt";
inline constexpr char kFlightFolder[] = "euroc-v101-features-30s";

struct Delivered {
  double time = 0.0;
  quorlis::TrackingStatus status = quorlis::TrackingStatus::INIT;
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector4d orientation = Eigen::Vector4d::Zero();
  Eigen::Matrix3d positionCovariance = Eigen::Matrix3d::Zero();

  bool finite() const {
    return position.allFinite() && orientation.allFinite() && positionCovariance.allFinite();
  }
  // The root mean square of the position's standard deviations.
  double sigma() const { return std::sqrt(positionCovariance.trace() / 3.0); }
};

struct Recorded {
  std::vector<Delivered> outputs;
  std::string errors;  // standard error of the run

  // The first output at or after t with the status, or null.
  const Delivered* first(quorlis::TrackingStatus status, double t = -INFINITY) const {
    for (const Delivered& output : outputs) {
      if (output.time >= t && output.status == status) return &output;
    }
    return nullptr;
  }
  // The output at the first time at or after t, or null.
  const Delivered* at(double t) const {
    for (const Delivered& output : outputs) {
      if (output.time >= t) return &output;
    }
    return nullptr;
  }
};

// What the stereo excerpt's frames show. Noise images are random bytes, grey or RGB: drawn anew for
// every frame (nothing to follow from frame to frame) or once for each camera (a still view of
// texture that the two cameras do not share).
enum class FrameImages {
  RECORDED,
  BLACK,
  GREY_NOISE,
  RGB_NOISE,
  STILL_GREY_NOISE,
  STILL_RGB_NOISE,
};

// Called with the engine and a time stamp as given to it.
using Hook = std::function<void(quorlis::Vio&, double time)>;

struct Feed {
  std::string configuration;  // YAML lines after the fixed ones
  std::string calibration;    // calibration.json text for runStereoExcerpt; empty: the excerpt's
  double timeScale = 1.0;     // each time t is given as t * timeScale
  // Every input later than pauseAt comes `pause` seconds later (a gap in all inputs).
  double pauseAt = INFINITY;
  double pause = 0.0;
  // IMU samples in [imuGapFrom, imuGapTo) are left out, and with framesInGap false the frames too.
  double imuGapFrom = INFINITY;
  double imuGapTo = INFINITY;
  bool framesInGap = true;
  FrameImages images = FrameImages::RECORDED;
  bool mono = false;        // the stereo excerpt's left camera alone
  double until = INFINITY;  // recording time at which the feeding stops
  Hook beforeStart;         // once, with time 0
  Hook beforeImu;           // before each IMU sample, with its time as given
};

// The engine on the feeding thread, delivering there too; the outputs go into `run`.
inline std::unique_ptr<quorlis::Vio> build(const std::string& calibration,
                                           const std::string& configuration, Recorded& run) {
  std::unique_ptr<quorlis::Vio> vio =
      quorlis::Vio::builder()
          .setCalibrationJSON(calibration)
          .setConfigurationYAML("vioThread: false\nuseOutputThreads: false\n" + configuration)
          .build();
  vio->setOutputCallback([&run](std::shared_ptr<const quorlis::VioOutput> output) {
    Delivered kept;
    kept.time = output->pose.time;
    kept.status = output->status;
    kept.position = {output->pose.position.x, output->pose.position.y, output->pose.position.z};
    kept.orientation = {output->pose.orientation.w, output->pose.orientation.x,
                        output->pose.orientation.y, output->pose.orientation.z};
    kept.positionCovariance = vio_fixture::toEigen(output->positionCovariance);
    run.outputs.push_back(kept);
  });
  return vio;
}

// The time as given to the engine.
inline double given(const Feed& feed, double t) {
  return (t > feed.pauseAt ? t + feed.pause : t) * feed.timeScale;
}

inline void giveImu(const Feed& feed, quorlis::Vio& vio, const test_support::ImuSample& sample) {
  if (sample.time >= feed.imuGapFrom && sample.time < feed.imuGapTo) return;
  const double t = given(feed, sample.time);
  if (feed.beforeImu) feed.beforeImu(vio, t);
  const Eigen::Vector3d& w = sample.gyroscope;
  const Eigen::Vector3d& a = sample.accelerometer;
  vio.addGyro(t, {w.x(), w.y(), w.z()});
  vio.addAcc(t, {a.x(), a.y(), a.z()});
}

// The stereo excerpt (4.7 s of a MAV standing on the ground): IMU rows up to each frame pair, then
// the pair, or with `mono` its left frame.
inline Recorded runStereoExcerpt(const Feed& feed) {
  static const test_support::EurocStereoExcerpt excerpt = test_support::loadEurocStereoExcerpt();
  static const std::vector<std::array<cv::Mat, 2>> images = [] {
    std::vector<std::array<cv::Mat, 2>> all;
    for (std::size_t k = 0; k < excerpt.frameTimes.size(); ++k) all.push_back(excerpt.images(k));
    return all;
  }();
  const cv::Mat black = cv::Mat::zeros(images.at(0)[0].size(), CV_8UC1);
  const FrameImages kind = feed.images;
  const bool rgb = kind == FrameImages::RGB_NOISE || kind == FrameImages::STILL_RGB_NOISE;
  const bool still = kind == FrameImages::STILL_GREY_NOISE || kind == FrameImages::STILL_RGB_NOISE;
  const bool noisy = rgb || still || kind == FrameImages::GREY_NOISE;
  std::array<cv::Mat, 2> noise;
  for (cv::Mat& image : noise) image.create(black.size(), rgb ? CV_8UC3 : CV_8UC1);
  std::mt19937 engine(75);
  Recorded run;
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<quorlis::Vio> vio =
        build(feed.calibration.empty() ? vio_fixture::eurocCalibration() : feed.calibration,
              (feed.mono ? "useStereo: false\nuseEkfInit: false\n" : "") + feed.configuration, run);
    if (feed.beforeStart) feed.beforeStart(*vio, 0.0);
    std::size_t imu = 0;
    for (std::size_t k = 0; k < excerpt.frameTimes.size(); ++k) {
      const double t = excerpt.frameTimes[k];
      if (t > feed.until) break;
      while (imu < excerpt.imu.size() && excerpt.imu[imu].time <= t) {
        giveImu(feed, *vio, excerpt.imu[imu++]);
      }
      std::array<const cv::Mat*, 2> shown = {&images[k][0], &images[k][1]};
      if (kind == FrameImages::BLACK) shown = {&black, &black};
      if (noisy) {
        for (cv::Mat& image : noise) {
          if (still && k > 0) break;
          // The engine's raw outputs, which every standard library gives alike for one seed.
          const std::size_t bytes = image.total() * image.elemSize();
          for (std::size_t i = 0; i < bytes; ++i) image.data[i] = engine() >> 24;
        }
        shown = {&noise[0], &noise[1]};
      }
      const quorlis::ColorFormat format =
          rgb ? quorlis::ColorFormat::RGB : quorlis::ColorFormat::GRAY;
      if (feed.mono) {
        vio->addFrameMono(given(feed, t), shown[0]->cols, shown[0]->rows, shown[0]->data, format,
                          0);
      } else {
        vio->addFrameStereo(given(feed, t), shown[0]->cols, shown[0]->rows, shown[0]->data,
                            shown[1]->data, format, 0);
      }
    }
  }
  run.errors = testing::internal::GetCapturedStderr();
  return run;
}

// 30 s of the EuRoC flight as a device that tracks features itself gives it: IMU rows and cam0's
// feature tracks (addFrameFeatures), one camera.
inline Recorded runFeatureFlight(const Feed& feed) {
  static const test_support::EurocFeatureSequence flight = test_support::loadEurocFeatureSequence();
  constexpr int kWidth = 1168;
  constexpr int kHeight = 768;
  Recorded run;
  testing::internal::CaptureStderr();
  {
    std::unique_ptr<quorlis::Vio> built = build(
        vio_fixture::readText(test_support::sharedDataPath(kFlightFolder) + "/calibration.json"),
        "useStereo: false\nuseEkfInit: false\n" + feed.configuration, run);
    auto& vio = dynamic_cast<api::InternalAPIImplementation&>(*built);
    if (feed.beforeStart) feed.beforeStart(vio, 0.0);
    std::size_t frame = 0;
    for (const test_support::ImuSample& sample : flight.imu) {
      if (sample.time > feed.until) break;
      giveImu(feed, vio, sample);
      while (frame < flight.frameTimes.size() && flight.frameTimes[frame] <= sample.time) {
        const double frameTime = flight.frameTimes[frame];
        if (!feed.framesInGap && frameTime >= feed.imuGapFrom && frameTime < feed.imuGapTo) {
          ++frame;
          continue;
        }
        const std::vector<api::MonoFeature>& features = flight.features[frame];
        vio.addFrameFeatures(given(feed, flight.frameTimes[frame]), kWidth, kHeight,
                             features.data(), features.size(), 0);
        ++frame;
      }
    }
  }
  run.errors = testing::internal::GetCapturedStderr();
  return run;
}

// Calls `action` once, at the first IMU sample at or after t (as given).
inline Hook onceAt(double t, std::function<void(quorlis::Vio&, double)> action) {
  auto done = std::make_shared<bool>(false);
  return [t, action, done](quorlis::Vio& vio, double time) {
    if (*done || time < t) return;
    *done = true;
    action(vio, time);
  };
}

// Occurrences of `text` in `errors`.
inline int count(const std::string& errors, const std::string& text) {
  int n = 0;
  for (std::size_t at = errors.find(text); at != std::string::npos;
       at = errors.find(text, at + text.size())) {
    ++n;
  }
  return n;
}

}  // namespace public_runs

#endif
