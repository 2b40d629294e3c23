/*
 * Casts rays from a camera model into a set of flat textured surfaces and turns the hits into
 * images, depth maps and pixel matches between two views. Surfaces are added first; they go
 * through addSurface, which keeps the surface, paint and tint vectors equally long so that one
 * index addresses all three. Rendering takes sample positions to camera rays, rotates them into
 * the world, picks the nearest hit and averages the shades. tracePixel follows the same path for
 * one position and feeds both the depth map and the correspondence search. The seeded texture
 * depends only on seed, texture scale, surface index and surface coordinates, so two views agree
 * on the grey value of a point.
 */
#include "tests/support/scene_renderer.h"

#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "camera/camera.h"
#include "util/errors.h"

namespace test_support {
namespace {

// Rays meet surfaces only beyond this distance, so a ray leaving a surface does not hit it again.
constexpr double kMinimumHitDistance = 1e-9;
// A point counts as hidden from a view when a surface lies closer than this fraction of its
// distance in front of it.
constexpr double kOcclusionTolerance = 1e-7;
// Largest angle, in pixels at the focal length, between a projected point and the ray of its
// pixel; larger gaps mean the camera model folds over there.
constexpr double kRoundTripTolerancePixels = 0.05;
// Projections this close outside the kept pixel area count as inside: points that lie exactly on
// its edge come out a few ulps off.
constexpr double kBorderTolerancePixels = 1e-6;

// One layer of the texture: random grey cells of one size, turned by one angle, either flat
// (sharp edges and corners) or smoothly interpolated (gradients everywhere).
struct TextureLayer {
  double cellSize;  // metres at texture scale 1
  double angle;     // radians
  // Share of this layer in the summed value that intensity maps to a grey level.
  double weight;
  // True blends the values of four neighbouring cells; false takes the value of the one cell the
  // point falls in.
  bool smooth;
};

// Coarse to fine blocks for corners at several scales, plus smooth noise so flat cells still
// have gradients. The weights add up to 1.
constexpr std::array<TextureLayer, 4> kTextureLayers = {{
    {0.41, 0.0, 0.30, false},
    {0.13, 0.52, 0.30, false},
    {0.043, 1.13, 0.20, false},
    {0.09, 0.0, 0.20, true},
}};
// Cell grids are offset so that round world coordinates do not fall on cell edges.
constexpr double kCellOffsetU = 0.3183;
constexpr double kCellOffsetV = 0.5772;
// Texture grey values span [kDarkest, kDarkest + kGreyRange], leaving headroom for noise tests.
constexpr double kDarkest = 16;
// The layer sum stays within about [0, 1], so grey values end near 16 + 224 = 240, short of the
// 8-bit limit of 255.
constexpr double kGreyRange = 224;

// Spreads the input bits over the whole word. Each step can be undone, so distinct inputs give
// distinct outputs, and unsigned overflow simply wraps. Zero maps to zero.
std::uint64_t mix(std::uint64_t value) {
  // splitmix64 finaliser
  value ^= value >> 30;
  value *= 0xBF58476D1CE4E5B9ull;
  value ^= value >> 27;
  value *= 0x94D049BB133111EBull;
  value ^= value >> 31;
  return value;
}

// Derives a child seed from a parent: addSurface goes from scene to surface, intensity from
// surface to layer. The added constant makes index 0 alter the seed as well, and keeps seed 0 with
// index 0 from yielding 0.
std::uint64_t hashCombine(std::uint64_t seed, std::int64_t value) {
  return mix(seed ^ (static_cast<std::uint64_t>(value) + 0x9E3779B97F4A7C15ull));
}

// Uniform in [0, 1) for one cell of one layer. One mixing round over a linear combination of the
// cell indices is enough here and keeps the texture cheap.
double cellValue(std::uint64_t layerSeed, std::int64_t i, std::int64_t j) {
  // Indices can be negative; as unsigned values they wrap modulo 2^64, which is well defined.
  // Different multipliers for i and j keep mirrored cells such as (1, 2) and (2, 1) apart.
  const std::uint64_t cell = static_cast<std::uint64_t>(i) * 0xD1B54A32D192ED03ull +
                             static_cast<std::uint64_t>(j) * 0xABC98388FB8FAC03ull;
  // The shift keeps the top 53 bits, as many as a double holds exactly. The largest result is
  // therefore 1 - 2^-53, and 1 itself is not reached.
  return static_cast<double>(mix(layerSeed ^ cell) >> 11) * 0x1p-53;
}

// Maps [0, 1] onto itself with zero slope at both ends, so the smooth layer shows no kink at cell
// borders. For t = 0.25 it gives 0.0625 * 2.5 = 0.15625.
double smoothstep(double t) { return t * t * (3 - 2 * t); }

// Cosine and sine of each layer's angle, computed once.
const std::array<Eigen::Vector2d, kTextureLayers.size()>& layerDirections() {
  // A local static is initialised by the first caller while others wait, which matters because
  // image rows rendered in parallel reach this function through intensity.
  static const auto directions = [] {
    std::array<Eigen::Vector2d, kTextureLayers.size()> result;
    for (std::size_t index = 0; index < kTextureLayers.size(); ++index) {
      result[index] = {std::cos(kTextureLayers[index].angle),
                       std::sin(kTextureLayers[index].angle)};
    }
    return result;
  }();
  return directions;
}

// Turns uv into the layer's grid and measures it in cells. `cellSize` already includes the texture
// scale, so layer.cellSize must not be used here. With angle 0, size 0.41 and uv = (1, 0), a =
// 2.439 + 0.3183 = 2.757 and b = 0.5772, which is cell (2, 0).
double layerValue(const TextureLayer& layer, const Eigen::Vector2d& direction,
                  std::uint64_t layerSeed, double cellSize, const Eigen::Vector2d& uv) {
  const double a = (direction.x() * uv.x() + direction.y() * uv.y()) / cellSize + kCellOffsetU;
  const double b = (-direction.y() * uv.x() + direction.x() * uv.y()) / cellSize + kCellOffsetV;
  // Rounding must go down, not towards zero: -0.3 belongs to cell -1. Truncation would merge cells
  // -1 and 0 into one of double width.
  const double floorA = std::floor(a);
  const double floorB = std::floor(b);
  const auto i = static_cast<std::int64_t>(floorA);
  const auto j = static_cast<std::int64_t>(floorB);
  if (!layer.smooth) return cellValue(layerSeed, i, j);
  // The fractions within the cell weight its four corner values. At a border the weight lies
  // wholly on the corners shared with the neighbouring cell, so the value is continuous there.
  const double s = smoothstep(a - floorA);
  const double t = smoothstep(b - floorB);
  const double top = (1 - s) * cellValue(layerSeed, i, j) + s * cellValue(layerSeed, i + 1, j);
  const double bottom =
      (1 - s) * cellValue(layerSeed, i, j + 1) + s * cellValue(layerSeed, i + 1, j + 1);
  return (1 - t) * top + t * bottom;
}

// Runs `rowFunction(y)` for every image row, rows spread over OpenCV's threads. Each row is
// computed independently, so the result does not depend on the thread count.
template <class RowFunction>
void forEachRow(int height, const RowFunction& rowFunction) {
  // The call returns once all rows are done, so the captured references stay valid. `rowFunction`
  // is shared between threads and must write to nothing but its own row's data.
  cv::parallel_for_(cv::Range(0, height), [&](const cv::Range& rows) {
    for (int y = rows.start; y < rows.end; ++y) rowFunction(y);
  });
}

// Sample (sx, sy) of pixel (x, y), on a regular grid of samples x samples inside the pixel.
Eigen::Vector2d samplePosition(int x, int y, int sx, int sy, int samples) {
  // Three samples of pixel 10 fall at 9.667, 10 and 10.333; a single sample falls exactly on the
  // centre, 10.
  return Eigen::Vector2d(x + (sx + 0.5) / samples - 0.5, y + (sy + 0.5) / samples - 0.5);
}

}  // namespace

Scene::Scene(std::uint64_t seed, double textureScale) : seed_(seed), textureScale_(textureScale) {
  // The negated comparison also rejects NaN, which a plain `textureScale <= 0` would let through.
  if (!(textureScale > 0) || !std::isfinite(textureScale)) {
    throw std::invalid_argument(
        util::formatMessage("texture scale must be positive and finite (got %g)", textureScale));
  }
}

// Appends without checks, so callers validate first and pass orthogonal axes; only then is the
// cross product a unit normal. The index enters the texture seed: adding a surface earlier in the
// sequence changes the pattern of those after it.
int Scene::addSurface(const Eigen::Vector3d& origin, const Eigen::Vector3d& axisU,
                      const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV) {
  const int index = static_cast<int>(surfaces_.size());
  const Eigen::Vector3d u = axisU.normalized();
  const Eigen::Vector3d v = axisV.normalized();
  surfaces_.push_back(
      Surface{origin, u, v, u.cross(v), halfSizeU, halfSizeV, hashCombine(mix(seed_), index)});
  paints_.emplace_back();
  tints_.emplace_back(1.0, 1.0, 1.0);
  return index;
}

int Scene::addPlane(const Eigen::Vector3d& point, const Eigen::Vector3d& normal) {
  if (!point.allFinite() || !normal.allFinite() || normal.norm() == 0) {
    throw std::invalid_argument(
        util::formatMessage("plane needs a finite point and a non-zero normal (got %g %g %g)",
                            normal.x(), normal.y(), normal.z()));
  }
  const Eigen::Vector3d n = normal.normalized();
  // A reference nearly parallel to the normal would leave almost nothing after projection, and
  // rounding would dominate. With |n.x| up to 0.9 the projected x axis keeps a length of at least
  // about 0.44; beyond that the projected y axis keeps more than 0.9.
  const Eigen::Vector3d reference =
      std::abs(n.x()) > 0.9 ? Eigen::Vector3d::UnitY() : Eigen::Vector3d::UnitX();
  const Eigen::Vector3d axisU = (reference - reference.dot(n) * n).normalized();
  const double infinite = std::numeric_limits<double>::infinity();
  // With v = n x u, the product u x v gives back n, so the stored normal has the direction asked
  // for. Infinite half sizes pass the bounds test in nearestHit at any finite coordinate.
  return addSurface(point, axisU, n.cross(axisU), infinite, infinite);
}

int Scene::addRectangle(const Eigen::Vector3d& center, const Eigen::Vector3d& axisU,
                        const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV) {
  // The axes are normalised before the dot product, so the tolerance limits the cosine between
  // them whatever their lengths.
  if (!center.allFinite() || !axisU.allFinite() || !axisV.allFinite() || axisU.norm() == 0 ||
      axisV.norm() == 0 || std::abs(axisU.normalized().dot(axisV.normalized())) > 1e-9) {
    throw std::invalid_argument("rectangle needs a finite centre and two orthogonal non-zero axes");
  }
  // NaN fails these comparisons and is rejected; infinity passes and leaves the rectangle
  // unbounded along that axis.
  if (!(halfSizeU > 0) || !(halfSizeV > 0)) {
    throw std::invalid_argument(util::formatMessage(
        "rectangle half sizes must be positive (got %g, %g)", halfSizeU, halfSizeV));
  }
  return addSurface(center, axisU, axisV, halfSizeU, halfSizeV);
}

int Scene::addPaintedRectangle(const Eigen::Vector3d& center, const Eigen::Vector3d& axisU,
                               const Eigen::Vector3d& axisV, double halfSizeU, double halfSizeV,
                               Paint paint) {
  // An empty function is the mark of the seeded texture, so storing one would silently show that
  // texture instead. Checking first leaves the scene unchanged on failure.
  if (!paint) throw std::invalid_argument("painted rectangle needs a paint function");
  const int index = addRectangle(center, axisU, axisV, halfSizeU, halfSizeV);
  // The surface keeps its index and its texture seed, so painting it does not alter the textures
  // of other surfaces.
  paints_[static_cast<std::size_t>(index)] = std::move(paint);
  return index;
}

// Adds the faces in the order +x, -x, +y, -y, +z, -z of the box axes. No index is returned; the
// first face gets the value surfaces().size() had before the call.
void Scene::addBox(const Eigen::Isometry3d& boxToWorld, const Eigen::Vector3d& size) {
  if (!(size.minCoeff() > 0) || !size.allFinite()) {
    throw std::invalid_argument(util::formatMessage(
        "box edge lengths must be positive (got %g %g %g)", size.x(), size.y(), size.z()));
  }
  const Eigen::Matrix3d axes = boxToWorld.linear();
  const Eigen::Vector3d half = 0.5 * size;
  // Per face: the box axis of its normal and the two in-plane axes, ordered so that
  // axisU x axisV points out of the box.
  for (int normalAxis = 0; normalAxis < 3; ++normalAxis) {
    const int first = (normalAxis + 1) % 3;
    const int second = (normalAxis + 2) % 3;
    for (const double side : {1.0, -1.0}) {
      // In cyclic order first x second points along +normalAxis, and swapping the two reverses it.
      // For axis 0, y x z = +x serves the positive side and z x y = -x the negative one.
      const int u = side > 0 ? first : second;
      const int v = side > 0 ? second : first;
      addRectangle(boxToWorld * (side * half[normalAxis] * Eigen::Vector3d::Unit(normalAxis)),
                   axes.col(u), axes.col(v), half[u], half[v]);
    }
  }
}

namespace {

// Distance along the normal from a ray's origin to the plane of a surface.
double planeDistance(const Surface& surface, const Eigen::Vector3d& origin) {
  // Signed: negative when the origin lies on the side the normal points to. nearestHit divides by
  // an approach speed of matching sign, so the sign cancels for surfaces ahead.
  return surface.normal.dot(surface.origin - origin);
}

// Scene::intersect, `distanceOf(index)` the planeDistance of surface `index` from `origin`.
template <class PlaneDistance>
std::optional<SurfaceHit> nearestHit(const std::vector<Surface>& surfaces,
                                     const Eigen::Vector3d& origin,
                                     const Eigen::Vector3d& direction,
                                     const PlaneDistance& distanceOf) {
  std::optional<SurfaceHit> nearest;
  for (int index = 0; index < static_cast<int>(surfaces.size()); ++index) {
    const Surface& surface = surfaces[index];
    const double approach = surface.normal.dot(direction);
    // A ray parallel to the plane has no single crossing, and the division below would give
    // infinity or NaN.
    if (approach == 0) continue;
    // A length only because `direction` is a unit vector. A plane at z = 5 seen from the origin
    // along +z gives 5 / 1 with normal +z and -5 / -1 with normal -z, hence visibility from both
    // sides.
    const double distance = distanceOf(index) / approach;
    // Drops planes behind the origin and NaN distances. On a tie the surface added first wins.
    if (!(distance > kMinimumHitDistance) || (nearest && distance >= nearest->distance)) continue;
    const Eigen::Vector3d point = origin + distance * direction;
    const Eigen::Vector3d offset = point - surface.origin;
    const Eigen::Vector2d uv(surface.axisU.dot(offset), surface.axisV.dot(offset));
    // Points exactly on the edge count as hits. This test comes before the assignment, so a nearer
    // plane missed outside its rectangle does not hide a farther surface.
    if (std::abs(uv.x()) > surface.halfSizeU || std::abs(uv.y()) > surface.halfSizeV) continue;
    nearest = SurfaceHit{point, distance, index, uv};
  }
  return nearest;
}

// planeDistance of every surface from one origin, shared by all the rays of an image.
std::vector<double> planeDistancesFrom(const std::vector<Surface>& surfaces,
                                       const Eigen::Vector3d& origin) {
  // Kept in the order of `surfaces`, because nearestHit looks the distances up by surface index.
  std::vector<double> distances;
  distances.reserve(surfaces.size());
  for (const Surface& surface : surfaces) distances.push_back(planeDistance(surface, origin));
  return distances;
}

}  // namespace

std::optional<SurfaceHit> Scene::intersect(const Eigen::Vector3d& origin,
                                           const Eigen::Vector3d& direction) const {
  return nearestHit(surfaces_, origin, direction,
                    [&](int index) { return planeDistance(surfaces_[index], origin); });
}

void Scene::setTint(int surface, const Eigen::Vector3d& tint) {
  // at() throws std::out_of_range for an unknown surface; a negative index becomes a huge unsigned
  // one and is caught too.
  tints_.at(static_cast<std::size_t>(surface)) = tint;
}

Eigen::Vector3d Scene::color(int surface, const Eigen::Vector2d& textureCoordinates) const {
  // The tint scales painted and seeded surfaces alike, since both get their grey value from
  // intensity.
  return intensity(surface, textureCoordinates) * tints_.at(static_cast<std::size_t>(surface));
}

double Scene::intensity(int surface, const Eigen::Vector2d& textureCoordinates) const {
  const Paint& paint = paints_.at(static_cast<std::size_t>(surface));
  // Paint values are returned as they are, without the mapping to the texture's grey range.
  if (paint) return paint(textureCoordinates);
  const std::uint64_t surfaceSeed = surfaces_.at(surface).textureSeed;
  const auto& directions = layerDirections();
  double value = 0;
  for (std::size_t index = 0; index < kTextureLayers.size(); ++index) {
    const TextureLayer& layer = kTextureLayers[index];
    // Mixing in the layer index gives the layers of one surface separate patterns. The scale
    // multiplies the cell size, so scale 2 doubles the features.
    value += layer.weight * layerValue(layer, directions[index], hashCombine(surfaceSeed, index),
                                       layer.cellSize * textureScale_, textureCoordinates);
  }
  // A layer sum of 0.5, for example, becomes 16 + 112 = 128.
  return kDarkest + kGreyRange * value;
}

Eigen::Isometry3d lookAt(const Eigen::Vector3d& eye, const Eigen::Vector3d& target,
                         const Eigen::Vector3d& up) {
  const Eigen::Vector3d view = target - eye;
  const Eigen::Vector3d forward = view.normalized();
  // The part of `up` perpendicular to the view; `up` itself need not be perpendicular or of unit
  // length.
  const Eigen::Vector3d upAcross = up - up.dot(forward) * forward;
  // The comparisons are negated so that NaN fails them. The up threshold is relative to its
  // length, and a zero `up` is refused because 0 > 0 is false.
  if (!(view.norm() > 0) || !view.allFinite() || !(upAcross.norm() > 1e-9 * up.norm())) {
    throw std::invalid_argument(util::formatMessage(
        "lookAt needs a target away from the eye and an up direction across the view (view "
        "%g %g %g, up %g %g %g)",
        view.x(), view.y(), view.z(), up.x(), up.y(), up.z()));
  }
  Eigen::Matrix3d rotation;
  // The columns are the camera axes in world coordinates: z forward, y opposite to up since image
  // y grows downwards, and x = y x z to stay right-handed. Looking along +x with up +z gives y =
  // (0, 0, -1) and x = (0, -1, 0).
  rotation.col(2) = forward;
  rotation.col(1) = -upAcross.normalized();
  rotation.col(0) = rotation.col(1).cross(rotation.col(2));
  Eigen::Isometry3d cameraToWorld = Eigen::Isometry3d::Identity();
  cameraToWorld.linear() = rotation;
  cameraToWorld.translation() = eye;
  return cameraToWorld;
}

StereoPoses stereoPoses(const Eigen::Isometry3d& leftToWorld, double baseline,
                        const Eigen::Matrix3d& rightToLeftRotation) {
  Eigen::Isometry3d rightToLeft = Eigen::Isometry3d::Identity();
  rightToLeft.linear() = rightToLeftRotation;
  rightToLeft.translation() = Eigen::Vector3d(baseline, 0, 0);
  // The product applies right to left: right camera to left camera, then left camera to world.
  return StereoPoses{leftToWorld, leftToWorld * rightToLeft};
}

CameraRays::CameraRays(const tracker::Camera& camera, int samplesPerAxis)
    : camera_(camera), samples_(samplesPerAxis) {
  if (samplesPerAxis < 1) {
    throw std::invalid_argument(
        util::formatMessage("samplesPerAxis must be at least 1 (got %d)", samplesPerAxis));
  }
  int height = 0;
  camera.getImageSize(width_, height);
  // Entries start empty and stay so where the camera gives no ray. Widening the first factor
  // carries the product in std::size_t; 640 x 480 pixels with 3 samples per axis need 2,764,800
  // entries.
  rays_.resize(static_cast<std::size_t>(width_) * height * samples_ * samples_);
  forEachRow(height, [&](int y) {
    for (int x = 0; x < width_; ++x) {
      for (int sy = 0; sy < samples_; ++sy) {
        for (int sx = 0; sx < samples_; ++sx) {
          Eigen::Vector3d ray;
          // Uses the same sample positions and normalisation as the direct branch of renderShaded,
          // so that cached and uncached rendering agree. pixelToRay is called from several threads
          // at once.
          if (camera_.pixelToRay(samplePosition(x, y, sx, sy, samples_), ray)) {
            rays_[index(x, y, sx, sy)] = ray.normalized();
          }
        }
      }
    }
  });
}

const std::optional<Eigen::Vector3d>& CameraRays::at(int x, int y, int sx, int sy) const {
  return rays_[index(x, y, sx, sy)];
}

std::size_t CameraRays::index(int x, int y, int sx, int sy) const {
  // Must match the layout described in the class. With width 640 and 3 samples, sample (1, 2) of
  // pixel (2, 1) is at ((640 + 2) * 3 + 2) * 3 + 1 = 5785. Arguments are not range checked.
  return ((static_cast<std::size_t>(y) * width_ + x) * samples_ + sy) * samples_ + sx;
}

namespace {

// Averages `shade` (three channels) of the hits over the samples of every pixel into an 8-bit image
// with `channels` of them.
template <class Shade>
cv::Mat renderShaded(const Scene& scene, const View& view, const RenderOptions& options,
                     int channels, const Shade& shade) {
  const int samples = options.samplesPerAxis;
  if (samples < 1) {
    throw std::invalid_argument(
        util::formatMessage("samplesPerAxis must be at least 1 (got %d)", samples));
  }
  int width = 0;
  int height = 0;
  view.camera.getImageSize(width, height);
  cv::Mat image(height, width, CV_MAKETYPE(CV_8U, channels));
  const Eigen::Matrix3d rotation = view.cameraToWorld.linear();
  const Eigen::Vector3d origin = view.cameraToWorld.translation();
  // The rays of an image share their origin: the surfaces' plane distances are computed once.
  const std::vector<double> planeDistances = planeDistancesFrom(scene.surfaces(), origin);
  const auto intersect = [&](const Eigen::Vector3d& direction) {
    return nearestHit(scene.surfaces(), origin, direction,
                      [&](int index) { return planeDistances[static_cast<std::size_t>(index)]; });
  };
  const Eigen::Vector3d background = Eigen::Vector3d::Constant(options.background);
  const cv::Rect image_rect(0, 0, width, height);
  // A region partly outside is clipped. One wholly outside leaves an empty rectangle that contains
  // no pixel, so the entire image becomes background.
  const cv::Rect traced = options.region.empty() ? image_rect : options.region & image_rect;
  // The camera is compared by address, so rays made from an equal copy of it are refused.
  if (options.rays != nullptr &&
      (&options.rays->camera() != &view.camera || options.rays->samplesPerAxis() != samples)) {
    throw std::invalid_argument("the precomputed rays belong to another camera or sampling");
  }
  forEachRow(height, [&](int y) {
    auto* row = image.ptr<std::uint8_t>(y);
    for (int x = 0; x < width; ++x) {
      if (!traced.contains(cv::Point(x, y))) {
        for (int c = 0; c < channels; ++c) row[x * channels + c] = options.background;
        continue;
      }
      Eigen::Vector3d sum = Eigen::Vector3d::Zero();
      for (int sy = 0; sy < samples; ++sy) {
        for (int sx = 0; sx < samples; ++sx) {
          std::optional<SurfaceHit> hit;
          if (options.rays != nullptr) {
            const std::optional<Eigen::Vector3d>& ray = options.rays->at(x, y, sx, sy);
            // Directions take only the rotation, not the translation; it preserves length, so hit
            // distances remain metric.
            if (ray) hit = intersect(rotation * *ray);
          } else {
            Eigen::Vector3d ray;
            if (view.camera.pixelToRay(samplePosition(x, y, sx, sy, samples), ray)) {
              hit = intersect(rotation * ray.normalized());
            }
          }
          // Samples without a hit still count in the average. With 3 x 3 samples, six at 200 and
          // three on background 0 give 1200 / 9, stored as 133.
          sum += hit ? shade(*hit) : background;
        }
      }
      for (int c = 0; c < channels; ++c) {
        // saturate_cast rounds and clamps to [0, 255], which also bounds paint values outside that
        // range.
        row[x * channels + c] = cv::saturate_cast<std::uint8_t>(sum[c] / (samples * samples));
      }
    }
  });
  return image;
}

}  // namespace

cv::Mat renderImage(const Scene& scene, const View& view, const RenderOptions& options) {
  // The shade interface has three channels, but with one output channel only the first is written.
  return renderShaded(scene, view, options, 1, [&scene](const SurfaceHit& hit) {
    return Eigen::Vector3d::Constant(scene.intensity(hit.surface, hit.textureCoordinates));
  });
}

cv::Mat renderColorImage(const Scene& scene, const View& view, const RenderOptions& options) {
  // Channel c takes component c, so red comes first, whereas OpenCV functions such as imwrite
  // assume blue first.
  return renderShaded(scene, view, options, 3, [&scene](const SurfaceHit& hit) {
    return scene.color(hit.surface, hit.textureCoordinates);
  });
}

std::optional<PixelGeometry> tracePixel(const Scene& scene, const View& view,
                                        const Eigen::Vector2d& pixel) {
  Eigen::Vector3d ray;
  // Rendering does not ask isValidPixel, so a pixel may have a grey value in the image and yet no
  // geometry here.
  if (!view.camera.isValidPixel(pixel) || !view.camera.pixelToRay(pixel, ray)) return std::nullopt;
  ray.normalize();
  const auto hit =
      scene.intersect(view.cameraToWorld.translation(), view.cameraToWorld.linear() * ray);
  if (!hit) return std::nullopt;
  // Distance is the same in both frames, so scaling the camera ray avoids inverting the pose. Ray
  // (0.6, 0, 0.8) at distance 5 gives (3, 0, 4): depth 4, range 5.
  const Eigen::Vector3d cameraPoint = hit->distance * ray;
  return PixelGeometry{hit->point, cameraPoint, cameraPoint.z(), hit->distance, hit->surface};
}

cv::Mat renderDepth(const Scene& scene, const View& view) {
  int width = 0;
  int height = 0;
  view.camera.getImageSize(width, height);
  cv::Mat depth(height, width, CV_32FC1);
  forEachRow(height, [&](int y) {
    auto* row = depth.ptr<float>(y);
    for (int x = 0; x < width; ++x) {
      // One ray through the centre and no averaging: a mean across an edge would be a depth that
      // belongs to neither surface.
      const auto seen = tracePixel(scene, view, Eigen::Vector2d(x, y));
      row[x] = seen ? static_cast<float>(seen->depth) : 0.0f;
    }
  });
  return depth;
}

std::optional<Correspondence> findCorrespondence(const Scene& scene, const View& viewA,
                                                 const View& viewB, const Eigen::Vector2d& pixelA,
                                                 double margin) {
  const auto seen = tracePixel(scene, viewA, pixelA);
  if (!seen) return std::nullopt;

  const tracker::Camera& cameraB = viewB.camera;
  const Eigen::Vector3d pointB = viewB.cameraToWorld.inverse() * seen->worldPoint;
  Eigen::Vector2d pixelB;
  if (!cameraB.rayToPixel(pointB, pixelB) || !cameraB.isValidPixel(pixelB)) return std::nullopt;
  int width = 0;
  int height = 0;
  cameraB.getImageSize(width, height);
  // With margin 16 and width 640, x is accepted from 16 to 623, widened by the border tolerance on
  // both sides.
  const double low = margin - kBorderTolerancePixels;
  if (!(pixelB.x() >= low && pixelB.x() <= width - 1 - low && pixelB.y() >= low &&
        pixelB.y() <= height - 1 - low)) {
    return std::nullopt;
  }
  Eigen::Vector3d rayB;
  if (!cameraB.pixelToRay(pixelB, rayB)) return std::nullopt;
  // atan2 stays accurate for tiny angles, where acos of a dot product loses precision, and needs
  // no unit vectors because their lengths cancel. At a focal length of 400 pixels, 0.0001 rad is
  // 0.04 pixels and passes; 0.0002 rad is 0.08 and fails.
  const double angle = std::atan2(rayB.cross(pointB).norm(), rayB.dot(pointB));
  if (!(angle * cameraB.getFocalLength() <= kRoundTripTolerancePixels)) return std::nullopt;

  const Eigen::Vector3d originB = viewB.cameraToWorld.translation();
  const Eigen::Vector3d toPoint = seen->worldPoint - originB;
  const double distance = toPoint.norm();
  const auto hit = scene.intersect(originB, toPoint / distance);
  // The ray normally meets the point's own surface at about `distance`, so the tolerance absorbs
  // rounding. At 5 m, a surface must be more than 0.5 micrometres nearer to hide the point. A ray
  // that meets nothing also yields no match.
  if (!hit || hit->distance < distance * (1 - kOcclusionTolerance)) return std::nullopt;
  return Correspondence{pixelA, pixelB, seen->worldPoint, seen->depth};
}

std::vector<Correspondence> findCorrespondences(const Scene& scene, const View& viewA,
                                                const View& viewB,
                                                const CorrespondenceOptions& options) {
  // A step of 0 would keep the loops below from advancing.
  if (options.gridStep < 1 || options.margin < 0) {
    throw std::invalid_argument(util::formatMessage(
        "correspondence grid needs a step of at least 1 and a margin of at least 0 (got %d, %d)",
        options.gridStep, options.margin));
  }
  int width = 0;
  int height = 0;
  viewA.camera.getImageSize(width, height);
  std::vector<Correspondence> correspondences;
  // With margin 8, step 16 and width 640, x runs 8, 24, ... 616, which is 39 columns. A margin too
  // large for the image leaves no grid pixels and the result is empty.
  for (int y = options.margin; y <= height - 1 - options.margin; y += options.gridStep) {
    for (int x = options.margin; x <= width - 1 - options.margin; x += options.gridStep) {
      const auto correspondence =
          findCorrespondence(scene, viewA, viewB, Eigen::Vector2d(x, y), options.margin);
      if (correspondence) correspondences.push_back(*correspondence);
    }
  }
  return correspondences;
}

}  // namespace test_support
