/*
 * Estimates the camera extrinsics from copies of the map gathered over time. collect rates the
 * current map and, if it is good enough, stores a filtered copy in a ring that overwrites its
 * oldest entry. finish scores the snapshots by how well their camera rotations agree, keeps the
 * best share in `kept_`, combines those by the configured mode and writes the result. Two modes
 * work on the stored transforms alone; the other two merge the kept maps and run one bundle
 * adjustment. Camera ids must run from 0 without gaps, since they index the transform lists.
 */
#include "slam/backend/online_calibration.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include <Eigen/Geometry>
#include <absl/container/flat_hash_map.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/files/calibration_result_file.h"
#include "slam/map/slam_map.h"
#include "slam/optimization/ceres/ceres_problem_adapter.h"
#include "util/errors.h"

namespace slam {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// The key frame that stands for the first key frame of every snapshot in a re-estimation.
constexpr std::int32_t kReferenceKeyFrameId = 1;
constexpr std::uint32_t kReestimationIterations = 50;

using StereoCounts = absl::flat_hash_map<std::int32_t, std::int64_t>;

// One copy of the map with its camera extrinsics (ids 0, 1, ...) and stereo entry counts.
struct CalibrationSnapshot {
  tracker::Matrix4dList cameraTransforms;
  // Totals over the snapshot's whole map, not means per key frame. A camera without stereo entries
  // has no key here.
  StereoCounts stereoCounts;
  // Null until the ring slot is first used; kept and cleared when the ring wraps.
  std::shared_ptr<SlamMap> map;
};

struct MapWalk {
  double pathLength = 0.0;
  std::uint64_t keyFrames = 0;
};

// Counts, per camera id, the entries of the observations with two or more entries, and measures
// the path through the committed key frames in id order.
MapWalk walkMap(const SlamMap& map, StereoCounts& counts) {
  // Cleared because callers reuse the same table; a key left from an earlier map would make a
  // camera without stereo entries look covered.
  counts.clear();
  MapWalk walk;
  const KeyFrame* previous = nullptr;
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    for (const Observation& observation : map.observationsOf(id)) {
      // An observation with entries from cameras 0 and 1 adds one to each of their counts; one
      // with a single entry adds nothing.
      if (observation.entries.size() < 2) continue;
      for (const ObservationEntry& entry : observation.entries) ++counts[entry.cameraId];
    }
    if (previous != nullptr) {
      walk.pathLength += (keyFrame.pose.translation - previous->pose.translation).norm();
    }
    previous = &keyFrame;
    ++walk.keyFrames;
  }
  return walk;
}

void fillSnapshot(const SlamMap& map, CalibrationSnapshot& snapshot) {
  snapshot.cameraTransforms.clear();
  const auto count = static_cast<std::int32_t>(map.cameraCount());
  for (std::int32_t id = 0; id < count; ++id) {
    snapshot.cameraTransforms.push_back(util::Transform::toMatrix(map.camera(id).transform));
  }
  walkMap(map, snapshot.stereoCounts);
}

// Radians, through the unit quaternion: 2 atan2(|v|, |w|).
double rotationAngle(const Eigen::Matrix3d& rotation) {
  // q and −q are the same rotation. Taking |w| picks the shorter turn, so the result lies between
  // 0 and pi.
  const Eigen::Quaterniond q(rotation);
  return 2.0 * std::atan2(q.vec().norm(), std::abs(q.w()));
}

double stereoCount(const CalibrationSnapshot& snapshot, std::int32_t cameraId) {
  const auto found = snapshot.stereoCounts.find(cameraId);
  return found != snapshot.stereoCounts.end() ? static_cast<double>(found->second) : 0.0;
}

// Mode 1: translations weighted by the stereo count, rotations by its square.
void averageSnapshots(const std::vector<CalibrationSnapshot>& kept, CalibrationSnapshot& out) {
  out = CalibrationSnapshot();
  // `kept` must not be empty, and its snapshots must have the same cameras. With stereo counts 100
  // and 300, the translations weigh 1/4 and 3/4, while the rotations weigh 1 to 9.
  const std::size_t cameras = kept.front().cameraTransforms.size();
  for (std::size_t a = 0; a < cameras; ++a) {
    Eigen::Vector3d translationSum = Eigen::Vector3d::Zero();
    Eigen::Vector4d quaternionSum = Eigen::Vector4d::Zero();
    double weightSum = 0.0;
    for (const CalibrationSnapshot& snapshot : kept) {
      const Eigen::Matrix4d& transform = snapshot.cameraTransforms.at(a);
      const double w = stereoCount(snapshot, static_cast<std::int32_t>(a));
      translationSum += w * transform.topRightCorner<3, 1>();
      weightSum += w;
      Eigen::Quaterniond q(Eigen::Matrix3d(transform.topLeftCorner<3, 3>()));
      // Quaternions of nearly equal rotations can have opposite signs and would cancel in the sum,
      // so they are all brought to w ≥ 0 first.
      if (q.w() < 0.0) q.coeffs() = -q.coeffs();
      quaternionSum += w * w * q.coeffs();
    }
    if (quaternionSum.squaredNorm() > 0.0) quaternionSum /= quaternionSum.norm();
    Eigen::Matrix4d average = Eigen::Matrix4d::Identity();
    // The 4-vector constructor takes the order x, y, z, w, the same as coeffs(), so the sum goes
    // in unchanged.
    average.topLeftCorner<3, 3>() = Eigen::Quaterniond(quaternionSum).toRotationMatrix();
    average.topRightCorner<3, 1>() = translationSum / weightSum;
    out.cameraTransforms.push_back(average);
  }
}

// The cameras of `source` into `target`, through a selection as every problem takes them.
void copyCameras(SlamMap& source, SlamMap& target, const std::vector<std::int32_t>& fixedIds) {
  const std::unique_ptr<BaProblemSelection> selection = BaProblemSelection::create();
  BaProblemVariables variables;
  selection->reset(source).addCamerasFixingListed(fixedIds).exportVariables(variables);
  // copyMapSubset clears `target` first, so the cameras have to be copied before anything else is
  // merged into it.
  variables.copyMapSubset(source, target);
}

// Mode 2: every stereo observation becomes a map point seen from the reference key frame, placed
// in its key frame's body frame.
void addStereoObservations(SlamMap& snapshotMap, SlamMap& merged, std::int32_t& nextMapPointId) {
  for (const auto& [keyFrameId, keyFrame] : snapshotMap.keyFrames()) {
    const util::Transform toBody = util::Transform::inverse(keyFrame.pose);
    for (const Observation& observation : snapshotMap.observationsOf(keyFrameId)) {
      if (observation.entries.size() < 2) continue;
      // Each observation gets a map point of its own, so a point seen from two key frames becomes
      // two. The counter runs on across snapshots, which keeps the ids from clashing.
      const std::int32_t id = nextMapPointId++;
      merged.addMapPoint(id).position =
          util::transformPoint(toBody, snapshotMap.mapPoint(observation.mapPointId).position);
      merged.addObservation(kReferenceKeyFrameId, id).entries = observation.entries;
    }
  }
}

// Mode 3: the whole snapshot, placed so that its first key frame is the reference key frame.
void addWholeSnapshot(SlamMap& snapshotMap, SlamMap& merged, std::int32_t& nextKeyFrameId,
                      std::int32_t& nextMapPointId) {
  if (snapshotMap.keyFrameCount() == 0) return;
  const KeyFrame& first = snapshotMap.keyFrames().begin()->second;
  const util::Transform toFirst = util::Transform::inverse(first.pose);
  absl::flat_hash_map<std::int32_t, std::int32_t> mapPointIds;
  // The map points go first, because the observations below look up their new ids in
  // `mapPointIds`.
  for (const auto& [id, mapPoint] : snapshotMap.mapPoints()) {
    const std::int32_t newId = nextMapPointId++;
    mapPointIds[id] = newId;
    merged.addMapPoint(newId).position = util::transformPoint(toFirst, mapPoint.position);
  }
  for (const auto& [id, keyFrame] : snapshotMap.keyFrames()) {
    // Ids are renumbered so that snapshots cannot clash. If the first snapshot has key frames 7,
    // 8, 9 and the second 12, 13, they become 1, 2, 3 and 1, 4: the snapshots meet only in the
    // reference key frame and the cameras.
    std::int32_t newId = kReferenceKeyFrameId;
    if (id != first.id) {
      newId = nextKeyFrameId++;
      merged.addKeyFrame(newId).pose = util::Transform::compose(toFirst, keyFrame.pose);
    }
    for (const Observation& observation : snapshotMap.observationsOf(id)) {
      merged.addObservation(newId, mapPointIds.at(observation.mapPointId)).entries =
          observation.entries;
    }
  }
}

class OnlineCalibrationImpl : public OnlineCalibration {
 public:
  explicit OnlineCalibrationImpl(const odometry::Parameters& parameters)
      : selection_(BaProblemSelection::create()),
        parameters_(&parameters),
        ringCapacity_(parameters.slam.calibrationSnapshotCapacity),
        ring_(ringCapacity_) {}

  void collect(SlamMap& map) override {
    const odometry::SlamParameters& slam = parameters_->slam;
    if (map.keyFrameCount() == 0) return;
    const double time = map.keyFramesReversed().begin()->second.time;
    if (time < 0.0) {
      lastCollectTime_ = time;
      return;
    }
    if (time - lastCollectTime_ < slam.calibrationSnapshotInterval) return;
    // Set before the quality checks, so a map that fails them also uses up the interval and the
    // next attempt waits a full one.
    lastCollectTime_ = time;
    if (cameraCount_ < 0) cameraCount_ = static_cast<std::int32_t>(map.cameraCount());

    const MapWalk walk = walkMap(map, scratchCounts_);
    // A camera without any stereo entry has no key in the table, so a table smaller than the
    // camera count means that a camera is not covered.
    if (static_cast<std::int64_t>(scratchCounts_.size()) < cameraCount_) return;
    // A zero time span gives an infinite or undefined speed, which passes.
    const double speed = walk.pathLength / (time - map.keyFrames().begin()->second.time);
    if (speed < slam.calibrationMinSpeed) return;
    for (auto& [cameraId, count] : scratchCounts_) {
      // Turns the total into a mean per key frame, rounded down: 95 entries over 10 key frames
      // give 9, which fails a minimum of 10. The divisor is not zero, as an empty map returned at
      // the top.
      count = static_cast<std::int64_t>(static_cast<std::uint64_t>(count) / walk.keyFrames);
      if (static_cast<std::uint64_t>(count) < slam.calibrationMinStereoEntries) return;
    }

    // In a full ring the next slot to write is the oldest snapshot, so the start moves past it.
    // With capacity 3 and start and next both 0, the start becomes 1, slot 0 is overwritten, and
    // the order by age is 1, 2, 0.
    if (ringCount_ == ringCapacity_) {
      ringStart_ = (ringStart_ + 1) % ringCapacity_;
    } else {
      ++ringCount_;
    }
    CalibrationSnapshot& slot = ring_[ringNext_];
    ringNext_ = (ringNext_ + 1) % ringCapacity_;
    if (slot.map == nullptr) slot.map = SlamMap::create();
    slot.map->clear();
    selection_->reset(map)
        .addCamerasFixingListed(slam.fixedCameraIds)
        .addAllKeyFrames(true)
        .addWellObservedMapPoints(MapPointFilter())
        .exportVariables(scratchVariables_);
    scratchVariables_.copyMapSubset(map, *slot.map);
    // Transforms and counts are read from the copy, so the counts cover only the observations that
    // the selection kept.
    fillSnapshot(*slot.map, slot);
  }

  bool finish() override {
    const odometry::SlamParameters& slam = parameters_->slam;
    const std::string& path = slam.calibrationOutputPath;
    if (ringCount_ == 0 || cameraCount_ < 0) {
      writeCalibrationFailure(path, "No data for calibration");
      return false;
    }
    if (ringCount_ < slam.calibrationMinSnapshots) {
      writeCalibrationFailure(path, kNotEnoughData);
      return false;
    }
    // A lone snapshot has nothing to be compared with, and score would divide by zero pairs, so it
    // is written as it is with both errors 0.
    if (ringCount_ == 1) {
      const CalibrationSnapshot& only = snapshot(0);
      std::int32_t sum = 0;
      for (const auto& [cameraId, count] : only.stereoCounts)
        sum += static_cast<std::int32_t>(count);
      // A two-camera observation is counted once for each camera, so 400 of them sum to 800 and
      // halving gives 400 again.
      writeCalibrationSuccess(path, only.cameraTransforms, sum / 2, 0.0, 0.0);
      return true;
    }

    std::vector<std::pair<std::uint64_t, double>> scores;
    for (std::uint64_t k = 0; k < ringCount_; ++k) scores.emplace_back(k, score(k));
    // A low score means good agreement, so the best snapshots come first; on a tie the older one
    // stays ahead.
    std::stable_sort(scores.begin(), scores.end(),
                     [](const auto& a, const auto& b) { return a.second < b.second; });
    // Rounds down: 10 snapshots at a share of 0.25 keep 2, while 3 snapshots keep none and end in
    // the failure below. A share above 1 is cut to the whole ring.
    auto m =
        static_cast<std::uint64_t>(static_cast<double>(ringCount_) * slam.calibrationKeepShare);
    if (m >= ringCount_) m = ringCount_;
    if (m == 0) {
      writeCalibrationFailure(path, kNotEnoughData);
      return false;
    }

    kept_.clear();
    std::int32_t stereoSum = 0;
    double sum1 = 0.0;
    double sum2 = 0.0;
    for (std::uint64_t i = 0; i < m; ++i) {
      const CalibrationSnapshot& kept = snapshot(scores[i].first);
      for (const auto& [cameraId, count] : kept.stereoCounts) {
        stereoSum += static_cast<std::int32_t>(count);
      }
      sum1 += scores[i].second;
      sum2 += scores[i].second * scores[i].second;
      // Copies the transforms and counts but shares the map through its pointer, so the map in the
      // ring must stay unchanged while `kept_` is in use.
      kept_.push_back(kept);
    }
    // Both errors are taken over the kept scores, in degrees: scores of 1 and 3 give a mean of 2
    // and a root mean square of √5, about 2.24.
    const double rmse = std::sqrt(sum2 / static_cast<double>(m));
    const double mae = sum1 / static_cast<double>(m);

    CalibrationSnapshot out;
    if (!combineSnapshots(out)) return false;
    writeCalibrationSuccess(path, out.cameraTransforms, stereoSum / 2, rmse, mae);
    return true;
  }

 private:
  static constexpr const char* kNotEnoughData = "Not enough good data for calibration";

  // Snapshot k of the ring, 0 the oldest.
  CalibrationSnapshot& snapshot(std::uint64_t k) { return ring_[(ringStart_ + k) % ringCapacity_]; }

  // Degrees: the mean rotation between snapshot k's camera rotations and those of every later
  // snapshot; the newest is compared with every earlier one instead.
  double score(std::uint64_t k) {
    const CalibrationSnapshot& own = snapshot(k);
    // With four snapshots, 0 is compared with 1, 2, 3, then 1 with 2, 3, then 2 with 3. Snapshot 3
    // has no later one, so it takes 0, 1, 2. Needs at least two snapshots and one camera.
    // Translations play no part.
    const bool newest = k + 1 == ringCount_;
    double sum = 0.0;
    std::uint64_t pairs = 0;
    for (std::uint64_t l = newest ? 0 : k + 1; l < (newest ? k : ringCount_); ++l) {
      const CalibrationSnapshot& other = snapshot(l);
      for (std::size_t i = 0; i < own.cameraTransforms.size(); ++i) {
        const Eigen::Matrix3d a = other.cameraTransforms.at(i).topLeftCorner<3, 3>();
        const Eigen::Matrix3d b = own.cameraTransforms[i].topLeftCorner<3, 3>();
        sum += rotationAngle(a.transpose() * b);
        ++pairs;
      }
    }
    return kDegreesPerRadian * sum / static_cast<double>(pairs);
  }

  bool combineSnapshots(CalibrationSnapshot& out) {
    switch (parameters_->slam.calibrationCombinationMode) {
      case odometry::CalibrationCombinationMode::BEST_SNAPSHOT:
        // `kept_` is in order of score, so its front is the snapshot that agrees best with those
        // it was compared with.
        out = kept_.front();
        return true;
      case odometry::CalibrationCombinationMode::STEREO_OBSERVATIONS:
      case odometry::CalibrationCombinationMode::MERGED_MAPS:
        return reestimate(out);
      case odometry::CalibrationCombinationMode::WEIGHTED_AVERAGE:
      default:
        averageSnapshots(kept_, out);
        return true;
    }
  }

  // Modes 2 and 3: one bundle adjustment of the cameras over a map merged from the kept snapshots.
  bool reestimate(CalibrationSnapshot& out) {
    const odometry::SlamParameters& slam = parameters_->slam;
    const std::unique_ptr<SlamMap> merged = SlamMap::create();
    // The best snapshot's cameras are the starting values of the adjustment.
    copyCameras(*kept_.front().map, *merged, slam.fixedCameraIds);
    merged->addKeyFrame(kReferenceKeyFrameId);
    std::int32_t nextKeyFrameId = kReferenceKeyFrameId + 1;
    std::int32_t nextMapPointId = 1;
    const bool stereoOnly = slam.calibrationCombinationMode ==
                            odometry::CalibrationCombinationMode::STEREO_OBSERVATIONS;
    for (const CalibrationSnapshot& kept : kept_) {
      if (stereoOnly) {
        addStereoObservations(*kept.map, *merged, nextMapPointId);
      } else {
        addWholeSnapshot(*kept.map, *merged, nextKeyFrameId, nextMapPointId);
      }
    }

    // A private copy, so that the settings changed for this one solve do not reach the rest of the
    // program.
    odometry::Parameters parameters = *parameters_;
    parameters.slam.baVisualOnly = true;
    parameters.slam.baMaxIterations = kReestimationIterations;
    parameters.slam.useBuiltInSolver = false;
    // In the stereo mode each map point is seen from the reference key frame alone, so a higher
    // minimum could not be met.
    parameters.slam.baMinObservingKeyFrames = 1;
    const std::unique_ptr<BaProblemBuilder> builder =
        BaProblemBuilder::create(parameters, BA_BUILDER_DEFAULT);
    if (!stereoOnly) {
      // A snapshot's key frames share map points only with each other, and the cameras with all of
      // them: the system left after the points are eliminated is sparse. Factorised densely, with
      // hundreds of snapshots' key frames, it costs several times the rest of the adjustment.
      setCeresSolverOptionsHook(builder->adapter(), [](ceres::Solver::Options& options) {
        options.linear_solver_type = ceres::SPARSE_SCHUR;
      });
    }
    BaProblemVariables variables;
    selection_->reset(*merged)
        .addCamerasFixingListed(slam.fixedCameraIds)
        .addAllKeyFrames(true)
        .addWellObservedMapPoints(MapPointFilter())
        .exportVariables(variables);
    // Holding the reference key frame still pins the merged map; otherwise it could shift and turn
    // as a whole without changing how the points are seen. Added after the export, which fills
    // `variables`.
    variables.fixed.insert({VariableKind::KEY_FRAME, kReferenceKeyFrameId});
    if (builder->solve(*merged, variables) != BA_IMPROVED) return false;
    // Reads the solved extrinsics back from the merged map; `out.map` stays null.
    fillSnapshot(*merged, out);
    return true;
  }

  StereoCounts scratchCounts_;
  BaProblemVariables scratchVariables_;
  std::unique_ptr<BaProblemSelection> selection_;
  std::vector<CalibrationSnapshot> kept_;
  const odometry::Parameters* parameters_;
  // The ring holds ringCount_ snapshots from ringStart_ on, wrapping at the end. ringNext_ is the
  // slot written next and equals ringStart_ once the ring is full.
  std::uint64_t ringStart_ = 0;
  std::uint64_t ringNext_ = 0;
  std::uint64_t ringCount_ = 0;
  // Must stay declared before `ring_`: members are initialised in declaration order, and the size
  // of `ring_` is read from this field.
  std::uint64_t ringCapacity_;
  std::vector<CalibrationSnapshot> ring_;
  // Starting at −1 brings the first attempt forward by one: with an interval of 5 it can come at
  // time 4.
  double lastCollectTime_ = -1.0;
  // Set once, by the first collect that gets past the interval check. While it is negative, finish
  // reports that there is no data.
  std::int32_t cameraCount_ = -1;
};

}  // namespace

std::unique_ptr<OnlineCalibration> OnlineCalibration::create(
    const odometry::Parameters& parameters) {
  // The ring indices are taken modulo the capacity, so it must not be zero.
  if (parameters.slam.calibrationSnapshotCapacity == 0) {
    util::fail("calibrationSnapshotCapacity must be at least 1");
  }
  return std::make_unique<OnlineCalibrationImpl>(parameters);
}

}  // namespace slam
