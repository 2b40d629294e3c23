/*
 * Builds a simulated SLAM map whose errors are known. Landmarks are drawn on the surfaces of a
 * room, key frames are laid along a circle with true and drifted poses, and what a true pose sees
 * becomes observations of map points placed by the drifted one. Neighbouring key frames therefore
 * agree, while the two ends of the loop do not meet. A further key frame can be added afterwards
 * at a wrong pose; it needs the same seed, or its descriptors will not match those in the map.
 */
#include "tests/support/loop_map.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "camera/slam_camera_model.h"
#include "slam/map/key_frame_constraint.h"
#include "tests/support/random_draws.h"

namespace test_support {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400.0;
constexpr double kRoomHalfSize = 8.0;
constexpr double kRoomHeight = 3.0;
constexpr double kCameraHeight = 1.5;
constexpr std::size_t kDescriptorBytes = 32;

using Descriptor = std::array<std::uint8_t, kDescriptorBytes>;

// Takes three draws per landmark: the surface, then two coordinates on it. Picking by area keeps
// the density even: the areas sum to 2 * 256 + 4 * 48 = 704, and a pick of 520 loses 256 twice,
// leaving 8, which selects surface 2, the wall at y = -8.
std::vector<Eigen::Vector3d> drawLandmarks(int count, std::mt19937_64& generator) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double side = 2.0 * kRoomHalfSize;
  // Floor, ceiling, then the four walls, by area.
  const double areas[6] = {side * side, side * side, side * kRoomHeight, side * kRoomHeight,
                           side * kRoomHeight, side * kRoomHeight};
  double total = 0.0;
  for (double area : areas) total += area;
  std::vector<Eigen::Vector3d> points;
  for (int k = 0; k < count; ++k) {
    double pick = unit(generator) * total;
    int surface = 0;
    while (surface < 5 && pick >= areas[surface]) pick -= areas[surface++];
    const double a = -kRoomHalfSize + side * unit(generator);
    const double b = unit(generator);
    switch (surface) {
      case 0: points.emplace_back(a, -kRoomHalfSize + side * b, 0.0); break;
      case 1: points.emplace_back(a, -kRoomHalfSize + side * b, kRoomHeight); break;
      case 2: points.emplace_back(a, -kRoomHalfSize, kRoomHeight * b); break;
      case 3: points.emplace_back(a, kRoomHalfSize, kRoomHeight * b); break;
      case 4: points.emplace_back(-kRoomHalfSize, a, kRoomHeight * b); break;
      default: points.emplace_back(kRoomHalfSize, a, kRoomHeight * b); break;
    }
  }
  return points;
}

// The pixel of `point` seen from `pose`, when inside the image and in range.
bool seenAt(const util::Transform& pose, const Eigen::Vector3d& point, double maxDistance,
            Eigen::Vector2d& pixel) {
  // The depth limit comes before the division by z, so points behind the camera never project.
  // Occlusion needs no test, since inside an empty box no surface hides another. A point at (1, 0,
  // 4) in the camera lands on pixel (400 * 0.25 + 320, 240) = (420, 240).
  const Eigen::Vector3d inCamera = util::transformPoint(util::Transform::inverse(pose), point);
  if (inCamera.z() < 0.3 || inCamera.norm() > maxDistance) return false;
  pixel = kFocal * inCamera.hnormalized() + Eigen::Vector2d(kWidth / 2.0, kHeight / 2.0);
  return pixel.x() >= 0.0 && pixel.y() >= 0.0 && pixel.x() < kWidth && pixel.y() < kHeight;
}

// Holds references only, so the loop, the options and the generator must outlive it. All
// observations draw from that one generator, so changing the order of calls changes the noise.
class Observer {
 public:
  Observer(LoopMap& loop, const LoopMapOptions& options, std::mt19937_64& generator)
      : loop_(loop), options_(options), generator_(generator) {}

  // Adds the observation of landmark `n` by key frame `keyFrameId` to map point `mapPointId`
  // (made when new, placed by the key frame's drifted pose).
  void observe(std::int32_t keyFrameId, const util::Transform& truePose,
               const util::Transform& driftedPose, int n, std::int32_t mapPointId,
               const Eigen::Vector2d& pixel, const Descriptor& base) {
    slam::SlamMap& map = *loop_.map;
    const Eigen::Vector3d& landmark = loop_.landmarks[static_cast<std::size_t>(n)];
    if (!map.hasMapPoint(mapPointId)) {
      // Going into the true body frame and out by the drifted pose keeps the point where the
      // camera saw it relative to itself. Later observers leave this position alone.
      const Eigen::Vector3d inBody =
          util::transformPoint(util::Transform::inverse(truePose), landmark);
      map.addMapPoint(mapPointId).position = util::transformPoint(driftedPose, inBody);
      map.resetDescriptors(mapPointId);
      loop_.landmarkOf[mapPointId] = n;
    }
    std::normal_distribution<double> noise(0.0, options_.pixelNoise);
    const Eigen::Vector2d measured = pixel + drawVector<2>(noise, generator_);
    slam::Observation& observation = map.addObservation(keyFrameId, mapPointId);
    observation.entries.push_back(
        {0, static_cast<float>(measured.x()), static_cast<float>(measured.y())});
    observation.distance = static_cast<float>((landmark - truePose.translation).norm());

    // The limit bounds descriptors, not observations: the observation is already stored, and a
    // full map point returns before any bit is drawn.
    if (map.descriptors(mapPointId).size() >= static_cast<std::uint64_t>(options_.maxDescriptors)) {
      return;
    }
    Descriptor copy = base;
    std::uniform_int_distribution<int> flips(0, options_.maxFlippedBits);
    std::uniform_int_distribution<int> bit(0, 8 * static_cast<int>(kDescriptorBytes) - 1);
    // The same bit can be drawn twice and flip back, so the copy differs by at most the drawn
    // number of bits. Bit 13 is bit 5 of byte 1.
    for (int k = flips(generator_); k > 0; --k) {
      const int b = bit(generator_);
      copy[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
    slam::FeatureRecord feature;
    feature.viewDirection =
        (map.mapPoint(mapPointId).position - driftedPose.translation).normalized().cast<float>();
    map.addDescriptor(mapPointId, feature, copy.data(), copy.size());
  }

 private:
  LoopMap& loop_;
  const LoopMapOptions& options_;
  std::mt19937_64& generator_;
};

// The landmark descriptors are drawn from their own generator, so that they do not depend on
// what else was drawn.
std::vector<Descriptor> landmarkDescriptors(std::size_t count, std::uint64_t seed) {
  // The same seed gives the same descriptors again, which lets addLostKeyFrame recreate those of
  // the map without the map's builder storing them.
  std::mt19937_64 generator(seed * 7919 + 17);
  std::uniform_int_distribution<int> byte(0, 255);
  std::vector<Descriptor> descriptors(count);
  for (Descriptor& descriptor : descriptors) {
    for (std::uint8_t& value : descriptor) value = static_cast<std::uint8_t>(byte(generator));
  }
  return descriptors;
}

}  // namespace

util::Transform loopPoseAt(const LoopMapOptions& options, double angle) {
  const double radius = options.pathLength / (2.0 * M_PI);
  const Eigen::Vector3d position(radius * std::cos(angle), radius * std::sin(angle),
                                 kCameraHeight);
  // Looking along the path, image y down: columns are the camera's x, y, z in the world.
  const Eigen::Vector3d forward(-std::sin(angle), std::cos(angle), 0.0);
  const Eigen::Vector3d down(0.0, 0.0, -1.0);
  Eigen::Matrix3d rotation;
  // Completes a right-handed frame: at angle 0 forward is +y and down is -z, so image x points
  // along +x, away from the circle's centre.
  rotation.col(0) = down.cross(forward);
  rotation.col(1) = down;
  rotation.col(2) = forward;
  return util::Transform::make(position, Eigen::Quaterniond(rotation));
}

LoopMap buildLoopMap(const LoopMapOptions& options) {
  LoopMap loop;
  loop.map = slam::SlamMap::create();
  slam::SlamMap& map = *loop.map;
  std::mt19937_64 generator(options.seed);
  loop.landmarks = drawLandmarks(options.landmarks, generator);
  const std::vector<Descriptor> descriptors =
      landmarkDescriptors(loop.landmarks.size(), options.seed);

  const double parameters[4] = {kFocal, kFocal, kWidth / 2.0, kHeight / 2.0};
  map.addCamera(0).model = slam::createCameraModel(slam::kPinholeModelKind, parameters, 4);

  const double step = 2.0 * M_PI / options.keyFrames;
  const Eigen::Vector3d origin = loopPoseAt(options, 0.0).translation;
  std::array<float, 18> weights{};
  // Two 3 x 3 blocks, rotation then translation; their diagonals fall at 0, 4, 8 and at 9, 13, 17.
  for (int i = 0; i < 3; ++i) {
    weights[4 * i] = options.rotationVariance;
    weights[9 + 4 * i] = options.translationVariance;
  }
  for (int k = 0; k < options.keyFrames; ++k) {
    const std::int32_t id = k + 1;
    const util::Transform truth = loopPoseAt(options, k * step);
    // Runs from 0 at the first key frame to 1 at the last, k = 59 of 60. A single key frame would
    // divide zero by zero, hence the separate case.
    const double s = options.keyFrames > 1 ? static_cast<double>(k) / (options.keyFrames - 1) : 0;
    const util::Transform drifted = util::Transform::compose(
        odometryDrift(s, options.positionDrift, options.yawDrift, options.tiltDrift, origin), truth);
    loop.truePoses[id] = truth;
    loop.driftedPoses[id] = drifted;
    slam::KeyFrame* keyFrame = map.beginKeyFrame(id);
    keyFrame->time = k * options.interval;
    keyFrame->frameNumber = k;
    keyFrame->pose = drifted;
    keyFrame->odometryPose = drifted;
    if (k > 0) {
      // The relative pose takes the previous key frame's coordinates to this one's. Both poses are
      // drifted, so the constraints agree with the stored poses and the chain itself shows no
      // error.
      map.setPreviousKeyFrame(id, id - 1);
      map.addConstraint(id - 1, id).setRelativePose(
          util::Transform::compose(util::Transform::inverse(drifted), loop.driftedPoses[id - 1]),
          weights);
    }
    map.commitPendingKeyFrame();
  }

  // Each landmark's map point of its current visit, and the last key frame that saw it.
  Observer observer(loop, options, generator);
  std::vector<std::int32_t> currentPoint(loop.landmarks.size(), 0);
  // Far enough back that, for any gap up to 1000, the first sighting opens a map point.
  std::vector<std::int32_t> lastSeen(loop.landmarks.size(), -1000);
  for (const auto& [id, truth] : loop.truePoses) {
    for (std::size_t n = 0; n < loop.landmarks.size(); ++n) {
      Eigen::Vector2d pixel;
      if (!seenAt(truth, loop.landmarks[n], options.maxDistance, pixel)) continue;
      // Key frames come in ascending id, so the difference counts steps since the last sighting:
      // with a gap of 10, a landmark last seen at 5 keeps its point at 15 but gets a new one at
      // 16.
      if (id - lastSeen[n] > options.revisitGap) currentPoint[n] = loop.nextMapPointId++;
      lastSeen[n] = id;
      observer.observe(id, truth, loop.driftedPoses[id], static_cast<int>(n), currentPoint[n],
                       pixel, descriptors[n]);
    }
  }
  // Points seen once carry no geometry; the odometry would not have kept them.
  std::vector<std::int32_t> single;
  // Ids are gathered first so that the container is not changed while it is walked. Removed ids
  // are not handed out again, as nextMapPointId is not set back.
  for (const auto& entry : map.mapPoints()) {
    if (map.observerCount(entry.first) < 2) single.push_back(entry.first);
  }
  for (std::int32_t id : single) {
    map.removeMapPoint(id);
    loop.landmarkOf.erase(id);
  }
  return loop;
}

std::size_t addLostKeyFrame(LoopMap& loop, std::int32_t id, double time,
                            const util::Transform& truePose, const util::Transform& startPose,
                            const LoopMapOptions& options) {
  slam::SlamMap& map = *loop.map;
  std::mt19937_64 generator(options.seed * 31 + static_cast<std::uint64_t>(id));
  const std::vector<Descriptor> descriptors =
      landmarkDescriptors(loop.landmarks.size(), options.seed);
  // Read before the new key frame begins, so that it cannot be linked to itself. The map must
  // already hold a key frame.
  const std::int32_t newest = map.keyFramesReversed().begin()->first;
  slam::KeyFrame* keyFrame = map.beginKeyFrame(id);
  keyFrame->time = time;
  keyFrame->pose = startPose;
  keyFrame->odometryPose = startPose;
  map.setPreviousKeyFrame(id, newest);
  Observer observer(loop, options, generator);
  std::size_t count = 0;
  for (std::size_t n = 0; n < loop.landmarks.size(); ++n) {
    Eigen::Vector2d pixel;
    if (!seenAt(truePose, loop.landmarks[n], options.maxDistance, pixel)) continue;
    // Placed by the start pose, as the odometry that lost track would place them.
    observer.observe(id, truePose, startPose, static_cast<int>(n), loop.nextMapPointId++, pixel,
                     descriptors[n]);
    ++count;
  }
  // Unlike in buildLoopMap, the key frame is not committed here, and its points stay although only
  // one key frame sees them.
  return count;
}

util::Transform odometryDrift(double s, double positionDrift, double yawDrift, double tiltDrift,
                              const Eigen::Vector3d& origin) {
  const Eigen::Quaterniond turn(Eigen::AngleAxisd(s * yawDrift, Eigen::Vector3d::UnitZ()) *
                                Eigen::AngleAxisd(s * tiltDrift, Eigen::Vector3d::UnitX()));
  const Eigen::Vector3d shift = s * positionDrift * Eigen::Vector3d(0.6, 0.8, 0.0);
  // Maps a point p to turn * (p - origin) + origin + shift, so the origin moves by the shift
  // alone. (0.6, 0.8, 0) has unit length: at s = 0.5 a drift of 0.8 m gives (0.24, 0.32, 0).
  return util::Transform::make(origin + shift - (turn * origin), turn);
}

}  // namespace test_support
