/*
 * Converts between camera-frame points, model image points and camera pixels, and builds the model
 * variants that do so. Forward, a point is divided by its depth, goes through the projection and
 * then through modelToPixel; backward, pixelToModel comes first, then unproject, then scaling to a
 * unit ray. The projection classes hold the intrinsics and their derivatives, while the plain and
 * tracker-backed templates add the pixel step on top. Optimised parameters are changed in place
 * through parameters(), so later calls see the new values at once. The factory functions check
 * kind and arguments before constructing, and camera records copy their model by cloning it.
 */
#include "camera/slam_camera_model.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <Eigen/LU>

#include "camera/camera.h"
#include "camera/camera_models.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace slam {
namespace {

// Smallest usable focal length, and smallest depth of a projectable point.
constexpr double kMinFocalLength = 1e-6;
constexpr double kMinDepth = 1e-6;
// Newton's method of the radial model.
constexpr int kMaxRadialSteps = 20;
// Bound on the residual in units of the distorted radius after division by f, so its size in
// pixels grows with f.
constexpr double kRadialTolerance = 1e-4;
// Newton's step divides by the slope of the distortion curve, which is near zero where the curve
// turns back.
constexpr double kMinRadialDerivative = 1e-6;
// Parameter count of each kind.
constexpr int kParameterCounts[] = {0, 4, 3};

using PointJacobian = Eigen::Map<Eigen::Matrix2d>;
// Eigen stores these maps by column: for N = 3 the six doubles are du/dp0, dv/dp0, du/dp1, dv/dp1,
// du/dp2, dv/dp2.
template <int N>
using ParameterJacobian = Eigen::Map<Eigen::Matrix<double, 2, N>>;

// The unit vector of (xd, yd), divided by its larger component first so that neither tiny nor
// huge coordinates overflow; zero stays zero.
Eigen::Vector2d unitDirection(double xd, double yd) {
  // For (3, 4) the scale is 4, the scaled vector (0.75, 1) has norm 1.25, and the result is (0.6,
  // 0.8).
  const double scale = std::max(std::abs(xd), std::abs(yd));
  if (scale == 0) return Eigen::Vector2d::Zero();
  const Eigen::Vector2d scaled(xd / scale, yd / scale);
  return scaled / scaled.norm();
}

// The values of the slamCameraModel parameter are model kinds (TRACKER, the camera itself, is
// the identity model).
static_assert(static_cast<int>(odometry::SlamCameraModel::TRACKER) == kIdentityModelKind);
static_assert(static_cast<int>(odometry::SlamCameraModel::PINHOLE) == kPinholeModelKind);
static_assert(static_cast<int>(odometry::SlamCameraModel::RADIAL) == kRadialModelKind);

// Relies on the kinds being consecutive. It also guards the lookup in kParameterCounts, so a new
// kind needs both this bound and that table extended.
bool isKnownKind(int kind) { return kind >= kIdentityModelKind && kind <= kRadialModelKind; }

}  // namespace

bool CameraModel::pixelToBearing(const Eigen::Vector2f& point, Eigen::Vector3d& bearing) const {
  Eigen::Vector2d normalized;
  // On failure the bearing keeps its old value.
  if (!unproject(point, normalized)) return false;
  bearing = tracker::unitRay(normalized);
  return true;
}

bool CameraModel::projectPoint(const Eigen::Vector3d& point, Eigen::Vector2f& modelPoint) const {
  // Written so that a NaN depth fails as well.
  if (!(point.z() >= kMinDepth)) return false;
  const Eigen::Vector2d normalized(point.x() / point.z(), point.y() / point.z());
  Eigen::Vector2d projected;
  // Null parameters select the stored ones, so the result follows whatever the optimiser last
  // wrote.
  if (!project(normalized, projected, nullptr, nullptr, nullptr)) return false;
  modelPoint = projected.cast<float>();
  return true;
}

bool CameraModel::projectToPixel(const Eigen::Vector3d& point, Eigen::Vector2f& pixel) const {
  Eigen::Vector2f modelPoint;
  return projectPoint(point, modelPoint) && modelToPixel(modelPoint, pixel);
}

bool CameraModel::cameraPixelToBearing(const Eigen::Vector2f& pixel, Eigen::Vector3d& bearing,
                                       Eigen::Vector2f* modelPoint) const {
  Eigen::Vector2f local;
  // Both cases write through one reference. A caller's modelPoint is already filled when
  // pixelToBearing then fails, so a false result does not mean it is unchanged.
  Eigen::Vector2f& point = modelPoint ? *modelPoint : local;
  return pixelToModel(pixel, point) && pixelToBearing(point, bearing);
}

// Compares the top-centre pixel with the optical axis, both in model units. With a tracker-backed
// identity model whose top-centre pixel maps to y = -1, the axis is at 0, and a height of 480
// gives 0.5 * 480 / 1 = 240. The plain identity model throws here, because pixelToModel does.
Eigen::Vector2f CameraModel::pinholeApproximation(int width, int height) const {
  Eigen::Vector2f top;
  if (!pixelToModel(Eigen::Vector2f(static_cast<float>(width / 2), 0.0f), top)) {
    return Eigen::Vector2f::Zero();
  }
  Eigen::Vector2d centre;
  // Normalised (0, 0) is the optical axis: it lands on (cx, cy) for the pinhole and on (0, 0) for
  // the other kinds. The result needs no check, since each project here returns true.
  project(Eigen::Vector2d::Zero(), centre, nullptr, nullptr, nullptr);
  return Eigen::Vector2f(static_cast<float>(centre.y()),
                         static_cast<float>(0.5 * height / (centre.y() - top.y())));
}

int IdentityProjection::kind() const { return kIdentityModelKind; }
int IdentityProjection::parameterCount() const { return 0; }
double* IdentityProjection::parameters() { return nullptr; }

// The last argument is ignored because with no parameters its Jacobian has no columns.
bool IdentityProjection::project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point,
                                 const double*, double* pointJacobian, double*) const {
  point = normalized;
  if (pointJacobian) PointJacobian(pointJacobian).setIdentity();
  return true;
}

bool IdentityProjection::unproject(const Eigen::Vector2f& point,
                                   Eigen::Vector2d& normalized) const {
  normalized = point.cast<double>();
  return true;
}

// Tracker-backed models start from these values, so at first they leave the tracker camera's
// coordinates unchanged.
PinholeProjection::PinholeProjection() : parameters_{1, 1, 0, 0} {}

// Reads exactly four doubles; the pointer must be non-null and cover them.
PinholeProjection::PinholeProjection(const double* parameters) {
  std::copy(parameters, parameters + parameters_.size(), parameters_.begin());
}

int PinholeProjection::kind() const { return kPinholeModelKind; }
int PinholeProjection::parameterCount() const { return static_cast<int>(parameters_.size()); }
double* PinholeProjection::parameters() { return parameters_.data(); }

bool PinholeProjection::project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point,
                                const double* parameters, double* pointJacobian,
                                double* parameterJacobian) const {
  const double* p = parameters ? parameters : parameters_.data();
  const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
  const double x = normalized.x(), y = normalized.y();
  point = Eigen::Vector2d(fx * x + cx, fy * y + cy);
  if (pointJacobian) {
    // The stream fills row by row although the memory is by column. The parameter Jacobian below
    // therefore lies in memory as x, 0, 0, y, 1, 0, 0, 1.
    PointJacobian(pointJacobian) << fx, 0,  //
        0, fy;
  }
  if (parameterJacobian) {
    ParameterJacobian<4>(parameterJacobian) << x, 0, 1, 0,  //
        0, y, 0, 1;
  }
  return true;
}

bool PinholeProjection::unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const {
  const double fx = parameters_[0], fy = parameters_[1], cx = parameters_[2], cy = parameters_[3];
  // A focal length near zero would make K singular. The absolute values let negative focal lengths
  // through.
  if (std::min(std::abs(fx), std::abs(fy)) < kMinFocalLength) return false;
  Eigen::Matrix3d K;
  K << fx, 0, cx,  //
      0, fy, cy,   //
      0, 0, 1;
  // With fx = 500 and cx = 320, u = 570 gives x = (570 - 320) / 500 = 0.5.
  const Eigen::Vector3d ray = K.partialPivLu().solve(Eigen::Vector3d(point.x(), point.y(), 1));
  normalized = ray.head<2>() / ray.z();
  return true;
}

RadialProjection::RadialProjection() : parameters_{1, 0, 0} {}

RadialProjection::RadialProjection(const double* parameters) {
  std::copy(parameters, parameters + parameters_.size(), parameters_.begin());
}

int RadialProjection::kind() const { return kRadialModelKind; }
int RadialProjection::parameterCount() const { return static_cast<int>(parameters_.size()); }
double* RadialProjection::parameters() { return parameters_.data(); }

bool RadialProjection::project(const Eigen::Vector2d& normalized, Eigen::Vector2d& point,
                               const double* parameters, double* pointJacobian,
                               double* parameterJacobian) const {
  const double* p = parameters ? parameters : parameters_.data();
  const double f = p[0], k1 = p[1], k2 = p[2];
  const double x = normalized.x(), y = normalized.y();
  const double r2 = x * x + y * y;
  const double r4 = r2 * r2;
  // With f = 1, k1 = 0.1, k2 = 0 and the point (1, 0), d is 1.1 and the image point (1.1, 0). Then
  // g = 0.2, so the point Jacobian has 1.3 along x and 1.1 along y.
  const double d = 1 + k1 * r2 + k2 * r4;
  point = Eigen::Vector2d(f * d * x, f * d * y);
  if (pointJacobian) {
    // dd/dx = g x and dd/dy = g y.
    const double g = 2 * (k1 + 2 * k2 * r2);
    PointJacobian(pointJacobian) << f * (d + x * g * x), f * (x * g * y),  //
        f * (y * g * x), f * (d + y * g * y);
  }
  if (parameterJacobian) {
    // The columns are the derivatives by f, k1 and k2. The first has no factor f, since the
    // projection is linear in f.
    ParameterJacobian<3>(parameterJacobian) << d * x, f * r2 * x, f * r4 * x,  //
        d * y, f * r2 * y, f * r4 * y;
  }
  return true;
}

// Distortion changes only the radius, so one unknown is solved and the direction is reused. With
// k1 = 0.1, k2 = 0 and rd = 1.1, r goes from 1.1 to about 1.0023 and then about 1.0000; the third
// step finds the residual below tolerance. On the axis rd is 0, the first step converges and the
// result is (0, 0).
bool RadialProjection::unproject(const Eigen::Vector2f& point, Eigen::Vector2d& normalized) const {
  const double f = parameters_[0], k1 = parameters_[1], k2 = parameters_[2];
  if (std::abs(f) < kMinFocalLength) return false;
  const double xd = point.x() / f;
  const double yd = point.y() / f;
  const double rd = std::sqrt(xd * xd + yd * yd);
  // Solve r (1 + k1 r^2 + k2 r^4) = rd for the undistorted radius r.
  double r = rd;
  bool converged = false;
  for (int step = 0; step < kMaxRadialSteps && !converged; ++step) {
    const double r2 = r * r;
    const double residual = r * (1 + k1 * r2 + k2 * r2 * r2) - rd;
    const double derivative = 1 + 3 * k1 * r2 + 5 * k2 * r2 * r2;
    if (std::abs(derivative) < kMinRadialDerivative) return false;
    r -= residual / derivative;
    // The residual tested is the one before this update, so the returned radius is one step
    // further on. A NaN residual never passes, and the call ends in false.
    converged = std::abs(residual) < kRadialTolerance;
  }
  normalized = r * unitDirection(xd, yd);
  return converged;
}

// projectToPixel and cameraPixelToBearing reach these conversions and throw with them.
bool IdentityCameraModel::modelToPixel(const Eigen::Vector2f&, Eigen::Vector2f&) const {
  util::fail("not implemented");
}

bool IdentityCameraModel::pixelToModel(const Eigen::Vector2f&, Eigen::Vector2f&) const {
  util::fail("not implemented");
}

Eigen::Matrix2f IdentityCameraModel::focalMatrix(const Eigen::Vector2f&) {
  return Eigen::Matrix2f::Identity();
}

std::unique_ptr<CameraModel> IdentityCameraModel::clone() const {
  return std::make_unique<IdentityCameraModel>();
}

template <class Projection>
PlainCameraModel<Projection>::PlainCameraModel(const double* parameters) : Projection(parameters) {}

template <class Projection>
bool PlainCameraModel<Projection>::modelToPixel(const Eigen::Vector2f& point,
                                                Eigen::Vector2f& pixel) const {
  pixel = point;
  return true;
}

template <class Projection>
bool PlainCameraModel<Projection>::pixelToModel(const Eigen::Vector2f& pixel,
                                                Eigen::Vector2f& point) const {
  point = pixel;
  return true;
}

// The first call decides the value: if fx is 500 then and is later refined to 510, the result
// stays 500 times identity. A call meant to capture the starting focal length must come before the
// optimisation.
template <class Projection>
Eigen::Matrix2f PlainCameraModel<Projection>::focalMatrix(const Eigen::Vector2f&) {
  if (!focalFrozen_) {
    focalFrozen_ = true;
    focal_ = static_cast<float>(this->parameters()[0]);
  }
  return scaledIdentity(focal_);
}

template <class Projection>
std::unique_ptr<CameraModel> PlainCameraModel<Projection>::clone() const {
  auto copy = std::make_unique<PlainCameraModel>(*this);
  // The copy constructor brought the frozen flag along. Clearing it makes the copy take its focal
  // length from the current parameters at its own first focalMatrix call.
  copy->focalFrozen_ = false;
  return copy;
}

template <class Projection>
Eigen::Matrix2f PlainCameraModel<Projection>::scaledIdentity(float s) const {
  return s * Eigen::Matrix2f::Identity();
}

// The camera is dereferenced without a check in both pixel conversions, so it must not be null;
// createTrackerCameraModel ensures that.
template <class Projection>
TrackerCameraModel<Projection>::TrackerCameraModel(std::shared_ptr<const tracker::Camera> camera)
    : camera_(std::move(camera)) {}

template <class Projection>
bool TrackerCameraModel<Projection>::modelToPixel(const Eigen::Vector2f& point,
                                                  Eigen::Vector2f& pixel) const {
  Eigen::Vector2d cameraPixel;
  // The model point is used directly as normalised camera coordinates. The projection's own
  // parameters are not undone here, because they were applied before, in project.
  if (!camera_->rayToPixel(tracker::unitRay(point.cast<double>()), cameraPixel)) return false;
  pixel = cameraPixel.cast<float>();
  return true;
}

template <class Projection>
bool TrackerCameraModel<Projection>::pixelToModel(const Eigen::Vector2f& pixel,
                                                  Eigen::Vector2f& point) const {
  Eigen::Vector2d normalized;
  if (!tracker::pixelToNormalized(*camera_, pixel.cast<double>(), normalized)) return false;
  point = normalized.cast<float>();
  return true;
}

template <class Projection>
Eigen::Matrix2f TrackerCameraModel<Projection>::focalMatrix(const Eigen::Vector2f&) {
  return Eigen::Matrix2f::Identity();
}

template <class Projection>
std::unique_ptr<CameraModel> TrackerCameraModel<Projection>::clone() const {
  return std::make_unique<TrackerCameraModel>(*this);
}

// The template bodies are visible only in this file, so a new combination needs a line here and a
// matching extern declaration in the header. The identity has no plain instance: it has no
// constructor from parameters and no first parameter for focalMatrix to read.
template class PlainCameraModel<PinholeProjection>;
template class PlainCameraModel<RadialProjection>;
template class TrackerCameraModel<IdentityProjection>;
template class TrackerCameraModel<PinholeProjection>;
template class TrackerCameraModel<RadialProjection>;

std::unique_ptr<CameraModel> createCameraModel(int kind, const double* parameters,
                                               int parameterCount) {
  // Must come before the table lookup, which would otherwise read outside the array.
  if (!isKnownKind(kind)) util::fail("not implemented");
  util::checkConsistency(parameterCount == kParameterCounts[kind], 28);
  // Returns before the null check, as the identity is allowed to come without parameters.
  if (kind == kIdentityModelKind) return std::make_unique<IdentityCameraModel>();
  if (!parameters) util::fail("no parameters given for the camera model of kind %d", kind);
  if (kind == kPinholeModelKind) return std::make_unique<PinholeCameraModel>(parameters);
  return std::make_unique<RadialCameraModel>(parameters);
}

std::unique_ptr<CameraModel> createTrackerCameraModel(
    int kind, std::shared_ptr<const tracker::Camera> camera) {
  if (!isKnownKind(kind)) util::fail("not supported");
  // Every pixel conversion of the model goes through the camera.
  if (!camera) util::fail("no tracker camera given for the camera model of kind %d", kind);
  switch (kind) {
    case kIdentityModelKind:
      return std::make_unique<TrackerIdentityCameraModel>(std::move(camera));
    case kPinholeModelKind:
      return std::make_unique<TrackerPinholeCameraModel>(std::move(camera));
    // Only the radial kind gets here, since unknown kinds were rejected above.
    default:
      return std::make_unique<TrackerRadialCameraModel>(std::move(camera));
  }
}

std::unique_ptr<CameraModel> cameraModelFromTracker(const odometry::Parameters& parameters,
                                                    std::shared_ptr<const tracker::Camera> camera) {
  // The plain cast is valid because the static assertions above tie the enum values to the model
  // kinds.
  return createTrackerCameraModel(static_cast<int>(parameters.slam.slamCameraModel),
                                  std::move(camera));
}

CameraRecord& CameraRecord::operator=(const CameraRecord& source) {
  source.copyTo(*this);
  return *this;
}

// The destination's former model is destroyed, so pointers obtained from its parameters() must not
// be used afterwards.
void CameraRecord::copyTo(CameraRecord& destination) const {
  destination.id = id;
  destination.transform = transform;
  // The new model is made before the old one goes, so that a record may be copied onto itself.
  destination.model = model ? model->clone() : nullptr;
}

}  // namespace slam
