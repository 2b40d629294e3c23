/*
 * Runs a shared-pointer pool through a factory that numbers its items, so the order of hand-outs
 * and the moments of growth show in serials and a counter. An item is busy while a test holds its
 * pointer, and dropping that pointer frees it for a later call. The tests cover rotation, growth
 * by five, the limit of 100, factories that throw or return nothing, and items that outlive their
 * pool.
 */
#include "util/allocator.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace {

// Items carry the index in which the factory made them, so tests can tell which one they got.
struct Item {
  int serial = 0;
  std::string contents;
};

class AllocatorTest : public ::testing::Test {
 protected:
  util::Allocator<Item> makePool(std::size_t initialCount) {
    return util::Allocator<Item>(
        [this] {
          auto item = std::make_unique<Item>();
          // Post-increment: the first item gets serial 0, and made_ ends up as the number of items
          // made.
          item->serial = made_++;
          return item;
        },
        "test pool", initialCount);
  }

  // Takes `count` items and keeps them busy.
  static std::vector<int> takeAll(util::Allocator<Item>& pool, int count,
                                  std::vector<std::shared_ptr<Item>>& held) {
    std::vector<int> serials;
    for (int i = 0; i < count; ++i) {
      // Keeping the pointer in `held` is what makes the item busy; otherwise the next call could
      // hand it out again.
      held.push_back(pool.next());
      serials.push_back(held.back()->serial);
    }
    return serials;
  }

  int made_ = 0;
};

TEST_F(AllocatorTest, FreshPoolHandsOutIndexOneFirstAndGrowsByFive) {
  util::Allocator<Item> pool = makePool(0);
  EXPECT_EQ(made_, 0);
  std::vector<std::shared_ptr<Item>> held;
  // The search starts one past the cursor, which rests on 0 in a new pool, so item 0 comes last
  // after wrapping round.
  EXPECT_EQ(takeAll(pool, 5, held), (std::vector<int>{1, 2, 3, 4, 0}));
  EXPECT_EQ(made_, 5);
  // All five busy: the sixth call makes items 5 to 9 and hands out item 5.
  EXPECT_EQ(takeAll(pool, 1, held), (std::vector<int>{5}));
  EXPECT_EQ(made_, 10);
}

TEST_F(AllocatorTest, FreeItemsAreReusedInRotation) {
  util::Allocator<Item> pool = makePool(0);
  // Released at once, so every item stays free and the cursor walks round.
  std::vector<int> serials;
  for (int i = 0; i < 7; ++i) serials.push_back(pool.next()->serial);
  EXPECT_EQ(serials, (std::vector<int>{1, 2, 3, 4, 0, 1, 2}));
  EXPECT_EQ(made_, 5);
}

TEST_F(AllocatorTest, InitialCountIsMadeUpFront) {
  util::Allocator<Item> single = makePool(1);
  EXPECT_EQ(made_, 1);
  // With a single item the step past the cursor wraps back to index 0.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(single.next()->serial, 0);
  EXPECT_EQ(made_, 1);

  // Both pools count through made_, so it is reset to let the second pool's serials start at 0
  // too.
  made_ = 0;
  util::Allocator<Item> four = makePool(4);
  EXPECT_EQ(four.next()->serial, 1);
  EXPECT_EQ(made_, 4);
}

TEST_F(AllocatorTest, ReleasedItemIsTakenBeforeGrowing) {
  util::Allocator<Item> pool = makePool(0);
  std::vector<std::shared_ptr<Item>> held;
  takeAll(pool, 5, held);  // items 1, 2, 3, 4, 0: the cursor rests on item 0
  held[2].reset();         // item 3
  // From item 0 the search passes the busy items 1 and 2 and stops at 3.
  EXPECT_EQ(pool.next()->serial, 3);
  EXPECT_EQ(made_, 5);
}

TEST_F(AllocatorTest, ItemKeepsContentsOfPreviousUse) {
  util::Allocator<Item> pool = makePool(1);
  // The temporary pointer dies with the statement, so the single item is free again for the next
  // call.
  pool.next()->contents = "left over";
  EXPECT_EQ(pool.next()->contents, "left over");
}

TEST_F(AllocatorTest, CapacityIsOneHundred) {
  util::Allocator<Item> pool = makePool(0);
  std::vector<std::shared_ptr<Item>> held;
  takeAll(pool, 100, held);
  EXPECT_EQ(made_, 100);

  // At the limit next() throws while tryNext() returns null, and neither calls the factory again.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { pool.next(); }),
            "Quorlis error: Allocator `test pool` reached max capacity: 100.");
  EXPECT_EQ(pool.tryNext(), nullptr);
  EXPECT_EQ(made_, 100);

  // Releasing any one item lets the next call succeed without growing.
  const int released = held[41]->serial;
  held[41].reset();
  EXPECT_EQ(pool.next()->serial, released);
  EXPECT_EQ(made_, 100);
}

TEST_F(AllocatorTest, EmptyItemsAreNeverHandedOutAndCountTowardsCapacity) {
  int calls = 0;
  util::Allocator<Item> pool(
      [&calls] {
        ++calls;
        return std::unique_ptr<Item>();
      },
      "empty", 0);
  // A null item cannot satisfy the call, so this one next() goes on growing until all 100 places
  // are used up.
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { pool.next(); }),
            "Quorlis error: Allocator `empty` reached max capacity: 100.");
  EXPECT_EQ(calls, 100);
  EXPECT_EQ(pool.tryNext(), nullptr);
  EXPECT_EQ(calls, 100);
}

TEST_F(AllocatorTest, InitialCountBeyondCapacityIsAllowed) {
  // The limit holds back growth, not the initial count: all 120 items exist and can be handed out,
  // but no more follow.
  util::Allocator<Item> pool = makePool(120);
  EXPECT_EQ(made_, 120);
  std::vector<std::shared_ptr<Item>> held;
  takeAll(pool, 120, held);
  EXPECT_EQ(pool.tryNext(), nullptr);
  EXPECT_EQ(made_, 120);
}

TEST_F(AllocatorTest, EmptyFactoryIsRefused) {
  EXPECT_EQ(test_support::errorOf<std::runtime_error>(
                [] { util::Allocator<Item>(util::Allocator<Item>::Factory(), "pool", 0); }),
            "Quorlis error: x:54");
}

TEST_F(AllocatorTest, FactoryErrorPropagatesAndKeepsItemsMadeBefore) {
  int calls = 0;
  util::Allocator<Item> pool(
      [&calls]() -> std::unique_ptr<Item> {
        if (++calls == 3) throw std::runtime_error("factory failed");
        auto item = std::make_unique<Item>();
        // Serials start at 1 here, since `calls` is incremented before use: index 0 holds serial 1
        // and index 1 holds serial 2.
        item->serial = calls;
        return item;
      },
      "flaky", 0);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { pool.next(); }), "factory failed");
  // The two items made before the failure are there; the next call grows past them.
  std::shared_ptr<Item> first = pool.next();
  // Index 1 lies one past the resting cursor, so serial 2 comes first; while it is held, the
  // search wraps to serial 1.
  EXPECT_EQ(first->serial, 2);
  EXPECT_EQ(pool.next()->serial, 1);
}

TEST_F(AllocatorTest, DefaultFactoryMakesDefaultItems) {
  util::Allocator<Item> pool("defaults");
  std::shared_ptr<Item> item = pool.next();
  EXPECT_EQ(item->serial, 0);
  EXPECT_TRUE(item->contents.empty());
}

TEST_F(AllocatorTest, HeldItemsOutliveThePool) {
  std::weak_ptr<Item> watch;
  std::shared_ptr<Item> held;
  {
    util::Allocator<Item> pool = makePool(0);
    held = pool.next();
    // Only the pool keeps this item alive once the statement ends, so the weak pointer expires
    // together with the pool.
    watch = pool.next();
    held->contents = "kept";
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(held->contents, "kept");
  // A count of one shows that the pool gave up its own reference when it was destroyed.
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
