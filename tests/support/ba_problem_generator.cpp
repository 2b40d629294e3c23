/*
 * Builds a synthetic stereo bundle-adjustment problem with known truth, hands it to a solver
 * adapter and measures the remaining image error. Truth comes first: rig, key frames, then points
 * that enough cameras see. Noisy observations and disturbed start values are derived from it, and
 * inertial factors are added last on request. BaValues holds the copy of the start values that a
 * solver may change, and addBaProblem gives the adapter pointers into it, so the values must
 * outlive the adapter's use and their vectors must not be resized. One seeded generator feeds each
 * draw, so moving or adding a draw changes all later ones.
 */
#include "tests/support/ba_problem_generator.h"

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "slam/optimization/residuals/recovered_imu_factor.h"
#include "slam/optimization/residuals/vio_factor.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/random_draws.h"

namespace test_support {
namespace {

using Vector3 = Eigen::Vector3d;
using Quaternion = Eigen::Quaterniond;

Quaternion quaternionOf(const std::array<double, 4>& q) {
  // The arrays store x, y, z, w, while Eigen's constructor takes w first; mixing the two up would
  // give another valid-looking rotation.
  return Quaternion(q[3], q[0], q[1], q[2]);
}
std::array<double, 4> arrayOf(const Quaternion& q) { return {q.x(), q.y(), q.z(), q.w()}; }
Vector3 vectorOf(const std::array<double, 3>& v) { return Vector3(v[0], v[1], v[2]); }
std::array<double, 3> arrayOf(const Vector3& v) { return {v.x(), v.y(), v.z()}; }

Vector3 randomDirection(std::mt19937& generator) {
  std::normal_distribution<double> normal;
  Vector3 v;
  // Normal draws have no preferred direction, unlike draws from a cube. A vector of almost no
  // length is drawn again, since normalising it would divide by nearly zero.
  do {
    v = drawVector<3>(normal, generator);
  } while (v.norm() < 1e-6);
  return v.normalized();
}

// Two orthonormal vectors perpendicular to the down direction seen from `orientation`.
std::array<double, 6> tiltBasis(const Quaternion& orientation) {
  // Orientations turn body vectors into world vectors, so the conjugate brings world down into the
  // body frame.
  const Vector3 down = orientation.conjugate() * Vector3(0, 0, -1);
  const Vector3 first = down.unitOrthogonal();
  // The cross product of two perpendicular unit vectors already has length one, so it needs no
  // normalising.
  const Vector3 second = down.cross(first);
  return {first.x(), first.y(), first.z(), second.x(), second.y(), second.z()};
}

// Values of the six blocks of a factor between key frames i and j.
std::array<const double*, 6> blockValues(const BaProblem::KeyFrame& i,
                                         const BaProblem::KeyFrame& j) {
  // The order position, orientation, velocity and biases, first for i and then for j, must match
  // the blocks that addBaProblem passes, because the offsets are computed with this one.
  return {i.position.data(), i.orientation.data(), i.velocityAndBiases.data(),
          j.position.data(), j.orientation.data(), j.velocityAndBiases.data()};
}

void addInertialFactors(BaProblem& problem, std::mt19937& generator) {
  std::normal_distribution<double> normal;
  const auto& truth = problem.trueKeyFrames;
  // Keeps the reference rotations 0.05 rad away from the truth, so the rotation part of a residual
  // is not trivially zero there and the offset has something to cancel.
  const Quaternion smallTurn(Eigen::AngleAxisd(0.05, Vector3(1, -1, 0.5).normalized()));
  // Links neighbours: four key frames give 0-1, 1-2 and 2-3. Writing k + 1 < size instead of k <
  // size - 1 avoids unsigned wrap-around when the list is empty.
  for (std::size_t k = 0; k + 1 < truth.size(); ++k) {
    BaProblem::RecoveredImuFactor entry{static_cast<int>(k), static_cast<int>(k + 1), {}};
    // A reference into entry, so the values set below are part of what is pushed at the end.
    vek::NonLinearRecoveredImuFactor& factor = entry.factor;
    const Quaternion qi = quaternionOf(truth[k].orientation);
    const Quaternion qj = quaternionOf(truth[k + 1].orientation);
    factor.referenceRotation = arrayOf(qi.conjugate() * qj * smallTurn);
    factor.gravityBasis = tiltBasis(qi);
    for (double& a : factor.residualMatrix) a = 10 * normal(generator);
    // Has to be zero before the evaluation, or the residual would contain an old offset besides A
    // y.
    factor.offset.fill(0);
    factor.deltaTime = 0.1f;
    // With b = 0 the residual is A y at the truth: b = -A y makes it vanish there.
    double residual[15];
    slam::recoveredImuFactorResidual<double>(factor, blockValues(truth[k], truth[k + 1]), residual,
                                             {});
    for (int r = 0; r < 15; ++r) factor.offset[r] = -residual[r];
    problem.recoveredImuFactors.push_back(entry);
  }
  // Joins every second key frame without overlap: seven key frames give 0-2, 2-4 and 4-6, while
  // six give only 0-2 and 2-4.
  for (std::size_t k = 0; k + 2 < truth.size(); k += 2) {
    BaProblem::VioFactor entry{static_cast<int>(k), static_cast<int>(k + 2), {}};
    auto& factor = entry.factor;
    const Quaternion qi = quaternionOf(truth[k].orientation);
    const Quaternion qj = quaternionOf(truth[k + 2].orientation);
    // Turned the opposite way from the references of the first loop.
    factor.referenceRotation = arrayOf(qi.conjugate() * qj * smallTurn.conjugate());
    factor.gravityBasis = tiltBasis(qi);
    factor.sqrtInformation.fill(0);
    for (int column = 0; column < 26; ++column) {
      for (int row = 0; row <= column; ++row) {
        // Column-major upper triangle: row 1, column 3 goes to index 1 + 26 * 3 = 79, and entries
        // below the diagonal stay zero. Diagonal values of at least 20 keep the matrix invertible.
        factor.sqrtInformation[row + 26 * column] =
            row == column ? 20 + 2 * std::abs(normal(generator)) : 2 * normal(generator);
      }
    }
    factor.offset.fill(0);
    double residual[26];
    slam::vioFactorResidualKernel<double>(factor, blockValues(truth[k], truth[k + 2]), residual,
                                          {});
    // The same cancelling as in the first loop, here over 26 rows: the true values give a zero
    // residual.
    for (int r = 0; r < 26; ++r) factor.offset[r] = -residual[r];
    problem.vioFactors.push_back(entry);
  }
}

}  // namespace

BaProblem generateBaProblem(const BaProblemOptions& options) {
  std::mt19937 generator(options.seed);
  std::uniform_real_distribution<double> uniform(-1, 1);
  std::normal_distribution<double> normal;
  BaProblem problem;

  const StereoRig rig = eurocStereoRig();
  std::array<std::array<double, 2>, 2> imageSizes;
  for (int c = 0; c < 2; ++c) {
    const Eigen::Matrix4d& imuToCamera = rig.imuToCamera[c];
    problem.cameraTranslations[c] = arrayOf(Vector3(imuToCamera.block<3, 1>(0, 3)));
    // Normalising removes the rounding left by the conversion from a matrix.
    problem.cameraRotations[c] =
        arrayOf(Quaternion(Eigen::Matrix3d(imuToCamera.block<3, 3>(0, 0))).normalized());
    problem.focalLengths[c] = rig.cameras[c]->getFocalLength();
    int width, height;
    rig.cameras[c]->getImageSize(width, height);
    imageSizes[c] = {static_cast<double>(width), static_cast<double>(height)};
  }

  const double keyFrameInterval = 0.1;
  for (int k = 0; k < options.keyFrames; ++k) {
    // Takes a real step so that it can also be evaluated at -1 and one past the last key frame,
    // which the velocity needs.
    const auto position = [&](double step) {
      return Vector3(-0.9 + 0.2 * step, 0.1 * std::sin(step), 0.05 * step);
    };
    BaProblem::KeyFrame keyFrame;
    keyFrame.position = arrayOf(position(k));
    const double angle = 0.08 * uniform(generator);
    keyFrame.orientation =
        arrayOf(Quaternion(Eigen::AngleAxisd(angle, randomDirection(generator))));
    // Central difference along the path. In x it is 0.4 / 0.2 = 2 and in z 0.1 / 0.2 = 0.5 for
    // each key frame; only y varies.
    const Vector3 velocity = (position(k + 1) - position(k - 1)) / (2 * keyFrameInterval);
    // Entries 0 to 2 are the velocity, 3 to 5 and 6 to 8 the two biases, with deviations 0.01 and
    // 0.1.
    keyFrame.velocityAndBiases = {velocity.x(),
                                  velocity.y(),
                                  velocity.z(),
                                  0.01 * normal(generator),
                                  0.01 * normal(generator),
                                  0.01 * normal(generator),
                                  0.1 * normal(generator),
                                  0.1 * normal(generator),
                                  0.1 * normal(generator)};
    problem.trueKeyFrames.push_back(keyFrame);
  }

  // The image point of a world point in camera c of key frame k, if it is seen there.
  const auto project = [&](int k, int c, const Vector3& point, Eigen::Vector2d& pixel) {
    const BaProblem::KeyFrame& keyFrame = problem.trueKeyFrames[k];
    // World to body by the inverse key-frame pose, then body to camera by the fixed rig transform.
    const Vector3 x =
        quaternionOf(problem.cameraRotations[c]) * (quaternionOf(keyFrame.orientation).conjugate() *
                                                    (point - vectorOf(keyFrame.position))) +
        vectorOf(problem.cameraTranslations[c]);
    // Tested before the division by depth; pixel is left unchanged in this case.
    if (x.z() < 0.3) return false;
    // The image centre serves as principal point. The observation loop subtracts the same centre,
    // so both places have to change together.
    pixel = problem.focalLengths[c] * x.head<2>() / x.z() +
            Eigen::Vector2d(imageSizes[c][0], imageSizes[c][1]) / 2;
    return pixel.x() >= 0 && pixel.y() >= 0 && pixel.x() < imageSizes[c][0] &&
           pixel.y() < imageSizes[c][1];
  };

  // A cloud 4 to 9 m in front of a rig that moves sideways, looking along world z; every point
  // is seen by both cameras of at least three key frames.
  constexpr int kLeastViews = 6;
  // Draws until enough points pass. A key frame adds at most two views, so reaching six takes at
  // least three key frames; with fewer, and points requested, the loop would not end.
  while (static_cast<int>(problem.truePoints.size()) < options.points) {
    const Vector3 u = drawVector<3>(uniform, generator);
    const Vector3 point(3.0 * u.x(), 2.0 * u.y(), 6.5 + 2.5 * u.z());
    int views = 0;
    Eigen::Vector2d pixel;
    for (int k = 0; k < options.keyFrames; ++k) {
      for (int c = 0; c < 2; ++c) views += project(k, c, point, pixel) ? 1 : 0;
    }
    if (views >= kLeastViews) problem.truePoints.push_back(arrayOf(point));
  }

  for (int k = 0; k < options.keyFrames; ++k) {
    for (int c = 0; c < 2; ++c) {
      const double f = problem.focalLengths[c];
      const Eigen::Vector2d center(imageSizes[c][0] / 2, imageSizes[c][1] / 2);
      for (int p = 0; p < options.points; ++p) {
        Eigen::Vector2d pixel;
        // Visibility is judged on the exact pixel, so noise may push an observation slightly over
        // the image border.
        if (!project(k, c, vectorOf(problem.truePoints[p]), pixel)) continue;
        const Eigen::Vector2d noisy = pixel + options.pixelNoise * drawVector<2>(normal, generator);
        // Back to normalised coordinates: with f = 400, one pixel of noise becomes 0.0025.
        const Eigen::Vector2d normalized = (noisy - center) / f;
        problem.observations.push_back(
            {k, c, p, {static_cast<float>(normalized.x()), static_cast<float>(normalized.y())}});
      }
    }
  }

  problem.startKeyFrames = problem.trueKeyFrames;
  // Starts at 1 so that the first key frame keeps its true pose and the start values stay tied to
  // the true frame.
  for (std::size_t k = 1; k < problem.startKeyFrames.size(); ++k) {
    BaProblem::KeyFrame& keyFrame = problem.startKeyFrames[k];
    // The direction is random but has unit length, so the shift is exactly positionPerturbation
    // long.
    keyFrame.position = arrayOf(vectorOf(keyFrame.position) +
                                options.positionPerturbation * randomDirection(generator));
    // Multiplying on the right applies the turn in the body frame, by the same angle for each key
    // frame.
    keyFrame.orientation = arrayOf(
        quaternionOf(keyFrame.orientation) *
        Quaternion(Eigen::AngleAxisd(options.rotationPerturbation, randomDirection(generator))));
  }
  // Includes the first key frame. The same amount is added to each component, so a velocity
  // perturbation of 0.1 gives an error of length 0.17.
  for (BaProblem::KeyFrame& keyFrame : problem.startKeyFrames) {
    for (int i = 0; i < 3; ++i) keyFrame.velocityAndBiases[i] += options.velocityPerturbation;
    for (int i = 3; i < 9; ++i) keyFrame.velocityAndBiases[i] += options.biasPerturbation;
  }
  for (const auto& point : problem.truePoints) {
    problem.startPoints.push_back(
        arrayOf(vectorOf(point) + options.pointPerturbation * randomDirection(generator)));
  }
  // Comes after all other draws, so for one seed the visual part is the same with and without
  // inertial factors.
  if (options.inertial) addInertialFactors(problem, generator);
  return problem;
}

BaValues::BaValues(const BaProblem& problem)
    : keyFrames(problem.startKeyFrames),
      points(problem.startPoints),
      cameraTranslations(problem.cameraTranslations),
      cameraRotations(problem.cameraRotations) {}

void addBaProblem(const BaProblem& problem, BaValues& values, slam::ProblemAdapter& adapter) {
  // Decided by the factors present, not by the option: a single key frame yields none, and its
  // velocity and biases are then left out.
  const bool inertial = !problem.recoveredImuFactors.empty() || !problem.vioFactors.empty();
  for (std::size_t k = 0; k < values.keyFrames.size(); ++k) {
    BaProblem::KeyFrame& keyFrame = values.keyFrames[k];
    // Both flags are true only for key frame 0, whose start pose is the true one.
    adapter.addPose({keyFrame.position.data(), keyFrame.orientation.data(), k == 0, k == 0});
  }
  for (int c = 0; c < 2; ++c) {
    adapter.addCamera({values.cameraTranslations[c].data(), values.cameraRotations[c].data(),
                       nullptr, 0, true, true, true});
  }
  if (inertial) {
    for (BaProblem::KeyFrame& keyFrame : values.keyFrames) {
      adapter.addVelocityAndBiases({keyFrame.velocityAndBiases.data(), false}, false);
    }
  }
  for (auto& point : values.points) adapter.addPoint({point.data(), false});

  for (const BaProblem::Observation& observation : problem.observations) {
    BaProblem::KeyFrame& keyFrame = values.keyFrames[observation.keyFrame];
    const auto f = static_cast<float>(problem.focalLengths[observation.camera]);
    // The diagonal f, f weights the normalised error so that it counts in pixels, the unit
    // reprojectionRms uses.
    adapter.addReprojectionError({observation.normalized,
                                  {f, 0, 0, f},
                                  0,
                                  nullptr,
                                  {keyFrame.position.data(), keyFrame.orientation.data(),
                                   values.points[observation.point].data(),
                                   values.cameraTranslations[observation.camera].data(),
                                   values.cameraRotations[observation.camera].data()}});
  }
  // The order of blockValues, but pointing into the changeable values, so the inertial residuals
  // vanish once these reach the truth.
  const auto blocks = [&](int first, int second) {
    BaProblem::KeyFrame& i = values.keyFrames[first];
    BaProblem::KeyFrame& j = values.keyFrames[second];
    return std::array<double*, 6>{i.position.data(),          i.orientation.data(),
                                  i.velocityAndBiases.data(), j.position.data(),
                                  j.orientation.data(),       j.velocityAndBiases.data()};
  };
  for (const auto& entry : problem.recoveredImuFactors) {
    adapter.addRecoveredImuFactor({entry.factor, blocks(entry.first, entry.second)});
  }
  for (const auto& entry : problem.vioFactors) {
    // Copied because the problem is const and the parameter blocks belong to this set of values.
    slam::ProblemAdapter::ResidualBlock::VioFactor factor = entry.factor;
    factor.parameterBlocks = blocks(entry.first, entry.second);
    adapter.addVioFactor(factor);
  }
  // Comes last, when all variables and residuals have been added.
  adapter.finalizeVariableOrdering();
}

double reprojectionRms(const BaProblem& problem, const BaValues& values) {
  double sum = 0;
  for (const BaProblem::Observation& observation : problem.observations) {
    const BaProblem::KeyFrame& keyFrame = values.keyFrames[observation.keyFrame];
    const Vector3 x =
        quaternionOf(values.cameraRotations[observation.camera]) *
            (quaternionOf(keyFrame.orientation).conjugate() *
             (vectorOf(values.points[observation.point]) - vectorOf(keyFrame.position))) +
        vectorOf(values.cameraTranslations[observation.camera]);
    // The observation is stored as float and widened before the subtraction; the focal length then
    // turns the difference into pixels.
    const Eigen::Vector2d error =
        problem.focalLengths[observation.camera] *
        (x.head<2>() / x.z() - Eigen::Vector2f(observation.normalized.data()).cast<double>());
    sum += error.squaredNorm();
  }
  // Averages over coordinates, two per observation, so at the truth the result is close to
  // pixelNoise. A single error of (3, 4) gives sqrt(25 / 2) = 3.54. At least one observation is
  // required, since their number is the divisor.
  return std::sqrt(sum / (2.0 * static_cast<double>(problem.observations.size())));
}

}  // namespace test_support
