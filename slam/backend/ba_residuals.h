#ifndef QUORLIS_SLAM_BACKEND_BA_RESIDUALS_H
#define QUORLIS_SLAM_BACKEND_BA_RESIDUALS_H

// How the problem builder turns the map's data into the residual records of a ProblemAdapter: the
// observation of a map point or marker corner by one camera of a key frame, the pose-graph
// residual of loop closures and relative-pose constraints, and the numeric helpers that weigh and
// orient them. Vectors and matrices handed to the adapter are single precision and column-major;
// parameter blocks are the map's own double arrays.

#include <array>
#include <cstdint>
#include <utility>

#include <Eigen/Core>

#include "slam/map/key_frame.h"
#include "slam/optimization/core/problem_adapter.h"
#include "util/transform.h"

namespace odometry {
struct SlamParameters;
}

namespace slam {

class SlamMap;

// The rolling-shutter motion of a key frame as the reprojection residuals read it: angular
// velocity, then velocity. The record must stay in place while the problem lives.
using ShutterMotion = std::array<double, 6>;

// What one observation residual needs besides the map, the adapter and the key frame.
struct ObservationMeasurement {
  // The key frame's motion when its rolling-shutter time scale is not 0, else null.
  const ShutterMotion* motion = nullptr;
  // The rolling-shutter scale and time scale of that motion.
  float motionScale = 0.0f;
  float motionTimeScale = 0.0f;
  // The world point: a map point's position or a marker corner.
  double* worldPoint = nullptr;
  std::int32_t cameraId = 0;
  // Measured distance from the camera (m); only read with `withDistance`.
  float distance = -1.0f;
  // Pixel noise σ.
  float pixelNoise = 1.0f;
  // The measurement in the camera model's coordinates.
  Eigen::Vector2f pixel = Eigen::Vector2f::Zero();
  bool withDistance = false;
  // The camera's intrinsics are a variable of the problem.
  bool variableCamera = false;
  // The distance weight matrix of the problem (column-major 3x3).
  std::array<float, 9> distanceWeight{};
  // Projects normalised points through the camera with explicit intrinsics; null without.
  const ProjectionFunction* projection = nullptr;
};

// Adds the residual of one observation: the pixel unprojected through the camera's model (no
// residual, handle 0, when that fails), weighted by the model's focal matrix over σ; with a
// measured distance a reprojection-with-depth residual (or, with a motion record or variable
// intrinsics, a depth residual with the intrinsics), else a plain or variable-camera reprojection.
ResidualBlockHandle addObservationResidual(SlamMap& map, ProblemAdapter& adapter,
                                           KeyFrame& keyFrame,
                                           const ObservationMeasurement& measurement);

// Adds the pose-graph residual of `measurement` (the pose of a in the frame of b) with the weights
// (rotation covariance, then translation covariance, row after row) scaled by the parameters'
// pose-graph scales; robust with the switch value when `switchVariable` is not null.
ResidualBlockHandle addPoseGraphResidual(ProblemAdapter& adapter, KeyFrame& a, KeyFrame& b,
                                         const util::Transform& measurement,
                                         const std::array<float, 18>& weights,
                                         const odometry::SlamParameters& parameters,
                                         double* switchVariable);

// The upper-triangular 6x6 square-root information W (WᵀW = C⁻¹) of the covariance
// C = diag(P1 / a², (|P0|_F / b²) I): the translation block from the second 3x3 block, an
// isotropic rotation block from the first. Not finite when C is singular or not positive.
Eigen::Matrix<float, 6, 6> sqrtInformationFromCovariances(const std::array<float, 18>& blocks,
                                                          float a, float b);

// Writes the matrix column by column, as the residual records take matrices.
template <int Rows, int Cols>
void copyColumnMajor(const Eigen::Matrix<float, Rows, Cols>& matrix, float* out) {
  Eigen::Map<Eigen::Matrix<float, Rows, Cols>> target(out);
  target = matrix;
}

// Two unit vectors orthogonal to the unit direction n: t1 = n × e (normalised when not zero) with
// e the coordinate axis along which n is smallest, and t2 = n × t1.
std::pair<Eigen::Vector3f, Eigen::Vector3f> tangentBasis(const Eigen::Vector3f& n);

// The rotation that turns the bearing of the normalised point (x, y) onto the optical axis (the
// identity within 0.001 rad), and the inverse of the distance d clamped below by minDistance.
std::pair<Eigen::Matrix3f, float> bearingAlignment(float x, float y, float distance,
                                                   float minDistance);

}  // namespace slam

#endif
