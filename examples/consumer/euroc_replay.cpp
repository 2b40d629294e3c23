// euroc_replay EUROC_FOLDER CALIBRATION_JSON
//
// An application of the installed engine: builds a VIO from a calibration.json and feeds it a
// EuRoC / ASL recording (mav0/imu0, mav0/cam0 and mav0/cam1) in time order, as fast as it reads
// the files: every IMU row as one gyroscope and one accelerometer sample and every stereo pair as
// one stereo frame, tagged with its number. Takes the outputs in a callback and prints
//   frame sets: F, outputs: O (one for each from frame set K on), tracking: T
//   last pose at <time> s: position <x> <y> <z> m
// The engine gives no output while it starts (the first frame sets); from its first output on it
// gives one for every frame set, the same on every run. Exit status 1 when the engine refuses the
// input, gives no output, or leaves a frame set without one from then on.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "euroc_folder.h"
#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

namespace {

// A recording read from files goes into the engine much faster than real time. By default the
// engine processes on a thread of its own and the input calls only queue, so a full frame queue
// drops frame sets ("Quorlis WARN: Dropping 5 frames! ...") and which ones depends on the
// scheduling. Here the engine processes each frame set inside the input call that completes it,
// and a full output queue makes it wait for the callback instead of dropping the oldest output.
const char* const kFeedFromFiles = "vioThread: false\ndiscardOldOutputs: false\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: euroc_replay EUROC_FOLDER CALIBRATION_JSON\n");
    return 2;
  }
  try {
    const euroc::Recording recording = euroc::readRecording(argv[1]);

    std::mutex outputsMutex;
    std::size_t tracking = 0;
    std::vector<int> tags;
    quorlis::Pose lastPose{};
    std::unique_ptr<quorlis::Vio> vio = quorlis::Vio::builder()
                                            .setCalibrationJSON(euroc::readText(argv[2]))
                                            .setConfigurationYAML(kFeedFromFiles)
                                            .build();
    vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
      std::lock_guard<std::mutex> lock(outputsMutex);
      tags.push_back(output->tag);
      if (output->status == quorlis::TrackingStatus::TRACKING) ++tracking;
      lastPose = output->pose;
    });

    std::size_t nextImu = 0;
    const auto feedImuUntil = [&](std::int64_t stamp) {
      for (; nextImu < recording.imu.size() && recording.imu[nextImu].stamp <= stamp; ++nextImu) {
        const euroc::ImuRow& row = recording.imu[nextImu];
        vio->addGyro(recording.seconds(row.stamp), row.angularVelocity);
        vio->addAcc(recording.seconds(row.stamp), row.acceleration);
      }
    };
    for (std::size_t i = 0; i < recording.pairs.size(); ++i) {
      const euroc::StereoPair& pair = recording.pairs[i];
      feedImuUntil(pair.stamp);
      const cv::Mat left = euroc::readGrey(pair.left);
      const cv::Mat right = euroc::readGrey(pair.right);
      vio->addFrameStereo(recording.seconds(pair.stamp), left.cols, left.rows, left.data,
                          right.data, quorlis::ColorFormat::GRAY, static_cast<int>(i) + 1);
    }
    // The engine processes a frame set once IMU samples past its time have come: the rows after
    // the last pair.
    feedImuUntil(recording.imu.back().stamp);
    // Destroying the engine delivers the outputs it has made.
    vio.reset();

    std::lock_guard<std::mutex> lock(outputsMutex);
    if (tags.empty()) {
      std::fprintf(stderr, "euroc_replay: the engine gave no output\n");
      return 1;
    }
    // From the first output on, the tags run on to the last frame set's without a gap.
    const int frameSets = static_cast<int>(recording.pairs.size());
    for (std::size_t i = 0; i <= tags.size(); ++i) {
      const int expected = tags.front() + static_cast<int>(i);
      if (expected > frameSets) break;
      if (i == tags.size() || tags[i] != expected) {
        std::fprintf(stderr, "euroc_replay: no output for frame set %d\n", expected);
        return 1;
      }
    }
    std::printf("frame sets: %d, outputs: %zu (one for each from frame set %d on), tracking: %zu\n",
                frameSets, tags.size(), tags.front(), tracking);
    std::printf("last pose at %.3f s: position %.4f %.4f %.4f m\n", lastPose.time,
                lastPose.position.x, lastPose.position.y, lastPose.position.z);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "euroc_replay: %s\n", error.what());
    return 1;
  }
}
