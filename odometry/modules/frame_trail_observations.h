#ifndef QUORLIS_ODOMETRY_MODULES_FRAME_TRAIL_OBSERVATIONS_H
#define QUORLIS_ODOMETRY_MODULES_FRAME_TRAIL_OBSERVATIONS_H

#include <cstddef>

#include <Eigen/Core>

namespace odometry {

// What the filter initialiser and the visual stationarity detector use of the odometry's frame
// trail: the recent camera frames, newest first (frame 0 is the frame being processed), each with
// the feature observations the visual update stored in it. An observation names the camera of its
// first view and, for stereo, a point in inverse-depth form (x/z, y/z, 1/z) in that camera.
class FrameTrailObservations {
 public:
  // Index of the newest frame with this id, or -1.
  virtual int indexOfFrame(int id) const = 0;
  // Looks at frames 0 and 1 for the feature's first view (an observation whose first camera is
  // negative counts as absent). On success `out` is its pixel, `camera` its camera and
  // `frameIndex` the frame; on failure `frameIndex` is 2 (or the number of frames searched).
  virtual bool findFirstFrameObservation(int featureId, float out[2], std::size_t& frameIndex,
                                         int& camera) const = 0;
  // From frame `start` on (below `limit`, 0 for every frame): the first observation of the
  // feature with a stereo point of positive depth, as a Cartesian point in its first camera. An
  // observation without positive depth is passed over; a frame without the feature ends the search
  // unless it is frame 0. `frameIndex` follows the search.
  virtual bool findObservationFrom(int featureId, std::size_t& frameIndex, int& camera,
                                   Eigen::Vector3d& out, std::size_t start,
                                   std::size_t limit = 0) const = 0;
  // Drops, in every frame, the observations first seen by this camera and the second views of
  // others seen by it.
  virtual void removeCameraObservations(int camera) = 0;

 protected:
  ~FrameTrailObservations() = default;
};

}  // namespace odometry

#endif
