// The IMU spike filter on scripted streams.

#include "odometry/modules/imu_spike_filter.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct SpikeCase {
  const char* name;
  std::uint64_t countLimit;
  double radius;
  // x components of the samples, one per time step 0, 1, 2, ...
  std::vector<double> input;
  // After each sample: the (time, x) pairs that pop hands out, as "t:x" joined by spaces.
  std::vector<std::string> output;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const SpikeCase& value, std::ostream* os) { *os << value.name; }

std::string popAll(odometry::ImuSpikeFilter& filter) {
  std::string out;
  double time = 0;
  Eigen::Vector3d sample;
  while (filter.pop(time, sample)) {
    if (!out.empty()) out += " ";
    out += std::to_string(static_cast<int>(time)) + ":" + std::to_string(sample.x()).substr(0, 4);
  }
  return out;
}

class ImuSpikeFilterTest : public testing::TestWithParam<SpikeCase> {};

TEST_P(ImuSpikeFilterTest, PassesHoldsAndDrops) {
  const SpikeCase& c = GetParam();
  auto filter = odometry::ImuSpikeFilter::create(c.countLimit, c.radius);
  ASSERT_EQ(c.input.size(), c.output.size());
  for (std::size_t k = 0; k < c.input.size(); ++k) {
    filter->add(Eigen::Vector3d(c.input[k], 0.5, -0.25), static_cast<double>(k));
    EXPECT_EQ(popAll(*filter), c.output[k]) << "after sample " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ImuSpikeFilterTest,
    testing::Values(
        SpikeCase{"SpikeDropped", 2, 1.0, {0, 5, 0}, {"0:0.00", "", "2:0.00"}},
        SpikeCase{"JumpConfirmed",
                  2,
                  1.0,
                  {0, 5, 5, 5, 5.5},
                  {"0:0.00", "", "", "1:5.00 2:5.00 3:5.00", "4:5.50"}},
        // Held samples are compared with the reference, not with each other.
        SpikeCase{"TwoSidedSpike", 2, 1.0, {0, 5, -5, 0}, {"0:0.00", "", "", "3:0.00"}},
        SpikeCase{"NoHolding", 0, 1.0, {0, 5, 0, 7}, {"0:0.00", "1:5.00", "2:0.00", "3:7.00"}},
        // The boundary counts as within the radius.
        SpikeCase{"AtTheRadius", 2, 1.0, {0, 1, 2, 3.5}, {"0:0.00", "1:1.00", "2:2.00", ""}},
        SpikeCase{"LongerLimit",
                  3,
                  0.5,
                  {1, 3, 3, 1.2, 3, 3, 3, 3},
                  {"0:1.00", "", "", "3:1.20", "", "", "", "4:3.00 5:3.00 6:3.00 7:3.00"}}),
    [](const testing::TestParamInfo<SpikeCase>& info) { return info.param.name; });

TEST(ImuSpikeFilterPopTest, NothingComesOutWhileADecisionIsPending) {
  auto filter = odometry::ImuSpikeFilter::create(2, 1.0);
  filter->add(Eigen::Vector3d::Zero(), 0.0);
  filter->add(Eigen::Vector3d(0.5, 0, 0), 1.0);
  filter->add(Eigen::Vector3d(9, 0, 0), 2.0);  // held, while two samples wait
  double time = 0;
  Eigen::Vector3d sample;
  EXPECT_FALSE(filter->pop(time, sample));
  filter->add(Eigen::Vector3d(0.2, 0, 0), 3.0);  // the spike is dropped
  std::vector<double> times;
  while (filter->pop(time, sample)) times.push_back(time);
  EXPECT_EQ(times, (std::vector<double>{0.0, 1.0, 3.0}));
  // Vectors are compared in all three axes.
  filter->add(Eigen::Vector3d(0.2, 0.8, 0.8), 4.0);
  EXPECT_FALSE(filter->pop(time, sample));
}

}  // namespace
