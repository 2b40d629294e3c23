/*
 * Drives an `IdMap<double>` and a simple model side by side and demands that they agree. The model
 * is a `std::map` for the values plus a vector for the insertion order, because the sorted map
 * alone could not show a lost order. One test makes 20000 random steps with a fixed seed, so a
 * failing run repeats exactly. The other walks through the empty, cleared, copied and reserved
 * states by hand.
 */
#include "util/id_map.h"

#include <algorithm>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Map = util::IdMap<double>;

// Iterates the map itself rather than looking ids up, so the result shows the order in which
// iteration yields the entries.
std::vector<int> idsInOrder(const Map& map) {
  std::vector<int> ids;
  for (const auto& entry : map) ids.push_back(entry.first);
  return ids;
}

// Random insertions, overwrites and erasures (single ids, by value, by id) against std::map and
// an insertion-order list, through several index growths; ids include negative ones and runs of
// consecutive ids that share high bits.
TEST(IdMapTest, FollowsReferenceMapAndKeepsInsertionOrder) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> idDraw(-300, 700);
  std::uniform_int_distribution<int> action(0, 9);
  Map map;
  std::map<int, double> reference;
  std::vector<int> order;
  for (int step = 0; step < 20000; ++step) {
    const int id = idDraw(random);
    const int a = action(random);
    if (a < 6) {
      // Only a new id joins the order: overwriting keeps an entry's place, while an id erased and
      // inserted again goes to the end.
      if (reference.count(id) == 0) order.push_back(id);
      map[id] = step;
      reference[id] = step;
    } else if (a < 8) {
      const std::size_t erased = map.erase(id);
      ASSERT_EQ(erased, reference.erase(id));
      if (erased) order.erase(std::find(order.begin(), order.end(), id));
    } else if (a == 8) {
      const int parity = step % 2;
      // Matches ids whose parity equals that of the step, not just odd ones. Adding 2 handles
      // negative ids: -3 % 2 is -1, which becomes 1.
      const auto odd = [parity](int x) { return ((x % 2) + 2) % 2 == parity; };
      std::size_t expected = 0;
      for (auto it = reference.begin(); it != reference.end();) {
        if (odd(it->first) && it->first > id) {
          it = reference.erase(it);
          ++expected;
        } else {
          ++it;
        }
      }
      const auto goes = [&](int x) { return odd(x) && x > id; };
      order.erase(std::remove_if(order.begin(), order.end(), goes), order.end());
      // Steps 0 and 1 of each four erase by id, 2 and 3 by value, so both calls meet both
      // parities.
      ASSERT_EQ(step % 4 < 2 ? map.eraseIds(goes)
                             : map.eraseIf([&](const Map::value_type& e) { return goes(e.first); }),
                expected);
    } else {
      ASSERT_EQ(map.contains(id), reference.count(id) == 1);
      const auto found = map.find(id);
      ASSERT_EQ(found != map.end(), reference.count(id) == 1);
      if (found != map.end()) {
        ASSERT_EQ(found->first, id);
        ASSERT_EQ(found->second, reference.at(id));
        ASSERT_EQ(map.at(id), reference.at(id));
      } else {
        ASSERT_THROW(map.at(id), std::out_of_range);
      }
    }
    ASSERT_EQ(map.size(), reference.size());
    if (step % 500 == 0) {
      ASSERT_EQ(idsInOrder(map), order);
    }
  }
  ASSERT_EQ(idsInOrder(map), order);
  for (const auto& [id, value] : reference) ASSERT_EQ(map.at(id), value) << id;
}

TEST(IdMapTest, EmptyClearedAndCopiedMaps) {
  Map map;
  // A const view of the same map, so that `find`, `end` and `at` are also exercised through a
  // const reference.
  const Map& constMap = map;
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(0));
  EXPECT_EQ(constMap.find(0), constMap.end());
  EXPECT_THROW(constMap.at(0), std::out_of_range);
  EXPECT_EQ(map.erase(0), 0u);
  EXPECT_EQ(map.eraseIds([](int) { return true; }), 0u);

  for (int id = 0; id < 100; ++id) map[id] = id;
  Map copy = map;
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(map.contains(5));
  // Id 5 was present before the clear, so this insertion must create a fresh entry instead of
  // reaching a leftover one; the copy keeps its own 5.
  map[5] = -1;
  EXPECT_EQ(map.size(), 1u);
  EXPECT_EQ(copy.size(), 100u);
  EXPECT_EQ(copy.at(5), 5);
  // Reserving keeps the entries and their order and grows the index for what follows.
  copy.reserve(300);
  EXPECT_EQ(copy.size(), 100u);
  for (int id = 100; id < 300; ++id) copy[id] = id;
  for (int id = 0; id < 300; ++id) ASSERT_EQ(copy.at(id), id);
  EXPECT_EQ(copy.begin()->first, 0);
  // A default-constructed value for a new id, the stored one for a present id.
  EXPECT_EQ(copy[400], 0);
  EXPECT_EQ(copy[7], 7);
}

}  // namespace
