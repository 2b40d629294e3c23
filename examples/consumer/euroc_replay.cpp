// euroc_replay EUROC_FOLDER CALIBRATION_JSON
//
// An application of the installed engine: builds a VIO from a calibration.json and feeds it a
// EuRoC / ASL recording (mav0/imu0, mav0/cam0 and mav0/cam1) in time order, every IMU row as one
// gyroscope and one accelerometer sample and every stereo pair as one stereo frame; prints how many
// outputs tracked and the last pose. Exit status 1 when the engine refuses the input or gives no
// output.
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include <opencv2/core.hpp>

#include "euroc_folder.h"
#include "quorlis/vio.h"
#include "quorlis/vio_output.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: euroc_replay EUROC_FOLDER CALIBRATION_JSON\n");
    return 2;
  }
  try {
    const euroc::Recording recording = euroc::readRecording(argv[1]);

    std::mutex outputsMutex;
    std::size_t outputs = 0, tracking = 0;
    quorlis::Pose lastPose{};
    std::unique_ptr<quorlis::Vio> vio =
        quorlis::Vio::builder().setCalibrationJSON(euroc::readText(argv[2])).build();
    vio->setOutputCallback([&](std::shared_ptr<const quorlis::VioOutput> output) {
      std::lock_guard<std::mutex> lock(outputsMutex);
      ++outputs;
      if (output->status == quorlis::TrackingStatus::TRACKING) ++tracking;
      lastPose = output->pose;
    });

    std::size_t nextImu = 0;
    for (const euroc::StereoPair& pair : recording.pairs) {
      for (; nextImu < recording.imu.size() && recording.imu[nextImu].stamp <= pair.stamp;
           ++nextImu) {
        const euroc::ImuRow& row = recording.imu[nextImu];
        vio->addGyro(recording.seconds(row.stamp), row.angularVelocity);
        vio->addAcc(recording.seconds(row.stamp), row.acceleration);
      }
      const cv::Mat left = euroc::readGrey(pair.left);
      const cv::Mat right = euroc::readGrey(pair.right);
      vio->addFrameStereo(recording.seconds(pair.stamp), left.cols, left.rows, left.data,
                          right.data, quorlis::ColorFormat::GRAY, 0);
    }
    // Destroying the engine delivers the outputs it has made.
    vio.reset();

    std::lock_guard<std::mutex> lock(outputsMutex);
    std::printf("outputs: %zu, tracking: %zu\n", outputs, tracking);
    if (outputs == 0) {
      std::fprintf(stderr, "euroc_replay: the engine gave no output\n");
      return 1;
    }
    std::printf("last pose at %.3f s: position %.4f %.4f %.4f m\n", lastPose.time,
                lastPose.position.x, lastPose.position.y, lastPose.position.z);
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "euroc_replay: %s\n", error.what());
    return 1;
  }
}
