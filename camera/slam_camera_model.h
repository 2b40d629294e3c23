#ifndef QUORLIS_CAMERA_SLAM_CAMERA_MODEL_H
#define QUORLIS_CAMERA_SLAM_CAMERA_MODEL_H

#include <array>
#include <memory>

#include <Eigen/Core>

#include "util/transform.h"

namespace odometry {
struct Parameters;
}

namespace tracker {
class Camera;
}

namespace slam {

// Values of CameraModel::kind().
constexpr int kIdentityModelKind = 0;
constexpr int kPinholeModelKind = 1;
constexpr int kRadialModelKind = 2;

// The camera model that the SLAM back end optimises: it maps normalised image coordinates
// (X/Z, Y/Z) of a camera-frame point to a model image point and back, with at most four intrinsic
// parameters and the analytic Jacobians the residuals need.
//
// Normalised coordinates are doubles; model image points and camera pixels are floats. Jacobians
// are column-major. Geometric operations report failure through their bool result and never
// throw, except the pixel conversions of the plain identity model, which do not exist.
class CameraModel {
 public:
  // kIdentityModelKind, kPinholeModelKind or kRadialModelKind.
  virtual int kind() const = 0;
  // 0 (identity), 4 (pinhole) or 3 (radial).
  virtual int parameterCount() const = 0;
  // The model's own parameters, parameterCount() of them, or null when there are none. The
  // bundle adjustment refines them in place.
  virtual double* parameters() = 0;
  // Model image point to camera pixel.
  virtual bool modelToPixel(const Eigen::Vector2f& point, Eigen::Vector2f& pixel) const = 0;
  // Camera pixel to model image point.
  virtual bool pixelToModel(const Eigen::Vector2f& pixel, Eigen::Vector2f& point) const = 0;
  // Normalised coordinates to the model image point, evaluated with `parameters` when not null
  // (so that residuals can be evaluated away from the stored values), else with the model's own.
  // `pointJacobian` (2x2) receives the derivative of `point` by `normalized`, `parameterJacobian`
  // (2 x parameterCount()) the derivative by the parameters; each is skipped when null.
  virtual bool project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point,
                       const double* parameters, double* pointJacobian,
                       double* parameterJacobian) const = 0;
  // The inverse of project with the model's own parameters.
  virtual bool unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const = 0;
  // The 2x2 scale from normalised to model units. No model varies it over the image: `point` is
  // not used.
  virtual Eigen::Matrix2f focalMatrix(const Eigen::Vector2f& point) = 0;
  // A model of the same variant and current parameters; a tracker-backed copy shares the tracker
  // camera, a plain copy starts with its focal matrix unfrozen.
  virtual std::unique_ptr<CameraModel> clone() const = 0;
  virtual ~CameraModel() = default;

  // The unit bearing of a model image point: unproject, then (x, y, 1) normalised.
  bool pixelToBearing(const Eigen::Vector2f& point, Eigen::Vector3d& bearing) const;
  // The model image point of a camera-frame point; fails for points closer than 1e-6 along the
  // optical axis (or behind the camera).
  bool projectPoint(const Eigen::Vector3d& point, Eigen::Vector2f& modelPoint) const;
  // The camera pixel of a camera-frame point: projectPoint, then modelToPixel.
  bool projectToPixel(const Eigen::Vector3d& point, Eigen::Vector2f& pixel) const;
  // The unit bearing of a camera pixel: pixelToModel (into `modelPoint` when given), then
  // pixelToBearing.
  bool cameraPixelToBearing(const Eigen::Vector2f& pixel, Eigen::Vector3d& bearing,
                            Eigen::Vector2f* modelPoint = nullptr) const;
  // A pinhole stand-in for an image of the given size: (model row of the optical axis, vertical
  // focal length of a pinhole camera with the same upper half field of view at the centre
  // column). Gives (0, 0) when the top-centre pixel has no model point.
  Eigen::Vector2f pinholeApproximation(int width, int height) const;
};

// The projection of each kind, shared by the plain and the tracker-backed variant of the kind.

// No parameters: the model image point is the normalised point.
class IdentityProjection : public CameraModel {
 public:
  int kind() const override;
  int parameterCount() const override;
  double* parameters() override;
  bool project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point, const double* parameters,
               double* pointJacobian, double* parameterJacobian) const override;
  bool unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const override;
};

// Parameters fx, fy, cx, cy: (u, v) = (fx x + cx, fy y + cy).
class PinholeProjection : public CameraModel {
 public:
  int kind() const override;
  int parameterCount() const override;
  double* parameters() override;
  bool project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point, const double* parameters,
               double* pointJacobian, double* parameterJacobian) const override;
  // Fails when |fx| or |fy| is below 1e-6.
  bool unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const override;

 protected:
  // The identity: 1, 1, 0, 0.
  PinholeProjection();
  explicit PinholeProjection(const double* parameters);

 private:
  std::array<double, 4> parameters_;
};

// Parameters f, k1, k2: (u, v) = f (1 + k1 r^2 + k2 r^4) (x, y) with r^2 = x^2 + y^2. There is
// no principal point: the model image point (0, 0) is the optical axis.
class RadialProjection : public CameraModel {
 public:
  int kind() const override;
  int parameterCount() const override;
  double* parameters() override;
  bool project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point, const double* parameters,
               double* pointJacobian, double* parameterJacobian) const override;
  // Newton's method on the radius, at most 20 steps. Fails when |f| is below 1e-6 or the
  // derivative vanishes (output untouched), and when the steps run out (output written).
  bool unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const override;

 protected:
  // The identity: 1, 0, 0.
  RadialProjection();
  explicit RadialProjection(const double* parameters);

 private:
  std::array<double, 3> parameters_;
};

// The plain identity model of map files and copies. It has no notion of camera pixels: its pixel
// conversions throw "not implemented".
class IdentityCameraModel final : public IdentityProjection {
 public:
  bool modelToPixel(const Eigen::Vector2f& point, Eigen::Vector2f& pixel) const override;
  bool pixelToModel(const Eigen::Vector2f& pixel, Eigen::Vector2f& point) const override;
  Eigen::Matrix2f focalMatrix(const Eigen::Vector2f& point) override;
  std::unique_ptr<CameraModel> clone() const override;
};

// A plain model works in camera pixels: its model image point is the pixel itself. The models of
// map files and of copied camera records are plain.
template <class Projection>
class PlainCameraModel final : public Projection {
 public:
  // Copies parameterCount() values.
  explicit PlainCameraModel(const double* parameters);
  bool modelToPixel(const Eigen::Vector2f& point, Eigen::Vector2f& pixel) const override;
  bool pixelToModel(const Eigen::Vector2f& pixel, Eigen::Vector2f& point) const override;
  // The first parameter (fx or f) times identity, frozen at the first call so that the
  // optimiser's later changes of the parameter do not change the residual weights.
  Eigen::Matrix2f focalMatrix(const Eigen::Vector2f& point) override;
  std::unique_ptr<CameraModel> clone() const override;
  // s times identity, whatever the model.
  Eigen::Matrix2f scaledIdentity(float s) const;

 private:
  bool focalFrozen_ = false;
  float focal_ = 0;
};

// A tracker-backed model works in the normalised coordinates of a tracker camera, whatever its
// distortion: its parameters start at the identity and act as a correction on top of the tracker
// camera, and its pixel conversions go through that camera. Its focal matrix is the identity.
template <class Projection>
class TrackerCameraModel final : public Projection {
 public:
  explicit TrackerCameraModel(std::shared_ptr<const tracker::Camera> camera);
  bool modelToPixel(const Eigen::Vector2f& point, Eigen::Vector2f& pixel) const override;
  bool pixelToModel(const Eigen::Vector2f& pixel, Eigen::Vector2f& point) const override;
  Eigen::Matrix2f focalMatrix(const Eigen::Vector2f& point) override;
  std::unique_ptr<CameraModel> clone() const override;

 private:
  std::shared_ptr<const tracker::Camera> camera_;
};

using PinholeCameraModel = PlainCameraModel<PinholeProjection>;
using RadialCameraModel = PlainCameraModel<RadialProjection>;
using TrackerIdentityCameraModel = TrackerCameraModel<IdentityProjection>;
using TrackerPinholeCameraModel = TrackerCameraModel<PinholeProjection>;
using TrackerRadialCameraModel = TrackerCameraModel<RadialProjection>;

// The variants are compiled once, in slam_camera_model.cpp.
extern template class PlainCameraModel<PinholeProjection>;
extern template class PlainCameraModel<RadialProjection>;
extern template class TrackerCameraModel<IdentityProjection>;
extern template class TrackerCameraModel<PinholeProjection>;
extern template class TrackerCameraModel<RadialProjection>;

// A plain model of `kind` with `parameterCount` parameters copied from `parameters` (which may be
// null for the identity). Throws "Quorlis error: not implemented" for an unknown kind and the
// consistency check x:28 when the count does not fit the kind.
std::unique_ptr<CameraModel> createCameraModel(int kind, const double* parameters,
                                               int parameterCount);

// The tracker-backed model of `kind` on `camera`, with identity parameters. Throws
// "Quorlis error: not supported" for an unknown kind.
std::unique_ptr<CameraModel> createTrackerCameraModel(
    int kind, std::shared_ptr<const tracker::Camera> camera);

// createTrackerCameraModel with the kind of the slamCameraModel parameter.
std::unique_ptr<CameraModel> cameraModelFromTracker(const odometry::Parameters& parameters,
                                                    std::shared_ptr<const tracker::Camera> camera);

// A camera of the SLAM map.
struct CameraRecord {
  CameraRecord() = default;
  // Same as source.copyTo(*this).
  CameraRecord& operator=(const CameraRecord& source);
  // Copies id and transform, and replaces the destination's model with a clone of the model, so
  // that a tracker-backed model keeps converting pixels through its tracker camera. A record
  // without a model gives a destination without a model.
  void copyTo(CameraRecord& destination) const;

  // Key of the map's camera table.
  int id = 0;
  util::Transform transform = util::Transform::identity();
  std::unique_ptr<CameraModel> model;
};

}  // namespace slam

#endif
