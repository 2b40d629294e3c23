#include "odometry/core/pools.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace odometry {
namespace {

// The number of distinct elements a pool hands out in a row when every element is returned at
// once: the pool's size, since free elements are reused in rotation.
template <class Pool>
std::size_t rotationLength(Pool& pool) {
  const auto first = pool.next().get();
  std::size_t count = 1;
  while (pool.next().get() != first) ++count;
  return count;
}

TEST(PoolsTest, PoolsStartWithFiveAndGrowByFive) {
  const std::unique_ptr<PoseTrailPool> pool = createBackendPoseTrailPool();
  EXPECT_EQ(rotationLength(*pool), 5u);
  std::vector<std::shared_ptr<PoseTrailList>> held;
  for (int i = 0; i < 6; ++i) held.push_back(pool->next());  // the sixth needs a sixth element
  held.clear();
  EXPECT_EQ(rotationLength(*pool), 10u);
}

TEST(PoolsTest, ElementsStartEmptyAndComeBackAsTheyWereLeft) {
  const std::unique_ptr<OutputFeaturePool> features = createSessionPointCloudPool();
  EXPECT_TRUE(features->next()->empty());
  for (int i = 0; i < 5; ++i) features->next()->resize(3);
  EXPECT_EQ(features->next()->size(), 3u);  // the pool never clears an element

  const std::unique_ptr<SlamInputPool> inputs = createSlamInputPool();
  EXPECT_EQ(inputs->next()->frameNumber, -1);
}

// Each pool names itself when all 100 of its elements are held.
TEST(PoolsTest, AFullPoolFailsNamingItself) {
  std::vector<std::shared_ptr<void>> held;
  const auto exhaust = [&held](auto& pool) {
    for (int i = 0; i < 100; ++i) held.push_back(pool.next());
    return test_support::errorOf<std::runtime_error>([&pool] { pool.next(); });
  };
  const std::unique_ptr<PoseTrailPool> backend = createBackendPoseTrailPool();
  const std::unique_ptr<PoseTrailPool> transformer = createTransformerPoseTrailPool();
  const std::unique_ptr<OutputFeaturePool> features = createSessionPointCloudPool();
  const std::unique_ptr<SlamInputPool> inputs = createSlamInputPool();
  EXPECT_EQ(exhaust(*backend),
            "Quorlis error: Allocator `backend pose trail` reached max capacity: 100.");
  EXPECT_EQ(exhaust(*transformer),
            "Quorlis error: Allocator `coordinate transformer pose trail` reached max capacity: "
            "100.");
  EXPECT_EQ(exhaust(*features),
            "Quorlis error: Allocator `session point cloud` reached max capacity: 100.");
  EXPECT_EQ(exhaust(*inputs),
            "Quorlis error: Allocator `SLAM input store` reached max capacity: 100.");
  // An element let go of outside is free again.
  held.erase(held.begin());
  EXPECT_NO_THROW(backend->next());
}

}  // namespace
}  // namespace odometry
