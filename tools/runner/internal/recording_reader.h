#ifndef QUORLIS_TOOLS_RUNNER_INTERNAL_RECORDING_READER_H
#define QUORLIS_TOOLS_RUNNER_INTERNAL_RECORDING_READER_H

// The inputs of a run as read from a recording's files: the IMU rows and the frames of the range,
// images by their paths or a feature folder's tracks.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "quorlis/frame_inputs.h"
#include "quorlis/types.h"
#include "tools/runner/euroc_runner.h"

namespace euroc {

struct ImuRow {
  std::int64_t stamp = 0;
  quorlis::Vector3d gyroscope{};
  quorlis::Vector3d accelerometer{};
};

// A frame pair of images, cam0's image alone, or cam0's feature tracks.
struct FramePair {
  std::int64_t stamp = 0;
  std::filesystem::path left;
  std::filesystem::path right;
  std::vector<api::MonoFeature> features;
};

struct Recording {
  std::vector<ImuRow> imu;
  std::vector<FramePair> frames;
  std::size_t unpairedRows = 0;
  std::size_t missingImages = 0;
  // The image size the feature positions are given in.
  int width = 0;
  int height = 0;
};

// The folder that holds cam0/, cam1/ and imu0/: the dataset or its mav0/. Refuses a missing
// dataset folder.
std::filesystem::path sensorFolder(const std::filesystem::path& dataset);

// imu.csv, and features.csv's rows ("stamp,track id,x,y", sorted by stamp) as frames, those of the
// range alone, on the image size of the calibration's first camera.
Recording readFeatureRecording(const std::filesystem::path& dataset,
                               const std::string& calibrationJson, const FrameRange& range);

// Mono recordings need cam0 alone; stereo ones pairs of cam0 and cam1 rows of equal stamps. The
// rows of both cameras stamped outside the range are left out, as if the files lacked them.
Recording readRecording(const std::filesystem::path& dataset, bool stereo, const FrameRange& range);

}  // namespace euroc

#endif
