#include "tests/support/sensor_session.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace test_support {
namespace {

constexpr double kGyroscopePeriod = 0.005 * (1.0 - 1e-4);
constexpr double kAccelerometerPeriod = 0.005 * (1.0 + 2e-4);
constexpr double kAccelerometerOffset = 0.0013;
constexpr double kFirstFrame = 0.01;
constexpr double kFrameInterval = 0.05;
constexpr double kGapLength = 0.2;
// IMU samples are disturbed in blocks of this many: one delayed sample per block, a duplicate in
// every fourth (gyroscope) or twenty-fifth (accelerometer) block.
constexpr std::size_t kBlock = 50;
constexpr int kMaxDelay = 3;
// Around a duplicated IMU time, this far beyond the window, no magnetometer sample is due.
constexpr double kBlockMargin = 0.005;
// Nothing is disturbed this close to the gap.
constexpr double kQuietAroundGap = 0.3;

using Kind = AuxiliaryInput::Kind;

Eigen::Vector3d gyroscopeValue(double t) {
  return Eigen::Vector3d(std::sin(t), std::cos(0.7 * t), 0.01 * t);
}

Eigen::Vector3d accelerometerValue(double t) {
  return Eigen::Vector3d(std::cos(t), 0.1 * std::sin(2.0 * t), 9.81);
}

// A stream at a fixed period with the gap cut out, then disturbed block by block.
std::vector<TimedVector> imuStream(double period, double offset, double duration, double gapNominal,
                                   Eigen::Vector3d (*value)(double), std::size_t duplicateEvery,
                                   std::mt19937& random, int& duplicates) {
  std::vector<TimedVector> samples;
  for (int k = 0;; ++k) {
    const double t = offset + k * period;
    if (t > duration) break;
    if (t > gapNominal && t < gapNominal + kGapLength) continue;
    samples.push_back({t, value(t)});
  }
  const auto nearGap = [gapNominal](double t) {
    return std::abs(t - gapNominal) < kQuietAroundGap ||
           std::abs(t - gapNominal - kGapLength) < kQuietAroundGap;
  };
  // Duplicates first, at offset 30 of their block, each right after its original.
  std::vector<TimedVector> withDuplicates;
  duplicates = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    withDuplicates.push_back(samples[i]);
    const std::size_t block = i / kBlock;
    if (i % kBlock == 30 && block % duplicateEvery == 0 && !nearGap(samples[i].time)) {
      withDuplicates.push_back({samples[i].time, samples[i].value + Eigen::Vector3d(1e-3, 0, 0)});
      ++duplicates;
    }
  }
  // Then one sample per block, at offset 10, arrives up to three places late.
  std::uniform_int_distribution<int> delay(1, kMaxDelay);
  for (std::size_t i = 10; i + kMaxDelay < withDuplicates.size(); i += kBlock) {
    if (nearGap(withDuplicates[i].time)) continue;
    const int d = delay(random);
    // Duplicated time stamps stay next to each other.
    bool touchesDuplicate = false;
    for (std::size_t j = i - 1; j < i + d + 1 && j + 1 < withDuplicates.size(); ++j) {
      touchesDuplicate |= withDuplicates[j].time == withDuplicates[j + 1].time;
    }
    if (touchesDuplicate) continue;
    std::rotate(withDuplicates.begin() + static_cast<std::ptrdiff_t>(i),
                withDuplicates.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                withDuplicates.begin() + static_cast<std::ptrdiff_t>(i) + d + 1);
  }
  return withDuplicates;
}

}  // namespace

SensorSession generateSensorSession(const SessionLayout& layout) {
  std::mt19937 random(layout.seed);
  SensorSession session;
  session.layout = layout;

  // The gap starts 10 ms after a frame, so that the frame before it is taken before the gap.
  const double shiftedFirstFrame = kFirstFrame - layout.frameTimeShift;
  const double gapNominal = shiftedFirstFrame + 600 * kFrameInterval + 0.01;
  int accelerometerDuplicates = 0;
  session.gyroscope = imuStream(kGyroscopePeriod, 0.0, layout.duration, gapNominal, gyroscopeValue,
                                4, random, session.duplicateGyroscopeSamples);
  session.accelerometer =
      imuStream(kAccelerometerPeriod, kAccelerometerOffset, layout.duration, gapNominal,
                accelerometerValue, 25, random, accelerometerDuplicates);
  session.gapStart = -INFINITY;
  session.gapEnd = INFINITY;
  for (const TimedVector& sample : session.gyroscope) {
    if (sample.time <= gapNominal) session.gapStart = std::max(session.gapStart, sample.time);
    if (sample.time >= gapNominal + kGapLength) {
      session.gapEnd = std::min(session.gapEnd, sample.time);
    }
  }

  // Frames, with eleven times given twice and one 150 s backwards.
  session.discardedFrames = 0;
  for (int i = 0;; ++i) {
    const double t = kFirstFrame + i * kFrameInterval;
    if (t > layout.duration - 0.1) break;
    session.frameTimes.push_back(t);
    if (i % 100 == 50 && i <= 1050) {
      session.frameTimes.push_back(t);
      ++session.discardedFrames;
    }
    if (i == 800) {
      session.frameTimes.push_back(t - 150.0);
      ++session.discardedFrames;
    }
  }

  // Auxiliary streams, none due inside the gap or just after it. A duplicated IMU time makes a
  // magnetometer sample within the window after it go with the first of the two samples, as soon
  // as it is queued: none is due there.
  std::vector<double> duplicateTimes;
  for (std::size_t i = 1; i < session.gyroscope.size(); ++i) {
    if (session.gyroscope[i].time == session.gyroscope[i - 1].time) {
      duplicateTimes.push_back(session.gyroscope[i].time);
    }
  }
  const auto excluded = [&](Kind kind, double due) {
    if (due > session.gapStart + layout.lookahead && due <= session.gapEnd + 0.05) return true;
    if (kind != Kind::MAGNETOMETER) return false;
    return std::any_of(duplicateTimes.begin(), duplicateTimes.end(), [&](double t) {
      return t > due - layout.matchingWindow - kBlockMargin && t < due + kBlockMargin;
    });
  };
  const auto addStream = [&](Kind kind, double first, double interval) {
    std::int32_t id = 0;
    for (int k = 0;; ++k) {
      const double t = first + k * interval;
      if (t > layout.duration - 0.5) break;
      if (!excluded(kind, t)) session.auxiliary.push_back({kind, t, t, id++});
    }
  };
  addStream(Kind::BAROMETER, 0.313, 0.2);
  addStream(Kind::ALTITUDE, 0.351, 0.2);
  addStream(Kind::HEADING, 0.397, 0.2);
  addStream(Kind::SPEED, 0.439, 0.2);
  addStream(Kind::VELOCITY, 0.471, 0.2);
  addStream(Kind::POSE, 0.3737, 0.2);
  addStream(Kind::MAGNETOMETER, 0.3231, 0.05);
  addStream(Kind::LIDAR, 0.3307, 0.1);
  addStream(Kind::TRIGGER, 0.5419, 0.1);

  // Late arrivals: magnetometer samples 0.3 s late; lidar scans due between two frame steps, far
  // enough from both that the window before the due time holds no frame step.
  session.lateMagnetometerSamples = 11;
  for (int k = 0; k < session.lateMagnetometerSamples; ++k) {
    const double due = 10.0112 + 2.0 * k;
    session.auxiliary.push_back({Kind::MAGNETOMETER, due - 0.3, due, -1 - k});
  }
  const auto lateScan = [&](int frame, double lateness, std::int32_t id) {
    const double due = shiftedFirstFrame + frame * kFrameInterval + 0.0027 + layout.matchingWindow;
    session.auxiliary.push_back({Kind::LIDAR, due - lateness, due, id});
    return due - lateness;
  };
  session.staleLidarTimes.push_back(lateScan(400, 3.5, -1));
  lateScan(500, 2.0, -2);
  session.staleLidarTimes.push_back(lateScan(900, 3.5, -3));
  lateScan(1000, 2.0, -4);

  std::stable_sort(session.auxiliary.begin(), session.auxiliary.end(),
                   [](const AuxiliaryInput& a, const AuxiliaryInput& b) { return a.due < b.due; });
  return session;
}

}  // namespace test_support
