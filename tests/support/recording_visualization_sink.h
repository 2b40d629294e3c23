#ifndef QUORLIS_TESTS_SUPPORT_RECORDING_VISUALIZATION_SINK_H
#define QUORLIS_TESTS_SUPPORT_RECORDING_VISUALIZATION_SINK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odometry/modules/visualization_sink.h"
#include "util/point_attribute_buffer.h"

namespace test_support {

// A visualisation sink that records what the odometry hands it: the number of calls of each
// operation, the poses and motions with their times, and a record that the handed tasks write
// into (run at once). `subSink` hands out an owned second recording sink for each kind.
class RecordingVisualizationSink : public odometry::VisualizationSink {
 public:
  struct TimedPose {
    double time;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
  };

  std::map<std::string, int> calls;
  odometry::VisualizationRecord record;
  std::vector<TimedPose> odometryPoses;
  std::vector<TimedPose> globalPoses;  // time 0: the sink is not given one
  std::vector<double> frameSetTimes;
  std::vector<double> imuSampleTimes;
  std::vector<odometry::VelocitySample> velocities;
  std::vector<odometry::HeadingSample> headings;
  std::vector<Eigen::Matrix4f> chainPoses;
  std::vector<int> pointCloudFrames;
  // Copies of the published point clouds.
  struct PublishedCloud {
    int frameNumber = 0;
    odometry::PointCloudRecord cloud;
    util::PointAttributeBuffer attributes;
    bool rawScan = false;
  };
  std::vector<PublishedCloud> pointClouds;
  std::vector<std::vector<Eigen::Vector3f>> ekfInitPoints;
  std::vector<Eigen::Matrix4f> ekfInitPoses;
  struct Directions {
    Eigen::Vector3f measured;
    Eigen::Vector3f reference;
    double time;
  };
  std::vector<Directions> magnetometerDirections;

  int count(const std::string& operation) const {
    const auto found = calls.find(operation);
    return found == calls.end() ? 0 : found->second;
  }

  void addFrameSet(double time, const odometry::PoseTrail&,
                   const std::shared_ptr<const tracker::FrameSet>&,
                   const std::shared_ptr<void>&) override {
    ++calls["addFrameSet"];
    frameSetTimes.push_back(time);
  }
  void addImuSample(double time, const Eigen::Vector3f&, const Eigen::Vector3f&) override {
    ++calls["addImuSample"];
    imuSampleTimes.push_back(time);
  }
  void addOutputMotion(const Eigen::Vector3f&, const Eigen::Vector3f&) override {
    ++calls["addOutputMotion"];
  }
  void addOdometryPose(double time, const Eigen::Vector3d& position,
                       const Eigen::Vector4d& orientation) override {
    ++calls["addOdometryPose"];
    odometryPoses.push_back({time, position, orientation});
  }
  void addGlobalPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) override {
    ++calls["addGlobalPose"];
    globalPoses.push_back({0.0, position, orientation});
  }
  void addVelocity(const odometry::VelocitySample& sample, const Eigen::Vector3d&) override {
    ++calls["addVelocity"];
    velocities.push_back(sample);
  }
  void addHeading(double, const odometry::HeadingSample& sample, const Eigen::Vector3f&) override {
    ++calls["addHeading"];
    headings.push_back(sample);
  }
  void addChainPose(const Eigen::Matrix4f& cameraToWorld) override {
    ++calls["addChainPose"];
    chainPoses.push_back(cameraToWorld);
  }
  void clear() override { ++calls["clear"]; }
  odometry::VisualizationSink* subSink(int kind) override {
    ++calls["subSink"];
    std::unique_ptr<RecordingVisualizationSink>& sub = subSinks_[kind];
    if (!sub) sub = std::make_unique<RecordingVisualizationSink>();
    return sub.get();
  }
  void addTask(Task task) override {
    ++calls["addTask"];
    task(record);
  }
  void addMesh(const std::shared_ptr<const mapping::MeshData>&) override { ++calls["addMesh"]; }
  void addPointCloud(int frameNumber, const odometry::PointCloudRecord& cloud,
                     const util::PointAttributeBuffer& attributes, bool rawScan) override {
    ++calls["addPointCloud"];
    pointCloudFrames.push_back(frameNumber);
    pointClouds.push_back({frameNumber, cloud, attributes, rawScan});
  }
  void addVpsSample(const odometry::VpsSample&) override { ++calls["addVpsSample"]; }
  void addEkfInitPoints(const std::vector<Eigen::Vector3f>& points) override {
    ++calls["addEkfInitPoints"];
    ekfInitPoints.push_back(points);
  }
  void addEkfInitPose(const Eigen::Matrix4f& cameraToWorld) override {
    ++calls["addEkfInitPose"];
    ekfInitPoses.push_back(cameraToWorld);
  }
  void addMagnetometerDirections(const Eigen::Vector3f& measured, const Eigen::Vector3f& reference,
                                 double time) override {
    ++calls["addMagnetometerDirections"];
    magnetometerDirections.push_back({measured, reference, time});
  }

 private:
  std::map<int, std::unique_ptr<RecordingVisualizationSink>> subSinks_;
};

}  // namespace test_support

#endif
