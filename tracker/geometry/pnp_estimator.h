#ifndef QUORLIS_TRACKER_GEOMETRY_PNP_ESTIMATOR_H
#define QUORLIS_TRACKER_GEOMETRY_PNP_ESTIMATOR_H

#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/geometry/sample_consensus.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace tracker {

// Pose of a calibrated camera from 2D-3D correspondences (normalised image points of points with
// known world coordinates). A P3P sample consensus gives the inliers and a first pose, which is
// then refined either by least-squares PnP on the inliers (the solution whose camera centre is
// nearest to a predicted one) or, when that gives nothing, by a rigid 3D-3D alignment of the
// inliers' world points with the same points measured in the camera frame.
//
// Settings come from the parameter record given to `create`, which must outlive the estimator:
// the consensus settings (absolutePoseRansac*, ransacMinInlierRatio, ransacSeed) are taken at
// creation, pnpDlsRefinement and pnpPointCloudAlignment on every call. Randomness comes from the
// estimator's own generator seeded with ransacSeed, so the same calls give the same results.
// Not thread-safe; the work lists are reused between calls.
class PnpPoseEstimator {
 public:
  struct Result {
    // Estimated pose: maps world points into the camera frame.
    Eigen::Matrix4d worldToCamera = Eigen::Matrix4d::Identity();
    // Indices of the consensus inliers among the correspondences, ascending.
    std::vector<int> inliers;
    // The pose comes from the least-squares PnP refinement.
    bool refinedByDls = false;
    // The pose comes from the 3D-3D alignment.
    bool alignedIn3d = false;
    // Inverse of the consensus pose.
    Eigen::Matrix4f cameraToWorld = Eigen::Matrix4f::Identity();
    // Inverse of the 3D-3D aligned pose.
    Eigen::Matrix4f alignedCameraToWorld = Eigen::Matrix4f::Identity();
  };

  virtual ~PnpPoseEstimator() = default;

  // `minInliers` is the least number of correspondences and of inliers. The consensus accepts a
  // model from an inlier ratio of 0.01 when `looseInlierRatio` is set, else from
  // ransacMinInlierRatio.
  static std::unique_ptr<PnpPoseEstimator> create(const odometry::Parameters& parameters,
                                                  std::uint32_t minInliers, bool looseInlierRatio);

  // `cameraPoints` are the correspondences' points in the camera frame, one per correspondence
  // (used by the 3D-3D alignment); `predictedWorldToCamera` chooses among the PnP solutions.
  // `ransacType` selects the consensus (PROSAC for 1, with correspondences sorted best first;
  // exhaustive for 3; RANSAC otherwise) and takes effect only on the first call, which builds it.
  //
  // Returns false, leaving `result` untouched, with fewer correspondences than minInliers.
  // Otherwise `result` is reset first; false then means no pose (`inliers` may already hold the
  // consensus inliers). Throws std::out_of_range when `cameraPoints` and `correspondences`
  // differ in length.
  virtual bool estimate(const std::vector<consensus::FeatureCorrespondence2D3D>& correspondences,
                        const std::vector<Eigen::Vector3d>& cameraPoints,
                        const Eigen::Matrix4d& predictedWorldToCamera, Result& result,
                        consensus::RansacType ransacType) = 0;
};

}  // namespace tracker

#endif
