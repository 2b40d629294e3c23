// mapper_backend_bench
//
// The asynchronous mapper's back-end pieces, in one run:
// - the track map-point updater per key frame with 300 mixed tracks (a third stereo, a third with
//   measured depth, a third single-camera; each key frame a third of them new), on the EuRoC
//   stereo rig moving forward through random points;
// - one submit-and-poll round trip of a trivial job through the threaded job runner (worker
//   thread, 2 ms polling) against the inline runner.

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/backend/mapper_job_runner.h"
#include "slam/backend/track_map_point_updater.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tracker/culling/track_culling.h"
#include "tracker/frames/frame_set.h"

namespace {

// With 100 of 300 tracks replaced each time, a track stays for three key frames.
constexpr int kTracksPerKeyFrame = 300;
constexpr int kNewTracksPerKeyFrame = 100;
constexpr std::uint64_t kDescriptorLength = 32;

// The rig moving 5 cm per key frame along its optical axis through points 3 to 8 m ahead.
class UpdaterScene {
 public:
  UpdaterScene() : map_(slam::SlamMap::create()), rig_(test_support::eurocStereoRig()) {
    for (int camera = 0; camera < 2; ++camera) {
      slam::CameraRecord& record = map_->addCamera(camera);
      record.transform = util::Transform::fromMatrix(rig_.imuToCamera[camera]);
      record.model = slam::cameraModelFromTracker(parameters_, rig_.cameras[camera]);
    }
    // The frames must exist before their cameras are set. The pointer list refers to frames owned
    // by the set, so the set must not be resized afterwards.
    set_.resize(2);
    for (int camera = 0; camera < 2; ++camera) {
      set_.frames[camera]->camera = rig_.cameras[camera];
      frames_.push_back(set_.frames[camera].get());
    }
    // The updater receives the address of the id counter in this object, so a scene must not be
    // moved once constructed. The counter is declared before the updater and therefore outlives
    // it.
    updater_ = slam::TrackMapPointUpdater::create(&nextMapPointId_, parameters_);
  }

  // Makes the next key frame and its tracks (not timed).
  void prepare() {
    ++keyFrameId_;
    // The key frame and its pose must be in place before new points are made, because newPoint
    // looks up this pose to put them ahead of the camera.
    slam::KeyFrame& keyFrame = map_->addKeyFrame(keyFrameId_);
    keyFrame.pose = util::Transform::identity();
    // The rotation is the identity, so the camera's axis in the body frame is also its direction
    // in the world. Key frame 3 stands 15 cm along it.
    keyFrame.pose.translation = cameraForward() * (0.05 * keyFrameId_);
    // Drops the oldest tracks until 200 remain, after which 100 new ones are added. On the first
    // key frame nothing is dropped and all 300 are new.
    while (static_cast<int>(live_.size()) > kTracksPerKeyFrame - kNewTracksPerKeyFrame) {
      live_.erase(live_.begin());
    }
    while (static_cast<int>(live_.size()) < kTracksPerKeyFrame) live_.push_back(newPoint());

    tracks_.features.clear();
    tracks_.descriptors = tracker::TrackDescriptors();
    // Assigning fresh descriptors above also resets their length, so it is set again for each key
    // frame.
    tracks_.descriptors.descriptorLength = kDescriptorLength;
    const util::Transform bodyToWorld = keyFrame.pose;
    for (const ScenePoint& point : live_) addTrack(point, bodyToWorld);
  }

  // The associations start empty for each key frame, while the two track maps are kept, so that
  // the updater can recognise tracks from earlier key frames.
  void update() {
    associations_.clear();
    updater_->update(*map_, map_->keyFrame(keyFrameId_, false), trackMap_, mapPointTracks_,
                     associations_, frames_, tracks_);
  }

  std::uint64_t mapPointCount() const { return map_->mapPointCount(); }

 private:
  struct ScenePoint {
    std::int32_t track = 0;
    int kind = 0;  // 0 stereo, 1 depth, 2 single camera
    Eigen::Vector3d position;
  };

  // The optical axis of camera 0 in the body frame.
  Eigen::Vector3d cameraForward() const {
    // The transpose of a rotation is its inverse, so this turns the camera's z axis into body
    // coordinates.
    return rig_.imuToCamera[0].topLeftCorner<3, 3>().transpose() * Eigen::Vector3d::UnitZ();
  }

  ScenePoint newPoint() {
    const util::Transform cameraToBody = util::Transform::fromMatrix(rig_.imuToCamera[0].inverse());
    std::uniform_real_distribution<double> lateral(-1.0, 1.0);
    std::uniform_real_distribution<double> depth(3.0, 8.0);
    const double z = depth(random_);
    // The sideways range grows with depth, which keeps the points inside a fixed viewing angle: at
    // z = 5 m, x lies within 2 m and y within 1.5 m of the axis.
    const Eigen::Vector3d inCamera(lateral(random_) * 0.4 * z, lateral(random_) * 0.3 * z, z);
    ScenePoint point;
    point.track = nextTrack_++;
    // Ids are consecutive, so the 300 live tracks hold exactly 100 of each kind.
    point.kind = point.track % 3;
    const util::Transform bodyToWorld = map_->keyFrame(keyFrameId_, false).pose;
    point.position =
        util::transformPoint(util::Transform::compose(bodyToWorld, cameraToBody), inCamera);
    return point;
  }

  // Projects the point into both cameras for a stereo track and into camera 0 for the other kinds,
  // adding one descriptor for each successful projection.
  void addTrack(const ScenePoint& point, const util::Transform& bodyToWorld) {
    tracker::Feature track;
    track.id = point.track;
    tracker::TrackDescriptors::Entry entry;
    for (int side = 0; side < (point.kind == 0 ? 2 : 1); ++side) {
      const Eigen::Matrix4d& imuToCamera = rig_.imuToCamera[side];
      const Eigen::Vector3d body =
          util::transformPoint(util::Transform::inverse(bodyToWorld), point.position);
      const Eigen::Vector3d local =
          imuToCamera.topLeftCorner<3, 3>() * body + imuToCamera.topRightCorner<3, 1>();
      Eigen::Vector2d pixel;
      // A side that cannot be projected adds no descriptor and leaves its flag unset, but the
      // track itself is still appended.
      if (!rig_.cameras[side]->rayToPixel(local, pixel)) continue;
      track.cameraIndex[side] = side;
      track.status[side] = tracker::Feature::Status::TRACKED;
      track.pixel[side] = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
      // The track is appended after the loop, so the current size is the index it will get.
      track.observationIndex[side] = static_cast<std::int32_t>(tracks_.features.size());
      // The depth is the distance along the ray, not the z coordinate: a point at (3, 0, 4) has
      // depth 5.
      if (side == 0 && point.kind == 1) track.depth = static_cast<float>(local.norm());
      // The size before the push is the index of the new descriptor, whose bytes start at index *
      // 32. Index 2 covers bytes 64 to 95.
      const std::uint64_t index = tracks_.descriptors.attributes.size();
      tracks_.descriptors.attributes.push_back(
          {track.pixel[side].x, track.pixel[side].y, 0, 1.2f, -1.0f});
      // The new bytes are filled with the low byte of the track id, so a track has the same
      // descriptor on both sides and in every key frame. Tracks 1 and 257 share theirs.
      tracks_.descriptors.bytes.resize((index + 1) * kDescriptorLength,
                                       static_cast<std::uint8_t>(point.track));
      (side == 0 ? entry.hasFirst : entry.hasSecond) = true;
      (side == 0 ? entry.first : entry.second) = index;
    }
    // Feature and descriptor entry are appended together, so equal positions in the two lists
    // belong to the same track.
    tracks_.features.push_back(track);
    tracks_.descriptors.entries.push_back(entry);
  }

  odometry::Parameters parameters_;
  std::unique_ptr<slam::SlamMap> map_;
  test_support::StereoRig rig_;
  tracker::FrameSet set_;
  std::vector<tracker::CameraFrame*> frames_;
  std::int32_t nextMapPointId_ = 1;
  std::unique_ptr<slam::TrackMapPointUpdater> updater_;
  slam::TrackMapPoints trackMap_;
  slam::TrackMapPoints mapPointTracks_;
  std::vector<slam::TrackAssociation> associations_;
  std::int32_t keyFrameId_ = 0;
  std::int32_t nextTrack_ = 0;
  std::vector<ScenePoint> live_;
  tracker::TrackCullingOutput tracks_;
  // The fixed seed gives each new scene the same sequence of points.
  std::mt19937 random_{5};
};

// The map keeps growing during the loop, so the average time and the final map point count depend
// on the number of iterations.
void UpdaterPerKeyFrame(benchmark::State& state) {
  UpdaterScene scene;
  for (auto _ : state) {
    state.PauseTiming();
    scene.prepare();
    state.ResumeTiming();
    scene.update();
  }
  state.counters["tracks"] = kTracksPerKeyFrame;
  state.counters["map points"] = static_cast<double>(scene.mapPointCount());
}
BENCHMARK(UpdaterPerKeyFrame)->Unit(benchmark::kMicrosecond);

struct TrivialJob : slam::MapperJob {
  void run(slam::MapperJobSlot&, slam::MapperJobResult& result) override {
    // The window gets a single element whose id is the number of runs so far: 1 after the first
    // run, 2 after the second. The poll callback reads element 0 and relies on it being there.
    result.window.assign(1, {slam::VariableKind::KEY_FRAME, ++count});
  }
  std::int32_t count = 0;
};

void RunnerRoundTrip(benchmark::State& state) {
  odometry::Parameters parameters;
  // The argument selects the runner, 1 for the worker thread and 0 for inline, and must be applied
  // before the runner is created.
  parameters.slam.slamWorkerThread = state.range(0) != 0;
  auto runner = slam::createMapperJobRunner(std::make_unique<TrivialJob>(), parameters);
  std::int32_t delivered = 0;
  for (auto _ : state) {
    runner->submit([](slam::MapperJobSlot& slot) { slot.pairs.clear(); });
    runner->poll([&](slam::MapperJobResult& result) { delivered = result.window[0].id; }, true);
  }
  benchmark::DoNotOptimize(delivered);
  state.SetLabel(state.range(0) != 0 ? "threaded" : "inline");
}
BENCHMARK(RunnerRoundTrip)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
