#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_DEBUG_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_DEBUG_H

// The debug record of the visual update that a frame set carries when the host asks for debug
// data: what the frame trail writes into it.

#include <map>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct VisualUpdateDebug {
  // The coordinates of a feature in the newest frame (first camera) around its velocity update.
  struct Velocity {
    Eigen::Vector2d rawNormalized = Eigen::Vector2d::Zero();
    Eigen::Vector2d normalized = Eigen::Vector2d::Zero();
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
  };

  // The pixels of a feature over the frame trail, newest first.
  struct FeatureTrack {
    std::vector<Eigen::Vector2d> pixels;
    bool inNewestFrame = false;
  };

  std::vector<Velocity> velocities;
  // By feature id, ascending.
  std::map<int, FeatureTrack> featureTracks;
};

}  // namespace odometry

#endif
