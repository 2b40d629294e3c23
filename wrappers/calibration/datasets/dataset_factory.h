#ifndef QUORLIS_WRAPPERS_CALIBRATION_DATASETS_DATASET_FACTORY_H
#define QUORLIS_WRAPPERS_CALIBRATION_DATASETS_DATASET_FACTORY_H

#include <memory>

#include "wrappers/calibration/datasets/vio_dataset.h"

namespace quorlis {
namespace calibration {

// Opens the calibration input at args.dataset_path, completely built (with every image decoded
// when args.preload_images is set):
//
// - A path ending in ".ts", ".mov", ".avi", ".mp4" or ".mkv" (case-sensitive) is one video file:
//   one camera without IMU; ffprobe gives its size and frame count, and frame i gets the time
//   i x 100 ms.
// - Anything else is a recording folder: data.jsonl, one video per camera (data.<ext>,
//   data2.<ext> ... data8.<ext>, extensions tried in the order above; a folder video, video2 ...
//   instead is an image folder, which this build cannot decode) and, with
//   args.base_calibration_path, a calibration.json. Frame, IMU and pose times count from the first
//   event of data.jsonl; frame times are shifted by args.shift_frame_timestamps_seconds. The IMU
//   samples are paired at the gyroscope times, the accelerometer interpolated to them.
//
// Videos are decoded by ffmpeg, with args.ffmpeg_video_filter when given, into 8-bit grey (luma
// weights of R, G, B) widened to 16 bits by a shift of 8.
//
// Throws std::runtime_error "Quorlis ERROR: ..." naming what failed: a missing folder or base
// calibration, no camera video ("Failed to find any input video data."), videos of different
// sizes, a size or frame count that cannot be learnt, ffmpeg or ffprobe missing, a data.jsonl that
// cannot be read (naming its line), a frames line with fewer camera entries than the recording
// has cameras, a ground-truth orientation that cannot be normalised.
std::shared_ptr<rigcal::VioDataset> loadCalibrationDataset(const rigcal::LoadDatasetArgs& args);

}  // namespace calibration
}  // namespace quorlis

#endif
