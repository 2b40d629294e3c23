/*
 * Reduces a problem to an information-form prior over a chosen list of variables. The list is
 * checked first, then the problem is attached and the solver eliminates everything outside the
 * leading unknowns. Its result comes in the problem's layout order and is copied block by block
 * into the order of the list, together with the values at which it was linearized. The last step
 * rejects NaN and oversized coefficients, so the prior is usable only when marginalize returns
 * true.
 */
#include "slam/optimization/marginalization/marginalizer.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <absl/container/flat_hash_set.h>

namespace slam {
namespace {

// Largest magnitude of a usable coefficient of the prior.
constexpr double kLargestCoefficient = 1e20;

// An empty matrix or vector counts as 0, because maxCoeff needs at least one coefficient. The
// result says nothing reliable about NaN, which the caller tests separately.
template <class Derived>
double largestMagnitude(const Eigen::MatrixBase<Derived>& values) {
  return values.size() == 0 ? 0.0 : values.cwiseAbs().maxCoeff();
}

// Why the kept list cannot be marginalized onto, written as a warning; false when it can.
bool refuseKeptList(const std::vector<KeptVariable>& kept, int reducedSize) {
  if (kept.empty()) {
    std::fputs("Quorlis WARN: marginalization refused: the list of kept variables is empty\n",
               stderr);
    return true;
  }
  absl::flat_hash_set<const VariableBlock*> seen;
  int keptUnknowns = 0;
  for (const KeptVariable& entry : kept) {
    const void* address = entry.address;
    if (!entry.variable) {
      std::fprintf(stderr,
                   "Quorlis WARN: marginalization refused: %p is not a variable of the problem\n",
                   address);
      return true;
    }
    if (entry.variable->isFixed()) {
      std::fprintf(stderr, "Quorlis WARN: marginalization refused: the kept variable %p is fixed\n",
                   address);
      return true;
    }
    // Duplicates are found by variable block, not by the listed address. A repeated block would be
    // counted twice in keptUnknowns and break the tiling argument below.
    if (!seen.insert(entry.variable).second) {
      std::fprintf(stderr,
                   "Quorlis WARN: marginalization refused: the variable %p is listed twice\n",
                   address);
      return true;
    }
    keptUnknowns += entry.variable->tangentSize;
  }
  // Distinct variables whose ranges all end within [0, d), their sizes summing to d, tile it.
  for (const KeptVariable& entry : kept) {
    // Sizes 6 and 3 give 9 kept unknowns, so offsets 0 and 6 pass in either list order. If the
    // block of 3 started at 9 it would end at 12 and be refused, since unknowns 6 to 8 would
    // belong to a variable that is not kept.
    const int end = entry.variable->tangentOffset + entry.variable->tangentSize;
    if (entry.variable->tangentOffset < 0 || end > keptUnknowns || keptUnknowns > reducedSize) {
      std::fprintf(stderr,
                   "Quorlis WARN: marginalization refused: the kept variables are not the "
                   "leading unknowns of the problem (%p at unknowns %d to %d, %d kept, %d "
                   "poses and cameras)\n",
                   static_cast<const void*>(entry.address), entry.variable->tangentOffset, end,
                   keptUnknowns, reducedSize);
      return true;
    }
  }
  return false;
}

}  // namespace

bool Marginalizer::marginalize(const std::vector<KeptVariable>& kept, int reducedSize,
                               const std::function<bool()>& attach, SparseSolver& solver,
                               Eigen::VectorXd& state, LinearPrior& prior, float damping) {
  // Refusing here leaves the prior untouched and attach uncalled. The loops below also rely on it,
  // as they dereference each entry's variable without a null test.
  if (refuseKeptList(kept, reducedSize)) return false;
  int keptUnknowns = 0;
  int keptValues = 0;
  for (const KeptVariable& entry : kept) {
    keptUnknowns += entry.variable->tangentSize;
    keptValues += entry.variable->ambientSize;
  }

  matrix_.resize(keptUnknowns, keptUnknowns);
  vector_.resize(keptUnknowns);
  // The kind is set again because a reused prior may be in square-root form. From here on a false
  // return can leave the prior resized or partly filled.
  prior.kind = LinearPrior::kInformationForm;
  prior.matrix.resize(keptUnknowns, keptUnknowns);
  prior.vector.resize(keptUnknowns);
  prior.linearizationPoint.resize(keptValues);

  // No damping of the driver's own: it restarts from its initial damping.
  if (!attach()) {
    std::fputs("Quorlis WARN: unexpected empty problem\n", stderr);
    return false;
  }
  if (!solver.marginalize(0, keptUnknowns, matrix_, vector_, state, damping)) return false;

  // From the layout's order into the list's order.
  int tangent = 0;
  // Running offsets into the prior, advanced in list order, while the variables' own offsets
  // address the solver's output. They are separate because a variable's ambient size can differ
  // from its tangent size.
  int ambient = 0;
  for (const KeptVariable& row : kept) {
    const VariableBlock& variable = *row.variable;
    prior.linearizationPoint.segment(ambient, variable.ambientSize) =
        state.segment(variable.ambientOffset, variable.ambientSize);
    prior.vector.segment(tangent, variable.tangentSize) =
        vector_.segment(variable.tangentOffset, variable.tangentSize);
    int columnTangent = 0;
    for (const KeptVariable& column : kept) {
      const VariableBlock& other = *column.variable;
      // Rows and columns are permuted alike, which keeps the matrix symmetric if the solver's was.
      // If the list names a block of size 3 at offset 6 before one of size 6 at offset 0, the
      // block at (6, 6) moves to (0, 0) and the one at (0, 0) to (3, 3).
      prior.matrix.block(tangent, columnTangent, variable.tangentSize, other.tangentSize) =
          matrix_.block(variable.tangentOffset, other.tangentOffset, variable.tangentSize,
                        other.tangentSize);
      columnTangent += other.tangentSize;
    }
    tangent += variable.tangentSize;
    ambient += variable.ambientSize;
  }

  const double largest = std::max(largestMagnitude(prior.matrix), largestMagnitude(prior.vector));
  const bool hasNaN = prior.matrix.hasNaN() || prior.vector.hasNaN();
  // NaN needs its own test because it compares false with the limit; an infinite entry is caught
  // by the limit itself.
  if (hasNaN || largest > kLargestCoefficient) {
    std::fprintf(stderr,
                 "Quorlis WARN: marginalization failed numerically with large coefficients "
                 "(%g > %g)\n",
                 hasNaN ? std::nan("") : largest, kLargestCoefficient);
    return false;
  }
  return true;
}

}  // namespace slam
