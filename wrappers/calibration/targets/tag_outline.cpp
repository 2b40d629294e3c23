#include "wrappers/calibration/targets/internal/tag_outline.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

namespace rigcal {
namespace internal {
namespace {

// Sides are sampled between these fractions of their length; nearer the corners the crossing
// squares and the blur of the corner itself disturb the edge.
constexpr double kFirstSample = 0.08;
constexpr double kLastSample = 0.92;
// Samples per pixel of side length, within these bounds per side.
constexpr double kSamplesPerPixel = 0.5;
constexpr int kMinSamples = 8;
constexpr int kMaxSamples = 24;
// Search across the side, as a fraction of its length and at least in pixels: the coarse pass
// must reach an edge the tag library placed several pixels off; the fine pass starts from the
// coarse lines. A side's black border is 0.2 of its length deep and the white gap beyond it 0.3,
// so either search stays within the border's outer edge and its neighbours of the other polarity.
constexpr double kFirstSearch = 0.15;
constexpr double kSecondSearch = 0.05;
constexpr double kMinSearch = 1.5;
// Profile step along the search, and the distance over which the brightness difference is taken.
constexpr double kProfileStep = 0.25;
constexpr double kDifferenceSpan = 1.0;
// An edge point counts when its brightness step is at least this share of the side's median.
constexpr double kWeakEdge = 0.3;
// Pixels from a side's line within which edge points count as on it: a whole side, which a lens
// may bend, and the half next to a corner.
constexpr double kCoarseTolerance = 1.0;
constexpr double kFineTolerance = 0.5;
// Fewest edge points for a line, and the share of a side's points that must lie on it.
constexpr std::size_t kMinLinePoints = 3;
constexpr double kMinShare = 0.5;
// Pixels between the two edge points that propose a line.
constexpr double kMinPairDistance = 2.0;
// The points of a line must spread along it: the ratio of the scatter along to the scatter across.
constexpr double kMinSpread = 4.0;
// Sides meeting at a smaller angle's sine give no corner.
constexpr double kMinSine = 0.1;
// A refitted corner may move at most this fraction of the longer side through it.
constexpr double kMaxMove = 0.25;

bool bilinear(const cv::Mat& grey, const Eigen::Vector2d& p, double& value) {
  const double x = std::floor(p.x());
  const double y = std::floor(p.y());
  // Written so that a position that is not a number lies outside.
  if (!(x >= 0 && y >= 0 && x + 1 < grey.cols && y + 1 < grey.rows)) return false;
  const int ix = static_cast<int>(x);
  const int iy = static_cast<int>(y);
  const double fx = p.x() - x;
  const double fy = p.y() - y;
  const std::uint8_t* row0 = grey.ptr<std::uint8_t>(iy);
  const std::uint8_t* row1 = grey.ptr<std::uint8_t>(iy + 1);
  value = (1 - fy) * ((1 - fx) * row0[ix] + fx * row0[ix + 1]) +
          fy * ((1 - fx) * row1[ix] + fx * row1[ix + 1]);
  return true;
}

struct EdgePoint {
  Eigen::Vector2d position;
  // Fraction of the side's length from its first corner.
  double along;
  double step;
};

// The strongest dark-to-bright step across the side at each sample, `outward` pointing from the
// black square into the white around it. The search is cut short at the image border.
std::vector<EdgePoint> sideEdgePoints(const cv::Mat& grey, const Eigen::Vector2d& from,
                                      const Eigen::Vector2d& to, const Eigen::Vector2d& outward,
                                      double searchFraction) {
  const double length = (to - from).norm();
  const double search = std::max(kMinSearch, searchFraction * length);
  const int samples = static_cast<int>(
      std::clamp(kSamplesPerPixel * length, double(kMinSamples), double(kMaxSamples)));
  const int steps = static_cast<int>(std::ceil(search / kProfileStep));
  const int span = static_cast<int>(std::lround(0.5 * kDifferenceSpan / kProfileStep));
  const std::size_t count = static_cast<std::size_t>(2 * (steps + span) + 1);
  std::vector<EdgePoint> points;
  std::vector<double> profile(count);
  std::vector<bool> valid(count);
  for (int s = 0; s < samples; ++s) {
    const double along = kFirstSample + (kLastSample - kFirstSample) * s / (samples - 1);
    const Eigen::Vector2d base = from + along * (to - from);
    for (std::size_t i = 0; i < count; ++i) {
      const double offset = (static_cast<int>(i) - steps - span) * kProfileStep;
      valid[i] = bilinear(grey, base + offset * outward, profile[i]);
    }
    // difference[i] belongs to the offset (i - steps) x kProfileStep.
    std::vector<double> difference(static_cast<std::size_t>(2 * steps + 1), 0.0);
    int best = -1;
    double bestStep = 0.0;
    for (std::size_t i = 0; i < difference.size(); ++i) {
      if (!valid[i] || !valid[i + 2 * static_cast<std::size_t>(span)]) continue;
      difference[i] = profile[i + 2 * static_cast<std::size_t>(span)] - profile[i];
      if (difference[i] > bestStep) {
        bestStep = difference[i];
        best = static_cast<int>(i);
      }
    }
    // A peak at the end of the search (or of the image) may lie beyond it.
    if (best <= 0 || best >= 2 * steps) continue;
    const std::size_t b = static_cast<std::size_t>(best);
    if (!valid[b - 1] || !valid[b + 1 + 2 * static_cast<std::size_t>(span)]) continue;
    const double left = difference[b - 1];
    const double right = difference[b + 1];
    const double curvature = left - 2 * bestStep + right;
    const double vertex = curvature < 0 ? 0.5 * (left - right) / curvature : 0.0;
    const double offset = (best - steps + vertex) * kProfileStep;
    points.push_back({base + offset * outward, along, bestStep});
  }
  if (points.empty()) return points;
  std::vector<double> stepsSorted;
  for (const EdgePoint& p : points) stepsSorted.push_back(p.step);
  std::nth_element(stepsSorted.begin(), stepsSorted.begin() + stepsSorted.size() / 2,
                   stepsSorted.end());
  const double weak = kWeakEdge * stepsSorted[stepsSorted.size() / 2];
  points.erase(std::remove_if(points.begin(), points.end(),
                              [&](const EdgePoint& p) { return p.step < weak; }),
               points.end());
  return points;
}

struct Line {
  Eigen::Vector2d point;
  // Unit normal; the line holds x with normal . (x - point) = 0.
  Eigen::Vector2d normal;
  double distance(const Eigen::Vector2d& x) const { return std::abs(normal.dot(x - point)); }
};

// Least squares over `points`; false when they do not spread along a line.
bool fitLine(const std::vector<Eigen::Vector2d>& points, Line& line) {
  if (points.size() < kMinLinePoints) return false;
  Eigen::Vector2d mean = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& p : points) mean += p;
  mean /= static_cast<double>(points.size());
  Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
  for (const Eigen::Vector2d& p : points) scatter += (p - mean) * (p - mean).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter);
  if (solver.eigenvalues()(1) <= kMinSpread * solver.eigenvalues()(0)) return false;
  line.point = mean;
  line.normal = solver.eigenvectors().col(0);
  return true;
}

std::vector<Eigen::Vector2d> within(const std::vector<Eigen::Vector2d>& points, const Line& line,
                                    double tolerance) {
  std::vector<Eigen::Vector2d> near;
  for (const Eigen::Vector2d& p : points) {
    if (line.distance(p) <= tolerance) near.push_back(p);
  }
  return near;
}

// The line that most points lie within `tolerance` of, among the lines through pairs of points a
// quarter and a half of the list apart (edge points of other structures are a minority), fitted
// by least squares to those points, twice.
bool fitLineByConsensus(const std::vector<Eigen::Vector2d>& points, double tolerance, Line& line) {
  const std::size_t n = points.size();
  if (n < kMinLinePoints) return false;
  std::size_t bestCount = 0;
  Line best;
  for (const std::size_t gap : {n / 2, n / 4}) {
    for (std::size_t i = 0; gap > 0 && i + gap < n; ++i) {
      const Eigen::Vector2d direction = points[i + gap] - points[i];
      if (direction.norm() < kMinPairDistance) continue;
      const Line candidate{points[i], Eigen::Vector2d(-direction.y(), direction.x()).normalized()};
      const std::size_t count = within(points, candidate, tolerance).size();
      if (count > bestCount) {
        bestCount = count;
        best = candidate;
      }
    }
  }
  if (bestCount < std::max(kMinLinePoints, static_cast<std::size_t>(kMinShare * n))) return false;
  return fitLine(within(points, best, tolerance), line) &&
         fitLine(within(points, line, tolerance), line);
}

bool intersect(const Line& a, const Line& b, Eigen::Vector2d& x) {
  Eigen::Matrix2d m;
  m.row(0) = a.normal.transpose();
  m.row(1) = b.normal.transpose();
  const double determinant = m.determinant();
  // Nearly parallel sides give no corner.
  if (std::abs(determinant) < kMinSine) return false;
  x = m.inverse() * Eigen::Vector2d(a.normal.dot(a.point), b.normal.dot(b.point));
  return true;
}

// Edge points of every side, split into the halves next to its first and to its second corner.
struct SideEdges {
  std::vector<Eigen::Vector2d> nearStart;
  std::vector<Eigen::Vector2d> nearEnd;
  std::vector<Eigen::Vector2d> all() const {
    std::vector<Eigen::Vector2d> points = nearStart;
    points.insert(points.end(), nearEnd.begin(), nearEnd.end());
    return points;
  }
};

std::array<SideEdges, 4> measureSides(const cv::Mat& grey,
                                      const std::array<Eigen::Vector2d, 4>& corners,
                                      double searchFraction) {
  Eigen::Vector2d centre = Eigen::Vector2d::Zero();
  for (const Eigen::Vector2d& c : corners) centre += 0.25 * c;
  std::array<SideEdges, 4> sides;
  for (std::size_t k = 0; k < 4; ++k) {
    const Eigen::Vector2d& from = corners[k];
    const Eigen::Vector2d& to = corners[(k + 1) % 4];
    const Eigen::Vector2d direction = (to - from).normalized();
    Eigen::Vector2d outward(direction.y(), -direction.x());
    if (outward.dot(0.5 * (from + to) - centre) < 0) outward = -outward;
    for (const EdgePoint& p : sideEdgePoints(grey, from, to, outward, searchFraction)) {
      (p.along < 0.5 ? sides[k].nearStart : sides[k].nearEnd).push_back(p.position);
    }
  }
  return sides;
}

// Replaces `corners` when every corner is found and none moves implausibly far.
bool acceptCorners(const std::array<Eigen::Vector2d, 4>& refitted,
                   std::array<Eigen::Vector2d, 4>& corners) {
  for (std::size_t i = 0; i < 4; ++i) {
    const double side = std::max((corners[(i + 1) % 4] - corners[i]).norm(),
                                 (corners[(i + 3) % 4] - corners[i]).norm());
    if ((refitted[i] - corners[i]).norm() > kMaxMove * side) return false;
  }
  corners = refitted;
  return true;
}

// The coarse pass: one line per whole side, searched far enough to reach an edge the tag library
// placed several pixels off.
bool refitFromSides(const cv::Mat& grey, std::array<Eigen::Vector2d, 4>& corners) {
  const std::array<SideEdges, 4> sides = measureSides(grey, corners, kFirstSearch);
  std::array<Line, 4> lines;
  for (std::size_t k = 0; k < 4; ++k) {
    if (!fitLineByConsensus(sides[k].all(), kCoarseTolerance, lines[k])) return false;
  }
  std::array<Eigen::Vector2d, 4> refitted;
  for (std::size_t j = 0; j < 4; ++j) {
    if (!intersect(lines[(j + 3) % 4], lines[j], refitted[j])) return false;
  }
  return acceptCorners(refitted, corners);
}

// The fine pass: each corner from the halves of its two sides next to it, which a lens bends
// less than whole sides.
bool refitFromHalfSides(const cv::Mat& grey, std::array<Eigen::Vector2d, 4>& corners) {
  const std::array<SideEdges, 4> sides = measureSides(grey, corners, kSecondSearch);
  std::array<Eigen::Vector2d, 4> refitted;
  for (std::size_t j = 0; j < 4; ++j) {
    Line incoming, outgoing;
    if (!fitLineByConsensus(sides[(j + 3) % 4].nearEnd, kFineTolerance, incoming) ||
        !fitLineByConsensus(sides[j].nearStart, kFineTolerance, outgoing) ||
        !intersect(incoming, outgoing, refitted[j])) {
      return false;
    }
  }
  return acceptCorners(refitted, corners);
}

}  // namespace

bool refitTagOutline(const cv::Mat& grey, std::array<cv::Point2f, 4>& corners) {
  std::array<Eigen::Vector2d, 4> points;
  for (std::size_t j = 0; j < 4; ++j) {
    points[j] = Eigen::Vector2d(corners[j].x, corners[j].y);
    // Corners far outside the image (or not numbers) give no sides to measure.
    if (!(std::abs(points[j].x()) <= 2.0 * grey.cols &&
          std::abs(points[j].y()) <= 2.0 * grey.rows)) {
      return false;
    }
  }
  if (!refitFromSides(grey, points)) return false;
  // The fine pass only sharpens the coarse one; its failure keeps the coarse corners.
  refitFromHalfSides(grey, points);
  for (std::size_t j = 0; j < 4; ++j) {
    corners[j] = cv::Point2f(static_cast<float>(points[j].x()), static_cast<float>(points[j].y()));
  }
  return true;
}

}  // namespace internal
}  // namespace rigcal
