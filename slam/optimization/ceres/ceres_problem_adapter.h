#ifndef QUORLIS_SLAM_OPTIMIZATION_CERES_CERES_PROBLEM_ADAPTER_H
#define QUORLIS_SLAM_OPTIMIZATION_CERES_CERES_PROBLEM_ADAPTER_H

// What callers reach of a problem made by slam::createCeresProblemAdapter beyond the
// ProblemAdapter interface. Both fail with "Quorlis error: ..." for any other adapter.

#include <functional>

#include <ceres/solver.h>

#include "slam/optimization/core/problem_adapter.h"

namespace slam {

// The Ceres summary of the problem's last solve (Ceres defaults before the first).
const ceres::Solver::Summary& ceresSolveSummary(const ProblemAdapter& adapter);

// A change applied to the solver options of every later solve, after the problem has set its own
// (for example another linear solver, or tolerances of 0 for a fixed iteration count). An empty
// function removes it.
void setCeresSolverOptionsHook(ProblemAdapter& adapter,
                               std::function<void(ceres::Solver::Options&)> hook);

}  // namespace slam

#endif
