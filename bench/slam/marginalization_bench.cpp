// One marginalization step of the mapping job's runner over a 10-key-frame stretch of the room
// tour with IMU factors and 300 landmarks (copy into a private map, one refining iteration,
// marginalization onto the two end key frames, the VIO factor), on the built-in solver against the
// same step through the Ceres adapter: refined with it, then its evaluated normal equations
// reduced onto the 30 kept columns by an Eigen Schur complement with a dense and a sparse LDLT.
// Before timing, the priors of both paths at the unrefined point are compared (the largest
// difference relative to the largest entry is printed). Also one merge of the IMU factor merger
// on the map (the engine against dense elimination is in imu_factor_bench). Goal: the built-in
// step no slower than the faster Ceres path.

#include <algorithm>
#include <cstdio>
#include <memory>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/SparseCholesky>
#include <benchmark/benchmark.h>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/map/slam_map.h"
#include "slam/marginalization/imu_factor_merger.h"
#include "slam/marginalization/marginalization_prior.h"
#include "slam/optimization/inertial/vio_factor_from_prior.h"
#include "tests/support/room_tour_slam_map.h"

namespace {

constexpr std::int32_t kFirst = 1;
constexpr std::int32_t kLast = 10;
constexpr int kKeptColumns = 30;
constexpr int kStateColumns = 15;

// The runner's selection of the stretch: cameras, the two ends, the inner key frames, the
// landmarks two of them see.
struct Stretch {
  Stretch() {
    test_support::InertialChainOptions options;
    options.keyFrames = kLast;
    options.landmarks = 300;
    options.positionPerturbation = 0.01;
    options.velocityPerturbation = 0.02;
    room = test_support::buildInertialChain(parameters, options);
    slam::SlamMap& map = *room.map;
    const auto selection = slam::BaProblemSelection::create();
    selection->reset(map).addFixedCameras().addKeyFrame(kFirst).addKeyFrame(kLast);
    for (std::int32_t id = kLast; id >= kFirst; --id) selection->addObservedMapPoints(id);
    for (std::int32_t id = kLast - 1; id > kFirst; --id) selection->addKeyFrame(id);
    selection->dropWeakMapPoints(2).exportVariables(variables);
  }

  odometry::Parameters parameters;
  test_support::RoomTourSlamMap room;
  slam::BaProblemVariables variables;
};

Stretch& stretch() {
  static Stretch instance;
  return instance;
}

// The Ceres path on a private copy: refine (or not), evaluate, reduce onto the kept columns (a
// then b in the Ceres problem, left rotation increments) and express the result as the built-in
// prior over b then a with right increments, then the VIO factor.
class CeresPath {
 public:
  CeresPath() {
    parameters_.slam.baMaxIterations = 1;
    parameters_.slam.baInitialDamping = 1e-4f;
    builder_ = slam::BaProblemBuilder::create(parameters_, 1);
  }

  template <class Solver>
  bool step(bool refine, slam::VioFactorData& out) {
    Stretch& data = stretch();
    data.variables.copyMapSubset(*data.room.map, *copy_);
    if (refine && builder_->solve(*copy_, data.variables) == 2) return false;
    builder_->evaluate(*copy_, data.variables, nullptr, nullptr, &normal_, &gradient_);
    const Eigen::Index rest = normal_.rows() - kKeptColumns;
    Solver solver(normal_.bottomRightCorner(rest, rest));
    const Eigen::MatrixXd coupling = normal_.topRightCorner(kKeptColumns, rest);
    reduced_ = normal_.topLeftCorner(kKeptColumns, kKeptColumns) -
               coupling * solver.solve(Eigen::MatrixXd(coupling.transpose()));
    reducedVector_ = gradient_.head(kKeptColumns) - coupling * solver.solve(gradient_.tail(rest));
    toBuiltInOrder();
    const slam::KeyFrame& a = copy_->keyFrame(kFirst, false);
    const slam::KeyFrame& b = copy_->keyFrame(kLast, false);
    return slam::makeVioFactor(a.pose, copy_->inertialState(kFirst).values.data(), b.pose,
                               copy_->inertialState(kLast).values.data(), information, vector,
                               out);
  }

  Eigen::MatrixXd information;
  Eigen::VectorXd vector;

 private:
  // Columns (a, b) with left increments δ become (b, a) with right increments d, δ = R d.
  void toBuiltInOrder() {
    Eigen::MatrixXd transform = Eigen::MatrixXd::Zero(kKeptColumns, kKeptColumns);
    for (const auto& [id, from, to] : {std::tuple<std::int32_t, int, int>{kFirst, 0, 15},
                                       std::tuple<std::int32_t, int, int>{kLast, 15, 0}}) {
      transform.block(from, to, kStateColumns, kStateColumns).setIdentity();
      transform.block<3, 3>(from + 3, to + 3) =
          copy_->keyFrame(id, false).pose.rotation.toRotationMatrix();
    }
    information = transform.transpose() * reduced_ * transform;
    vector = transform.transpose() * reducedVector_;
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::BaProblemBuilder> builder_;
  std::unique_ptr<slam::SlamMap> copy_ = slam::SlamMap::create();
  Eigen::MatrixXd normal_;
  Eigen::VectorXd gradient_;
  Eigen::MatrixXd reduced_;
  Eigen::VectorXd reducedVector_;
};

using DenseLdlt = Eigen::LDLT<Eigen::MatrixXd>;

struct SparseLdlt {
  explicit SparseLdlt(const Eigen::MatrixXd& matrix) : solver(matrix.sparseView()) {}
  template <class Right>
  Eigen::MatrixXd solve(const Right& right) const {
    return solver.solve(Eigen::MatrixXd(right));
  }
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver;
};

// The built-in prior at the unrefined point, as the marginalization prior computes it.
void comparePriors() {
  Stretch& data = stretch();
  const auto builder = slam::BaProblemBuilder::create(data.parameters, 2);
  auto copy = slam::SlamMap::create();
  data.variables.copyMapSubset(*data.room.map, *copy);
  slam::LinearPrior prior;
  builder->marginalize(*copy, data.variables,
                       {{slam::VariableKind::KEY_FRAME, kLast}, {slam::VariableKind::KEY_FRAME, kFirst}},
                       prior, 0.0f);
  CeresPath ceres;
  slam::VioFactorData factor{};
  ceres.step<DenseLdlt>(false, factor);
  const double scale = prior.matrix.cwiseAbs().maxCoeff();
  std::printf("built-in against Ceres prior: information %.2g, vector %.2g (relative)\n",
              (prior.matrix - ceres.information).cwiseAbs().maxCoeff() / scale,
              (prior.vector - ceres.vector).cwiseAbs().maxCoeff() /
                  std::max(prior.vector.cwiseAbs().maxCoeff(), 1e-300));
}

void BM_MarginalizationStepBuiltIn(benchmark::State& state) {
  Stretch& data = stretch();
  const auto prior = slam::createMarginalizationPrior(data.parameters);
  slam::VioFactorData factor{};
  util::Transform pose = util::Transform::identity();
  for (auto _ : state) {
    if (!prior->update(*data.room.map, data.variables, kFirst, kLast, factor, &pose, true)) {
      state.SkipWithError("the built-in step failed");
      break;
    }
    benchmark::DoNotOptimize(factor);
  }
}
BENCHMARK(BM_MarginalizationStepBuiltIn)->Unit(benchmark::kMillisecond);

template <class Solver>
void BM_MarginalizationStepCeres(benchmark::State& state) {
  CeresPath path;
  slam::VioFactorData factor{};
  for (auto _ : state) {
    if (!path.step<Solver>(true, factor)) {
      state.SkipWithError("the Ceres step failed");
      break;
    }
    benchmark::DoNotOptimize(factor);
  }
}
BENCHMARK_TEMPLATE(BM_MarginalizationStepCeres, DenseLdlt)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_MarginalizationStepCeres, SparseLdlt)->Unit(benchmark::kMillisecond);

// One merge on a fresh copy of the chain (the copy is not timed).
void BM_ImuFactorMergeOnTheMap(benchmark::State& state) {
  Stretch& data = stretch();
  const auto merger = slam::createImuFactorMerger(data.parameters);
  auto copy = slam::SlamMap::create();
  slam::BaProblemVariables all;
  all.assign(*data.room.map, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    all.copyMapSubset(*data.room.map, *copy);
    state.ResumeTiming();
    if (!merger->merge(*copy, copy->keyFrame(5, false), 6, -1)) {
      state.SkipWithError("the merge failed");
      break;
    }
  }
}
BENCHMARK(BM_ImuFactorMergeOnTheMap)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  comparePriors();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
