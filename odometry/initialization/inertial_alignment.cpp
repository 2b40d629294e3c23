#include "odometry/initialization/inertial_alignment.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <unordered_map>

#include <Eigen/Dense>

#include "util/rotation.h"
#include "util/so3.h"

namespace odometry {
namespace {

// Tracks that must remain for a solution, and the frames a track needs to constrain the motion.
constexpr int kMinTracks = 12;
constexpr std::size_t kMinObservations = 3;
// Points nearer than this to a camera that sees them (m) are taken for failed triangulations;
// a point whose rays leave its depth free starts this far along its first ray (m).
constexpr double kMinDepth = 0.05;
constexpr double kFarDepth = 20.0;
// Rays closer than this (the cosine of 0.2 degrees) leave a point's depth free.
constexpr double kNoParallaxCosine = 0.99999391;
// Observations beyond this many deviations get Huber weights; tracks whose RMS stays beyond
// kOutlierDeviations are dropped, in at most kOutlierRounds rounds.
constexpr double kHuberDeviations = 3.0;
constexpr double kOutlierDeviations = 4.0;
constexpr int kOutlierRounds = 2;
constexpr int kMaxIterations = 30;
// Gauss-Newton iterations on the epipolar residuals, and reweighting rounds of the visual path.
constexpr int kEpipolarIterations = 20;
constexpr int kPathRounds = 3;
// Camera motions shorter than this (m) are measured as if this long.
constexpr double kMinBaseline = 1e-6;
// What an observation behind its camera costs: a residual of this many deviations.
constexpr double kBehindCameraDeviations = 100.0;
// Levenberg-Marquardt damping: start, growth on a rejected step, limit.
constexpr double kInitialDamping = 1e-4;
constexpr double kDampingGrowth = 10.0;
constexpr double kMaxDamping = 1e8;
// Relative cost decrease below which the iteration stops.
constexpr double kCostTolerance = 1e-9;
// Step of the numeric derivative by the gyroscope bias (rad/s).
constexpr double kBiasStep = 1e-5;
// Eigenvalues of a point's normal matrix below this share of its largest count as zero: a track
// without parallax leaves its depth free, and its other information still counts.
constexpr double kPointRankTolerance = 1e-10;

// Number of parameters shared by all tracks: gyroscope bias (3), velocity (3), gravity direction
// (2, tangent to the current direction).
constexpr int kShared = 8;
using SharedVector = Eigen::Matrix<double, kShared, 1>;
using SharedMatrix = Eigen::Matrix<double, kShared, kShared>;

struct Track {
  std::vector<std::pair<std::size_t, Eigen::Vector2d>> observations;  // (frame, point)
  Eigen::Vector3d point = Eigen::Vector3d::Zero();                    // first frame's IMU frame
  bool used = true;
};

// The IMU motion from the first frame to each frame for one gyroscope bias: each sample's rates
// held over the interval up to it, the specific force turned by the rotation at the interval's
// middle, positions integrated to second order.
struct WindowMotion {
  std::vector<Eigen::Matrix3d> firstToFrame;  // first frame's IMU coordinates into frame k's
  std::vector<Eigen::Vector3d> position;      // α: doubly integrated specific force
  std::vector<Eigen::Vector3d> velocity;      // β: integrated specific force
  std::vector<double> elapsed;                // τ
};

WindowMotion integrateWindow(const AlignmentInput& input, const Eigen::Vector3d& bias) {
  WindowMotion motion;
  Eigen::Matrix3d frameToFirst = Eigen::Matrix3d::Identity();
  Eigen::Vector3d position = Eigen::Vector3d::Zero();
  Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
  double elapsed = 0.0;
  std::size_t sample = input.frames.front().imuIndex;
  for (const AlignmentFrame& frame : input.frames) {
    for (; sample < frame.imuIndex; ++sample) {
      const AlignmentImuSample& next = input.imu[sample + 1];
      const double dt = next.time - input.imu[sample].time;
      const Eigen::Vector3d turn = (next.gyroscope - bias) * dt;
      const Eigen::Vector3d force =
          frameToFirst * (util::SO3::exp(0.5 * turn) * next.accelerometer);
      position += velocity * dt + 0.5 * dt * dt * force;
      velocity += dt * force;
      frameToFirst = frameToFirst * util::SO3::exp(turn).matrix();
      elapsed += dt;
    }
    motion.firstToFrame.push_back(frameToFirst.transpose());
    motion.position.push_back(position);
    motion.velocity.push_back(velocity);
    motion.elapsed.push_back(elapsed);
  }
  return motion;
}

// The pseudo-inverse of a symmetric positive semi-definite 3x3 matrix.
Eigen::Matrix3d pseudoInverse(const Eigen::Matrix3d& M) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(M);
  const Eigen::Vector3d values = eigen.eigenvalues();
  Eigen::Vector3d inverse = Eigen::Vector3d::Zero();
  for (int i = 0; i < 3; ++i) {
    if (values(i) > kPointRankTolerance * values.maxCoeff()) inverse(i) = 1.0 / values(i);
  }
  return eigen.eigenvectors() * inverse.asDiagonal() * eigen.eigenvectors().transpose();
}

// Two unit vectors perpendicular to the unit vector n and to each other.
Eigen::Matrix<double, 3, 2> tangentBasis(const Eigen::Vector3d& n) {
  const Eigen::Vector3d helper =
      std::abs(n.x()) < 0.9 ? Eigen::Vector3d::UnitX() : Eigen::Vector3d::UnitY();
  Eigen::Matrix<double, 3, 2> basis;
  basis.col(0) = n.cross(helper).normalized();
  basis.col(1) = n.cross(basis.col(0));
  return basis;
}

// The ways to a starting point for the reprojection refinement, all from the linear solution of
// the epipolar residuals for velocity and gravity at the starting gyroscope bias:
// BIAS_PATH_DIRECTION refines the bias on the plain residuals, solves again from the visual path,
// and finishes on the length-free residuals (see `reachStart`); the others leave out the bias step,
// the path step or both.
enum class Start { BIAS_PATH_DIRECTION, BIAS_DIRECTION, DIRECTION, PATH_DIRECTION };

class Alignment {
 public:
  explicit Alignment(const AlignmentInput& input)
      : input_(input),
        cameraRotation_(input.imuToCamera.topLeftCorner<3, 3>()),
        cameraTranslation_(input.imuToCamera.topRightCorner<3, 1>()),
        cameraOffset_(-cameraRotation_.transpose() * cameraTranslation_) {
    estimate_.bias = input.gyroscopeBias;
    std::unordered_map<std::int32_t, std::size_t> index;
    for (std::size_t k = 0; k < input.frames.size(); ++k) {
      for (const auto& [id, point] : input.frames[k].features) {
        const auto [entry, added] = index.try_emplace(id, estimate_.tracks.size());
        if (added) estimate_.tracks.emplace_back();
        estimate_.tracks[entry->second].observations.emplace_back(k, point);
      }
    }
    for (Track& track : estimate_.tracks) {
      track.used = track.observations.size() >= kMinObservations;
    }
  }

  AlignmentResult solve() {
    if (input_.frames.size() < kMinObservations || usedTracks() < kMinTracks) return {};
    // The window's problem has local minima, and which of them a start reaches depends on the
    // start: every route to a start is refined on the reprojections, and the best fit goes on.
    const Estimate initial = estimate_;
    std::optional<Estimate> best;
    double bestCost = std::numeric_limits<double>::infinity();
    const auto consider = [&]() {
      if (!triangulate() || !refine()) return;
      const double cost = costOfAllTracks();
      if (cost < bestCost) {
        bestCost = cost;
        best = estimate_;
      }
    };
    for (const Start start : {Start::BIAS_PATH_DIRECTION, Start::BIAS_DIRECTION, Start::DIRECTION,
                              Start::PATH_DIRECTION}) {
      estimate_ = initial;
      if (reachStart(start)) consider();
    }
    if (input_.guess && input_.guess->gravity.norm() > 0.0) {
      estimate_ = initial;
      estimate_.velocity = input_.guess->velocity;
      estimate_.gravityDirection = input_.guess->gravity.normalized();
      estimate_.bias = input_.guess->gyroscopeBias;
      consider();
    }
    if (!best) return {};
    estimate_ = *best;
    for (int round = 0; round < kOutlierRounds && dropOutliers(); ++round) {
      if (usedTracks() < kMinTracks || !refine()) return {};
    }
    return finish();
  }

 private:
  int usedTracks() const {
    return static_cast<int>(std::count_if(estimate_.tracks.begin(), estimate_.tracks.end(),
                                          [](const Track& t) { return t.used; }));
  }

  Eigen::Vector3d gravityVector() const { return input_.gravity * estimate_.gravityDirection; }

  // The IMU position at frame k.
  Eigen::Vector3d bodyPosition(const WindowMotion& motion, std::size_t k) const {
    const double t = motion.elapsed[k];
    return estimate_.velocity * t + 0.5 * t * t * gravityVector() + motion.position[k];
  }

  // The point in the camera of frame k.
  Eigen::Vector3d inCamera(const WindowMotion& motion, std::size_t k,
                           const Eigen::Vector3d& point) const {
    return cameraRotation_ * (motion.firstToFrame[k] * (point - bodyPosition(motion, k))) +
           cameraTranslation_;
  }

  // The camera centre at frame k, by the velocity and gravity given.
  Eigen::Vector3d cameraCentre(const WindowMotion& motion, std::size_t k,
                               const Eigen::Vector3d& velocity,
                               const Eigen::Vector3d& gravity) const {
    const double t = motion.elapsed[k];
    return velocity * t + 0.5 * t * t * gravity + motion.position[k] +
           motion.firstToFrame[k].transpose() * cameraOffset_;
  }

  // The viewing ray of an observation in the first frame's IMU coordinates (unit length).
  Eigen::Vector3d ray(const WindowMotion& motion, std::size_t k,
                      const Eigen::Vector2d& point) const {
    return (motion.firstToFrame[k].transpose() *
            (cameraRotation_.transpose() * point.homogeneous()))
        .normalized();
  }

  // One pair of observations of a track (its first and a later one): the normal n = d₁ × d₂ of
  // their rays and the camera motion between them, c₂ − c₁ = Δτ v + Δ(τ²/2) g + known. The
  // motion lies in the plane of the two rays when the pair agrees with it.
  struct EpipolarPair {
    std::size_t first;  // frames of the two observations
    std::size_t later;
    Eigen::Vector3d normal;
    double elapsed;      // Δτ
    double halfSquares;  // Δ(τ²/2)
    Eigen::Vector3d known;
  };

  std::vector<EpipolarPair> epipolarPairs(const Eigen::Vector3d& bias) const {
    const WindowMotion motion = integrateWindow(input_, bias);
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    std::vector<EpipolarPair> pairs;
    for (const Track& track : estimate_.tracks) {
      if (!track.used) continue;
      const auto& [first, firstPoint] = track.observations.front();
      const Eigen::Vector3d d1 = ray(motion, first, firstPoint);
      const Eigen::Vector3d c1 = cameraCentre(motion, first, zero, zero);
      const double t1 = motion.elapsed[first];
      for (std::size_t i = 1; i < track.observations.size(); ++i) {
        const auto& [k, point] = track.observations[i];
        const double t2 = motion.elapsed[k];
        pairs.push_back({first, k, d1.cross(ray(motion, k, point)), t2 - t1,
                         0.5 * (t2 * t2 - t1 * t1), cameraCentre(motion, k, zero, zero) - c1});
      }
    }
    return pairs;
  }

  // The pairs' residuals n · (c₂ − c₁) / L at the current velocity and gravity, L the lengths
  // given (one per pair, the motions' lengths of the previous iterate): with L the motion's own
  // length a residual is its direction out of the rays' plane, so that a shorter motion than the
  // true one does not look better, as it does to the plain n · (c₂ − c₁). With `jacobian`, the
  // derivatives by velocity and the gravity direction (columns 3 to 7 of the shared parameters).
  Eigen::VectorXd epipolarResiduals(const std::vector<EpipolarPair>& pairs,
                                    const Eigen::VectorXd& lengths,
                                    Eigen::MatrixXd* jacobian) const {
    Eigen::VectorXd residual(static_cast<Eigen::Index>(pairs.size()));
    if (jacobian != nullptr) jacobian->setZero(residual.size(), kShared);
    const Eigen::Matrix<double, 3, 2> gravityJacobian =
        input_.gravity * tangentBasis(estimate_.gravityDirection);
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      const EpipolarPair& pair = pairs[r];
      const auto row = static_cast<Eigen::Index>(r);
      const Eigen::RowVector3d n = pair.normal.transpose() / lengths(row);
      residual(row) = n * baseline(pair);
      if (jacobian == nullptr) continue;
      jacobian->block<1, 3>(row, 3) = pair.elapsed * n;
      jacobian->block<1, 2>(row, 6) = pair.halfSquares * n * gravityJacobian;
    }
    return residual;
  }

  Eigen::Vector3d baseline(const EpipolarPair& pair) const {
    return pair.elapsed * estimate_.velocity + pair.halfSquares * gravityVector() + pair.known;
  }

  Eigen::VectorXd baselineLengths(const std::vector<EpipolarPair>& pairs) const {
    Eigen::VectorXd lengths(static_cast<Eigen::Index>(pairs.size()));
    for (std::size_t r = 0; r < pairs.size(); ++r) {
      lengths(static_cast<Eigen::Index>(r)) = std::max(kMinBaseline, baseline(pairs[r]).norm());
    }
    return lengths;
  }

  // Velocity, gravity and gyroscope bias from the epipolar residuals, which need no points: a
  // linear solution of n · (c₂ − c₁) = 0 for velocity and gravity at the starting bias, then, as
  // `start` says, Gauss-Newton over all three on the plain residuals, the visual path, and
  // Gauss-Newton on the residuals divided by the motions' lengths (see refineEpipolar).
  bool reachStart(Start start) {
    std::vector<EpipolarPair> pairs = epipolarPairs(estimate_.bias);
    if (pairs.size() < static_cast<std::size_t>(kShared)) return false;
    Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> rhs = Eigen::Matrix<double, 6, 1>::Zero();
    for (const EpipolarPair& pair : pairs) {
      Eigen::Matrix<double, 6, 1> row;
      row << pair.elapsed * pair.normal, pair.halfSquares * pair.normal;
      normal += row * row.transpose();
      rhs -= row * pair.normal.dot(pair.known);
    }
    const Eigen::Matrix<double, 6, 1> linear = normal.ldlt().solve(rhs);
    if (!linear.allFinite() || !(linear.tail<3>().norm() > 0.0)) return false;
    estimate_.velocity = linear.head<3>();
    estimate_.gravityDirection = linear.tail<3>().normalized();
    const bool bias = start == Start::BIAS_PATH_DIRECTION || start == Start::BIAS_DIRECTION;
    const bool path = start == Start::BIAS_PATH_DIRECTION || start == Start::PATH_DIRECTION;
    if (bias && !refineEpipolar(pairs, false)) return false;
    if (path && !alignVisualPath(pairs)) return false;
    return refineEpipolar(pairs, true);
  }

  // The robust cost of the current estimate, every track of the start counted: one that is no
  // longer used as an outlier at kOutlierDeviations per observation.
  double costOfAllTracks() const {
    double cost = evaluate(false).cost;
    for (const Track& track : estimate_.tracks) {
      if (track.used || track.observations.size() < kMinObservations) continue;
      cost += static_cast<double>(track.observations.size()) * huberCost(kOutlierDeviations);
    }
    return cost;
  }

  // Velocity and gravity again, from the camera path that the pairs give up to scale once the
  // rotations are known: the camera centres y_k (relative to the first frame's) that keep every
  // pair's motion in its rays' plane, n · (y_later − y_first) = 0, are the least eigenvector of
  // those rows (robustly reweighted), and s y_k = c_k − c_0 is linear in the scale s, velocity and
  // gravity. A path of unit length cannot shrink, so this holds the motion's length where the
  // plain epipolar residuals would let it go.
  bool alignVisualPath(const std::vector<EpipolarPair>& pairs) {
    const std::size_t frames = input_.frames.size();
    const auto unknowns = static_cast<Eigen::Index>(3 * (frames - 1));
    const auto block = [](std::size_t k) { return static_cast<Eigen::Index>(3 * (k - 1)); };
    const WindowMotion motion = integrateWindow(input_, estimate_.bias);
    Eigen::VectorXd elapsedScale(unknowns);
    for (std::size_t k = 1; k < frames; ++k) {
      elapsedScale.segment<3>(block(k)).setConstant(motion.elapsed[k]);
    }
    Eigen::VectorXd weights = Eigen::VectorXd::Ones(static_cast<Eigen::Index>(pairs.size()));
    Eigen::VectorXd path;
    for (int round = 0; round < kPathRounds; ++round) {
      Eigen::MatrixXd normal = Eigen::MatrixXd::Zero(unknowns, unknowns);
      for (std::size_t r = 0; r < pairs.size(); ++r) {
        const EpipolarPair& pair = pairs[r];
        const double w = weights(static_cast<Eigen::Index>(r));
        const Eigen::Matrix3d nn = w * pair.normal * pair.normal.transpose();
        normal.block<3, 3>(block(pair.later), block(pair.later)) += nn;
        if (pair.first == 0) continue;
        normal.block<3, 3>(block(pair.first), block(pair.first)) += nn;
        normal.block<3, 3>(block(pair.first), block(pair.later)) -= nn;
        normal.block<3, 3>(block(pair.later), block(pair.first)) -= nn;
      }
      // As y_k = τ_k z_k with |z| = 1: a frame soon after the first, whose rays hardly differ
      // from the first frame's, cannot take the whole path for little cost.
      const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(
          elapsedScale.asDiagonal() * normal * elapsedScale.asDiagonal());
      if (eigen.info() != Eigen::Success) return false;
      path = elapsedScale.cwiseProduct(eigen.eigenvectors().col(0));
      Eigen::VectorXd residual(static_cast<Eigen::Index>(pairs.size()));
      for (std::size_t r = 0; r < pairs.size(); ++r) {
        const EpipolarPair& pair = pairs[r];
        Eigen::Vector3d motion = path.segment<3>(block(pair.later));
        if (pair.first != 0) motion -= path.segment<3>(block(pair.first));
        residual(static_cast<Eigen::Index>(r)) = pair.normal.dot(motion);
      }
      weights = huberWeights(residual);
    }

    return alignPath(motion, path);
  }

  // Velocity and gravity from a camera path known up to scale (y_k, the camera centres after the
  // first relative to the first, three entries per frame): s y_k − τ v − τ²/2 g is the IMU's
  // motion of the camera, linear in the scale s, velocity and gravity.
  bool alignPath(const WindowMotion& motion, const Eigen::VectorXd& path) {
    const std::size_t frames = input_.frames.size();
    const auto block = [](std::size_t k) { return static_cast<Eigen::Index>(3 * (k - 1)); };
    const Eigen::Vector3d zero = Eigen::Vector3d::Zero();
    const Eigen::Vector3d start = cameraCentre(motion, 0, zero, zero);
    Eigen::Matrix<double, 7, 7> normal = Eigen::Matrix<double, 7, 7>::Zero();
    Eigen::Matrix<double, 7, 1> rhs = Eigen::Matrix<double, 7, 1>::Zero();
    for (std::size_t k = 1; k < frames; ++k) {
      const double t = motion.elapsed[k];
      Eigen::Matrix<double, 3, 7> A;
      A << path.segment<3>(block(k)), -t * Eigen::Matrix3d::Identity(),
          -0.5 * t * t * Eigen::Matrix3d::Identity();
      const Eigen::Vector3d b = cameraCentre(motion, k, zero, zero) - start;
      normal += A.transpose() * A;
      rhs += A.transpose() * b;
    }
    const Eigen::Matrix<double, 7, 1> solution = normal.ldlt().solve(rhs);
    if (!solution.allFinite() || !(solution.tail<3>().norm() > 0.0)) return false;
    estimate_.velocity = solution.segment<3>(1);
    estimate_.gravityDirection = solution.tail<3>().normalized();
    return true;
  }

  // Damped Gauss-Newton on the epipolar residuals, divided by the motions' lengths of the
  // previous iterate when `normalized`, else by 1. The plain residuals are nearly linear in the
  // gyroscope bias, so they bring it close from a poor start, but they favour short motions
  // under noise; the normalised ones then finish.
  bool refineEpipolar(std::vector<EpipolarPair>& pairs, bool normalized) {
    double damping = kInitialDamping;
    Eigen::MatrixXd J;
    for (int iteration = 0; iteration < kEpipolarIterations; ++iteration) {
      const Eigen::VectorXd lengths =
          normalized ? baselineLengths(pairs)
                     : Eigen::VectorXd::Ones(static_cast<Eigen::Index>(pairs.size()));
      const Eigen::VectorXd residual = epipolarResiduals(pairs, lengths, &J);
      for (int axis = 0; axis < 3; ++axis) {
        const Eigen::Vector3d moved = estimate_.bias + kBiasStep * Eigen::Vector3d::Unit(axis);
        J.col(axis) =
            (epipolarResiduals(epipolarPairs(moved), lengths, nullptr) - residual) / kBiasStep;
      }
      const Eigen::VectorXd weights = huberWeights(residual);
      const double cost = residual.cwiseProduct(weights).dot(residual);
      const SharedMatrix H = J.transpose() * weights.asDiagonal() * J;
      const SharedVector gradient = J.transpose() * weights.cwiseProduct(residual);
      const Estimate saved = estimate_;
      bool improved = false;
      while (damping <= kMaxDamping) {
        SharedMatrix damped = H;
        damped.diagonal() += damping * H.diagonal();
        const SharedVector step = damped.ldlt().solve(-gradient);
        if (!step.allFinite()) return false;
        applyShared(step);
        const Eigen::VectorXd moved =
            epipolarResiduals(epipolarPairs(estimate_.bias), lengths, nullptr);
        if (moved.cwiseProduct(weights).dot(moved) < cost) {
          improved = true;
          damping = std::max(kInitialDamping, damping / kDampingGrowth);
          break;
        }
        estimate_ = saved;
        damping *= kDampingGrowth;
      }
      pairs = epipolarPairs(estimate_.bias);
      if (!improved) break;
    }
    return true;
  }

  // Huber weights of residuals, at three times their median magnitude.
  static Eigen::VectorXd huberWeights(const Eigen::VectorXd& residual) {
    Eigen::VectorXd magnitude = residual.cwiseAbs();
    std::vector<double> sorted(magnitude.data(), magnitude.data() + magnitude.size());
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double threshold = kHuberDeviations * std::max(sorted[sorted.size() / 2], 1e-12);
    return magnitude.unaryExpr(
        [threshold](double r) { return r <= threshold ? 1.0 : threshold / r; });
  }

  void applyShared(const SharedVector& step) {
    estimate_.bias += step.head<3>();
    estimate_.velocity += step.segment<3>(3);
    estimate_.gravityDirection =
        (estimate_.gravityDirection + tangentBasis(estimate_.gravityDirection) * step.tail<2>())
            .normalized();
  }

  // Each track's point by least squares on its rays, [d]× (X − c) = 0; a track whose point
  // lies behind or too near a camera that sees it drops out.
  bool triangulate() {
    const WindowMotion motion = integrateWindow(input_, estimate_.bias);
    for (Track& track : estimate_.tracks) {
      if (!track.used) continue;
      const auto& [first, firstPoint] = track.observations.front();
      const Eigen::Vector3d firstRay = ray(motion, first, firstPoint);
      Eigen::Matrix3d U = Eigen::Matrix3d::Zero();
      Eigen::Vector3d u = Eigen::Vector3d::Zero();
      double parallax = 1.0;  // the least cosine between the first ray and a later one
      for (const auto& [k, point] : track.observations) {
        const Eigen::Vector3d d = ray(motion, k, point);
        parallax = std::min(parallax, d.dot(firstRay));
        const Eigen::Matrix3d D = util::SO3::hat(d);
        const Eigen::Matrix3d DtD = D.transpose() * D;
        U += DtD;
        u += DtD * cameraCentre(motion, k, estimate_.velocity, gravityVector());
      }
      // Relative to the first camera, so that the free depth of a point without parallax stays
      // on the first ray. Such a point is put far along it, where it still tells the rotations.
      const Eigen::Vector3d origin =
          cameraCentre(motion, first, estimate_.velocity, gravityVector());
      track.point = origin + pseudoInverse(U) * (u - U * origin);
      if (parallax > kNoParallaxCosine) track.point = origin + kFarDepth * firstRay;
      for (const auto& [k, point] : track.observations) {
        if (!(inCamera(motion, k, track.point).z() > kMinDepth)) track.used = false;
      }
    }
    return usedTracks() >= kMinTracks;
  }

  // The robust cost and its Gauss-Newton system: the shared block, and per track its point block,
  // the coupling of point and shared parameters, and the point gradient.
  struct Evaluation {
    double cost = 0.0;
    SharedMatrix H = SharedMatrix::Zero();
    SharedVector g = SharedVector::Zero();
    std::vector<Eigen::Matrix3d> point;
    std::vector<Eigen::Matrix<double, 3, kShared>> coupling;
    std::vector<Eigen::Vector3d> pointGradient;
  };

  // The system reduced to the shared parameters, whose diagonal grows by the factor 1 + damping:
  // H, g, and the inverse point blocks for the back-substitution.
  struct Reduced {
    SharedMatrix H;
    SharedVector g;
    std::vector<Eigen::Matrix3d> pointInverse;
  };

  Reduced reduce(const Evaluation& e, double damping) const {
    Reduced out{e.H, e.g, std::vector<Eigen::Matrix3d>(e.point.size())};
    out.H.diagonal() += damping * e.H.diagonal();
    for (std::size_t j = 0; j < e.point.size(); ++j) {
      if (!estimate_.tracks[j].used) continue;
      out.pointInverse[j] = pseudoInverse(e.point[j]);
      out.H -= e.coupling[j].transpose() * out.pointInverse[j] * e.coupling[j];
      out.g -= e.coupling[j].transpose() * out.pointInverse[j] * e.pointGradient[j];
    }
    return out;
  }

  double huberCost(double norm) const {
    const double k = kHuberDeviations;
    return norm <= k ? norm * norm : 2.0 * k * norm - k * k;
  }

  // The robust cost, and with `linearize` its Gauss-Newton system reduced to the shared
  // parameters. Points behind or too near a camera make the cost infinite.
  Evaluation evaluate(bool linearize) const {
    Evaluation out;
    const WindowMotion motion = integrateWindow(input_, estimate_.bias);
    std::array<WindowMotion, 3> biased;
    if (linearize) {
      for (int axis = 0; axis < 3; ++axis) {
        biased[axis] =
            integrateWindow(input_, estimate_.bias + kBiasStep * Eigen::Vector3d::Unit(axis));
      }
    }
    const double priorWeight = 1.0 / (input_.gyroscopeBiasStd * input_.gyroscopeBiasStd);
    const Eigen::Vector3d biasOffset = estimate_.bias - input_.gyroscopeBias;
    out.cost = priorWeight * biasOffset.squaredNorm();
    if (linearize) {
      out.H.topLeftCorner<3, 3>() += priorWeight * Eigen::Matrix3d::Identity();
      out.g.head<3>() += priorWeight * biasOffset;
      out.point.resize(estimate_.tracks.size());
      out.coupling.resize(estimate_.tracks.size());
      out.pointGradient.resize(estimate_.tracks.size());
    }
    const Eigen::Matrix<double, 3, 2> gravityJacobian =
        input_.gravity * tangentBasis(estimate_.gravityDirection);
    const double inverseStd = 1.0 / input_.observationStd;
    for (std::size_t j = 0; j < estimate_.tracks.size(); ++j) {
      const Track& track = estimate_.tracks[j];
      if (!track.used) continue;
      Eigen::Matrix3d Hpp = Eigen::Matrix3d::Zero();
      Eigen::Matrix<double, 3, kShared> Hps = Eigen::Matrix<double, 3, kShared>::Zero();
      Eigen::Vector3d gp = Eigen::Vector3d::Zero();
      for (const auto& [k, point] : track.observations) {
        const Eigen::Vector3d P = inCamera(motion, k, track.point);
        if (!(P.z() > kMinDepth)) {
          // Behind or at the camera: counted as a gross outlier, without a direction to go.
          out.cost += huberCost(kBehindCameraDeviations);
          continue;
        }
        const Eigen::Vector2d e = inverseStd * (P.head<2>() / P.z() - point);
        const double norm = e.norm();
        out.cost += huberCost(norm);
        if (!linearize) continue;
        const double w = norm <= kHuberDeviations ? 1.0 : kHuberDeviations / norm;
        Eigen::Matrix<double, 2, 3> projection;
        projection << 1.0 / P.z(), 0.0, -P.x() / (P.z() * P.z()), 0.0, 1.0 / P.z(),
            -P.y() / (P.z() * P.z());
        projection *= inverseStd;
        const Eigen::Matrix3d M = cameraRotation_ * motion.firstToFrame[k];
        const Eigen::Matrix<double, 2, 3> Jp = projection * M;
        Eigen::Matrix<double, 2, kShared> Js;
        for (int axis = 0; axis < 3; ++axis) {
          const Eigen::Vector3d moved = inCamera(biased[axis], k, track.point);
          Js.col(axis) = projection * (moved - P) / kBiasStep;
        }
        Js.middleCols<3>(3) = -motion.elapsed[k] * Jp;
        Js.rightCols<2>() = -0.5 * motion.elapsed[k] * motion.elapsed[k] * Jp * gravityJacobian;
        Hpp += w * Jp.transpose() * Jp;
        Hps += w * Jp.transpose() * Js;
        gp += w * Jp.transpose() * e;
        out.H += w * Js.transpose() * Js;
        out.g += w * Js.transpose() * e;
      }
      if (!linearize) continue;
      out.point[j] = Hpp;
      out.coupling[j] = Hps;
      out.pointGradient[j] = gp;
    }
    return out;
  }

  void apply(const SharedVector& step, const Evaluation& at, const Reduced& reduced) {
    applyShared(step);
    for (std::size_t j = 0; j < estimate_.tracks.size(); ++j) {
      if (!estimate_.tracks[j].used) continue;
      estimate_.tracks[j].point -=
          reduced.pointInverse[j] * (at.pointGradient[j] + at.coupling[j] * step);
    }
  }

  // Levenberg-Marquardt from the current values; false when the cost is not finite.
  bool refine() {
    Evaluation current = evaluate(true);
    if (!std::isfinite(current.cost)) return false;
    double damping = kInitialDamping;
    for (int iteration = 0; iteration < kMaxIterations; ++iteration) {
      const Estimate saved = estimate_;
      const Reduced reduced = reduce(current, damping);
      const SharedVector step = reduced.H.ldlt().solve(-reduced.g);
      if (!step.allFinite()) return false;
      apply(step, current, reduced);
      const double cost = evaluate(false).cost;
      if (!(cost < current.cost)) {
        estimate_ = saved;
        damping *= kDampingGrowth;
        if (damping > kMaxDamping) break;
        continue;
      }
      const bool converged = current.cost - cost < kCostTolerance * current.cost;
      damping = std::max(kInitialDamping, damping / kDampingGrowth);
      current = evaluate(true);
      if (converged) break;
    }
    lastSystem_ = reduce(current, 0.0).H;
    return std::isfinite(current.cost);
  }

  // Drops the tracks whose reprojection RMS lies beyond kOutlierDeviations; whether any was.
  bool dropOutliers() {
    const WindowMotion motion = integrateWindow(input_, estimate_.bias);
    bool dropped = false;
    for (Track& track : estimate_.tracks) {
      if (!track.used) continue;
      double sum = 0.0;
      for (const auto& [k, point] : track.observations) {
        const Eigen::Vector3d P = inCamera(motion, k, track.point);
        sum += (P.head<2>() / P.z() - point).squaredNorm();
      }
      const double rms = std::sqrt(sum / static_cast<double>(track.observations.size()));
      if (rms > kOutlierDeviations * input_.observationStd) {
        track.used = false;
        dropped = true;
      }
    }
    return dropped;
  }

  AlignmentResult finish() const {
    AlignmentResult result;
    const Eigen::FullPivLU<SharedMatrix> lu(lastSystem_);
    if (!lu.isInvertible()) return result;
    const SharedMatrix covariance = lu.inverse();
    const WindowMotion motion = integrateWindow(input_, estimate_.bias);
    const std::size_t last = input_.frames.size() - 1;
    const double t = motion.elapsed[last];

    // The last frame's velocity v + g τ + β(bias) by the shared parameters.
    Eigen::Matrix<double, 3, kShared> J = Eigen::Matrix<double, 3, kShared>::Zero();
    for (int axis = 0; axis < 3; ++axis) {
      const WindowMotion biased =
          integrateWindow(input_, estimate_.bias + kBiasStep * Eigen::Vector3d::Unit(axis));
      J.col(axis) = (biased.velocity[last] - motion.velocity[last]) / kBiasStep;
    }
    J.middleCols<3>(3).setIdentity();
    J.rightCols<2>() = t * input_.gravity * tangentBasis(estimate_.gravityDirection);
    const Eigen::Matrix3d velocityCovariance = J * covariance * J.transpose();

    result.valid = true;
    result.velocity = estimate_.velocity;
    result.gravity = gravityVector();
    result.gyroscopeBias = estimate_.bias;
    for (std::size_t k = 0; k <= last; ++k) {
      result.frameToFirst.push_back(motion.firstToFrame[k].transpose());
      result.frameVelocity.push_back(estimate_.velocity + motion.elapsed[k] * gravityVector() +
                                     motion.velocity[k]);
    }
    result.lastToFirst = result.frameToFirst[last];
    result.lastVelocity = result.frameVelocity[last];
    result.previousVelocity = result.frameVelocity[last - 1];
    result.lastVelocityStd = std::sqrt(velocityCovariance.diagonal().maxCoeff());
    result.gravityDirectionStd =
        std::sqrt(covariance.bottomRightCorner<2, 2>().diagonal().maxCoeff());
    result.gyroscopeBiasStd = std::sqrt(covariance.block<3, 3>(0, 0).diagonal().maxCoeff());
    double sum = 0.0;
    std::size_t count = 0;
    for (const Track& track : estimate_.tracks) {
      if (!track.used) continue;
      for (const auto& [k, point] : track.observations) {
        const Eigen::Vector3d P = inCamera(motion, k, track.point);
        sum += (P.head<2>() / P.z() - point).squaredNorm();
        ++count;
      }
    }
    for (std::size_t k = 0; k <= last; ++k) {
      result.travel = std::max(result.travel, bodyPosition(motion, k).norm());
    }
    std::vector<double> parallaxes;
    for (const Track& track : estimate_.tracks) {
      if (!track.used) continue;
      const auto& [first, firstPoint] = track.observations.front();
      const auto& [later, laterPoint] = track.observations.back();
      const double cosine = ray(motion, first, firstPoint).dot(ray(motion, later, laterPoint));
      parallaxes.push_back(std::acos(std::clamp(cosine, -1.0, 1.0)));
    }
    if (!parallaxes.empty()) {
      const auto middle = parallaxes.begin() + static_cast<std::ptrdiff_t>(parallaxes.size() / 2);
      std::nth_element(parallaxes.begin(), middle, parallaxes.end());
      result.parallax = *middle;
    }
    result.tracksUsed = usedTracks();
    result.residualRms = std::sqrt(sum / static_cast<double>(std::max<std::size_t>(1, count)));
    return result;
  }

  // What the iteration changes, saved and restored around a rejected step.
  struct Estimate {
    std::vector<Track> tracks;
    Eigen::Vector3d bias = Eigen::Vector3d::Zero();
    Eigen::Vector3d velocity = Eigen::Vector3d::Zero();
    Eigen::Vector3d gravityDirection = -Eigen::Vector3d::UnitZ();
  };

  const AlignmentInput& input_;
  Eigen::Matrix3d cameraRotation_;
  Eigen::Vector3d cameraTranslation_;
  Eigen::Vector3d cameraOffset_;  // the camera centre in IMU coordinates
  Estimate estimate_;
  SharedMatrix lastSystem_ = SharedMatrix::Zero();
};

}  // namespace

AlignmentGuess stateAtFrame(const AlignmentResult& result, std::size_t frame) {
  const Eigen::Matrix3d firstToFrame = result.frameToFirst.at(frame).transpose();
  return {firstToFrame * result.frameVelocity.at(frame), firstToFrame * result.gravity,
          result.gyroscopeBias};
}

AlignmentResult alignInertialWindow(const AlignmentInput& input) {
  return Alignment(input).solve();
}

}  // namespace odometry
