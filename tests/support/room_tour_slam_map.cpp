/*
 * Turns the simulated room tour into a SLAM map whose right answer is known. True poses and
 * inertial states come first, landmarks are then chosen by what the key frames really see, and
 * only then are key frames, points and observations added, in that order. The truth stays in
 * separate tables, so perturbations touch the map alone. IMU constraints are a second step that
 * reads those tables, and the inertial chain joins both steps and perturbs velocities last.
 */
#include "tests/support/room_tour_slam_map.h"

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "slam/optimization/inertial/imu_preintegrator.h"
#include "tests/support/random_draws.h"

namespace test_support {
namespace {

// Closer landmarks than this along a camera's axis are not seen (m).
constexpr double kNearestDepth = 0.3;
// Landmarks are drawn in batches of this many times the wanted count.
constexpr int kDrawFactor = 4;

// Normalizing a vector of independent normal draws gives a direction uniform over the sphere,
// which uniform coordinates in a cube would not. Very short draws are repeated because dividing by
// a tiny norm is ill-conditioned.
Eigen::Vector3d randomDirection(std::mt19937_64& generator) {
  std::normal_distribution<double> normal;
  Eigen::Vector3d v;
  do {
    v = drawVector<3>(normal, generator);
  } while (v.norm() < 1e-6);
  return v.normalized();
}

// One camera's noise-free sighting of a landmark. The distance is the straight line from the
// camera centre, not the depth along its axis.
struct CameraView {
  int camera;
  Eigen::Vector2d pixel;
  double distance;
};

}  // namespace

// One generator feeds the pose, point, noise and outlier draws in sequence, so adding, removing or
// reordering a draw changes everything random after it for the same seed. Landmark candidates have
// seeds of their own and are unaffected.
RoomTourSlamMap buildRoomTourSlamMap(const odometry::Parameters& parameters,
                                     const RoomTourMapOptions& options) {
  RoomTourSlamMap out;
  out.map = slam::SlamMap::create();
  out.rig = eurocStereoRig();
  slam::SlamMap& map = *out.map;
  std::mt19937_64 generator(options.seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  std::array<util::Transform, 2> bodyToCamera;
  for (int c = 0; c < 2; ++c) {
    slam::CameraRecord& camera = map.addCamera(c);
    camera.transform = util::Transform::fromMatrix(out.rig.imuToCamera[c]);
    camera.model = slam::cameraModelFromTracker(parameters, out.rig.cameras[c]);
    bodyToCamera[c] = camera.transform;
  }

  std::vector<std::int32_t> ids;
  for (int k = 0; k < options.keyFrames; ++k) {
    // Ids start at 1, and later code depends on it: the loop below recovers k as id - 1, and the
    // inertial chain treats id 1 as the unperturbed start.
    const std::int32_t id = k + 1;
    const TrajectoryPoint point = out.trajectory.at(options.firstTime + k * options.interval);
    out.truePoses[id] =
        util::Transform::make(point.position, Eigen::Quaterniond(point.imuToWorld).normalized());
    slam::InertialState state;
    // Layout of the nine values: velocity at 0 to 2, gyroscope bias at 3 to 5, accelerometer bias
    // at 6 to 8.
    for (int i = 0; i < 3; ++i) {
      state.values[i] = point.velocity[i];
      state.values[3 + i] = options.gyroscopeBias[i];
      state.values[6 + i] = options.accelerometerBias[i];
    }
    out.trueInertialStates[id] = state;
    ids.push_back(id);
  }

  // What each key frame sees of a landmark.
  const auto views = [&](std::int32_t id, const Eigen::Vector3d& landmark) {
    std::vector<CameraView> seen;
    const util::Transform worldToBody = util::Transform::inverse(out.truePoses.at(id));
    const Eigen::Vector3d body = worldToBody.translation + worldToBody.rotation * landmark;
    for (int c = 0; c < 2; ++c) {
      const Eigen::Vector3d x = bodyToCamera[c].translation + bodyToCamera[c].rotation * body;
      Eigen::Vector2d pixel;
      // The depth test uses z and the range test the full distance. Checking depth first also
      // keeps points behind the camera out of the projection below.
      if (x.z() < kNearestDepth || x.norm() > options.maxDistance) continue;
      if (!out.rig.cameras[c]->rayToPixel(x, pixel)) continue;
      if (!out.rig.cameras[c]->isValidPixel(pixel)) continue;
      seen.push_back({c, pixel, x.norm()});
    }
    return seen;
  };

  // Landmarks with every key frame's views of them.
  std::vector<std::vector<std::pair<std::int32_t, std::vector<CameraView>>>> landmarkViews;
  std::vector<Eigen::Vector3d> landmarks;
  // Each batch asks for four times the wanted count, 1600 candidates for 400 landmarks. Batches 0
  // to 20 may run, so seed 1 uses draw seeds 1000 to 1020 and cannot collide with seed 2. If they
  // run out, the map simply holds fewer landmarks than asked for.
  for (std::uint64_t batch = 0; static_cast<int>(landmarks.size()) < options.landmarks; ++batch) {
    if (batch > 20) break;  // the room cannot give that many seen landmarks
    for (const Eigen::Vector3d& candidate :
         roomLandmarks(kDrawFactor * options.landmarks, options.seed * 1000 + batch)) {
      if (static_cast<int>(landmarks.size()) >= options.landmarks) break;
      std::vector<std::pair<std::int32_t, std::vector<CameraView>>> seenBy;
      for (const std::int32_t id : ids) {
        std::vector<CameraView> seen = views(id, candidate);
        if (!seen.empty()) seenBy.emplace_back(id, std::move(seen));
      }
      // Counts key frames, not cameras: a landmark seen by both cameras of a single key frame has
      // one observer and is dropped when minObservers is 2.
      if (static_cast<int>(seenBy.size()) < options.minObservers) continue;
      landmarks.push_back(candidate);
      landmarkViews.push_back(std::move(seenBy));
    }
  }

  // The explicit return type evaluates the product into a vector; a deduced one would return a
  // lazy Eigen expression that can refer to a temporary already gone. The draw happens even at
  // zero noise, so the random sequence does not depend on the noise level.
  const auto pixelNoise = [&]() -> Eigen::Vector2d {
    return options.pixelNoise * drawVector<2>(normal, generator);
  };
  std::int32_t previous = -1;
  for (const std::int32_t id : ids) {
    const int k = id - 1;
    slam::KeyFrame& keyFrame = *map.beginKeyFrame(id);
    keyFrame.frameNumber = k;
    keyFrame.time = options.firstTime + k * options.interval;
    keyFrame.odometryPose = out.truePoses.at(id);
    keyFrame.pose = out.truePoses.at(id);
    // A key frame kept at the truth uses no random draws, so switching keepFirstPose also changes
    // the later perturbations and noise.
    if (!(options.keepFirstPose && k == 0)) {
      keyFrame.pose.translation += options.positionPerturbation * randomDirection(generator);
      // Multiplying on the right turns the key frame about an axis in its own body frame. The
      // angle is exactly rotationPerturbation; only the axis is random.
      keyFrame.pose.rotation =
          (keyFrame.pose.rotation *
           Eigen::Quaterniond(
               Eigen::AngleAxisd(options.rotationPerturbation, randomDirection(generator))))
              .normalized();
    }
    if (previous >= 0) {
      map.setPreviousKeyFrame(id, previous);
      if (options.relativePoseConstraints) {
        // Two 3×3 blocks stored one after the other, rotation then translation. The strides fill
        // only the diagonals: 0, 4, 8 and 9, 13, 17.
        std::array<float, 18> weights{};
        for (int i = 0; i < 3; ++i) {
          weights[4 * i] = options.rotationVariance;
          weights[9 + 4 * i] = options.translationVariance;
        }
        // Built from the true poses, not the perturbed ones just stored, so the constraint pulls
        // the key frames back towards the truth.
        map.addConstraint(previous, id)
            .setRelativePose(util::Transform::compose(util::Transform::inverse(out.truePoses.at(id)),
                                                      out.truePoses.at(previous)),
                             weights);
      }
    }
    if (options.inertialStates) map.addInertialState(id) = out.trueInertialStates.at(id);
    map.commitPendingKeyFrame();
    previous = id;
  }

  for (std::size_t n = 0; n < landmarks.size(); ++n) {
    const std::int32_t pointId = static_cast<std::int32_t>(n) + 1;
    out.truePoints[pointId] = landmarks[n];
    map.addMapPoint(pointId).position =
        landmarks[n] + options.pointPerturbation * randomDirection(generator);
    for (const auto& [keyFrameId, seen] : landmarkViews[n]) {
      // The draw lies in [0, 1), so a fraction of 0 displaces nothing and 1 displaces all. It is
      // made once per key frame and landmark, not per camera.
      const bool displaced = unit(generator) < options.outlierFraction;
      Eigen::Vector2d offset = Eigen::Vector2d::Zero();
      if (displaced) {
        const double angle = 2.0 * M_PI * unit(generator);
        // Uniform between the two limits: with 20 and 50 pixels, a draw of 0.5 gives 35.
        const double length =
            options.outlierMinPixels +
            (options.outlierMaxPixels - options.outlierMinPixels) * unit(generator);
        offset = length * Eigen::Vector2d(std::cos(angle), std::sin(angle));
      }
      slam::Observation* observation = nullptr;
      for (std::size_t v = 0; v < seen.size(); ++v) {
        const CameraView& view = seen[v];
        // Only the first view gets the offset, so in a stereo pair the second camera still
        // measures the landmark correctly.
        const Eigen::Vector2d pixel = view.pixel + pixelNoise() + (v == 0 ? offset : Eigen::Vector2d::Zero());
        Eigen::Vector2f measurement;
        if (!map.camera(view.camera).model->pixelToModel(pixel.cast<float>(), measurement)) {
          continue;
        }
        // Created only once a pixel converts, so a landmark with no usable view leaves no empty
        // observation behind. The distance belongs to the camera of that first entry and is
        // measured to the true landmark, not to the perturbed map point.
        if (observation == nullptr) {
          observation = &map.addObservation(keyFrameId, pointId);
          observation->distance = static_cast<float>(view.distance);
        }
        observation->entries.push_back({view.camera, measurement.x(), measurement.y()});
      }
      if (observation == nullptr) continue;
      ++out.observationCount;
      if (displaced) out.displacedObservations.emplace(keyFrameId, pointId);
    }
  }
  return out;
}

// The rotation error is the angle of the single turn between both attitudes, from 0 to π, and is
// the same for a quaternion and its negative.
std::pair<double, double> poseError(const util::Transform& pose, const util::Transform& truth) {
  const double position = (pose.translation - truth.translation).norm();
  const double rotation = pose.rotation.angularDistance(truth.rotation);
  return {position, rotation};
}

// Walks the key frames and the samples together in one pass, so both must be in ascending time
// order.
bool addImuConstraints(RoomTourSlamMap& room, const odometry::Parameters& parameters,
                       const std::vector<ImuSample>& samples, double rate) {
  slam::SlamMap& map = *room.map;
  const auto preintegrator =
      slam::createImuPreintegrator(slam::NoiseWeights::fromParameters(parameters));
  bool allMade = true;
  const slam::KeyFrame* previous = nullptr;
  // Each sample stands for the 1 / rate seconds that end at it, so sample 0 only marks the start.
  // With key frames 0.4 s apart at 200 Hz and sample 0 on the first key frame, samples 1 to 80
  // fill the first interval and 81 to 160 the second.
  std::size_t next = 1;
  for (auto& [id, keyFrame] : map.keyFrames()) {
    if (previous != nullptr) {
      preintegrator->start(room.truePoses.at(previous->id),
                           room.trueInertialStates.at(previous->id).values.data());
      // The tolerance absorbs rounding between separately computed sample and key-frame times; a
      // sample on the boundary belongs to the earlier interval.
      for (; next < samples.size() && samples[next].time <= keyFrame.time + 1e-9; ++next) {
        const Eigen::Vector3f g = samples[next].gyroscope.cast<float>();
        const Eigen::Vector3f a = samples[next].accelerometer.cast<float>();
        preintegrator->addSample({{g.x(), g.y(), g.z()}, {a.x(), a.y(), a.z()}}, 1.0 / rate);
      }
      vek::NonLinearRecoveredImuFactor factor;
      // The call stands left of && so that it still runs, and fills its factor, after an earlier
      // one has failed.
      allMade = preintegrator->nonLinearRecoveredFactor(factor) && allMade;
      map.addConstraint(previous->id, id).setImuPayload(factor);
    }
    previous = &keyFrame;
  }
  return allMade;
}

namespace {

constexpr double kChainImuRate = 200.0;
// These biases go into both the map's inertial states and the simulated samples. If the two
// differed, the true states would no longer explain the measurements.
const Eigen::Vector3d kChainGyroscopeBias(0.01, -0.01, 0.01);
const Eigen::Vector3d kChainAccelerometerBias(0.1, -0.1, 0.1);

}  // namespace

RoomTourSlamMap buildInertialChain(const odometry::Parameters& parameters,
                                   const InertialChainOptions& options) {
  RoomTourMapOptions mapOptions;
  mapOptions.keyFrames = options.keyFrames;
  mapOptions.landmarks = options.landmarks;
  mapOptions.interval = options.interval;
  mapOptions.positionPerturbation = options.positionPerturbation;
  mapOptions.rotationPerturbation = options.rotationPerturbation;
  mapOptions.pointPerturbation = options.pointPerturbation;
  mapOptions.inertialStates = true;
  mapOptions.gyroscopeBias = kChainGyroscopeBias;
  mapOptions.accelerometerBias = kChainAccelerometerBias;
  mapOptions.seed = options.seed;
  RoomTourSlamMap room = buildRoomTourSlamMap(parameters, mapOptions);
  slam::SlamMap& map = *room.map;

  ImuModel imu;
  imu.rate = kChainImuRate;
  imu.gravity = parameters.odometry.gravity;
  imu.gyroscopeBias = kChainGyroscopeBias;
  imu.accelerometerBias = kChainAccelerometerBias;
  // Multiplying a noise density by the square root of the rate gives the deviation of a single
  // sample: about 0.0024 rad/s here and 0.028 m/s² for the accelerometer.
  imu.gyroscopeNoise = 1.7e-4 * std::sqrt(kChainImuRate);
  imu.accelerometerNoise = 2.0e-3 * std::sqrt(kChainImuRate);
  imu.gyroscopeSeed = options.seed;
  // A different seed keeps the accelerometer noise from repeating the gyroscope's draws; the
  // velocity perturbation below takes seed + 2 for the same reason.
  imu.accelerometerSeed = options.seed + 1;
  const double first = map.keyFrames().begin()->second.time;
  const double last = map.keyFramesReversed().begin()->second.time;
  // A failed factor is recorded as a test failure, but the map is still returned.
  EXPECT_TRUE(addImuConstraints(room, parameters, simulateImu(room.trajectory, imu, first, last),
                                kChainImuRate));
  // Besides saving work, this avoids building a normal distribution with zero deviation, which the
  // standard does not allow.
  if (options.velocityPerturbation == 0.0) return room;
  std::mt19937_64 generator(options.seed + 2);
  std::normal_distribution<double> normal(0.0, options.velocityPerturbation);
  for (const auto& entry : map.keyFrames()) {
    if (entry.first == 1) continue;
    // Indices 0 to 2 are the velocity, so the biases stay exact. Only the map's copy changes;
    // trueInertialStates keeps the truth for comparison.
    for (int i = 0; i < 3; ++i) map.inertialState(entry.first).values[i] += normal(generator);
  }
  return room;
}

}  // namespace test_support
