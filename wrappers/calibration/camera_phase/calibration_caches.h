#ifndef QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_CALIBRATION_CACHES_H
#define QUORLIS_WRAPPERS_CALIBRATION_CAMERA_PHASE_CALIBRATION_CACHES_H

// The two cache files of the camera phase, which let a repeated run skip corner detection and
// the initial-pose search: detected_corners.cereal (the detected, then the rejected corner map)
// and init_poses.cereal (the initial-pose map). Both are plain sequences of machine-order values
// as cereal's binary archive writes them:
//   corner map:  u64 count, then per record i64 time, u64 camera, u64 n, n × (x, y) doubles,
//                u64 m, m × i32 ids, u64 r, r × double radii   (40 + 16n + 4m + 8r bytes)
//   pose map:    u64 count, then per record i64 time, u64 camera, tx ty tz, qx qy qz qw doubles,
//                u64 inliers, u64 k, k × (x, y) doubles        (88 + 16k bytes)
// Files are written to "<path>.tmp" and renamed into place, so a failed write never leaves a
// half file under the cache's name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "wrappers/calibration/camera_phase/initial_poses.h"
#include "wrappers/calibration/targets/corner_detection.h"

namespace rigcal {

// What a loaded cache must agree with: the board's corner count, the dataset's camera count and
// its frame times (strictly increasing).
struct CacheLimits {
  std::size_t pattern_corner_count = 0;
  std::size_t camera_count = 0;
  const std::vector<std::int64_t>* frame_times = nullptr;
};

// Writes both corner maps to `path`. Throws std::runtime_error "Quorlis ERROR: ..." naming the
// path when the file cannot be written.
void saveCornerCache(const std::string& path, const CalibCornerMap& detected,
                     const CalibCornerMap& rejected);
// False, changing nothing, when `path` does not open. Otherwise replaces both maps with the
// file's (of a key that occurs twice the first record stays) and returns true. A file that is
// short or holds a count beyond the bytes left ("... Failed to read <n> bytes from input stream!
// Read <m>", nothing allocated beyond the file's size), a record whose corner, id and radius
// counts differ, a corner id outside the board, a camera the dataset lacks or a time that is not
// one of its frame times throws std::runtime_error "Quorlis ERROR: <path>: ..." naming the first
// mismatch; the maps then hold what was read before it.
bool loadCornerCache(const std::string& path, const CacheLimits& limits, CalibCornerMap& detected,
                     CalibCornerMap& rejected);

// The same for the initial-pose map (written in key order).
void saveInitialPoses(const std::string& path, const InitialPoseMap& poses);
bool loadInitialPoses(const std::string& path, const CacheLimits& limits, InitialPoseMap& poses);

}  // namespace rigcal

#endif
