#ifndef QUORLIS_REPLAY_INPUT_LIDAR_SCAN_FILE_H
#define QUORLIS_REPLAY_INPUT_LIDAR_SCAN_FILE_H

#include <string>

#include "replay/input/input_data.h"

namespace odometry {

// What a lidar line of data.jsonl says about its scan.
struct LidarScanLine {
  std::string dataFile;   // the scan file, relative to the recording folder
  std::string modelName;  // a name known to util::lidarModelFromName
  double time = 0.0;      // the line's time: the scan time
  int lineNumber = 0;     // of data.jsonl, for messages
};

// Reads the binary scan file of one lidar line into `lidar`. The file is a sequence of
// little-endian point records whose layout, filter and time base depend on the lidar model; a
// trailing incomplete record is ignored. A file that does not open leaves `lidar` absent and warns
// once, when `missingWarned` is false, then sets it. `lidarTimeOffset` moves the times of
// "RoboSense M1 XYZIRT" scans. A data file that is absolute or contains a ".." component is refused
// with "Quorlis error: ..." naming the line and the file; an unknown model raises
// util::lidarModelFromName's error.
void readLidarScanFile(const std::string& folder, const LidarScanLine& line,
                       double lidarTimeOffset, bool& missingWarned,
                       InputData::Optional<InputData::Lidar>& lidar);

}  // namespace odometry

#endif
