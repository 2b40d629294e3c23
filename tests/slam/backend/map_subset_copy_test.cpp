#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "slam/backend/ba_problem_selection.h"
#include "slam/backend/ba_problem_variables.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "tests/support/error_text.h"

namespace slam {
namespace {

using test_support::errorOf;
using Ids = std::vector<std::int32_t>;

constexpr double kFocal = 500.0;
constexpr double kCentreX = 320.0;
constexpr double kCentreY = 240.0;

VariableKey point(std::int32_t id) { return {VariableKind::MAP_POINT, id}; }

Eigen::Vector3d apply(const util::Transform& transform, const Eigen::Vector3d& point) {
  return transform.translation + transform.rotation * point;
}

util::Transform poseOf(double x, double yawDegrees) {
  return util::Transform::make(
      Eigen::Vector3d(x, 0.1 * x, 0.0),
      Eigen::Quaterniond(Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

Ids ids(const std::vector<std::int32_t>& values) { return values; }

// A source map: camera 0 (pinhole, with an extrinsic), key frames 1-6 in a chain with a constraint
// on every link and the pending key frame 7 after them, map points 10 + k seen by key frames k and
// k + 1 and 30 seen by 2 and 6, with measured distances from camera 0, descriptors, markers and
// detections, loop closures, pose sources and side records.
class MapSubsetCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CameraRecord& record = source->addCamera(0);
    const double intrinsics[4] = {kFocal, kFocal, kCentreX, kCentreY};
    record.model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    record.transform = util::Transform::make(
        Eigen::Vector3d(0.05, 0.0, 0.01),
        Eigen::Quaterniond(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitX())));
    source->addCamera(1);

    for (std::int32_t id = 1; id <= 7; ++id) {
      KeyFrame& keyFrame = id == 7 ? *source->beginKeyFrame(id) : source->addKeyFrame(id);
      keyFrame.time = id;
      keyFrame.pose = poseOf(id, 10.0 * id);
      keyFrame.odometryPose = keyFrame.pose;
      if (id > 1) {
        source->setPreviousKeyFrame(id, id - 1);
        source->addConstraint(id - 1, id).setRelativePose(poseOf(-1.0, -10.0), {});
      }
    }
    source->keyFrame(3, false).pointCloud = std::make_shared<KeyFramePointCloud>();
    source->constraint(5, 6).setImuPayload({});

    for (std::int32_t k = 1; k <= 6; ++k) {
      source->addMapPoint(10 + k).position = Eigen::Vector3d(k, 2.0, 1.0);
      observe(k, 10 + k, 3.0f);
      observe(k + 1, 10 + k, 4.0f);
    }
    source->addMapPoint(30).position = Eigen::Vector3d(0, 5, 1);
    observe(2, 30, 5.0f);
    observe(6, 30, -1.0f);
    source->addMapPoint(40).position = Eigen::Vector3d(7, 3, 1);
    observe(7, 40, -1.0f);
    const std::uint8_t bytes[4] = {9, 8, 7, 6};
    source->addDescriptor(14, FeatureRecord(), bytes, 4);

    source->addMarker(1).corners.push_back(Eigen::Vector3d(1, 2, 3));
    source->addDetection(3, 1, 0).verified = true;
    source->addDetection(4, 1, 1);
    source->addMarker(2);
    source->addDetection(5, 2, 0);

    source->addLoopClosure(4, 2).score = 0.5;
    source->addLoopClosure(5, 3).score = 0.7;
    source->addLoopClosure(6, 3).score = 0.2;
    source->addLoopClosure(6, 4).score = 1.5;
    source->appendPoseSource(4)->initKind3();
    source->appendPoseSource(4)->initKind2();
    source->addDescriptorIndex(5).kind = 2;
    source->addMotion(5).scale = 2.0f;
    source->addInertialState(6).values[0] = 1.5;
  }

  void observe(std::int32_t keyFrameId, std::int32_t mapPointId, float distance) {
    Observation& observation = source->addObservation(keyFrameId, mapPointId);
    observation.distance = distance;
    // Where the point at its position is seen from camera 0 of the key frame; the distance may
    // differ from the true one, so that placing a point again moves it along its ray.
    const KeyFrame& keyFrame = source->keyFrame(keyFrameId, true);
    const CameraRecord& record = source->camera(0);
    const Eigen::Vector3d inCamera =
        apply(util::Transform::compose(record.transform, util::Transform::inverse(keyFrame.pose)),
              source->mapPoint(mapPointId).position);
    observation.entries.push_back(
        {0, static_cast<float>(kFocal * inCamera.x() / inCamera.z() + kCentreX),
         static_cast<float>(kFocal * inCamera.y() / inCamera.z() + kCentreY)});
  }

  // Key frames 3-7 (3 fixed) with every map point they observe (13 fixed) and both cameras.
  BaProblemVariables window() { return select({3, 4, 5, 6, 7}); }

  // Key frames 3-7 (3 fixed) with the map points of 4 and 5 and 30 (13 fixed), so that 16 (seen
  // by 6 and 7), 40 (seen by 7) and 12 (seen by 3) lie outside the problem.
  BaProblemVariables problem() {
    BaProblemVariables variables = select({4, 5});
    variables.variables.push_back(point(30));
    return variables;
  }

  BaProblemVariables select(const std::vector<std::int32_t>& observing) {
    const std::unique_ptr<BaProblemSelection> selection = BaProblemSelection::create();
    selection->reset(*source).addFreeCameras();
    for (std::int32_t id = 3; id <= 7; ++id) selection->addKeyFrame(id);
    selection->setKeyFrameFixed(3, true);
    for (const std::int32_t id : observing) selection->addObservedMapPoints(id);
    selection->addMapPoint(13).setFixed(point(13), true);
    BaProblemVariables variables;
    selection->exportVariables(variables);
    return variables;
  }

  std::map<std::int32_t, Eigen::Vector3d> positions() const {
    std::map<std::int32_t, Eigen::Vector3d> result;
    for (const auto& [id, mapPoint] : std::as_const(*source).mapPoints()) {
      result[id] = mapPoint.position;
    }
    return result;
  }

  // From `solved` into the source map.
  SolutionTransfer transferFrom(SlamMap& solved, bool rigid) {
    SolutionTransfer transfer;
    transfer.source = &solved;
    transfer.destination = source.get();
    transfer.rigid = rigid;
    return transfer;
  }

  Ids keyFrameIds(const SlamMap& map) {
    Ids result;
    for (const auto& [id, keyFrame] : map.keyFrames()) result.push_back(id);
    return result;
  }

  std::unique_ptr<SlamMap> source = SlamMap::create();
  std::unique_ptr<SlamMap> copy = SlamMap::create();
  std::unique_ptr<MapQueries> queries = MapQueries::create();
};

TEST_F(MapSubsetCopyTest, EmptyListCopiesNothing) {
  copy->addKeyFrame(1);
  copy->addMapPoint(2);
  BaProblemVariables().copyMapSubset(*source, *copy);
  EXPECT_EQ(copy->keyFrameCount() + copy->mapPointCount() + copy->cameraCount(), 0u);
}

TEST_F(MapSubsetCopyTest, CopiesTheWindowWithWhatTiesItTogether) {
  const BaProblemVariables variables = window();
  variables.copyMapSubset(*source, *copy);
  queries->checkConsistency(*copy);

  // The pending key frame becomes a committed one; links only inside the window.
  EXPECT_EQ(keyFrameIds(*copy), ids({3, 4, 5, 6, 7}));
  EXPECT_EQ(copy->pendingKeyFrame(), nullptr);
  EXPECT_EQ(copy->keyFrame(3, false).previous, nullptr);
  EXPECT_EQ(copy->keyFrame(7, false).previous, &copy->keyFrame(6, false));
  EXPECT_EQ(copy->keyFrame(5, false).pose, source->keyFrame(5, false).pose);
  EXPECT_EQ(copy->keyFrame(3, false).pointCloud, source->keyFrame(3, false).pointCloud);
  std::vector<std::pair<std::int32_t, std::int32_t>> constraints;
  for (const auto& [key, constraint] : copy->constraints()) constraints.push_back(key);
  EXPECT_EQ(constraints, (decltype(constraints){{3, 4}, {4, 5}, {5, 6}, {6, 7}}));
  EXPECT_EQ(copy->constraint(5, 6).kind, KeyFrameConstraint::IMU_FACTOR);
  EXPECT_EQ(copy->constraint(4, 5).relativePose.measurement, poseOf(-1.0, -10.0));

  // Map points of the list only (11 is not); the fixed key frame 3 keeps its observation of the
  // free point 12 and loses that of the fixed 13, which the free key frame 4 keeps.
  Ids points;
  for (const auto& [id, mapPoint] : copy->mapPoints()) points.push_back(id);
  EXPECT_EQ(points, ids({12, 13, 14, 15, 16, 30, 40}));
  EXPECT_EQ(copy->mapPointIdList(3), Ids{12});
  EXPECT_EQ(copy->mapPointIdList(4), ids({13, 14}));
  EXPECT_EQ(copy->mapPointIdList(6), ids({15, 16, 30}));
  EXPECT_EQ(copy->observation(6, 30).distance, -1.0f);
  EXPECT_EQ(copy->observation(4, 14).entries.size(), 1u);
  EXPECT_EQ(copy->mapPoint(15).position, source->mapPoint(15).position);
  EXPECT_EQ(copy->descriptors(14).size(), 1u);
  EXPECT_EQ(copy->descriptorLength(), 4u);
  EXPECT_FALSE(copy->hasDescriptors(15));

  // Detections of free key frames, with their markers.
  EXPECT_FALSE(copy->hasDetection(3, 1, 0));
  EXPECT_TRUE(copy->hasDetection(4, 1, 1));
  EXPECT_EQ(copy->marker(1).corners.size(), 1u);
  EXPECT_EQ(copy->markerObserverCount(1), 1u);
  EXPECT_TRUE(copy->hasDetection(5, 2, 0));

  // Loop closures to key frames of the copy, not from a fixed key frame to a fixed one.
  EXPECT_FALSE(copy->hasLoopClosure(4, 2));
  EXPECT_TRUE(copy->hasLoopClosure(5, 3));
  EXPECT_EQ(copy->loopClosure(6, 4).score, 1.5);
  EXPECT_EQ(copy->loopClosure(6, 4).fromId, 6);

  std::vector<std::int32_t> kinds;
  for (const PoseSource& poseSource : copy->poseSources(4)) kinds.push_back(poseSource.kind);
  EXPECT_EQ(kinds, ids({3, 2}));
  EXPECT_EQ(copy->descriptorIndex(5).kind, 2);
  EXPECT_EQ(copy->motion(5).scale, 2.0f);
  EXPECT_EQ(copy->inertialState(6).values[0], 1.5);

  // Cameras are cloned.
  EXPECT_EQ(copy->cameraCount(), 2u);
  ASSERT_NE(copy->camera(0).model, nullptr);
  EXPECT_NE(copy->camera(0).model.get(), source->camera(0).model.get());
  EXPECT_EQ(copy->camera(0).model->parameters()[2], kCentreX);
  EXPECT_EQ(copy->camera(0).transform, source->camera(0).transform);
}

// Where the observation's first entry, at the observation's distance, lies in the world for a key
// frame at `pose`.
Eigen::Vector3d placed(const SlamMap& map, const Observation& observation,
                       const util::Transform& pose) {
  const ObservationEntry& entry = observation.entries.front();
  const Eigen::Vector3d ray((entry.x - kCentreX) / kFocal, (entry.y - kCentreY) / kFocal, 1.0);
  const Eigen::Vector3d inCamera = static_cast<double>(observation.distance) * ray.normalized();
  return apply(pose, apply(util::Transform::inverse(map.camera(0).transform), inCamera));
}

// The copy is solved (its free key frames and points moved), and the solution comes back: problem
// values are copied, points outside the problem follow the first moving key frame in the list
// that observes them, loop closures come back clamped or new.
TEST_F(MapSubsetCopyTest, SolutionComesBack) {
  for (const bool rigid : {true, false}) {
    SCOPED_TRACE(rigid ? "rigid" : "placed again");
    source = SlamMap::create();
    SetUp();
    const BaProblemVariables variables = problem();
    variables.copyMapSubset(*source, *copy);
    const util::Transform shift = util::Transform::make(
        Eigen::Vector3d(0.2, -0.1, 0.05),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d(1, 2, 3).normalized())));
    for (const std::int32_t id : {4, 5, 6, 7}) {
      KeyFrame& keyFrame = copy->keyFrame(id, false);
      keyFrame.pose = util::Transform::compose(shift, keyFrame.pose);
    }
    for (const std::int32_t id : {13, 14, 15, 30}) {
      copy->mapPoint(id).position += Eigen::Vector3d(0.5, 0.0, 0.0);
    }
    copy->addLoopClosure(7, 5).score = 1.3;
    const std::map<std::int32_t, Eigen::Vector3d> before = positions();

    SolutionTransfer transfer = transferFrom(*copy, rigid);
    variables.applySolution(transfer);
    queries->checkConsistency(*source);

    for (const std::int32_t id : {3, 4, 5, 6, 7}) {
      EXPECT_EQ(source->keyFrame(id, true).pose, copy->keyFrame(id, false).pose) << id;
    }
    for (const std::int32_t id : {14, 15, 30}) {
      EXPECT_EQ(source->mapPoint(id).position, copy->mapPoint(id).position) << id;
    }
    // Fixed, and seen only by the fixed key frame 3 or outside the window.
    for (const std::int32_t id : {11, 12, 13}) {
      EXPECT_EQ(source->mapPoint(id).position, before.at(id)) << id;
    }
    // 16 is seen by 6 and 7, and moved by 6; 40 has no measured distance.
    if (rigid) {
      EXPECT_LT((source->mapPoint(16).position - apply(shift, before.at(16))).norm(), 1e-12);
      EXPECT_LT((source->mapPoint(40).position - apply(shift, before.at(40))).norm(), 1e-12);
    } else {
      const Eigen::Vector3d expected =
          placed(*source, source->observation(6, 16), copy->keyFrame(6, false).pose);
      EXPECT_LT((source->mapPoint(16).position - expected).norm(), 1e-9);
      EXPECT_GT((source->mapPoint(16).position - apply(shift, before.at(16))).norm(), 0.1);
      EXPECT_EQ(source->mapPoint(40).position, before.at(40));
    }
    EXPECT_EQ(transfer.movedKeyFrames, 4);
    EXPECT_EQ(transfer.movedMapPoints, 2);
    EXPECT_EQ(transfer.touchedMapPoints, (std::set<std::int32_t>{12, 13, 14, 15, 16, 30, 40}));

    EXPECT_EQ(source->loopClosure(6, 4).score, 1.0);
    EXPECT_EQ(source->loopClosure(6, 3).score, 0.2);
    EXPECT_EQ(source->loopClosure(7, 5).score, 1.3);
    EXPECT_EQ(source->loopClosure(7, 5).toId, 5);
  }
}

// Within one map nothing moves: rigid points stay, scores are clamped. Thresholds stop small
// moves and fixed key frames from moving points, but every pose is copied.
TEST_F(MapSubsetCopyTest, ThresholdsAndTheSameMap) {
  const BaProblemVariables variables = problem();
  const std::map<std::int32_t, Eigen::Vector3d> before = positions();
  SolutionTransfer transfer = transferFrom(*source, true);
  variables.applySolution(transfer);
  for (const auto& [id, mapPoint] : source->mapPoints())
    EXPECT_EQ(mapPoint.position, before.at(id));
  EXPECT_EQ(source->loopClosure(6, 4).score, 1.0);
  EXPECT_EQ(source->loopClosure(5, 3).score, 0.7);
  EXPECT_EQ(transfer.movedMapPoints, 2);

  variables.copyMapSubset(*source, *copy);
  // 4 moves by 1 cm and 0.5°; 6 by 1 m; 3 is fixed and moves by 1 m.
  copy->keyFrame(4, false).pose = util::Transform::compose(
      util::Transform::make(
          Eigen::Vector3d(0.01, 0, 0),
          Eigen::Quaterniond(Eigen::AngleAxisd(0.5 * M_PI / 180.0, Eigen::Vector3d::UnitZ()))),
      copy->keyFrame(4, false).pose);
  for (const std::int32_t id : {3, 6}) {
    copy->keyFrame(id, false).pose.translation.x() += 1.0;
  }
  transfer.source = copy.get();
  transfer.translationThreshold = 0.05f;
  transfer.angleThreshold = 1.0f;
  variables.applySolution(transfer);
  EXPECT_EQ(transfer.movedKeyFrames, 1);
  EXPECT_EQ(transfer.movedMapPoints, 1);  // 16 by 6
  EXPECT_LT((source->mapPoint(16).position - before.at(16) - Eigen::Vector3d(1, 0, 0)).norm(),
            1e-12);
  EXPECT_EQ(source->mapPoint(12).position, before.at(12));
  EXPECT_EQ(source->keyFrame(4, false).pose, copy->keyFrame(4, false).pose);
  EXPECT_EQ(source->keyFrame(3, false).pose, copy->keyFrame(3, false).pose);
}

TEST_F(MapSubsetCopyTest, PlacingNeedsAnEntry) {
  const BaProblemVariables variables = problem();
  source->observation(6, 16).entries.clear();
  SolutionTransfer transfer = transferFrom(*source, false);
  EXPECT_EQ(errorOf([&] { variables.applySolution(transfer); }), "Quorlis error: x:1301");
  // Without a measured distance the entry is not needed.
  source->observation(6, 16).distance = -1.0f;
  variables.applySolution(transfer);
  EXPECT_EQ(transfer.movedMapPoints, 2);

  // A camera without a model gives no bearing: the point stays where it is.
  source->observation(6, 16).distance = 2.0f;
  source->observation(6, 16).entries.push_back({0, 300.0f, 200.0f});
  const Eigen::Vector3d before = source->mapPoint(16).position;
  source->camera(0).model.reset();
  variables.applySolution(transfer);
  EXPECT_EQ(source->mapPoint(16).position, before);
  EXPECT_EQ(transfer.movedMapPoints, 2);
}

}  // namespace
}  // namespace slam
