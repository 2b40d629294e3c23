#ifndef QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_DEBUG_H
#define QUORLIS_ODOMETRY_VISUAL_UPDATE_VISUAL_UPDATE_DEBUG_H

// The debug record of the visual update that a frame set carries when the host asks for debug
// data. Nothing written here influences the processing.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include <Eigen/Core>

namespace odometry {

struct VisualUpdateDebug {
  // The coordinates of a feature in the newest frame (first camera) around its velocity update.
  struct Velocity {
    Eigen::Vector2d rawNormalized = Eigen::Vector2d::Zero();
    Eigen::Vector2d normalized = Eigen::Vector2d::Zero();
    // Normalised units per second until track preparation scales it to pixels per second.
    Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
  };

  // The pixels of a feature over the frame trail, newest first.
  struct FeatureTrack {
    std::vector<Eigen::Vector2d> pixels;
    bool inNewestFrame = false;
  };

  // What happened to one candidate track that reached the linearisation of an update.
  struct TrackRecord {
    // odometry::ProjectionStatus of the linearisation.
    int linearizeResult = 0;
    // odometry::TriangulationStatus of a new track, 6 for the distance gate, 1 for a known point.
    std::uint8_t triangulationStatus = 0;
    // odometry::TrackLayout of the track's frame selection.
    int selectionResult = 0;
    // The outlier test passed.
    bool passed = false;
    // The track entered the rejected set.
    bool recordedRejected = false;
    // Pixels (x, y at entries 2f, 2f + 1 for trail frame f; zero where nothing projects) of the
    // predicted and the measured observations through the track's first camera and through the
    // other camera.
    Eigen::VectorXd predictedPixelsFirst;
    Eigen::VectorXd measuredPixelsFirst;
    Eigen::VectorXd predictedPixelsOther;
    Eigen::VectorXd measuredPixelsOther;
    std::array<int, 2> cameraIndex = {-1, -1};
  };

  // One pixel of a SLAM map point.
  struct Pixel {
    float x = 0;
    float y = 0;
  };

  std::vector<TrackRecord> trackRecords;
  // By feature id, ascending.
  std::map<int, FeatureTrack> featureTracks;
  std::vector<Velocity> velocities;
  // Filled by the EKF frame step: per camera the pixels of the SLAM map points, per track the
  // index of its map point (-1: none), per camera frame its shared frame data (never read here).
  std::vector<std::vector<Pixel>> slamPointPixels;
  std::vector<int> trackSlamPointIndex;
  std::vector<std::shared_ptr<const void>> cameraFrameData;
};

}  // namespace odometry

#endif
