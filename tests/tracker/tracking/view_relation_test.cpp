// The verdict on two cameras' views from the correlations of their cross-camera matches: the
// median over the newest matches and those of the call; none on too few.

#include "tracker/tracking/view_relation.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Calls = std::vector<std::vector<float>>;
using Verdict = tracker::ViewRelation::Verdict;
constexpr Verdict R = Verdict::RELATED;
constexpr Verdict U = Verdict::UNRELATED;
constexpr Verdict D = Verdict::UNDECIDED;

std::vector<float> repeated(int count, float correlation) {
  return std::vector<float>(count, correlation);
}

TEST(ViewRelation, MedianOverTheNewestMatches) {
  struct Case {
    const char* name;
    Calls calls;
    std::vector<Verdict> verdicts;  // one per call
  };
  const Case cases[] = {
      {"views of one scene", {repeated(40, 0.95f), repeated(3, 0.96f)}, {R, R}},
      {"unrelated views", {repeated(40, 0.15f), repeated(2, 0.2f)}, {U, U}},
      // Too few to tell until there are eight in all.
      {"few related matches", {repeated(3, 0.9f), repeated(4, 0.9f), {0.9f}}, {D, D, R}},
      {"few unrelated matches", {repeated(3, 0.1f), repeated(4, 0.1f), {0.1f}}, {D, D, U}},
      // Stray matches of related views do not condemn them, nor a call of a few low ones.
      {"strays among related matches",
       {{0.97f, 0.05f, 0.96f, -0.1f, 0.95f, 0.98f, 0.2f, 0.99f, 0.93f}, repeated(3, 0.1f)},
       {R, R}},
      // A call of many matches outweighs the 32 remembered ones: views that agree again are
      // related again at once, and the other way round.
      {"related again", {repeated(40, 0.1f), repeated(40, 0.9f)}, {U, R}},
      {"unrelated from now on", {repeated(40, 0.9f), repeated(40, 0.1f)}, {R, U}},
      {"at the bound", {repeated(8, 0.5f)}, {R}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tracker::ViewRelation relation(0.5f);
    EXPECT_TRUE(std::isnan(relation.median()));
    for (std::size_t k = 0; k < c.calls.size(); ++k) {
      EXPECT_EQ(relation.judge(c.calls[k]), c.verdicts[k]) << "call " << k;
    }
  }
}

TEST(ViewRelation, RemembersOnlyTheNewestMatches) {
  tracker::ViewRelation relation(0.5f);
  ASSERT_EQ(relation.judge(repeated(100, 0.0f)), U);
  EXPECT_FLOAT_EQ(relation.median(), 0.0f);
  // 32 related matches replace every remembered unrelated one.
  ASSERT_EQ(relation.judge(repeated(32, 0.9f)), R);
  EXPECT_EQ(relation.judge({0.0f}), R);
  EXPECT_FLOAT_EQ(relation.median(), 0.9f);
}

}  // namespace
