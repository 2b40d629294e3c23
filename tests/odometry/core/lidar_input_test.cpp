// The lidar path of the lidar input: queue handling, calibration look-up, the return filters, the
// normals on the 32-ring scan grid, the time-binned motion compensation along the pose trail and
// what reaches the visualisation sink.

#include "odometry/core/lidar_input.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "tests/odometry/odometry_fakes.h"
#include "tests/support/error_text.h"
#include "tests/support/recording_visualization_sink.h"
#include "util/lidar_sample.h"

namespace {

using odometry_fakes::ScriptedPoseTrail;
using Scans = std::vector<std::shared_ptr<util::LidarSample>>;

constexpr std::int32_t kLivox = 0;
constexpr std::int32_t kHesai = 2;
constexpr int kRings = 32;
constexpr int kColumns = 2000;

util::LidarPoint lidarPoint(float x, float y, float z, double time, float intensity = 0.0f) {
  util::LidarPoint p;
  p.x = x;
  p.y = y;
  p.z = z;
  p.time = time;
  p.intensity = intensity;
  p.valid = 1;
  return p;
}

std::shared_ptr<util::LidarSample> scanOf(std::int32_t model, double start, double end,
                                          std::vector<util::LidarPoint> points) {
  auto scan = std::make_shared<util::LidarSample>();
  scan->model = model;
  scan->time = start;
  scan->endTime = end;
  scan->points.assign(points.begin(), points.end());
  return scan;
}

// A trail that holds the identity pose from -1 s to 1 s.
ScriptedPoseTrail stillTrail() {
  ScriptedPoseTrail trail;
  trail.current.time = 1.0;
  trail.past.push_back({-1.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)});
  return trail;
}

class LidarInputTest : public testing::Test {
 protected:
  void SetUp() override {
    parameters_.lidars.push_back({kLivox, odometry::kIdentityMatrix4d});
    parameters_.lidars.push_back({kHesai, odometry::kIdentityMatrix4d});
    parameters_.odometry.lidarColumnStep = 1;
  }

  std::unique_ptr<odometry::LidarInput> input() const {
    return odometry::LidarInput::create(parameters_);
  }

  // One call on a single scan with the still trail; the output cloud.
  odometry::PointCloudRecord run(const std::shared_ptr<util::LidarSample>& scan) {
    Scans scans{scan};
    odometry::PointCloudRecord out;
    input()->processScan(trail_, scans, out, 7, Eigen::Matrix4d::Identity(), 0.5);
    return out;
  }

  odometry::Parameters parameters_;
  ScriptedPoseTrail trail_ = stillTrail();
};

TEST_F(LidarInputTest, QueueTrimmingConsumesOneScanPerCall) {
  struct Case {
    const char* name;
    double time;
    std::size_t left;      // scans queued after the call
    double processedTime;  // start time of the scan that was compensated
  };
  const Case cases[] = {
      {"negative time keeps only the newest", -1.0, 0, 3.0},
      {"later than every end time", 10.0, 0, 3.0},
      {"after the first scan's end", 1.5, 1, 2.0},
      {"before every end time", 0.5, 2, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPoseTrail trail;
    trail.current.time = 100.0;
    trail.past.push_back({0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)});
    Scans scans;
    for (double start : {1.0, 2.0, 3.0}) {
      // The x coordinate tells the scans apart in the output.
      scans.push_back(
          scanOf(kLivox, start, start + 0.1, {lidarPoint(static_cast<float>(start), 0, 0, start)}));
    }
    odometry::PointCloudRecord out;
    input()->processScan(trail, scans, out, 0, Eigen::Matrix4d::Identity(), c.time);
    EXPECT_EQ(scans.size(), c.left);
    ASSERT_EQ(out.points.size(), 1u);
    EXPECT_FLOAT_EQ(out.points[0].x(), static_cast<float>(c.processedTime));
  }
}

TEST_F(LidarInputTest, NothingHappensWithoutTrailOrPoints) {
  auto module = input();
  ScriptedPoseTrail empty;
  Scans scans{scanOf(kLivox, 1.0, 1.1, {lidarPoint(1, 0, 0, 1.0)}),
              scanOf(kLivox, 2.0, 2.1, {lidarPoint(1, 0, 0, 2.0)})};
  odometry::PointCloudRecord out;
  out.points.push_back(Eigen::Vector3f::Ones());
  module->processScan(empty, scans, out, 0, Eigen::Matrix4d::Identity(), 1.5);
  EXPECT_TRUE(out.points.empty());
  EXPECT_EQ(scans.size(), 1u);  // trimmed, but kept for a later trail

  Scans noPoints{scanOf(kLivox, 1.0, 1.1, {})};
  module->processScan(trail_, noPoints, out, 0, Eigen::Matrix4d::Identity(), 0.5);
  EXPECT_EQ(noPoints.size(), 1u);
}

TEST_F(LidarInputTest, ErrorsKeepTheScanQueued) {
  parameters_.lidars.clear();
  Scans scans{scanOf(kHesai, 0.0, 0.1, {lidarPoint(1, 0, 0, 0.0)})};
  odometry::PointCloudRecord out;
  auto module = input();
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              module->processScan(trail_, scans, out, 0, Eigen::Matrix4d::Identity(), 0.5);
            }),
            "Quorlis error: Missing `imuToLidar` matrix (kind 2). Include it in "
            "`calibration.json`.");
  EXPECT_EQ(scans.size(), 1u);

  SetUp();
  parameters_.tracker.pointCloudNormalsEnabled = true;
  Scans livox{scanOf(kLivox, 0.0, 0.1, {lidarPoint(1, 0, 0, 0.0)})};
  auto normals = input();
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
              normals->processScan(trail_, livox, out, 0, Eigen::Matrix4d::Identity(), 0.5);
            }),
            "Quorlis error: Point cloud normal computation only supported for HESAI lidar.");
  EXPECT_EQ(livox.size(), 1u);
}

TEST_F(LidarInputTest, RangeSectorAndColumnFilters) {
  // Returns at azimuths (degrees) and ranges (m) in the horizontal plane of the lidar.
  struct Return {
    double azimuth;
    double range;
  };
  const std::vector<Return> returns = {{0, 1.5},    {5, 1.9},     {-9.9, 1.0}, {9.9, 1.99},
                                       {10.1, 1.0}, {-10.1, 1.0}, {0, 2.1},    {180, 1.0},
                                       {90, 3.0},   {355, 0.5},   {0, 6.0},    {45, 0.2}};
  std::vector<util::LidarPoint> points;
  for (const Return& r : returns) {
    const double a = r.azimuth * M_PI / 180.0;
    points.push_back(lidarPoint(static_cast<float>(r.range * std::cos(a)),
                                static_cast<float>(r.range * std::sin(a)), 0.0f, 0.0));
  }
  auto ranges = [](const odometry::PointCloudRecord& cloud) {
    std::vector<double> out;
    for (const Eigen::Vector3f& p : cloud.points)
      out.push_back(std::round(p.cast<double>().norm() * 10) / 10);
    return out;
  };
  struct Case {
    const char* name;
    std::vector<double> sector;
    double minRange;
    float maxRange;
    unsigned step;
    std::vector<double> kept;  // ranges of the kept returns, in order
  };
  const Case cases[] = {
      {"no filter",
       {0.0},
       0.0,
       0.0,
       1,
       {1.5, 1.9, 1.0, 2.0, 1.0, 1.0, 2.1, 1.0, 3.0, 0.5, 6.0, 0.2}},
      {"range limits", {0.0}, 0.4, 5.0, 1, {1.5, 1.9, 1.0, 2.0, 1.0, 1.0, 2.1, 1.0, 3.0, 0.5}},
      {"sector 350 to 10 within 2 m",
       {350, 10, 2},
       0.0,
       0.0,
       1,
       {1.0, 1.0, 2.1, 1.0, 3.0, 6.0, 0.2}},
      {"sector 10 to 350 within 2 m",
       {10, 350, 2},
       0.0,
       0.0,
       1,
       {1.5, 1.9, 1.0, 2.0, 2.1, 3.0, 0.5, 6.0}},
      {"every second column", {0.0}, 0.0, 0.0, 2, {1.5, 1.0, 1.0, 2.1, 3.0, 6.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    parameters_.odometry.lidarExclusionSector = c.sector;
    parameters_.odometry.lidarMinRange = c.minRange;
    parameters_.odometry.lidarMaxRange = c.maxRange;
    parameters_.odometry.lidarColumnStep = c.step;
    EXPECT_EQ(ranges(run(scanOf(kLivox, 0.0, 0.0, points))), c.kept);
  }
}

TEST_F(LidarInputTest, InvalidReturnsAndIntensities) {
  parameters_.slam.lidarIntensityAttribute = true;
  std::vector<util::LidarPoint> points = {lidarPoint(1, 0, 0, 0.0, 300.7f),
                                          lidarPoint(2, 0, 0, 0.0, 17.0f)};
  points[1].valid = 0;
  const odometry::PointCloudRecord cloud = run(scanOf(kLivox, 0.0, 0.0, points));
  ASSERT_EQ(cloud.points.size(), 1u);
  EXPECT_EQ(cloud.colors.channels(), 1);
  EXPECT_EQ(cloud.colors.bytes(), std::vector<std::uint8_t>{300 & 0xFF});
}

TEST_F(LidarInputTest, ReturnsOutsideTheTrailTimes) {
  ScriptedPoseTrail trail;
  trail.current = {0.02, Eigen::Vector3d(0.2, 0, 0), Eigen::Vector4d(1, 0, 0, 0)};
  trail.past.push_back({0.0, Eigen::Vector3d::Zero(), Eigen::Vector4d(1, 0, 0, 0)});
  auto module = input();
  odometry::PointCloudRecord out;

  // All before the oldest pose: no point, no message, and the trailing values are zero, not the
  // mean of no points.
  Scans early{scanOf(kLivox, -1.0, -0.9, {lidarPoint(1, 0, 0, -1.0), lidarPoint(1, 1, 0, -0.9)})};
  out.mean.setConstant(std::numeric_limits<float>::quiet_NaN());
  testing::internal::CaptureStderr();
  module->processScan(trail, early, out, 0, Eigen::Matrix4d::Identity(), -1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(out.points.empty());
  EXPECT_EQ(out.mean, Eigen::Vector3f::Zero());

  // Returns beyond the current pose: the earlier ones are compensated (interpolated between the
  // two poses), then one warning ends the scan; the scan is consumed.
  Scans late{
      scanOf(kLivox, 0.0, 0.05,
             {lidarPoint(1, 0, 0, 0.00975), lidarPoint(1, 0, 0, 0.03), lidarPoint(1, 0, 0, 0.04)})};
  testing::internal::CaptureStderr();
  module->processScan(trail, late, out, 0, Eigen::Matrix4d::Identity(), -1.0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Lidar times past current pose time\n");
  ASSERT_EQ(out.points.size(), 1u);
  EXPECT_NEAR(out.points[0].x(), 1.0 + 10.0 * 0.01, 1e-5);  // the pose 0.25 ms after the return
  EXPECT_TRUE(late.empty());
}

// A 32-ring scan cut short after 10 columns and 5 rings of the 11th, on the plane x = 5 of the
// lidar frame. With a neighbour window of 1 a normal needs all four grid neighbours, so only the
// returns whose neighbours all exist survive; returns beyond the scan's end are not neighbours.
TEST_F(LidarInputTest, NormalsOnAShortHesaiScan) {
  const int count = kRings * 10 + 5;
  std::vector<util::LidarPoint> points;
  for (int i = 0; i < count; ++i) {
    const int column = i / kRings;
    const int ring = i % kRings;
    const double azimuth = (column - 5) * 2.0 * M_PI / kColumns;
    const double elevation = (ring - 16) * M_PI / 180.0;
    const double range = 5.0 / (std::cos(elevation) * std::cos(azimuth));
    points.push_back(lidarPoint(static_cast<float>(range * std::cos(elevation) * std::cos(azimuth)),
                                static_cast<float>(range * std::cos(elevation) * std::sin(azimuth)),
                                static_cast<float>(range * std::sin(elevation)), 0.0));
  }
  parameters_.odometry.lidarNormalWindow = 1;
  parameters_.odometry.lidarNormalRadius = 0.5f;
  EXPECT_EQ(run(scanOf(kHesai, 0.0, 0.0, points)).points.size(), static_cast<std::size_t>(count));

  parameters_.tracker.pointCloudNormalsEnabled = true;
  const odometry::PointCloudRecord cloud = run(scanOf(kHesai, 0.0, 0.0, points));
  // Rings 1-30 of columns 1-8, and rings 1-4 of column 9 (whose 11th-column neighbour exists).
  EXPECT_EQ(cloud.points.size(), 30u * 8u + 4u);
  ASSERT_EQ(cloud.normals.size(), cloud.points.size());
  for (const Eigen::Vector3f& n : cloud.normals) {
    EXPECT_NEAR(n.x(), -1.0f, 1e-4f);  // facing the sensor
  }

  // With a radius below the ring spacing, no return has enough neighbours.
  parameters_.odometry.lidarNormalRadius = 0.05f;
  EXPECT_TRUE(run(scanOf(kHesai, 0.0, 0.0, points)).points.empty());
}

TEST_F(LidarInputTest, PublishesTheCloudAndTheRawScan) {
  parameters_.slam.lidarIntensityAttribute = true;
  Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
  imuToLidar(2, 3) = 0.5;
  Eigen::Map<Eigen::Matrix4d>(parameters_.lidars[0].imuToLidar.data()) = imuToLidar;
  std::vector<util::LidarPoint> points = {lidarPoint(1, 0, 0, 0.0, 5.0f),
                                          lidarPoint(2, 0, 0, 0.0, 6.0f)};
  points[1].valid = 0;
  ScriptedPoseTrail trail;
  trail.current = {0.2, Eigen::Vector3d(0, 3, 0), Eigen::Vector4d(1, 0, 0, 0)};
  trail.past.push_back({0.1, Eigen::Vector3d(0, 2, 0), Eigen::Vector4d(1, 0, 0, 0)});
  trail.past.push_back({-0.1, Eigen::Vector3d(0, 1, 0), Eigen::Vector4d(1, 0, 0, 0)});
  Eigen::Matrix4d transform = Eigen::Matrix4d::Identity();
  transform(0, 3) = 10.0;

  // Without a sink the cloud is filled all the same.
  auto module = input();
  Scans scans{scanOf(kLivox, -0.1, 0.0, points)};
  odometry::PointCloudRecord out;
  module->processScan(trail, scans, out, 3, transform, 0.15);
  ASSERT_EQ(out.points.size(), 1u);

  test_support::RecordingVisualizationSink sink;
  module->setVisualizationSink(&sink);
  scans = {scanOf(kLivox, -0.1, 0.0, points)};
  module->processScan(trail, scans, out, 3, transform, 0.15);
  ASSERT_EQ(sink.pointClouds.size(), 2u);
  EXPECT_FALSE(sink.pointClouds[0].rawScan);
  EXPECT_EQ(sink.pointClouds[0].cloud.points, out.points);
  // The raw scan: every return, with the trail pose nearest to the time (index 0 at 0.1 s).
  const auto& raw = sink.pointClouds[1];
  EXPECT_TRUE(raw.rawScan);
  EXPECT_EQ(raw.frameNumber, 3);
  ASSERT_EQ(raw.cloud.points.size(), 2u);
  EXPECT_TRUE(raw.cloud.points[1].isApprox(Eigen::Vector3f(12, 2, -0.5)));
  EXPECT_EQ(raw.attributes.bytes(), (std::vector<std::uint8_t>{5, 6}));
}

}  // namespace
