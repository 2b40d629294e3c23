/*
 * Keeps a log of visualisation calls that a test reads straight from the public members. Each
 * override first notes its own name, then, where a list exists for it, appends part of its
 * arguments, so the n-th entry of such a list belongs to the n-th call of that operation. Nothing
 * is locked, so calls and reads must not overlap between threads.
 */
#ifndef QUORLIS_TESTS_SUPPORT_RECORDING_VISUALIZATION_SINK_H
#define QUORLIS_TESTS_SUPPORT_RECORDING_VISUALIZATION_SINK_H

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "odometry/modules/visualization_sink.h"

namespace test_support {

// A visualisation sink that records what the odometry hands it: the number of calls of each
// operation and their order, the poses and motions with their times, and a record that the handed
// tasks write into (run at once). `subSink` hands out an owned second recording sink for each kind.
class RecordingVisualizationSink : public odometry::VisualizationSink {
 public:
  struct TimedPose {
    double time;
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
  };

  // Calls by operation name, the name being that of the override. Two addVelocity calls and one
  // clear give addVelocity 2 and clear 1 here, and three entries in the sequence.
  std::map<std::string, int> calls;
  // Every call in order.
  std::vector<std::string> sequence;
  // One record shared by all tasks given to this sink, so a later task sees what earlier ones
  // wrote.
  odometry::VisualizationRecord record;
  std::vector<TimedPose> odometryPoses;
  std::vector<TimedPose> globalPoses;  // time 0: the sink is not given one
  std::vector<double> frameSetTimes;
  std::vector<double> imuSampleTimes;
  std::vector<odometry::VelocitySample> velocities;
  std::vector<odometry::HeadingSample> headings;
  std::vector<Eigen::Matrix4f> chainPoses;
  std::vector<int> pointCloudFrames;
  std::vector<std::vector<Eigen::Vector3f>> ekfInitPoints;
  std::vector<Eigen::Matrix4f> ekfInitPoses;
  struct Directions {
    Eigen::Vector3f measured;
    Eigen::Vector3f reference;
    double time;
  };
  std::vector<Directions> magnetometerDirections;

  // Looks up with find rather than the index operator, which would insert a zero entry for a name
  // never called and cannot be used in a const method. An unknown or misspelt name therefore
  // counts as 0.
  int count(const std::string& operation) const {
    const auto found = calls.find(operation);
    return found == calls.end() ? 0 : found->second;
  }

  void addFrameSet(double time, const odometry::PoseTrail&,
                   const std::shared_ptr<const tracker::FrameSet>&,
                   const std::shared_ptr<void>&) override {
    note("addFrameSet");
    frameSetTimes.push_back(time);
  }
  void addImuSample(double time, const Eigen::Vector3f&, const Eigen::Vector3f&) override {
    note("addImuSample");
    imuSampleTimes.push_back(time);
  }
  void addOutputMotion(const Eigen::Vector3f&, const Eigen::Vector3f&) override {
    note("addOutputMotion");
  }
  void addOdometryPose(double time, const Eigen::Vector3d& position,
                       const Eigen::Vector4d& orientation) override {
    note("addOdometryPose");
    odometryPoses.push_back({time, position, orientation});
  }
  void addGlobalPose(const Eigen::Vector3d& position, const Eigen::Vector4d& orientation) override {
    note("addGlobalPose");
    globalPoses.push_back({0.0, position, orientation});
  }
  void addVelocity(const odometry::VelocitySample& sample, const Eigen::Vector3d&) override {
    note("addVelocity");
    velocities.push_back(sample);
  }
  void addHeading(double, const odometry::HeadingSample& sample, const Eigen::Vector3f&) override {
    note("addHeading");
    headings.push_back(sample);
  }
  void addChainPose(const Eigen::Matrix4f& cameraToWorld) override {
    note("addChainPose");
    chainPoses.push_back(cameraToWorld);
  }
  // Noted only: what was recorded before the call stays, so a test can still look at it.
  void clear() override { note("clear"); }
  // Makes the sink of a kind on its first request and returns the same one afterwards. This sink
  // keeps ownership, so the pointer is valid only while it lives. Calls on the returned sink are
  // logged there, not here.
  odometry::VisualizationSink* subSink(int kind) override {
    note("subSink");
    std::unique_ptr<RecordingVisualizationSink>& sub = subSinks_[kind];
    if (!sub) sub = std::make_unique<RecordingVisualizationSink>();
    return sub.get();
  }
  // The task has finished when this returns, so its effect on the record can be checked straight
  // away.
  void addTask(Task task) override {
    note("addTask");
    task(record);
  }
  void addMesh(const std::shared_ptr<const mapping::MeshData>&) override { note("addMesh"); }
  void addPointCloud(int frameNumber, const odometry::PointCloudRecord&,
                     const util::PointAttributeBuffer&, bool) override {
    note("addPointCloud");
    pointCloudFrames.push_back(frameNumber);
  }
  void addVpsSample(const odometry::VpsSample&) override { note("addVpsSample"); }
  void addEkfInitPoints(const std::vector<Eigen::Vector3f>& points) override {
    note("addEkfInitPoints");
    ekfInitPoints.push_back(points);
  }
  void addEkfInitPose(const Eigen::Matrix4f& cameraToWorld) override {
    note("addEkfInitPose");
    ekfInitPoses.push_back(cameraToWorld);
  }
  void addMagnetometerDirections(const Eigen::Vector3f& measured, const Eigen::Vector3f& reference,
                                 double time) override {
    note("addMagnetometerDirections");
    magnetometerDirections.push_back({measured, reference, time});
  }

 private:
  // Updates both logs together, which keeps the counts and the sequence consistent.
  void note(const std::string& operation) {
    ++calls[operation];
    sequence.push_back(operation);
  }

  std::map<int, std::unique_ptr<RecordingVisualizationSink>> subSinks_;
};

}  // namespace test_support

#endif
