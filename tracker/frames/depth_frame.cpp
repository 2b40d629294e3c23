/*
 * Finds the distance or 3D point that a depth image gives for a pixel, and builds a point cloud
 * from the whole image. A disparity lookup, when set, answers distance queries; otherwise an
 * aligned image is read directly and an unaligned one is searched along the pixel's ray. Setup
 * must precede setting the image, because it drops both image and lookup. The cloud is built on
 * first request and kept until the next setup. Point queries return a squared distance, and a
 * negative result means that no point was found.
 */
#include "tracker/frames/depth_frame.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <opencv2/core/types.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tracker/frames/disparity_image.h"
#include "tracker/frames/point_cloud_data.h"
#include "util/bitmap.h"
#include "util/errors.h"

namespace tracker {
namespace {

constexpr int kOutsideGivesZero = 1;
// The largest depth a signed 16-bit image can hold, in depth units.
constexpr double kMaxDepthUnits = 32768.0;
// Bounds the march for near and far limits that project extremely far apart; at one pixel per
// step, only the first 10000 pixels are examined.
constexpr int kMaxSearchSteps = 10000;
constexpr float kMinSegmentLength = 1e-6f;
// A normal needs the point itself and at least four neighbours.
constexpr std::size_t kMinNormalSupport = 5;

// The coordinate truncated toward zero; none when it is not finite or beyond the int range.
std::optional<int> truncated(float value) {
  // The limit is the largest float below 2^31, so the cast cannot overflow, and the negated
  // comparison also refuses NaN. Both 0.9 and -0.9 become 0.
  if (!(std::abs(value) < 2147483520.0f)) return std::nullopt;
  return static_cast<int>(value);
}

// The division by w matters only for a transform whose last row is not (0, 0, 0, 1); for a rigid
// one w is 1.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d& transform, const Eigen::Vector3d& point) {
  const Eigen::Vector4d homogeneous = transform * point.homogeneous();
  return homogeneous.head<3>() / homogeneous.w();
}

// Keeps only a pointer to the parameters, whose depth limits and cloud settings are read when a
// query runs, not when the frame is created. Cloud building also uses members as scratch space and
// cache.
class DepthFrameImpl : public DepthFrame {
 public:
  EIGEN_MAKE_ALIGNED_OPERATOR_NEW

  explicit DepthFrameImpl(const odometry::Parameters& parameters) : parameters_(&parameters) {}

  // Either matrix pointer may be null; the matrices are read during this call and not kept.
  void setup(int width, int height, bool aligned, double depthScale,
             std::shared_ptr<const Camera> targetCamera, std::shared_ptr<const Camera> depthCamera,
             const Eigen::Matrix4d* referenceToTarget,
             const Eigen::Matrix4d* referenceToDepth) override {
    width_ = width;
    height_ = height;
    depthScale_ = depthScale;
    aligned_ = aligned;
    targetCamera_ = std::move(targetCamera);
    depthCamera_ = std::move(depthCamera);
    targetToDepth_.setIdentity();
    if (referenceToDepth != nullptr) {
      targetToDepth_ = *referenceToDepth;
      // Goes from target back to reference and then on to depth. Without a depth matrix the
      // transform stays identity and the target matrix is ignored; with only a depth matrix, the
      // reference serves as the target camera.
      if (referenceToTarget != nullptr) targetToDepth_ *= referenceToTarget->inverse();
    }
    depthToTarget_ = targetToDepth_.inverse();
    // The build appends to its lists, so they must be emptied here. They are cleared in place: a
    // reference obtained earlier from getPointCloud() stays valid but sees the new contents.
    pointCloudBuilt_ = false;
    if (pointCloud_) {
      pointCloud_->points.clear();
      pointCloud_->normals.clear();
      pointCloud_->colors.clear();
    }
    image_.reset();
    lookup_.reset();
  }

  // Belongs after setup() and before the first getPointCloud(), since a cloud that is already
  // built is not rebuilt here.
  void setImage(std::shared_ptr<util::Bitmap> image,
                std::shared_ptr<const DisparityImage> lookup) override {
    image_ = std::move(image);
    lookup_ = std::move(lookup);
  }

  float distanceAtPixel(const Eigen::Vector2f& pixel) const override {
    if (lookup_) {
      return image_ ? lookup_->distanceAt(*image_, cv::Point2f(pixel.x(), pixel.y())) : -1.0f;
    }
    Eigen::Vector3d point;
    const float squaredDistance = pointAtPixel(pixel, point);
    // The negative marker is passed on as it is, because its square root would be NaN.
    return squaredDistance < 0.0f ? squaredDistance : std::sqrt(squaredDistance);
  }

  float pointAtPixel(const Eigen::Vector2f& pixel, Eigen::Vector3d& point) const override {
    // Without alignment a target pixel does not tell which depth pixel sees the same surface, so
    // that pixel has to be searched for.
    if (!aligned_) return searchAlongRay(pixel, point);
    const std::optional<int> x = truncated(pixel.x());
    const std::optional<int> y = truncated(pixel.y());
    if (!x || !y) return -1.0f;
    Eigen::Vector3f pointF;
    const float squaredDistance = pointAtFramePixel(*x, *y, pointF);
    // On failure the caller's point is left untouched.
    if (squaredDistance >= 0.0f) point = pointF.cast<double>();
    return squaredDistance;
  }

  const PointCloudData& getPointCloud() override {
    if (!pointCloud_) pointCloud_ = std::make_shared<PointCloudData>();
    // If the build throws because of its stride, the flag stays false and the next request tries
    // again.
    if (!pointCloudBuilt_) buildPointCloud(*pointCloud_);
    return *pointCloud_;
  }

  void setPointCloudColors(const util::PointAttributeBuffer& colors) override {
    // Called for its effect: it makes pointCloud_ non-null and fills in the points before the
    // colours are attached.
    getPointCloud();
    pointCloud_->colors = colors;
  }

  bool hasImage() const override { return static_cast<bool>(image_); }
  std::shared_ptr<const Camera> getTargetCamera() const override { return targetCamera_; }
  std::shared_ptr<util::Bitmap> getImage() const override { return image_; }
  double getDepthScale() const override { return depthScale_; }
  std::shared_ptr<const Camera> getDepthCamera() const override { return depthCamera_; }

  float pointAtFramePixel(int x, int y, Eigen::Vector3f& point) const override {
    // In these two cases x and y are taken as depth-image coordinates already, so no scaling is
    // applied.
    if (lookup_ || !aligned_) return pointAtImagePixel(x, y, point);
    if (!image_) return -1.0f;
    const int imageWidth = image_->getWidth();
    const int imageHeight = image_->getHeight();
    if (imageWidth == width_ && imageHeight == height_) return pointAtDepthPixel(x, y, point);
    // Scales between the two sizes: for a frame 1280 wide and an image 640 wide, x = 101 gives
    // 50.5 and so column 50. A frame width of zero gives infinity or NaN, which truncated()
    // refuses.
    const std::optional<int> imageX = truncated(static_cast<float>(x) / static_cast<float>(width_) *
                                                static_cast<float>(imageWidth));
    const std::optional<int> imageY = truncated(
        static_cast<float>(y) / static_cast<float>(height_) * static_cast<float>(imageHeight));
    if (!imageX || !imageY) return -1.0f;
    return pointAtDepthPixel(*imageX, *imageY, point);
  }

  float pointAtImagePixel(int x, int y, Eigen::Vector3f& point) const override {
    if (!image_) return -1.0f;
    if (lookup_) {
      return lookup_->pointAt(*image_, cv::Point2f(static_cast<float>(x), static_cast<float>(y)),
                              point);
    }
    return pointAtDepthPixel(x, y, point);
  }

 private:
  // Depth of an image pixel in metres, or none.
  std::optional<float> depthAt(int x, int y) const {
    const float depth = image_->depthAt(x, y, kOutsideGivesZero);
    // Zero, negative and NaN depths all count as no measurement. Callers must have checked image_
    // before coming here.
    if (!(depth > 0.0f)) return std::nullopt;
    // A stored 1500 with a scale of 0.001 becomes 1.5.
    return static_cast<float>(depth * depthScale_);
  }

  // Unprojects depth-image pixel (x, y) and brings the point into the target camera.
  float pointAtDepthPixel(int x, int y, Eigen::Vector3f& point) const {
    if (!depthCamera_) return -1.0f;
    const std::optional<float> depth = depthAt(x, y);
    if (!depth) return -1.0f;
    Eigen::Vector3d ray;
    // A ray with no forward component cannot be scaled to a depth along z.
    if (!depthCamera_->pixelToRay(Eigen::Vector2d(x, y), ray) || !(ray.z() > 0.0)) return -1.0f;
    // The stored depth is the z coordinate, not the length along the ray. For ray (0.6, 0, 0.8)
    // and depth 2 the factor is 2.5, giving the point (1.5, 0, 2) and a returned 6.25.
    Eigen::Vector3d p = ray * (*depth / ray.z());
    if (!aligned_) p = transformPoint(depthToTarget_, p);
    point = p.cast<float>();
    return point.squaredNorm();
  }

  // Marches the target pixel's ray, projected into the depth image, from the near to the far
  // depth limit, one pixel per step, until the depth surface crosses the ray.
  float searchAlongRay(const Eigen::Vector2f& pixel, Eigen::Vector3d& point) const {
    if (!image_ || !targetCamera_ || !depthCamera_) return -1.0f;
    Eigen::Vector3d ray;
    if (!targetCamera_->pixelToRay(pixel.cast<double>(), ray)) return -1.0f;

    const float nearDepth =
        std::max(static_cast<float>(parameters_->odometry.triangulationMinDistance),
                 parameters_->tracker.stereoPointCloudMinDepth);
    // With a scale of 0.001 the image can reach 32.768, so a configured maximum of 100 is cut to
    // that while 20 stays 20.
    const float farDepth = static_cast<float>(
        std::min(parameters_->odometry.triangulationMaxDistance, kMaxDepthUnits * depthScale_));
    Eigen::Vector2d nearPixel;
    Eigen::Vector2d farPixel;
    if (!depthCamera_->rayToPixel(
            transformPoint(targetToDepth_, static_cast<double>(nearDepth) * ray), nearPixel) ||
        !depthCamera_->rayToPixel(
            transformPoint(targetToDepth_, static_cast<double>(farDepth) * ray), farPixel)) {
      return 0.0f;
    }

    // A straight line between the two projected limits represents the ray in the depth image,
    // which is exact only for a camera model that keeps lines straight.
    const Eigen::Vector2f start = nearPixel.cast<float>();
    const Eigen::Vector2f segment = farPixel.cast<float>() - start;
    float length = segment.norm();
    // Prevents a division by zero when both limits project to the same place; the loop then visits
    // a single position and cannot find a crossing.
    if (length < kMinSegmentLength) length = kMinSegmentLength;
    const Eigen::Vector2f direction = segment / length;

    std::optional<Eigen::Vector3d> reference;
    std::optional<Eigen::Vector2i> lastVisited;
    for (int step = 0; step < kMaxSearchSteps && static_cast<float>(step) < length; ++step) {
      const Eigen::Vector2f position = start + static_cast<float>(step) * direction;
      const Eigen::Vector2d positionD = position.cast<double>();
      if (!depthCamera_->isValidPixel(positionD)) {
        // The depth image has been left behind.
        if (reference) return -1.0f;
        // The line may start outside the depth image and enter it later, so invalid positions
        // before the first measurement are skipped.
        continue;
      }
      const std::optional<int> x = truncated(position.x());
      const std::optional<int> y = truncated(position.y());
      if (!x || !y) continue;
      const Eigen::Vector2i visited(*x, *y);
      // Diagonal steps can truncate to the same pixel twice: from (10, 10) the next position
      // (10.7, 10.7) still reads (10, 10).
      if (lastVisited && *lastVisited == visited) continue;
      lastVisited = visited;

      const std::optional<float> depth = depthAt(*x, *y);
      // Holes are stepped over without losing the reference side, so a crossing can be detected
      // across a gap.
      if (!depth) continue;
      Eigen::Vector3d depthRay;
      if (!depthCamera_->pixelToRay(positionD, depthRay) || !(depthRay.z() > 0.0)) continue;
      const Eigen::Vector3d q = transformPoint(depthToTarget_, depthRay * (*depth / depthRay.z()));

      // The side of the target ray on which the surface point lies.
      const Eigen::Vector3d side = q.cross(ray);
      if (!reference) {
        reference = side;
      } else if (side.dot(*reference) < 0.0) {
        // For ray (0, 0, 1), surface points (0.1, 0, 2) and then (-0.05, 0, 2.1) give sides (0,
        // -0.1, 0) and (0, 0.05, 0). Their dot product is negative, so the surface has crossed the
        // ray. The second point is projected onto the ray, giving (0, 0, 2.1) and a returned 4.41.
        // This projection relies on a ray of unit length.
        point = q.dot(ray) * ray;
        return static_cast<float>(point.squaredNorm());
      }
    }
    return -1.0f;
  }

  void buildPointCloud(PointCloudData& cloud) {
    const odometry::TrackerParameters& settings = parameters_->tracker;
    const std::uint32_t stride = settings.stereoPointCloudStride;
    // A zero stride would keep the loops below from ever advancing. The check comes before the
    // first append, so a throw leaves no partial cloud.
    if (stride < 1) {
      throw std::invalid_argument(util::formatMessage(
          "Quorlis error: stereoPointCloudStride must be at least 1, got %u.", stride));
    }
    const float minRange = settings.stereoPointCloudMinDepth;
    const float maxRange = settings.stereoPointCloudMaxDepth;
    const float minSquared = minRange * minRange;
    const float maxSquared = maxRange * maxRange;
    // 64-bit counters let the unsigned stride be added without overflow. Without an image the
    // loops do not run and the result is a finished, empty cloud.
    const std::int64_t imageWidth = image_ ? image_->getWidth() : 0;
    const std::int64_t imageHeight = image_ ? image_->getHeight() : 0;

    for (std::int64_t y = 0; y < imageHeight; y += stride) {
      for (std::int64_t x = 0; x < imageWidth; x += stride) {
        Eigen::Vector3f p;
        const float squaredRange = pointAtImagePixel(int(x), int(y), p);
        // Limits of 0.5 and 10 admit squared ranges strictly between 0.25 and 100. The failure
        // value -1 drops out here as well, as does NaN.
        if (!(minSquared < squaredRange && squaredRange < maxSquared)) continue;
        if (settings.pointCloudNormalsEnabled) {
          Eigen::Vector3f normal;
          // A point without a normal is left out altogether, which keeps points and normals at
          // matching indices.
          if (!normalAt(int(x), int(y), p, normal)) continue;
          cloud.normals.push_back(normal);
        }
        cloud.points.push_back(p);
      }
    }

    // Summed in double, so that small contributions are not lost to rounding in a large cloud.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : cloud.points) sum += p.cast<double>();
    cloud.mean = cloud.points.empty()
                     ? Eigen::Vector3f::Zero()
                     : Eigen::Vector3f(sum.cast<float>() / static_cast<float>(cloud.points.size()));
    pointCloudBuilt_ = true;
  }

  // The normal of the surface around image pixel (x, y) with point p, from the points of the
  // pixels within the normal radius that lie close to p. False with too few such points.
  bool normalAt(int x, int y, const Eigen::Vector3f& p, Eigen::Vector3f& normal) {
    const odometry::TrackerParameters& settings = parameters_->tracker;
    const std::int64_t radius = settings.pointCloudNormalRadius;
    const float limit = settings.pointCloudNeighbourDistance;
    neighbourhood_.clear();
    neighbourhood_.push_back(p);
    for (std::int64_t dy = -radius; dy <= radius; ++dy) {
      for (std::int64_t dx = -radius; dx <= radius; ++dx) {
        // Keeps a disc instead of the full square: radius 2 includes (2, 0) but not (2, 1). Radius
        // 1 leaves four neighbours, so all of them must qualify to reach the minimum of five
        // points.
        if ((dx == 0 && dy == 0) || dx * dx + dy * dy > radius * radius) continue;
        const std::int64_t nx = x + dx;
        const std::int64_t ny = y + dy;
        if (nx < 0 || ny < 0 || nx >= image_->getWidth() || ny >= image_->getHeight()) continue;
        Eigen::Vector3f q;
        // The distance limit keeps points from across a depth edge out of the fit, where they
        // would tilt the plane.
        if (pointAtImagePixel(int(nx), int(ny), q) > 0.0f &&
            (q - p).squaredNorm() < limit * limit) {
          neighbourhood_.push_back(q);
        }
      }
    }
    if (neighbourhood_.size() < kMinNormalSupport) return false;

    Eigen::Vector3f mean = Eigen::Vector3f::Zero();
    for (const Eigen::Vector3f& q : neighbourhood_) mean += q;
    mean /= static_cast<float>(neighbourhood_.size());
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    for (const Eigen::Vector3f& q : neighbourhood_) {
      // The sum is not divided by the count, since that would scale the singular values without
      // changing the directions.
      scatter += (q - mean) * (q - mean).transpose();
    }
    // The direction of least spread; singular values come in decreasing order.
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    normal = svd.matrixU().col(2);
    // Turns the normal toward the camera at the origin: for p = (0, 0, 2), a normal of (0, 0, 1)
    // has a positive dot product and becomes (0, 0, -1).
    if (normal.dot(p) > 0.0f) normal = -normal;
    const float length = normal.norm();
    if (length > 0.0f) normal /= length;
    return true;
  }

  // The frame size given to setup(), which may differ from the depth image's own;
  // pointAtFramePixel() scales between the two.
  int width_ = 0;
  int height_ = 0;
  double depthScale_ = 1.0;
  bool aligned_ = false;
  std::shared_ptr<const Camera> targetCamera_;
  std::shared_ptr<const Camera> depthCamera_;
  // Kept as inverses of each other: this one places the search line in the depth image, the other
  // brings measured points back.
  Eigen::Matrix4d targetToDepth_ = Eigen::Matrix4d::Identity();
  Eigen::Matrix4d depthToTarget_ = Eigen::Matrix4d::Identity();
  const odometry::Parameters* parameters_;
  bool pointCloudBuilt_ = false;
  std::shared_ptr<PointCloudData> pointCloud_;
  std::shared_ptr<util::Bitmap> image_;
  std::shared_ptr<const DisparityImage> lookup_;
  // Scratch space of the normal estimation, kept between pixels.
  std::vector<Eigen::Vector3f> neighbourhood_;
};

}  // namespace

// The parameters must outlive the returned frame, which refers to them without copying.
std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters& parameters) {
  return std::make_unique<DepthFrameImpl>(parameters);
}

}  // namespace tracker
