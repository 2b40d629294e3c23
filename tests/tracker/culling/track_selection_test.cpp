/*
 * Runs the candidate selection rules on hand-worked lists and on random ones, and compares the
 * survivors and their order. Tests add candidates to a strategy, call a selection and turn the
 * returned list into (source, target, tag) triples. A selection drops candidates from the strategy
 * itself, so tests call clear() before they fill it again for the next rule or round.
 */
#include "tracker/culling/track_selection.h"

#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Candidate = tracker::TrackCulling::Candidate;

// (source, target, tag) of each candidate, in order.
std::vector<std::tuple<int, int, int>> keys(const std::vector<Candidate>& candidates) {
  std::vector<std::tuple<int, int, int>> out;
  for (const Candidate& c : candidates) out.emplace_back(c.sourceIndex, c.targetIndex, c.tag);
  return out;
}

// Lets a test loop over the rules by number. Rule 3 is the per-target limit at one, and any number
// outside 0 to 3 only sorts, dropping nothing. The list is passed on by reference, so callers here
// read it before the next clear().
const std::vector<Candidate>& select(tracker::TrackCullingStrategy& strategy, int rule) {
  switch (rule) {
    case 0:
      return strategy.selectOneToOne();
    case 1:
      return strategy.selectUniqueTarget();
    case 2:
      return strategy.selectUniqueSource();
    case 3:
      return strategy.selectPerTarget(1);
    default:
      return strategy.sortByScore();
  }
}

TEST(TrackSelection, EmptyCandidatesGiveEmptySelections) {
  auto strategy = tracker::TrackCullingStrategy::create();
  for (int rule = 0; rule < 5; ++rule) {
    strategy->clear();
    EXPECT_TRUE(select(*strategy, rule).empty()) << "rule " << rule;
  }
}

TEST(TrackSelection, EachRuleKeepsTheCheapestUnderItsUniqueness) {
  // (source, target, score): the cheapest pair shares its target with the dearest one.
  const std::vector<Candidate> input = {
      {1, 7, 10, 0.5f}, {2, 7, 11, 0.2f}, {1, 8, 12, 0.3f}, {3, 8, 13, 0.1f}, {3, 9, 14, 0.4f}};
  struct Case {
    int rule;
    std::vector<std::tuple<int, int, int>> expected;
  };
  // Under rule 1 a source may repeat, so (3, 9) stays; under rule 2 a target may repeat, so (1, 8)
  // stays and then takes source 1 from (1, 7). Rule 3 must equal rule 1, since a limit of one per
  // target is target uniqueness.
  const Case cases[] = {
      // (3, 8) first; (2, 7) free; (1, 8) loses target 8; (3, 9) loses source 3; (1, 7) target 7.
      {0, {{3, 8, 13}, {2, 7, 11}}},
      {1, {{3, 8, 13}, {2, 7, 11}, {3, 9, 14}}},
      {2, {{3, 8, 13}, {2, 7, 11}, {1, 8, 12}}},
      {3, {{3, 8, 13}, {2, 7, 11}, {3, 9, 14}}},
      {4, {{3, 8, 13}, {2, 7, 11}, {1, 8, 12}, {3, 9, 14}, {1, 7, 10}}},
  };
  auto strategy = tracker::TrackCullingStrategy::create();
  for (const Case& c : cases) {
    strategy->clear();
    for (const Candidate& candidate : input) strategy->add(candidate);
    EXPECT_EQ(keys(select(*strategy, c.rule)), c.expected) << "rule " << c.rule;
  }
}

TEST(TrackSelection, SmallExampleOfAllThreeUniquenessRules) {
  auto strategy = tracker::TrackCullingStrategy::create();
  // (2, 7) goes first at 0.2 and (1, 8) at 0.3 shares nothing with it. (1, 7) at 0.5 then finds
  // both its source and its target taken, so all three rules drop it.
  const std::vector<Candidate> input = {{1, 7, -1, 0.5f}, {2, 7, -1, 0.2f}, {1, 8, -1, 0.3f}};
  const std::vector<std::tuple<int, int, int>> expected = {{2, 7, -1}, {1, 8, -1}};
  for (int rule = 0; rule < 3; ++rule) {
    strategy->clear();
    for (const Candidate& candidate : input) strategy->add(candidate);
    EXPECT_EQ(keys(select(*strategy, rule)), expected) << "rule " << rule;
  }
}

TEST(TrackSelection, EqualScoresKeepTheOrderOfAdding) {
  auto strategy = tracker::TrackCullingStrategy::create();
  strategy->add({4, 1, 0, 0.25f});
  strategy->add({5, 1, 1, 0.25f});
  strategy->add({6, 2, 2, 0.25f});
  // Added last but cheapest, so it comes first and takes target 2 from tag 2. Tags 0 and 1 tie on
  // target 1, and the one added first wins.
  strategy->add({7, 2, 3, 0.125f});
  EXPECT_EQ(keys(strategy->selectUniqueTarget()),
            (std::vector<std::tuple<int, int, int>>{{7, 2, 3}, {4, 1, 0}}));
}

TEST(TrackSelection, PerTargetKeepsTheCheapestOfEachTarget) {
  auto strategy = tracker::TrackCullingStrategy::create();
  const auto fill = [&] {
    strategy->clear();
    // Scores fall from 5 to 1 as i rises, so the cheapest candidates of target 3 are the last ones
    // added.
    for (int i = 0; i < 5; ++i) strategy->add({i, 3, i, static_cast<float>(5 - i)});
    // Dearer than everything on target 3, yet it must survive, because the limit counts within
    // each target.
    strategy->add({9, 4, 9, 10.0f});
  };
  fill();
  EXPECT_TRUE(strategy->selectPerTarget(0).empty());
  fill();
  EXPECT_EQ(keys(strategy->selectPerTarget(2)),
            (std::vector<std::tuple<int, int, int>>{{4, 3, 4}, {3, 3, 3}, {9, 4, 9}}));
  // A second selection without clearing works on the kept ones.
  EXPECT_EQ(keys(strategy->selectPerTarget(1)),
            (std::vector<std::tuple<int, int, int>>{{4, 3, 4}, {9, 4, 9}}));
}

// The greedy assignment: a matching in which every dropped candidate conflicts with a kept one
// that is at most as expensive and came first.
TEST(TrackSelection, OneToOneIsTheGreedyMatchingByCost) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> index(0, 14);
  std::uniform_int_distribution<int> score(0, 20);  // many ties
  auto strategy = tracker::TrackCullingStrategy::create();
  for (int round = 0; round < 20; ++round) {
    strategy->clear();
    std::vector<Candidate> input;
    for (int i = 0; i < 60; ++i) {
      // Eighths are exact in float, so equal draws stay exact ties. The tag is the order of
      // adding, which decides those ties below.
      input.push_back({index(rng), index(rng), i, static_cast<float>(score(rng)) / 8.0f});
      strategy->add(input.back());
    }
    const std::vector<Candidate> kept = strategy->selectOneToOne();
    std::set<int> sources;
    std::set<int> targets;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      EXPECT_TRUE(sources.insert(kept[k].sourceIndex).second);
      EXPECT_TRUE(targets.insert(kept[k].targetIndex).second);
      if (k > 0) {
        EXPECT_LE(kept[k - 1].score, kept[k].score);
      }
    }
    for (const Candidate& c : input) {
      bool isKept = false;
      bool blocked = false;
      for (const Candidate& k : kept) {
        isKept |= k.tag == c.tag;
        // Strict on both score and tag, so a candidate never counts as earlier than itself and
        // cannot block itself.
        const bool earlier = k.score < c.score || (k.score == c.score && k.tag < c.tag);
        blocked |= earlier && (k.sourceIndex == c.sourceIndex || k.targetIndex == c.targetIndex);
      }
      // Exactly one must hold: a kept candidate with an earlier rival breaks the matching, and a
      // dropped one without a rival was lost for no reason.
      EXPECT_NE(isKept, blocked) << "candidate " << c.tag;
    }
  }
}

TEST(TrackSelection, ClearKeepsNothingOfTheLastCycle) {
  auto strategy = tracker::TrackCullingStrategy::create();
  strategy->add({1, 1, 0, 0.5f});
  strategy->selectOneToOne();
  strategy->clear();
  strategy->add({1, 1, 1, 0.7f});
  // The keys of the earlier selection do not block this one.
  EXPECT_EQ(keys(strategy->selectOneToOne()), (std::vector<std::tuple<int, int, int>>{{1, 1, 1}}));
}

}  // namespace
