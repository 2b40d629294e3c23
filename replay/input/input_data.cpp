/*
 * Resets a record for reuse, so that flags and marker values of the previous line cannot be taken
 * for those of the next.
 */
#include "replay/input/input_data.h"

#include "util/bitmap.h"

namespace odometry {

void InputData::clear() {
  time = 0.0;
  frameNumber = -1;
  vpsCameraInd = -1;
  triggerTag = -1;
  shouldSkip = false;
  accelerometer.present = false;
  gyroscope.present = false;
  barometer.present = false;
  magnetometer.present = false;
  worldMagneticField.present = false;
  altitude.present = false;
  heading.present = false;
  speed.present = false;
  vpsPoints.present = false;
  vpsLatLonAlt.present = false;
  frames.present = false;
  bitmaps.present = false;
  // Emptied as well as switched off, so the record no longer shares ownership of decoded images.
  bitmaps.value.clear();
  geoPose.present = false;
  lidar.present = false;
  externalVelocity.present = false;
  pose.present = false;
  jsonLine.present = false;
  frontendOutput.present = false;
  globalPose.present = false;
}

}  // namespace odometry
