/*
 * Decides which tracked points move as a pure camera rotation would move them. Pixels become rays
 * once per call, stored with a validity flag per point, and later steps work on indices into those
 * lists. Sampling keeps just the winning index pair; its rotation is fitted again afterwards, then
 * refitted to the points that agree with it, and the statuses are judged against that last fit.
 */
#include "tracker/geometry/rotation_consensus.h"

#include <cmath>

#include <Eigen/Core>
#include <Eigen/LU>
#include <Eigen/SVD>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "util/errors.h"

namespace tracker {

namespace {

constexpr double kPi = 3.14159265358979323846;

class RotationOnlyRansacImpl : public RotationOnlyRansac {
 public:
  // Storing the cosine lets the test compare dot products directly: a smaller angle has a larger
  // cosine, and 60 degrees gives 0.5.
  explicit RotationOnlyRansacImpl(const odometry::TrackerParameters& parameters)
      : cosThreshold(std::cos(static_cast<float>(
            static_cast<double>(parameters.rotationOnlyThresholdDegrees) * kPi / 180.0))),
        iterations(parameters.rotationOnlyIterations) {}

  void estimate(const std::vector<Feature::Pixel>& pointsA,
                const std::vector<Feature::Pixel>& pointsB, const Camera& cameraA,
                const Camera& cameraB, std::vector<Feature::Status>& statuses,
                std::uint64_t& inlierCount, std::mt19937& engine) override {
    const size_t n = pointsA.size();
    if (pointsB.size() != n) {
      util::fail("rotation-only consensus got %zu and %zu points", n, pointsB.size());
    }
    // Also guarantees that the modulo below has a non-zero divisor and that the fallback points 0
    // and 1 exist.
    if (n < 2) util::fail("rotation-only consensus needs at least two points, got %zu", n);

    raysA.clear();
    raysB.clear();
    hasRays.clear();
    raysA.reserve(n);
    raysB.reserve(n);
    hasRays.reserve(n);
    for (size_t k = 0; k < n; ++k) {
      Eigen::Vector3d rayA;
      Eigen::Vector3d rayB;
      const bool valid = cameraA.pixelToRay(toVector(pointsA[k]), rayA) &&
                         cameraB.pixelToRay(toVector(pointsB[k]), rayB) && rayA.allFinite() &&
                         rayB.allFinite();
      // A point without rays keeps zero rays: they add nothing to a fit, and hasRays keeps the
      // point from agreeing with any rotation.
      raysA.push_back(valid ? Eigen::Vector3f(rayA.cast<float>()) : Eigen::Vector3f::Zero());
      raysB.push_back(valid ? Eigen::Vector3f(rayB.cast<float>()) : Eigen::Vector3f::Zero());
      hasRays.push_back(valid);
    }

    bestSample.assign({0, 1});
    size_t best = 0;
    for (std::int64_t iteration = 0; iteration < iterations; ++iteration) {
      const size_t i = engine() % n;
      const size_t j = engine() % n;
      if (i == j || !hasRays[i] || !hasRays[j]) continue;
      sample.assign({i, j});
      const size_t count = countAgreeing(fitRotation(sample));
      if (count > best) {
        best = count;
        bestSample = sample;
      }
      if (count == n) break;
    }

    Eigen::Matrix3f rotation = fitRotation(bestSample);
    inliers.clear();
    for (size_t k = 0; k < n; ++k) {
      if (agrees(rotation, k)) inliers.push_back(k);
    }
    // A single pair of rays leaves the turn about that ray undetermined, so with fewer than two
    // points the sample's rotation stays.
    if (inliers.size() >= 2) rotation = fitRotation(inliers);

    statuses.resize(n);
    inlierCount = 0;
    for (size_t k = 0; k < n; ++k) {
      // Tested again because the refit can gain or lose points compared with `inliers`.
      const bool inlier = agrees(rotation, k);
      statuses[k] = inlier ? Feature::Status::TRACKED : Feature::Status::OUTLIER;
      inlierCount += inlier ? 1 : 0;
    }
  }

 private:
  static Eigen::Vector2d toVector(const Feature::Pixel& pixel) {
    return Eigen::Vector2d(pixel.x, pixel.y);
  }

  // The rotation that best maps the a-rays of `indices` onto their b-rays.
  Eigen::Matrix3f fitRotation(const std::vector<size_t>& indices) const {
    Eigen::Matrix3f correlation = Eigen::Matrix3f::Zero();
    // U V^T from this sum's SVD maximises the total of b . (R a), the same quantity the agreement
    // test compares per point.
    for (size_t k : indices) correlation += raysB[k] * raysA[k].transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3f> svd(correlation,
                                                Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3f rotation = svd.matrixU() * svd.matrixV().transpose();
    // A negative determinant means a reflection. Eigen sorts singular values in decreasing order,
    // so flipping the last column of U gives up the least agreement; for a two-point sample that
    // value is zero up to rounding and the flip costs nothing.
    if (rotation.determinant() < 0) {
      const Eigen::Vector3f flip(1.0f, 1.0f, -1.0f);
      rotation = svd.matrixU() * flip.asDiagonal() * svd.matrixV().transpose();
    }
    return rotation;
  }

  bool agrees(const Eigen::Matrix3f& rotation, size_t k) const {
    // The flag must be checked: a zero ray has dot product 0, which would pass for thresholds
    // above 90 degrees.
    return hasRays[k] && (rotation * raysA[k]).dot(raysB[k]) >= cosThreshold;
  }

  size_t countAgreeing(const Eigen::Matrix3f& rotation) const {
    size_t count = 0;
    for (size_t k = 0; k < raysA.size(); ++k) count += agrees(rotation, k) ? 1 : 0;
    return count;
  }

  const float cosThreshold;
  const std::int64_t iterations;
  std::vector<Eigen::Vector3f> raysA;
  std::vector<Eigen::Vector3f> raysB;
  std::vector<bool> hasRays;
  std::vector<size_t> inliers;
  std::vector<size_t> sample;
  std::vector<size_t> bestSample;
};

}  // namespace

std::unique_ptr<RotationOnlyRansac> RotationOnlyRansac::create(
    const odometry::Parameters& parameters) {
  return std::make_unique<RotationOnlyRansacImpl>(parameters.tracker);
}

}  // namespace tracker
