/*
 * Drives the Levenberg-Marquardt loop against a fake linearized system, so that each decision of
 * the loop can be checked without real residuals or matrices. A test queues the costs, and where
 * needed the solve results, that the system will hand back, runs iterate(), then compares the
 * returned result, the damping and the recorded sequence of calls. Costs are used up in call
 * order: normally one for the current state and one for the candidate of each iteration. The typed
 * tests repeat their checks in float and double.
 */
#include "slam/optimization/levenberg_marquardt.h"

#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Status = slam::LevenbergMarquardtStatus;

// A linearized system that answers from a script and records what the driver asks of it.
template <class Scalar>
class ScriptedSystem : public slam::LinearizedSystem<Scalar> {
 public:
  using Step = typename slam::LinearizedSystem<Scalar>::Step;

  // Takes one cost from the queue per call, so a test must queue as many as the driver will ask
  // for: front() on an empty deque is undefined.
  Scalar evaluate(Eigen::VectorXd& state, bool linearize) override {
    calls.push_back(linearize ? "evaluate linearized" : "evaluate");
    // Fills the state with the number of the call, so that no two evaluations in a recording leave
    // the same state behind.
    state.setConstant(static_cast<double>(calls.size()));
    const Scalar cost = costs.front();
    costs.pop_front();
    return cost;
  }
  void setDamping(double damping) override {
    calls.push_back("setDamping");
    dampings.push_back(damping);
  }
  void onStepRejected(double previousDamping, double cost) override {
    calls.push_back("onStepRejected");
    rejectedWith.push_back({previousDamping, cost});
  }
  bool solveStep(Step& step) override {
    calls.push_back("solveStep");
    // A non-zero step lets applyStep tell a real step from the zero step that undoes one.
    step.setConstant(Scalar(0.5));
    // An empty queue means success, so only a test about a failing solve has to fill it.
    const bool solved = solves.empty() || solves.front();
    if (!solves.empty()) solves.pop_front();
    return solved;
  }
  bool applyStep(const Eigen::VectorXd&, const Step& step) override {
    // Undoing a step shows up here as applying an exactly zero one; the tolerance of 0 keeps a
    // small step from being taken for it.
    calls.push_back(step.isZero(0) ? "restore" : "applyStep");
    return true;
  }
  // Answers with a constant and leaves no trace in `calls`, as does marginalize below.
  Scalar evaluateProblem(slam::LeastSquaresProblem<Scalar>*, Eigen::VectorXd&, bool) override {
    return 0;
  }
  bool marginalize(slam::LeastSquaresProblem<Scalar>*, int, int, Eigen::MatrixXd&, Eigen::VectorXd&,
                   Eigen::VectorXd&, double) override {
    return false;
  }

  std::deque<Scalar> costs;
  std::deque<bool> solves;
  std::vector<std::string> calls;
  std::vector<double> dampings;
  // One pair per rejection: the damping that failed and the cost before the step.
  std::vector<std::pair<double, double>> rejectedWith;
};

template <class Scalar>
class LevenbergMarquardtPrecision : public ::testing::Test {
 protected:
  // Each typed test thus begins RUNNING, with a damping of 0.01.
  void SetUp() override { driver->init(4, 3); }

  // Compares the costs exactly, which works because the scripted values are small integers or were
  // rounded to Scalar by the caller.
  void expectResult(const typename slam::LevenbergMarquardt<Scalar>::IterationResult& result,
                    Status status, bool accepted, double before, double after) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.accepted, accepted);
    EXPECT_EQ(result.costBefore, before);
    EXPECT_EQ(result.costAfter, after);
  }

  // Must stay declared before the driver, whose initializer takes its address; members are
  // destroyed in reverse order, so it also outlives the driver.
  ScriptedSystem<Scalar> system;
  std::unique_ptr<slam::LevenbergMarquardt<Scalar>> driver =
      slam::createLevenbergMarquardt<Scalar>(&system);
};

using Precisions = ::testing::Types<float, double>;
TYPED_TEST_SUITE(LevenbergMarquardtPrecision, Precisions);

TYPED_TEST(LevenbergMarquardtPrecision, ACostBelowTheThresholdConvergesWithoutASolve) {
  this->system.costs = {TypeParam(5e-7)};
  // The first evaluation already passes, so there is no candidate and costAfter is -1.
  this->expectResult(this->driver->iterate(), Status::CONVERGED, true,
                     static_cast<double>(TypeParam(5e-7)), -1);
  EXPECT_EQ(this->system.calls, (std::vector<std::string>{"evaluate linearized"}));
}

// Two accepted iterations take the damping from 0.01 over 0.001 to 0.0001. Both begin with a
// linearized evaluation, since an accepted step moves the point at which the equations were built.
TYPED_TEST(LevenbergMarquardtPrecision, AcceptedStepDividesTheDampingAndRelinearizes) {
  // A candidate cost equal to the current one is accepted.
  this->system.costs = {4, 3, 3, 3};
  this->expectResult(this->driver->iterate(), Status::RUNNING, true, 4, 3);
  this->expectResult(this->driver->iterate(), Status::RUNNING, true, 3, 3);
  EXPECT_NEAR(this->driver->damping(), 1e-4, 1e-18);
  const std::vector<std::string> expected = {
      "evaluate linearized", "setDamping", "solveStep", "applyStep", "evaluate",
      "evaluate linearized", "setDamping", "solveStep", "applyStep", "evaluate"};
  EXPECT_EQ(this->system.calls, expected);
  // The single-precision driver hands the damping rounded to float.
  EXPECT_EQ(this->system.dampings[0], static_cast<double>(static_cast<TypeParam>(0.01)));
}

// Costs 4 then 5 reject the step and raise the damping tenfold to 0.1. The second iteration
// evaluates without linearizing, because the values are back where the equations were built and
// only the damping differs; 4 then 1 is accepted.
TYPED_TEST(LevenbergMarquardtPrecision, RejectedStepRestoresAndRetriesOnTheSameEquations) {
  this->system.costs = {4, 5, 4, 1};
  this->expectResult(this->driver->iterate(), Status::RUNNING, false, 4, 5);
  EXPECT_NEAR(this->driver->damping(), 0.1, 1e-15);
  this->expectResult(this->driver->iterate(), Status::RUNNING, true, 4, 1);
  const std::vector<std::string> expected = {
      "evaluate linearized", "setDamping", "solveStep",  "applyStep", "evaluate",  "restore",
      "onStepRejected",      "evaluate",   "setDamping", "solveStep", "applyStep", "evaluate"};
  EXPECT_EQ(this->system.calls, expected);
  ASSERT_EQ(this->system.rejectedWith.size(), 1u);
  // The callback gets the damping of the failed attempt, 0.01, and the cost before it, 4: neither
  // the raised damping nor the candidate's 5.
  EXPECT_EQ(this->system.rejectedWith[0].first, static_cast<double>(static_cast<TypeParam>(0.01)));
  EXPECT_EQ(this->system.rejectedWith[0].second, 4.0);
}

// The accepted second step brings the damping from 0.1 back to 0.01 and clears the count, so the
// first rejection does not add to the ten that follow.
TYPED_TEST(LevenbergMarquardtPrecision, TenConsecutiveRejectionsStopTheDriver) {
  // One rejection, an accepted step, then ten rejections.
  this->system.costs = {4, 5, 4, 3};
  for (int i = 0; i < 10; ++i) this->system.costs.insert(this->system.costs.end(), {3, 8});
  this->driver->iterate();
  this->driver->iterate();
  EXPECT_EQ(this->driver->rejections(), 0);
  for (int i = 1; i <= 10; ++i) {
    const auto result = this->driver->iterate();
    // The tenth rejection itself reports STOPPED, not the call after it.
    EXPECT_EQ(result.status, i < 10 ? Status::RUNNING : Status::STOPPED) << i;
  }
  EXPECT_NEAR(this->driver->damping(), 1e8, 1e-6);
  // Stopped: nothing more is asked of the system until init.
  const std::size_t calls = this->system.calls.size();
  this->expectResult(this->driver->iterate(), Status::STOPPED, false, -1, -1);
  EXPECT_EQ(this->system.calls.size(), calls);
  this->driver->init(4, 3);
  EXPECT_EQ(this->driver->status(), Status::RUNNING);
  EXPECT_EQ(this->driver->damping(), 0.01);
}

// No accepted step comes in between here: ten tenfold raises straight from init give 0.01 · 10¹⁰ =
// 1e8.
TYPED_TEST(LevenbergMarquardtPrecision, TenRejectionsFromTheInitialDampingEndAtOneHundredMillion) {
  for (int i = 0; i < 10; ++i) this->system.costs.insert(this->system.costs.end(), {3, 8});
  for (int i = 0; i < 10; ++i) this->driver->iterate();
  EXPECT_EQ(this->driver->status(), Status::STOPPED);
  EXPECT_NEAR(this->driver->damping(), 1e8, 1e-6);
}

// With no step to try, the driver reports twice the current cost, 2 · 3 = 6, and treats it as a
// rejection. One queued cost is enough because no candidate is evaluated, and no restore follows
// because nothing was applied.
TYPED_TEST(LevenbergMarquardtPrecision, AFailedSolveCountsAsADoubledCost) {
  this->system.costs = {3};
  this->system.solves = {false};
  this->expectResult(this->driver->iterate(), Status::RUNNING, false, 3, 6);
  EXPECT_NEAR(this->driver->damping(), 0.1, 1e-15);
  const std::vector<std::string> expected = {"evaluate linearized", "setDamping", "solveStep",
                                             "onStepRejected"};
  EXPECT_EQ(this->system.calls, expected);
}

// Convergence at the candidate leaves the damping at 0.01 instead of dividing it, and the
// evaluation is the last call, so the step is not undone.
TYPED_TEST(LevenbergMarquardtPrecision, ACandidateBelowTheThresholdConvergesAndKeepsTheStep) {
  this->system.costs = {3, TypeParam(1e-7)};
  this->expectResult(this->driver->iterate(), Status::CONVERGED, true, 3,
                     static_cast<double>(TypeParam(1e-7)));
  EXPECT_EQ(this->system.calls.back(), "evaluate");
  EXPECT_EQ(this->driver->damping(), 0.01);
}

// A negative cost at the current state fails before a step is tried. At the candidate it is an
// error and not a large decrease: the step is undone, and costAfter is -1 rather than the -2 the
// system returned.
TYPED_TEST(LevenbergMarquardtPrecision, NegativeCostsFail) {
  this->system.costs = {-1};
  this->expectResult(this->driver->iterate(), Status::FAILED, false, -1, -1);
  this->driver->init(4, 3);
  this->system.calls.clear();
  this->system.costs = {3, -2};
  this->expectResult(this->driver->iterate(), Status::FAILED, false, 3, -1);
  EXPECT_EQ(this->system.calls.back(), "restore");
}

// A non-finite cost is fatal at the current state, but at the candidate it only rejects the step,
// since the values before it are still usable.
TYPED_TEST(LevenbergMarquardtPrecision, ACostThatIsNotFiniteNeverPasses) {
  const TypeParam nan = std::numeric_limits<TypeParam>::quiet_NaN();
  const TypeParam infinity = std::numeric_limits<TypeParam>::infinity();
  for (const TypeParam start : {nan, infinity}) {
    this->driver->init(4, 3);
    this->system.costs = {start};
    EXPECT_EQ(this->driver->iterate().status, Status::FAILED);
  }
  // At the candidate: a rejected step, the values restored and the damping raised.
  for (const TypeParam candidate : {nan, infinity}) {
    this->driver->init(4, 3);
    // Index 5 below counts from this iteration's first call: five calls lead up to the candidate's
    // cost and the sixth is the restore.
    this->system.calls.clear();
    this->system.costs = {3, candidate};
    const auto result = this->driver->iterate();
    EXPECT_EQ(result.status, Status::RUNNING);
    EXPECT_FALSE(result.accepted);
    EXPECT_EQ(this->system.calls[5], "restore");
    EXPECT_NEAR(this->driver->damping(), 0.1, 1e-15);
  }
}

// init puts the damping at 0.01 whatever was set before, so a caller's own value has to be set
// after it.
TEST(LevenbergMarquardt, SetDampingBeforeInitHasNoEffect) {
  ScriptedSystem<double> system;
  const auto driver = slam::createLevenbergMarquardt<double>(&system);
  EXPECT_EQ(driver->status(), Status::NOT_INITIALIZED);
  driver->setDamping(3.0);
  driver->init(1, 1);
  EXPECT_EQ(driver->damping(), 0.01);
  driver->setDamping(3.0);
  EXPECT_EQ(driver->damping(), 3.0);
}

// The smallest positive double divided by ten rounds to 0. A tenfold raise leaves zero at zero, so
// a retry would solve the same system again; the driver stops at this first rejection instead of
// the tenth.
TEST(LevenbergMarquardt, ADampingDividedDownToZeroStopsAtTheNextRejection) {
  ScriptedSystem<double> system;
  const auto driver = slam::createLevenbergMarquardt<double>(&system);
  driver->init(1, 1);
  driver->setDamping(std::numeric_limits<double>::denorm_min());
  // 4 to 3 accepts the first step; 3 to 5 rejects the second, when the damping is already 0.
  system.costs = {4, 3, 3, 5};
  EXPECT_TRUE(driver->iterate().accepted);
  EXPECT_EQ(driver->damping(), 0.0);
  const auto result = driver->iterate();
  EXPECT_FALSE(result.accepted);
  EXPECT_EQ(result.status, Status::STOPPED);
}

}  // namespace
