#ifndef QUORLIS_TESTS_SUPPORT_OUTPUT_EXPECTATIONS_H
#define QUORLIS_TESTS_SUPPORT_OUTPUT_EXPECTATIONS_H

#include <vector>

#include <gtest/gtest.h>

#include "odometry/core/output.h"

namespace test_support {

// Two runs' outputs are the same: count, times, tags, statuses and qualities, poses, motion,
// position covariances, pose-trail lengths and feature counts, bit for bit.
inline void expectSameOutputs(const std::vector<odometry::Output>& a,
                              const std::vector<odometry::Output>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t k = 0; k < a.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(a[k].time, b[k].time);
    EXPECT_EQ(a[k].tag, b[k].tag);
    EXPECT_EQ(a[k].status, b[k].status);
    EXPECT_EQ(a[k].trackingQuality, b[k].trackingQuality);
    EXPECT_EQ(a[k].getPosition(), b[k].getPosition());
    EXPECT_EQ(a[k].getOrientation(), b[k].getOrientation());
    EXPECT_EQ(a[k].velocity, b[k].velocity);
    EXPECT_EQ(a[k].positionCovariance, b[k].positionCovariance);
    EXPECT_EQ(a[k].angularVelocity, b[k].angularVelocity);
    EXPECT_EQ(a[k].poseTrailSize(), b[k].poseTrailSize());
    ASSERT_EQ(a[k].features != nullptr, b[k].features != nullptr);
    if (a[k].features) {
      EXPECT_EQ(a[k].features->size(), b[k].features->size());
    }
  }
}

}  // namespace test_support

#endif
