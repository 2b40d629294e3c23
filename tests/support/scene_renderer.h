#ifndef QUORLIS_TESTS_SUPPORT_SCENE_RENDERER_H
#define QUORLIS_TESTS_SUPPORT_SCENE_RENDERER_H

// Synthetic scenes with known geometry for camera, tracker and depth tests: flat textured
// surfaces rendered through any tracker::Camera, with ground-truth depth and pixel
// correspondences between views. Everything is deterministic: the texture is a fixed function of
// surface coordinates and a seed, so a surface point has the same intensity from every viewpoint.
//
// Camera coordinates are those of tracker::Camera (x right, y down, z along the optical axis,
// including a camera's built-in rotation). A camera pose is `cameraToWorld`, the rigid transform
// that maps camera coordinates to world coordinates.
//
// Images are 8-bit single-channel cv::Mat; util::Bitmap::createFromMat wraps one as a bitmap
// that shares its pixels.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <opencv2/core.hpp>

namespace tracker {
class Camera;
}

namespace test_support {

// One flat textured surface: an unbounded plane or a rectangle of one. Texture coordinates are
// metres along `axisU` and `axisV` from `origin`.
struct Surface {
  Eigen::Vector3d origin;
  // Orthonormal in-plane axes; normal = axisU x axisV.
  Eigen::Vector3d axisU;
  Eigen::Vector3d axisV;
  Eigen::Vector3d normal;
  // The surface covers |u| <= halfSizeU and |v| <= halfSizeV; infinite for a plane.
  double halfSizeU;
  double halfSizeV;
  std::uint64_t textureSeed;
};

// The nearest surface a ray meets.
struct SurfaceHit {
  Eigen::Vector3d point;
  // Along the (unit) ray direction from its origin.
  double distance;
  // Index into Scene::surfaces().
  int surface;
  Eigen::Vector2d textureCoordinates;
};

// A set of surfaces; where several lie on a ray, the nearest one is seen. Surfaces are visible
// from both sides, so a box is an object from outside and a room from inside.
class Scene {
 public:
  // `textureScale` multiplies every feature size of the texture (default sizes, from about 4 cm
  // to 40 cm, suit views from 0.5 m to 5 m); each seed gives a different texture.
  explicit Scene(std::uint64_t seed = 1, double textureScale = 1.0);

  // The unbounded plane through `point` with `normal` (any non-zero length). Its u axis is the
  // world x axis projected into the plane (the world y axis when the normal is near x), so the
  // plane z = d has u = x and v = y. Returns the surface index.
  int addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal);
  // A rectangle centred at `center` with the given orthogonal in-plane axes (any non-zero
  // lengths) and positive half sizes. Returns the surface index.
  int addRectangle(const Eigen::Vector3d& center, const Eigen::Vector3d& axisU,
                   const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV);
  // Grey value of a painted surface at texture coordinates (metres along its axes from its
  // centre).
  using Paint = std::function<double(const Eigen::Vector2d& textureCoordinates)>;
  // A rectangle as addRectangle, painted by `paint` instead of the seeded texture.
  int addPaintedRectangle(const Eigen::Vector3d& center, const Eigen::Vector3d& axisU,
                          const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV,
                          Paint paint);
  // The six faces of a box with positive edge lengths `size`, its centre and axes given by
  // `boxToWorld`.
  void addBox(const Eigen::Isometry3d& boxToWorld, const Eigen::Vector3d& size);

  const std::vector<Surface>& surfaces() const { return surfaces_; }

  // The nearest surface in front of `origin` along the unit `direction`, if any.
  std::optional<SurfaceHit> intersect(const Eigen::Vector3d& origin,
                                      const Eigen::Vector3d& direction) const;
  // Grey value (about 16 to 240, not rounded) of a surface point given by texture coordinates.
  double intensity(int surface, const Eigen::Vector2d& textureCoordinates) const;
  // Colours the surface: its red, green and blue are its grey value times `tint` (each in [0, 1]).
  // Surfaces are grey (tint 1, 1, 1) until tinted.
  void setTint(int surface, const Eigen::Vector3d& tint);
  // Red, green, blue (not rounded) of a surface point.
  Eigen::Vector3d color(int surface, const Eigen::Vector2d& textureCoordinates) const;

 private:
  int addSurface(const Eigen::Vector3d& origin, const Eigen::Vector3d& axisU,
                 const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV);

  std::uint64_t seed_;
  double textureScale_;
  std::vector<Surface> surfaces_;
  // Per surface; empty for the seeded texture.
  std::vector<Paint> paints_;
  std::vector<Eigen::Vector3d> tints_;
};

// A camera model placed in the world. The camera must outlive the view.
struct View {
  const tracker::Camera& camera;
  Eigen::Isometry3d cameraToWorld;
};

// The pose of a camera at `eye` whose optical axis points at `target` and whose image "up"
// (negative y) leans towards `up`. The default up makes a camera looking along world +z have
// the identity rotation.
Eigen::Isometry3d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
                         const Eigen::Vector3d& up = Eigen::Vector3d(0, -1, 0));

// Poses of a stereo pair: the right camera centre lies `baseline` metres along the left camera's
// x axis, and right-camera coordinates turn into left-camera coordinates by
// `rightToLeftRotation` (identity for an ideal rectified pair).
struct StereoPoses {
  Eigen::Isometry3d leftToWorld;
  Eigen::Isometry3d rightToWorld;
};
StereoPoses stereoPoses(const Eigen::Isometry3d& leftToWorld, double baseline,
                        const Eigen::Matrix3d& rightToLeftRotation = Eigen::Matrix3d::Identity());

// The unit rays of one camera through the sample positions of every pixel (samplesPerAxis per
// axis, as RenderOptions places them), for rendering many images through that camera without
// inverting its lens anew for each. The camera must outlive the rays.
class CameraRays {
 public:
  CameraRays(const tracker::Camera& camera, int samplesPerAxis);
  const tracker::Camera& camera() const { return camera_; }
  int samplesPerAxis() const { return samples_; }
  // The ray of sample (sx, sy) of pixel (x, y); none where the camera gives no ray.
  const std::optional<Eigen::Vector3d>& at(int x, int y, int sx, int sy) const;

 private:
  // Row-major pixels, each with its samples row by row.
  std::size_t index(int x, int y, int sx, int sy) const;

  const tracker::Camera& camera_;
  int samples_;
  int width_;
  std::vector<std::optional<Eigen::Vector3d>> rays_;
};

struct RenderOptions {
  // Samples per pixel along each axis, on a regular grid inside the pixel, averaged against
  // aliasing; 1 samples the pixel centre only.
  int samplesPerAxis = 3;
  // Grey value of samples whose ray the camera cannot give or that meet no surface.
  std::uint8_t background = 0;
  // Only the pixels of this rectangle are traced, the others get the background; an empty
  // rectangle traces the whole image.
  cv::Rect region;
  // Precomputed rays of the view's camera at samplesPerAxis; null: computed per sample.
  const CameraRays* rays = nullptr;
};

// The scene as the view's camera sees it: a CV_8UC1 image of the camera's size. Pixel (x, y) is
// centred at position (x, y).
cv::Mat renderImage(const Scene& scene, const View& view, const RenderOptions& options = {});

// The same in colour: a CV_8UC3 image with red, green and blue in that channel order (as a
// util::Bitmap made from it reads them).
cv::Mat renderColorImage(const Scene& scene, const View& view, const RenderOptions& options = {});

// Ground truth of the ray through one pixel position.
struct PixelGeometry {
  Eigen::Vector3d worldPoint;
  Eigen::Vector3d cameraPoint;
  // Distance along the optical axis: cameraPoint.z().
  double depth;
  // Distance from the camera centre: |cameraPoint|.
  double range;
  int surface;
};

// The surface point seen at `pixel`; none when the camera rejects the pixel (isValidPixel or
// pixelToRay) or the ray meets no surface.
std::optional<PixelGeometry> tracePixel(const Scene& scene, const View& view,
                                        const Eigen::Vector2d& pixel);

// Depth (see PixelGeometry) at every pixel centre as a CV_32FC1 image of the camera's size;
// 0 where tracePixel gives nothing.
cv::Mat renderDepth(const Scene& scene, const View& view);

// One scene point seen in two views.
struct Correspondence {
  Eigen::Vector2d pixelA;
  Eigen::Vector2d pixelB;
  Eigen::Vector3d worldPoint;
  // Depth of the point in view A.
  double depthA;
};

// The point seen at `pixelA` of view A and where view B sees it. None when A sees nothing there,
// when B cannot project the point, when its pixel is not valid in B or lies outside
// [margin, width - 1 - margin] x [margin, height - 1 - margin] (the pixel centres kept away from
// the border), when B's own ray of that pixel does not lead back to the point, or when another
// surface hides the point from B.
std::optional<Correspondence> findCorrespondence(const Scene& scene, const View& viewA,
                                                 const View& viewB, const Eigen::Vector2d& pixelA,
                                                 double margin = 0);

struct CorrespondenceOptions {
  // Pixels of A are taken on a grid with this spacing.
  int gridStep = 16;
  // Distance to the image border that pixels of both views keep.
  int margin = 0;
};

// findCorrespondence for the grid pixels of A (row by row, starting at (margin, margin)); only
// the points visible in both views are returned.
std::vector<Correspondence> findCorrespondences(const Scene& scene, const View& viewA,
                                                const View& viewB,
                                                const CorrespondenceOptions& options = {});

}  // namespace test_support

#endif
