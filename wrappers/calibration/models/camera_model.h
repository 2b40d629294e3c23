#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_CAMERA_MODEL_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_CAMERA_MODEL_H

// What the seven camera models of the calibration optimiser share: the parameter vector, the two
// forms of projection and the batch projections. Each model derives from CameraModel<Model, N>,
// names itself (static const char* getName(): "pinhole", "kb4", ...) and defines the operations
// that RIGCAL_CAMERA_MODEL_OPERATIONS declares:
//   evaluateProjection(p, proj, d_p, d_param)  the projection of a camera-frame point, with the
//                                              two Jacobians when they are not null; the result
//                                              is the model's validity test
//   unproject(pixel, direction)                the bearing of a pixel, false outside the image of
//                                              the model's valid region
//   initFromPinhole(fx, fy, cx, cy)            pinhole values and the model's defaults
//   addIncrement(increment)                    an update within the model's limits
//
// Parameters always begin fx, fy, cx, cy (pixels). Points are homogeneous 4-vectors (x, y, z, w)
// in the camera frame of which only x, y, z are used, so the last column of the point Jacobian is
// zero. A projection or unprojection outside the model's valid region returns false; its outputs
// are then unspecified unless the model says otherwise.

#include <cmath>
#include <vector>

#include <Eigen/Core>

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/eigen_containers.h"

namespace rigcal {

template <class Model, int ParamCount>
class CameraModel {
 public:
  static constexpr int N = ParamCount;
  using Scalar = double;
  using Vec2 = Eigen::Vector2d;
  using Vec3 = Eigen::Vector3d;
  using Vec4 = Eigen::Vector4d;
  using VecN = Eigen::Matrix<double, N, 1>;
  using Mat4 = Eigen::Matrix4d;
  using Mat24 = Eigen::Matrix<double, 2, 4>;
  using Mat2N = Eigen::Matrix<double, 2, N>;

  // All parameters 0, or the given ones.
  CameraModel() : param_(VecN::Zero()) {}
  explicit CameraModel(const VecN& param) : param_(param) {}

  static constexpr int paramCount() { return N; }
  const VecN& getParam() const { return param_; }

  // The pixel of p; the result is the model's validity test.
  bool project(const Vec4& p, Vec2& proj) const {
    return model().evaluateProjection(p, proj, nullptr, nullptr);
  }

  // The same, and the derivatives of the pixel with respect to (x, y, z, w) and to the
  // parameters. Both outputs are required; a missing one is a programming error that stops the
  // process naming it.
  bool project(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) const {
    RIGCAL_ASSERT(d_proj_d_p3d);
    RIGCAL_ASSERT(d_proj_d_param);
    return model().evaluateProjection(p, proj, d_proj_d_p3d, d_proj_d_param);
  }

  // Projects T · points[i] for every i: proj and valid are resized to the number of points and
  // overwritten in place (a model that writes no pixel for a point leaves its entry as it was).
  void projectPoints(const Vec4dList& points, const Mat4& T, Vec2dList& proj,
                     std::vector<bool>& valid) const {
    proj.resize(points.size());
    valid.resize(points.size(), false);
    for (std::size_t i = 0; i < points.size(); ++i) {
      valid[i] = project(T * points[i], proj[i]);
    }
  }

  // projectPoints, and for every point whatever its validity the angles
  // (atan2(√(x² + y²), z), atan2(x, y)): the angle from the optical axis and the azimuth measured
  // from the y axis.
  void projectPointsWithAngles(const Vec4dList& points, const Mat4& T, Vec2dList& proj,
                               std::vector<bool>& valid, Vec2dList& angles) const {
    proj.resize(points.size());
    valid.resize(points.size(), false);
    angles.resize(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
      const Vec4 p = T * points[i];
      valid[i] = project(p, proj[i]);
      angles[i] = Vec2(std::atan2(p.head<2>().norm(), p.z()), std::atan2(p.x(), p.y()));
    }
  }

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

 protected:
  VecN param_;

 private:
  const Model& model() const { return static_cast<const Model&>(*this); }
};

}  // namespace rigcal

// The operations every model class declares and defines (see above).
#define RIGCAL_CAMERA_MODEL_OPERATIONS                                                           \
  bool evaluateProjection(const Vec4& p, Vec2& proj, Mat24* d_proj_d_p3d, Mat2N* d_proj_d_param) \
      const;                                                                                     \
  bool unproject(const Vec2& pixel, Vec3& direction) const;                                      \
  void initFromPinhole(double fx, double fy, double cx, double cy);                              \
  void addIncrement(const VecN& increment);

#endif
