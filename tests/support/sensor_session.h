#ifndef QUORLIS_TESTS_SUPPORT_SENSOR_SESSION_H
#define QUORLIS_TESTS_SUPPORT_SENSOR_SESSION_H

#include <cstdint>
#include <vector>

#include <Eigen/Core>

namespace test_support {

// Where the synchroniser's rules put a sample, for laying out a session that exercises them: the
// matching window, the frame time shift, and how long before its due time a sample is surely
// queued (the lookahead of the producers' pacing).
struct SessionLayout {
  double matchingWindow = 0.048;
  double frameTimeShift = 0.003;
  double lookahead = 0.004;
  double duration = 60.0;
  std::uint32_t seed = 7;
};

struct TimedVector {
  double time;
  Eigen::Vector3d value;
};

// One auxiliary input, queued at its due time (the time itself unless it arrives late).
struct AuxiliaryInput {
  enum class Kind {
    BAROMETER,
    MAGNETOMETER,
    ALTITUDE,
    HEADING,
    SPEED,
    VELOCITY,
    POSE,
    LIDAR,
    TRIGGER,
  };
  Kind kind;
  double time;
  double due;
  std::int32_t id;  // counts the inputs of one kind; a trigger's tag
};

// A generated input session, each stream in arrival order, with exact ground truth of what was
// disturbed:
// - gyroscope and accelerometer at 200 Hz on slightly different clocks (the gyroscope a little
//   faster), a few samples delayed by up to 3 places, some time stamps given twice (the second
//   sample with other values), and one gap of 0.2 s in both;
// - stereo frame sets at 20 Hz with some times given twice and one 150 s backwards;
// - barometer, altitude, heading, speed, velocity and global poses at 5 Hz, magnetometer at 20 Hz,
//   lidar scans and triggers at 10 Hz, none inside or just after the IMU gap; a few magnetometer
//   samples 0.3 s late, and lidar scans 2 s and 3.5 s late.
struct SensorSession {
  SessionLayout layout;
  std::vector<TimedVector> gyroscope;
  std::vector<TimedVector> accelerometer;
  std::vector<double> frameTimes;         // input times as given
  std::vector<AuxiliaryInput> auxiliary;  // by due time
  double gapStart;                        // the last IMU time before the gap
  double gapEnd;                          // the first IMU time after it
  int duplicateGyroscopeSamples;
  int discardedFrames;  // given twice or backwards
  int lateMagnetometerSamples;
  std::vector<double> staleLidarTimes;  // the scans more than 3 s late, in order
};

SensorSession generateSensorSession(const SessionLayout& layout);

}  // namespace test_support

#endif
