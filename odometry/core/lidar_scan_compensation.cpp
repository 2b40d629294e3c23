/*
 * Turns one lidar scan into a motion-corrected point cloud. The first pass walks the scan column
 * by column, drops returns that fail the validity, range or sector tests, optionally estimates a
 * normal from grid neighbours, and collects the survivors in the caller's work list. That list is
 * then brought into time order, because the second pass groups it into short time bins and slides
 * along the pose trail in one direction only. One interpolated pose per bin, combined with the
 * caller's transform, maps the entries into the output cloud.
 */
#include "odometry/core/internal/lidar_scan_compensation.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include <Eigen/Geometry>
#include <Eigen/SVD>

#include "odometry/modules/pose_trail.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace odometry {
namespace {

// The 32-ring scanner ("Hesai PandarXT-32") stores its returns column by column.
constexpr std::int32_t kHesaiModel = 2;
constexpr int kHesaiRings = 32;
constexpr int kHesaiColumns = 2000;
// All returns of a time bin share the pose at a fixed offset after the bin's first return.
constexpr double kBinSeconds = 0.0005;
constexpr double kBinPoseOffset = 0.00025;
// A normal needs more neighbours than this (the return itself included).
constexpr std::size_t kMinNormalNeighbours = 4;
constexpr int kSectorValues = 3;

// Maps scanner cells to positions in the flat point list. With the default single ring, index(0,
// c) is simply c.
struct ScanGrid {
  int rings = 1;
  int columns = 0;
  // Rings vary fastest: with 32 rings, ring 5 of column 10 is 10 * 32 + 5 = 325.
  int index(int ring, int column) const { return column * rings + ring; }
};

// The returns within the distance are removed when their azimuth lies strictly inside the sector.
struct ExclusionSector {
  bool set = false;
  float centreCos = 0.0f;
  float centreSin = 0.0f;
  float halfWidthCos = 0.0f;
  float squaredDistance = 0.0f;

  explicit ExclusionSector(const std::vector<double>& values) {
    // Too few values leave the sector unset, and it then excludes nothing.
    if (values.size() < kSectorValues) return;
    set = true;
    const float degree = static_cast<float>(M_PI / 180.0);
    const float start = static_cast<float>(values[0]);
    float end = static_cast<float>(values[1]);
    // A sector across zero is unrolled first: 350 to 10 becomes 350 to 370, with centre 360, which
    // fmod brings to 0, and half width 10.
    if (start > end) end += 360.0f;
    const float centre = std::fmod((start + end) / 2.0f, 360.0f) * degree;
    centreCos = std::cos(centre);
    centreSin = std::sin(centre);
    halfWidthCos = std::cos((end - start) / 2.0f * degree);
    const float distance = static_cast<float>(values[2]);
    squaredDistance = distance * distance;
  }

  // Compares cosines instead of angles, which avoids wrap-around cases: the dot product of two
  // unit vectors is the cosine of the angle between them, and a larger cosine means a smaller
  // angle. For a half width of 10 degrees the limit is about 0.985.
  bool excludes(const util::LidarPoint& p, float squaredRange) const {
    if (!set || squaredRange > squaredDistance) return false;
    float x = p.x;
    float y = p.y;
    const float horizontal = x * x + y * y;
    // A return straight above or below has no azimuth; it keeps its zero vector instead of being
    // divided by zero.
    if (horizontal > 0.0f) {
      const float length = std::sqrt(horizontal);
      x /= length;
      y /= length;
    }
    return x * centreCos + y * centreSin > halfWidthCos;
  }
};

// The smallest singular direction of the neighbours' scatter, facing the sensor.
bool estimateNormal(const std::vector<Eigen::Vector3f>& neighbours, const Eigen::Vector3f& point,
                    Eigen::Vector3f& normal) {
  if (neighbours.size() <= kMinNormalNeighbours) return false;
  Eigen::Vector3f mean = Eigen::Vector3f::Zero();
  for (const Eigen::Vector3f& p : neighbours) mean += p;
  mean /= static_cast<float>(neighbours.size());
  // The six distinct sums, kept in registers (a 3 x 3 temporary per neighbour is slow).
  float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;
  for (const Eigen::Vector3f& p : neighbours) {
    const Eigen::Vector3f d = p - mean;
    xx += d.x() * d.x();
    xy += d.x() * d.y();
    xz += d.x() * d.z();
    yy += d.y() * d.y();
    yz += d.y() * d.z();
    zz += d.z() * d.z();
  }
  Eigen::Matrix3f covariance;
  covariance << xx, xy, xz, xy, yy, yz, xz, yz, zz;
  covariance /= static_cast<float>(neighbours.size());
  const Eigen::JacobiSVD<Eigen::Matrix3f> svd(covariance, Eigen::ComputeFullU);
  // Eigen sorts singular values in decreasing order, so column 2 is the direction of least spread,
  // across the local surface.
  normal = svd.matrixU().col(2);
  // The sensor is the origin of these coordinates, so a positive dot product means the normal
  // points away from it.
  if (normal.dot(point) > 0.0f) normal = -normal;
  const float squaredLength = normal.squaredNorm();
  if (squaredLength > 0.0f) normal /= std::sqrt(squaredLength);
  return true;
}

Eigen::Vector3f positionOf(const util::LidarPoint& p) { return Eigen::Vector3f(p.x, p.y, p.z); }

// Eigen's constructor takes w first, as the trail stores it, although its coeffs() order is x, y,
// z, w.
Eigen::Quaterniond toQuaternion(const Eigen::Vector4d& q) {
  return Eigen::Quaterniond(q(0), q(1), q(2), q(3));
}

}  // namespace

// `work` is the caller's scratch memory: old entries are discarded, and its capacity can serve the
// next scan. Points, normals and colours are appended in step, so entry k of each enabled list
// belongs to the same return.
void compensateLidarScan(const util::LidarSample& scan, const Eigen::Matrix4d& transform,
                         PointCloudRecord& out, const Eigen::Matrix4d& imuToLidar,
                         const PoseTrail& trail, const Parameters& parameters,
                         std::vector<LidarWorkEntry>& work) {
  const OdometryParameters& settings = parameters.odometry;
  const bool normals = parameters.tracker.pointCloudNormalsEnabled;
  if (normals && scan.model != kHesaiModel) {
    util::fail("Point cloud normal computation only supported for HESAI lidar.");
  }
  // The step is the increment of the column loop, which would never end with zero.
  if (settings.lidarColumnStep < 1) util::fail("lidarColumnStep must be at least 1.");
  const ExclusionSector sector(settings.lidarExclusionSector);
  const float minRange = static_cast<float>(settings.lidarMinRange);
  const float maxRange = settings.lidarMaxRange;
  const int step = static_cast<int>(settings.lidarColumnStep);
  const int window = settings.lidarNormalWindow;
  const float squaredRadius = settings.lidarNormalRadius * settings.lidarNormalRadius;

  out.points.clear();
  out.normals.clear();
  out.colors.clear();
  const Eigen::Matrix4d lidarToImu = imuToLidar.inverse();
  work.clear();

  const std::vector<util::LidarPoint, Eigen::aligned_allocator<util::LidarPoint>>& points =
      scan.points;
  const int count = static_cast<int>(points.size());
  ScanGrid grid;
  if (scan.model == kHesaiModel) {
    grid.rings = kHesaiRings;
    grid.columns = kHesaiColumns;
  } else {
    // Other models count as one ring with a column per return, so the column step thins single
    // returns.
    grid.columns = count;
  }

  // Grid offsets (ring, column step) of the neighbours within the window.
  std::vector<std::pair<int, int>> offsets;
  if (normals) {
    for (int a = -window; a <= window; ++a) {
      for (int b = -window; b <= window; ++b) {
        // The window is round. A window of 1 gives 4 offsets, which with the return itself make 5
        // points, just enough for a normal.
        if ((a != 0 || b != 0) && a * a + b * b <= window * window) offsets.emplace_back(a, b);
      }
    }
  }
  std::vector<Eigen::Vector3f> neighbours;
  // Column by column: the returns lie in memory and in time in that order, so the work list comes
  // out nearly sorted. Which survives does not depend on the order.
  for (int column = 0; column < grid.columns; column += step) {
    for (int ring = 0; ring < grid.rings; ++ring) {
      const int i = grid.index(ring, column);
      // A scan may hold fewer returns than the 32 * 2000 = 64000 cells of the full grid.
      if (i >= count) continue;
      const util::LidarPoint& p = points[static_cast<std::size_t>(i)];
      if (p.valid == 0) continue;
      const float squaredRange = p.x * p.x + p.y * p.y + p.z * p.z;
      if (maxRange > 0.0f && squaredRange > maxRange * maxRange) continue;
      if (minRange > 0.0f && squaredRange < minRange * minRange) continue;
      if (sector.excludes(p, squaredRange)) continue;

      LidarWorkEntry entry;
      entry.x = p.x;
      entry.y = p.y;
      entry.z = p.z;
      entry.time = p.time;
      entry.intensity = p.intensity;
      if (normals) {
        const Eigen::Vector3f position = positionOf(p);
        neighbours.assign(1, position);
        for (const auto& [a, b] : offsets) {
          const int r = ring + a;
          // Offsets count visited columns: with step 2, b = -1 at column 10 reads column 8.
          // Columns do not wrap around, so returns at either end of the scan have fewer
          // candidates. Range and sector limits are not applied to neighbours.
          const int c = column + b * step;
          if (r < 0 || r >= grid.rings || c < 0 || c >= grid.columns) continue;
          const int j = grid.index(r, c);
          if (j >= count) continue;
          const util::LidarPoint& q = points[static_cast<std::size_t>(j)];
          if (q.valid == 0) continue;
          const Eigen::Vector3f other = positionOf(q);
          if ((other - position).squaredNorm() < squaredRadius) neighbours.push_back(other);
        }
        // A return without a normal is left out altogether, which keeps normals paired with
        // points.
        if (!estimateNormal(neighbours, position, entry.normal)) continue;
      }
      work.push_back(entry);
    }
  }

  const auto earlier = [](const LidarWorkEntry& a, const LidarWorkEntry& b) {
    return a.time < b.time;
  };
  if (!std::is_sorted(work.begin(), work.end(), earlier)) {
    std::stable_sort(work.begin(), work.end(), earlier);
  }

  // Trail indices fall as time rises, down to -1 for the current pose. The bracket starts at the
  // oldest poses and only moves towards -1.
  int older = trail.count() - 1;
  int newer = older - 1;
  double olderTime = trail.time(older);
  double newerTime = trail.time(newer);
  const bool intensity = parameters.slam.lidarIntensityAttribute;
  bool binStarted = false;
  bool binSkipped = false;
  double binStart = 0.0;
  Eigen::Matrix4f map = Eigen::Matrix4f::Identity();
  for (const LidarWorkEntry& entry : work) {
    // A bin starts at a return, not on a fixed raster: after a bin opened at 10.0000, a return at
    // 10.0006 opens the next one at 10.0006.
    if (!binStarted || entry.time > binStart + kBinSeconds) {
      binStarted = true;
      binStart = entry.time;
      const double binTime = entry.time + kBinPoseOffset;
      // Nothing can be interpolated before the oldest pose, so the whole bin is dropped.
      binSkipped = binTime < olderTime;
      if (!binSkipped) {
        while (binTime > newerTime) {
          older -= 1;
          newer = older - 1;
          // No pose is newer than -1, and the remaining entries are later still, so the pass ends
          // with the points appended so far.
          if (newer < -1) {
            std::fprintf(stderr, "Quorlis WARN: Lidar times past current pose time\n");
            return;
          }
          olderTime = trail.time(older);
          newerTime = trail.time(newer);
        }
        // Fraction of the way from the older to the newer pose: times 1.000 and 1.010 with a bin
        // time of 1.0025 give 0.25.
        const double f = (binTime - olderTime) / (newerTime - olderTime);
        const Eigen::Quaterniond q =
            toQuaternion(trail.orientation(older)).slerp(f, toQuaternion(trail.orientation(newer)));
        const Eigen::Vector3d pOlder = trail.position(older);
        const Eigen::Vector3d p = pOlder + f * (trail.position(newer) - pOlder);
        const Eigen::Matrix4d pose =
            devicePoseMatrix(p, Eigen::Vector4d(q.w(), q.x(), q.y(), q.z()));
        // Applied right to left: scanner to IMU, the pose, then the caller's transform. The
        // product is formed in double and only the result is narrowed, so large coordinates that
        // cancel do not cost float precision.
        map = (transform * pose * lidarToImu).cast<float>();
      }
    }
    if (binSkipped) continue;
    out.points.push_back(map.topLeftCorner<3, 3>() * Eigen::Vector3f(entry.x, entry.y, entry.z) +
                         map.topRightCorner<3, 1>());
    // Normals are directions, so the translation must not be added.
    if (normals) out.normals.push_back(map.topLeftCorner<3, 3>() * entry.normal);
    if (intensity) {
      // Only the low byte of the integer part is kept: 300 becomes 44.
      out.colors.pushByte(static_cast<std::uint8_t>(static_cast<int>(entry.intensity) & 0xFF));
    }
  }
  // The trailing values are zero whether or not a point was appended: a cloud never carries the
  // mean of no points.
  if (!work.empty()) out.mean.setZero();
}

}  // namespace odometry
