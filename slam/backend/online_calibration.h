#ifndef QUORLIS_SLAM_BACKEND_ONLINE_CALIBRATION_H
#define QUORLIS_SLAM_BACKEND_ONLINE_CALIBRATION_H

#include <memory>

namespace odometry {
struct Parameters;
}

namespace slam {

class SlamMap;

// Estimates the IMU-to-camera transform of every camera from the camera extrinsics that the
// back end's own bundle adjustments (with slamEstimateExtrinsicTranslation or ...Rotation) leave in
// its map, and writes them to calibrationOutputPath at the end of the run. It never changes the
// map.
//
// After every improving adjustment `collect` may copy the whole map into a ring of
// calibrationSnapshotCapacity snapshots (the oldest overwritten): at most every
// calibrationSnapshotInterval seconds of key-frame time, and only while every camera has stereo
// observations (observations with two or more entries), the key-frame path moves at least
// calibrationMinSpeed m/s on average since the first key frame, and every camera averages at
// least calibrationMinStereoEntries stereo entries per key frame. `finish` scores each snapshot
// by the mean rotation (degrees) between its camera rotations and those of the later snapshots
// (the newest: of the earlier ones), keeps the calibrationKeepShare most consistent ones and
// combines them by calibrationCombinationMode: the best one, the average weighted by the stereo
// counts (rotations by their squares), a bundle adjustment of the cameras over all kept stereo
// observations seen from one key frame, or over all kept key frames and map points, each snapshot
// placed by its first key frame; the cameras of fixedCameraIds stay put. Too little data writes
// the failure document ("No data for calibration" before any snapshot, "Not enough good data for
// calibration" below calibrationMinSnapshots or when no snapshot is kept).
//
// Reads the settings at every call; `parameters` must outlive the module. One thread at a time.
class OnlineCalibration {
 public:
  // Refuses a calibrationSnapshotCapacity of 0, naming it.
  static std::unique_ptr<OnlineCalibration> create(const odometry::Parameters& parameters);
  virtual ~OnlineCalibration() = default;

  // Takes at most one snapshot of the map, which must hold a key frame.
  virtual void collect(SlamMap& map) = 0;
  // Writes the result file: true when a result was produced (its file attempted), false after a
  // failure document or a bundle adjustment that failed (no file).
  virtual bool finish() = 0;
};

}  // namespace slam

#endif
