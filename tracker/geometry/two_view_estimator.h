#ifndef QUORLIS_TRACKER_GEOMETRY_TWO_VIEW_ESTIMATOR_H
#define QUORLIS_TRACKER_GEOMETRY_TWO_VIEW_ESTIMATOR_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "tracker/frames/feature.h"

namespace odometry {
struct Parameters;
}  // namespace odometry

namespace consensus {
struct FeatureCorrespondence;
struct RansacParameters;
struct RansacSummary;
struct RelativePose;
enum class RansacType : int;
}  // namespace consensus

namespace tracker {

class Camera;
class CameraFrame;
struct CameraPair;

// Rejects feature tracks that disagree with one rigid camera motion between an earlier frame set
// and the current one. Tracks are grouped by camera (stereo pairs first, then single cameras), a
// motion model is fitted to each group with sample consensus, and every observation of a group
// member that is not an inlier gets status OUTLIER. The motion itself is discarded.
//
// Models: stereo groups are checked with a calibrated absolute pose of their triangulated points
// (stereoAbsolutePoseCheck) or with the two-point pose of known partial rotation
// (partialRotationPoseCheck); single-camera groups (and stereo groups without a stereo model) with
// a pure rotation and the five-point relative pose, when twoViewOutlierRejection is on. A group
// whose model fails marks all its members as outliers; observations whose status is not usable are
// never changed.
//
// Every random draw comes from generators owned by the estimator and seeded from ransacSeed, so
// the same seed and the same calls give the same statuses. Not thread-safe.
class TwoViewEstimator {
 public:
  // The model that produced a result.
  enum class Method : std::uint8_t {
    NONE = 0,
    ROTATION_ONLY = 1,
    STEREO_ABSOLUTE_POSE = 2,
    RELATIVE_POSE = 3,
    PARTIAL_ROTATION_POSE = 4,
  };

  struct Result {
    Method method = Method::NONE;  // NONE when no model was accepted
    std::uint64_t inlierCount = 0;
    // Per point of the group: TRACKED for inliers, OUTLIER for the rest; empty for the
    // absolute-pose models.
    std::vector<Feature::Status> statuses;
  };

  // The pixels of one camera's observations of a group: `previous` in the earlier frame set,
  // `current` in the current one, in the same order.
  struct PointLists {
    std::vector<Feature::Pixel> previous;
    std::vector<Feature::Pixel> current;
  };

  virtual ~TwoViewEstimator() = default;

  // `previousObservations[n]` is the earlier record of track n and
  // `features[trackToFeature[n]]` its current record; statuses of `features` are changed in place.
  // `previousFrames` and `currentFrames` are indexed by camera index (the track culling passes
  // the same list twice); of `cameraPairs` only the two camera indices are read, and pairs whose
  // first index is not below the second are skipped. `cameraOrientations` points at two 4x4
  // camera poses (earlier, current) for the partial-rotation pose, or is null.
  //
  // Indices outside the vectors throw std::out_of_range; a group whose camera has no frame or no
  // camera model fails with "Two-view estimator: camera %zu has no frame or camera model".
  virtual void markOutliers(const std::vector<Feature>& previousObservations,
                            std::vector<Feature>& features,
                            const std::vector<std::size_t>& trackToFeature,
                            const std::vector<CameraFrame*>& previousFrames,
                            const std::vector<CameraFrame*>& currentFrames,
                            const std::vector<CameraPair>& cameraPairs,
                            const Eigen::Matrix4d* cameraOrientations) = 0;

  // The result of the most recently processed group.
  virtual const Result& lastResult() const = 0;

  // Reads the tracker group of `parameters` on every call (the RANSAC settings and the seed only
  // here), so the record must outlive the estimator.
  static std::unique_ptr<TwoViewEstimator> create(const odometry::Parameters& parameters);
};

// The point observed at `pixelA` by `cameraA` and at `pixelB` by `cameraB`, in camera A's
// coordinates, by the inverse-depth-weighted midpoint of the two viewing rays; `bToA` maps camera
// B's coordinates into camera A's. False when a pixel has no forward ray, the baseline is
// shorter than 1 mm, the rays are parallel, the rays meet behind a camera, or the point does not
// lie at a positive finite depth in camera A.
bool triangulateStereoPoint(const Camera& cameraA, const Feature::Pixel& pixelA,
                            const Camera& cameraB, const Feature::Pixel& pixelB,
                            const Eigen::Matrix4d& bToA, Eigen::Vector3d& point);

}  // namespace tracker

namespace consensus {

// The relative pose of two calibrated views from normalised correspondences (feature1 in the
// first view, feature2 in the second): five-point minimal samples under the consensus of `type`
// (PROSAC for 1, exhaustive search for 3, RANSAC for every other value). The error of a
// correspondence is its squared Sampson distance to the epipolar geometry, or the largest double
// when its triangulated point is not in front of both cameras. Returns whether a model was
// accepted; `pose` is written only then, and the summary's inliers are that model's inliers.
// When the consensus rejects the settings, "Could not initialize ransac estimator for estimating
// two view reconstructions" is written to standard output and no model is found.
bool EstimateRelativePose(const RansacParameters& parameters, const RansacType& type,
                          const std::vector<FeatureCorrespondence>& correspondences,
                          RelativePose* pose, RansacSummary* summary);

}  // namespace consensus

#endif
