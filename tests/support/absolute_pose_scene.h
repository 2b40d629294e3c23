#ifndef QUORLIS_TESTS_SUPPORT_ABSOLUTE_POSE_SCENE_H
#define QUORLIS_TESTS_SUPPORT_ABSOLUTE_POSE_SCENE_H

// Synthetic 2D-3D correspondences of a calibrated camera for the absolute-pose tests.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "tests/support/random_draws.h"
#include "tracker/geometry/sample_consensus.h"

namespace absolute_pose_scene {

struct Scene {
  // True pose: a world point X is at rotation * X + translation in the camera frame.
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  std::vector<consensus::FeatureCorrespondence2D3D> correspondences;
  // Exact camera-frame points of the correspondences (outliers included).
  std::vector<Eigen::Vector3d> cameraPoints;
  std::vector<bool> isInlier;

  Eigen::Matrix4d worldToCamera() const {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = rotation;
    pose.topRightCorner<3, 1>() = translation;
    return pose;
  }
  Eigen::Vector3d cameraCentre() const { return -rotation.transpose() * translation; }
};

struct SceneOptions {
  int count = 100;
  // Share of correspondences whose observation is moved far from the point's projection; they
  // are spread at random over the list.
  double outlierFraction = 0.0;
  // Standard deviation of the inliers' observation noise, in normalised coordinates.
  double noise = 0.0;
  // Depth range of the points in front of the camera.
  double minDepth = 2.0;
  double maxDepth = 8.0;
  // Distance of the camera centre from the world origin.
  double cameraDistance = 1.0;
  std::uint32_t seed = 1;
};

// Points in front of the camera within a 100-degree field of view; outliers observed at least
// 0.05 (25 times the accepted reprojection error of the default settings) from their projection.
inline Scene makeScene(const SceneOptions& options) {
  std::mt19937 engine(options.seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::uniform_real_distribution<double> depth(options.minDepth, options.maxDepth);
  std::normal_distribution<double> noise(0.0, options.noise);

  Scene scene;
  const Eigen::Vector3d axis = test_support::drawVector<3>(unit, engine);
  scene.rotation = Eigen::AngleAxisd(1.5 * unit(engine), axis.normalized()).toRotationMatrix();
  const Eigen::Vector3d centre =
      options.cameraDistance * test_support::drawVector<3>(unit, engine).normalized();
  scene.translation = -scene.rotation * centre;

  const int outliers = static_cast<int>(std::lround(options.outlierFraction * options.count));
  scene.isInlier.assign(options.count, true);
  for (int i = 0; i < outliers; ++i) scene.isInlier[i] = false;
  std::shuffle(scene.isInlier.begin(), scene.isInlier.end(), engine);

  for (int i = 0; i < options.count; ++i) {
    const double z = depth(engine);
    const Eigen::Vector3d inCamera =
        z * (1.2 * test_support::drawVector<2>(unit, engine)).homogeneous();
    consensus::FeatureCorrespondence2D3D correspondence;
    correspondence.worldPoint = scene.rotation.transpose() * (inCamera - scene.translation);
    correspondence.feature = inCamera.hnormalized();
    if (scene.isInlier[i]) {
      correspondence.feature += test_support::drawVector<2>(noise, engine);
    } else {
      Eigen::Vector2d offset;
      do {
        offset = 0.5 * test_support::drawVector<2>(unit, engine);
      } while (offset.norm() < 0.05);
      correspondence.feature += offset;
    }
    scene.correspondences.push_back(correspondence);
    scene.cameraPoints.push_back(inCamera);
  }
  return scene;
}

// Angle of the rotation between two rotation matrices, in radians.
inline double rotationError(const Eigen::Matrix3d& estimated, const Eigen::Matrix3d& truth) {
  return Eigen::AngleAxisd(estimated * truth.transpose()).angle();
}

struct InlierQuality {
  double precision = 0.0;
  double recall = 0.0;
};

inline InlierQuality inlierQuality(const std::vector<int>& inliers, const Scene& scene) {
  int truePositives = 0;
  for (int index : inliers) truePositives += scene.isInlier.at(index) ? 1 : 0;
  int actual = 0;
  for (bool inlier : scene.isInlier) actual += inlier ? 1 : 0;
  InlierQuality quality;
  quality.precision = inliers.empty() ? 0.0 : static_cast<double>(truePositives) / inliers.size();
  quality.recall = actual == 0 ? 0.0 : static_cast<double>(truePositives) / actual;
  return quality;
}

}  // namespace absolute_pose_scene

#endif
