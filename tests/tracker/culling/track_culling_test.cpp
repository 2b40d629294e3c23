/*
 * Runs a whole track culling over sequences of frame sets and compares the delivered tracks,
 * descriptors, published lists and debug records with a known truth. That truth comes from small
 * hand-placed keypoint sets or from a simulated stereo rig that remembers which world point each
 * keypoint shows. A test links cameras in a Session, sets parameters, creates the culling, and
 * then alternates between filling the frames with keypoints and calling step(). The Session's
 * output object is reused by each step, so whatever a test needs later has to be copied before the
 * next one. Ids, frame numbers and random draws carry over between steps, and many expected values
 * follow from counting them.
 */
#include "tracker/culling/track_culling.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "tests/support/error_text.h"
#include "tests/tracker/culling/track_culling_fixture.h"
#include "tracker/tracking/feature_tracker.h"
#include "tracker/tracking/frame_set_debug_record.h"

namespace {

using culling_test::Descriptor;
using culling_test::FreakKeypoint;
using culling_test::OrbKeypoint;
using culling_test::Session;
using tracker::Feature;
using tracker::FrameDescriptorKind;
using Status = tracker::Feature::Status;

// Both statuses count as tracked here, because this result decides whether a second descriptor
// must have been delivered.
bool isTracked(Status status) {
  return status == Status::TRACKED || status == Status::TRACKED_UPGRADED;
}

// The delivered descriptor `index` of `descriptors`.
std::vector<std::uint8_t> descriptorAt(const tracker::TrackDescriptors& descriptors,
                                       std::uint64_t index) {
  // The index counts descriptors, not bytes: index 2 with a length of 64 starts at byte 128 and
  // ends before byte 192.
  const auto begin =
      descriptors.bytes.begin() + static_cast<std::ptrdiff_t>(index * descriptors.descriptorLength);
  return {begin, begin + static_cast<std::ptrdiff_t>(descriptors.descriptorLength)};
}

// Copies the fixed array into a vector so that it can be compared directly with the result of
// descriptorAt().
template <std::size_t N>
std::vector<std::uint8_t> bytesOf(const Descriptor<N>& descriptor) {
  return {descriptor.begin(), descriptor.end()};
}

// The unnamed pointer only selects the overload, so templated code can pass a typed null. This
// overload drops the size, which is why ORB tracks are later expected to have scale 1.
OrbKeypoint makeKeypoint(const OrbKeypoint*, float x, float y, const Descriptor<32>& d, float) {
  return culling_test::orb(x, y, d);
}
// The 64-byte counterpart keeps the size, including zero and negative ones.
FreakKeypoint makeKeypoint(const FreakKeypoint*, float x, float y, const Descriptor<64>& d,
                           float size) {
  return culling_test::freak(x, y, d, size);
}

// A rigid world of points with descriptors, seen by a stereo rig that moves and turns a little
// every frame set. Each frame set gives every camera the keypoints of the points in its image
// (descriptors with a few random bits inverted, in random order) plus some keypoints of nothing.
template <class Keypoint, std::size_t Bytes>
class MovingRigScene {
 public:
  // The truth behind one keypoint. The descriptor is the noisy copy that was put in the frame, not
  // the point's clean one, so delivered bytes can be compared exactly.
  struct Source {
    int point = -1;  // -1 for a keypoint of nothing
    Descriptor<Bytes> descriptor;
  };

  // The scene installs a predictor that captures `this`, so it has to stay in place and outlive
  // the steps of the session. It also links the cameras, which fills the camera pairs that
  // Session::create() hands to the culling; build the scene before calling create().
  MovingRigScene(Session& session, int pointCount, std::uint32_t seed)
      : session_(session), rng_(seed) {
    rig_ = epipolar_test::pinholeRig();
    session_.link(std::vector<epipolar_test::FrameSpec>{
        {rig_.width, rig_.height, rig_.imuToCamera[0], rig_.cameras[0]},
        {rig_.width, rig_.height, rig_.imuToCamera[1], rig_.cameras[1]}});
    std::uniform_real_distribution<double> x(-4.0, 4.0);
    std::uniform_real_distribution<double> y(-3.0, 3.0);
    std::uniform_real_distribution<double> z(4.0, 9.0);
    // The range reaches below zero on purpose: some points get a size that is not positive and so
    // exercise the fallback to scale 1.
    std::uniform_real_distribution<float> size(-2.0f, 20.0f);
    for (int i = 0; i < pointCount; ++i) {
      // Inside braces the three draws are evaluated from left to right, so a seed gives the same
      // points with any compiler.
      points_.push_back({x(rng_), y(rng_), z(rng_)});
      descriptors_.push_back(culling_test::randomDescriptor<Bytes>(rng_));
      sizes_.push_back(size(rng_));
    }
    session_.predictor = [this](const std::vector<cv::Point2f>& pixels, const std::vector<int>&,
                                const tracker::CameraFrame* source,
                                const tracker::CameraFrame* target, int sourceAge, int targetAge,
                                std::vector<cv::Point2f>& predicted) {
      predict(pixels, *source, *target, sourceAge, targetAge, predicted);
    };
  }

  // The rig's pose in the world at frame set k: moving right and forward, turning left.
  Eigen::Matrix4d worldToImu(int k) const {
    // Built as the rig's position in the world and inverted at the end. Frame set 0 gives the
    // identity; frame set 10 gives a turn of 0.04 rad and a shift of (0.6, 0, 0.3). Negative k
    // works too and simply extends the motion backwards.
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
    imuToWorld.topLeftCorner<3, 3>() =
        Eigen::AngleAxisd(-0.004 * k, Eigen::Vector3d::UnitY()).toRotationMatrix();
    imuToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.06 * k, 0.0, 0.03 * k);
    return imuToWorld.inverse();
  }

  // Fills the frames with the keypoints of frame set k.
  void fill(int k, std::size_t noiseBits = 6, int distractors = 10) {
    // Drops the truth of the previous frame set, so anything wanted from source() must be read
    // before the next fill().
    sources_.assign(2, {});
    for (std::size_t c = 0; c < 2; ++c) {
      std::vector<Keypoint>& keypoints =
          culling_test::keypointsOf(*session_.frames[c], static_cast<const Keypoint*>(nullptr));
      keypoints.clear();
      std::vector<std::pair<Keypoint, Source>> list;
      // World points go through the rig's pose first and then through the camera's fixed mounting;
      // the two cameras differ only in the second factor.
      const Eigen::Matrix4d worldToCamera = rig_.imuToCamera[c] * worldToImu(k);
      for (std::size_t i = 0; i < points_.size(); ++i) {
        const Eigen::Vector3d p =
            worldToCamera.topLeftCorner<3, 3>() * points_[i] + worldToCamera.topRightCorner<3, 1>();
        Eigen::Vector2d pixel;
        // The depth test comes first, so points behind or very near the camera are never
        // projected.
        if (p.z() < 0.5 || !rig_.cameras[c]->rayToPixel(p, pixel)) continue;
        // Keeps a margin at the border: with a width of 640, x has to lie between 1 and 638.
        if (pixel.x() < 1 || pixel.y() < 1 || pixel.x() > rig_.width - 2 ||
            pixel.y() > rig_.height - 2)
          continue;
        // Noise is applied to the clean descriptor afresh for each view, so it does not build up
        // over time. With 6 bits per view, two views of one point differ in at most 12 bits.
        const Descriptor<Bytes> descriptor = culling_test::noisy(descriptors_[i], noiseBits, rng_);
        list.push_back(
            {makeKeypoint(static_cast<const Keypoint*>(nullptr), static_cast<float>(pixel.x()),
                          static_cast<float>(pixel.y()), descriptor, sizes_[i]),
             {static_cast<int>(i), descriptor}});
      }
      std::uniform_real_distribution<float> px(0.0f, static_cast<float>(rig_.width - 1));
      std::uniform_real_distribution<float> py(0.0f, static_cast<float>(rig_.height - 1));
      // Distractors get new random descriptors in each frame set, so none of them should be
      // continued as a track. Their size of 5 is what the sequence test expects as the scale of a
      // FREAK distractor.
      for (int d = 0; d < distractors; ++d) {
        const Descriptor<Bytes> descriptor = culling_test::randomDescriptor<Bytes>(rng_);
        // One draw per statement: the order of a call's arguments differs between compilers.
        const float x = px(rng_);
        const float y = py(rng_);
        list.push_back({makeKeypoint(static_cast<const Keypoint*>(nullptr), x, y, descriptor, 5.0f),
                        {-1, descriptor}});
      }
      // Frame set 0 stays in point order and later ones are shuffled. A culling that followed list
      // positions instead of descriptors would therefore end up on the wrong points. Keypoint and
      // source are shuffled as pairs, which keeps them together.
      if (k > 0) std::shuffle(list.begin(), list.end(), rng_);
      for (const auto& [keypoint, source] : list) {
        // Both lists grow in step, so a track's observation index also finds its source. This
        // holds as long as the camera refuses no keypoint, because a skipped one shifts the
        // indices after it.
        keypoints.push_back(keypoint);
        sources_[c].push_back(source);
      }
    }
    // predict() counts ages back from this number, so fill(k) has to run before the step that
    // processes frame set k.
    frame_ = k;
  }

  // What keypoint `index` of camera `camera` in the current frame set shows.
  const Source& source(int camera, int index) const {
    // Checked access: an index outside the current frame set throws instead of reading a wrong
    // source.
    return sources_.at(static_cast<std::size_t>(camera)).at(static_cast<std::size_t>(index));
  }
  // The points that camera 0 sees in frame sets k - 1 and k.
  std::set<int> seenByCamera0() const {
    // Collects the points of the latest fill() only, without the distractors. A caller that wants
    // to compare two frame sets has to keep the earlier result itself.
    std::set<int> seen;
    for (const Source& s : sources_[0]) {
      if (s.point >= 0) seen.insert(s.point);
    }
    return seen;
  }
  float size(int point) const { return sizes_[static_cast<std::size_t>(point)]; }

 private:
  // From the rig's true motion, with every point placed at 6 m.
  void predict(const std::vector<cv::Point2f>& pixels, const tracker::CameraFrame& source,
               const tracker::CameraFrame& target, int sourceAge, int targetAge,
               std::vector<cv::Point2f>& predicted) const {
    // Ages are in frame sets: with frame_ at 5, a source age of 1 takes the pose of frame set 4
    // and a target age of 0 that of frame set 5. Equal ages with different cameras give the
    // prediction across the rig.
    const Eigen::Matrix4d sourceToWorld =
        (source.imuToCamera() * worldToImu(frame_ - sourceAge)).inverse();
    const Eigen::Matrix4d worldToTarget = target.imuToCamera() * worldToImu(frame_ - targetAge);
    const Eigen::Matrix4d sourceToTarget = worldToTarget * sourceToWorld;
    predicted.clear();
    for (const cv::Point2f& pixel : pixels) {
      Eigen::Vector3d ray;
      // A pixel without a ray keeps this position outside the image. It still gets an entry,
      // because the results have to stay parallel to the input pixels.
      Eigen::Vector2d out(-1.0, -1.0);
      if (source.camera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) {
        // Dividing by the ray's z places the point at depth 6: a ray of (0.1, 0, 1) becomes (0.6,
        // 0, 6). The real points lie between 4 and 9 in front of the starting pose, so predictions
        // are near the truth but not exact, and matching has to bridge the rest.
        const Eigen::Vector3d p = sourceToTarget.topLeftCorner<3, 3>() * (ray * (6.0 / ray.z())) +
                                  sourceToTarget.topRightCorner<3, 1>();
        target.camera->rayToPixel(p, out);
      }
      predicted.emplace_back(static_cast<float>(out.x()), static_cast<float>(out.y()));
    }
  }

  Session& session_;
  std::mt19937 rng_;
  epipolar_test::Rig rig_;
  std::vector<Eigen::Vector3d> points_;
  std::vector<Descriptor<Bytes>> descriptors_;
  std::vector<float> sizes_;
  std::vector<std::vector<Source>> sources_;
  int frame_ = 0;
};

// Ties keypoint type, descriptor length and kind together, so that a typed test cannot combine an
// ORB keypoint with the FREAK length.
template <class Keypoint, std::size_t Bytes, FrameDescriptorKind Kind>
struct KindTraits {
  using KeypointType = Keypoint;
  static constexpr std::size_t kBytes = Bytes;
  static constexpr FrameDescriptorKind kKind = Kind;
};
using OrbKind = KindTraits<OrbKeypoint, 32, FrameDescriptorKind::ORB>;
using FreakKind = KindTraits<FreakKeypoint, 64, FrameDescriptorKind::FREAK>;

// The fixture holds nothing; each test builds its own session, and the type parameter makes it run
// once per descriptor kind.
template <class Kind>
class TrackCullingSequence : public testing::Test {};
using Kinds = testing::Types<OrbKind, FreakKind>;
TYPED_TEST_SUITE(TrackCullingSequence, Kinds);

// A stereo rig whose first camera opens tracks and whose second camera supplies second
// observations: every point keeps its track id while camera 0 sees it, gains a second
// observation wherever camera 1 sees it, and is delivered with both cameras' descriptors. (The
// geometric check is left out: it rightly gives up on the few single-camera tracks at the image
// border, which would blur what is checked here.)
TYPED_TEST(TrackCullingSequence, FollowsPointsOverTimeAndAcrossCameras) {
  using Keypoint = typename TypeParam::KeypointType;
  constexpr std::size_t kBytes = TypeParam::kBytes;
  Session session;
  // Session switches the epipolar test off with a threshold of 0. It is on here because the scene
  // has true rig geometry, which the hand-placed keypoints of other tests lack.
  session.parameters.tracker.epipolarThresholdPixels = 5.0f;
  session.parameters.tracker.descriptorMatchMaxCameras = 1;
  MovingRigScene<Keypoint, kBytes> scene(session, 150, 21);
  session.create(TypeParam::kKind);

  std::map<int, int> pointOfTrack;
  std::map<int, int> firstFrameOfTrack;
  std::set<int> previouslySeen;
  // Starts below the first possible id, so that id 0 passes the check for new tracks.
  int highestId = -1;
  for (int k = 0; k < 12; ++k) {
    SCOPED_TRACE(testing::Message() << "frame set " << k);
    scene.fill(k);
    const tracker::TrackCullingOutput& output = session.step();
    const std::set<int> seen = scene.seenByCamera0();
    ASSERT_EQ(output.descriptors.entries.size(), output.features.size());
    // The length is only meaningful with tracks present: an empty output reports a length of 0.
    if (!output.features.empty()) {
      EXPECT_EQ(output.descriptors.descriptorLength, kBytes);
    }

    int continued = 0;
    int stereo = 0;
    int newHighest = highestId;
    for (std::size_t f = 0; f < output.features.size(); ++f) {
      const Feature& track = output.features[f];
      ASSERT_EQ(track.cameraIndex[0], 0);
      ASSERT_EQ(track.status[0], Status::TRACKED);
      ASSERT_EQ(track.lastFrameNumber, k);
      // The observation index leads from the delivered track to the truth, and the checks below
      // build on this lookup.
      const auto& first = scene.source(0, track.observationIndex[0]);
      EXPECT_EQ(
          track.pixel[0].x,
          culling_test::keypointsOf(
              *session.frames[0], static_cast<const Keypoint*>(
                                      nullptr))[static_cast<std::size_t>(track.observationIndex[0])]
              .x);
      // New ids are compared with the highest id of earlier frame sets, not with the running
      // maximum, so several tracks can start together without their order mattering.
      if (track.trackLength == 1) {
        // New ids continue above every earlier one.
        EXPECT_GT(track.id, highestId);
        newHighest = std::max(newHighest, track.id);
        pointOfTrack[track.id] = first.point;
        firstFrameOfTrack[track.id] = k;
      } else {
        // Has to stop the test here: the map lookup below would insert an unknown id with point 0,
        // and a track on point 0 would then look right.
        ASSERT_TRUE(pointOfTrack.count(track.id));
        EXPECT_EQ(first.point, pointOfTrack[track.id]) << "track " << track.id;
        // Equality alone is not enough, since a track opened on a distractor has -1 stored and
        // would match another distractor.
        EXPECT_NE(first.point, -1);
        // Both ends count: a track opened in frame set 3 and seen in frame set 7 has length 7 - 3
        // + 1 = 5.
        EXPECT_EQ(track.trackLength,
                  static_cast<std::uint64_t>(k - firstFrameOfTrack[track.id] + 1));
        ++continued;
      }

      const tracker::TrackDescriptors::Entry& entry = output.descriptors.entries[f];
      ASSERT_TRUE(entry.hasFirst);
      // The noise differs per view, so this also shows that the descriptor belongs to the current
      // frame set and not to the one in which the track began.
      EXPECT_EQ(descriptorAt(output.descriptors, entry.first), bytesOf(first.descriptor));
      const float firstScale = output.descriptors.attributes[entry.first].scale;
      // ORB gives 1, a FREAK distractor 5, a FREAK point its size if positive and otherwise 1. The
      // order of the conditions matters: size() is only reached with a real point, as -1 would
      // index outside the list.
      if (kBytes == 32 || first.point < 0 || !(scene.size(first.point) > 0.0f)) {
        EXPECT_EQ(firstScale, first.point < 0 && kBytes == 64 ? 5.0f : 1.0f);
      } else {
        EXPECT_EQ(firstScale, scene.size(first.point));
      }
      EXPECT_EQ(entry.hasSecond, isTracked(track.status[1]));
      if (isTracked(track.status[1])) {
        ++stereo;
        ASSERT_EQ(track.cameraIndex[1], 1);
        const auto& second = scene.source(1, track.observationIndex[1]);
        EXPECT_EQ(second.point, first.point) << "track " << track.id;
        EXPECT_EQ(descriptorAt(output.descriptors, entry.second), bytesOf(second.descriptor));
      }
    }
    // Raised only after the loop, so that all new tracks of this frame set were measured against
    // the earlier ones.
    highestId = newHighest;

    // Every point seen by camera 0 in both frame sets is followed, unless it is so close to the
    // image border that the prediction (made for points at 6 m) falls outside; most are seen by
    // both cameras.
    std::set<int> followed;
    for (const Feature& track : output.features) {
      if (track.trackLength > 1) followed.insert(pointOfTrack[track.id]);
    }
    const auto& keypoints =
        culling_test::keypointsOf(*session.frames[0], static_cast<const Keypoint*>(nullptr));
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
      const int point = scene.source(0, static_cast<int>(i)).point;
      // Ten pixels are left out on each side of a 640 x 480 image, since predictions near the
      // border may fall outside it.
      const bool inner = keypoints[i].x > 10.0f && keypoints[i].x < 630.0f &&
                         keypoints[i].y > 10.0f && keypoints[i].y < 470.0f;
      if (point >= 0 && inner && previouslySeen.count(point)) {
        EXPECT_TRUE(followed.count(point)) << "point " << point;
      }
    }
    // `continued` counts tracks and `followed` counts distinct points; they are equal only if no
    // two tracks follow the same point.
    EXPECT_EQ(followed.size(), static_cast<std::size_t>(continued));
    if (k > 0) {
      // Integer arithmetic: with 101 points seen, the bound is 303 / 4 = 75, so at least 76 tracks
      // must continue. Frame set 0 has nothing to continue.
      EXPECT_GT(continued, static_cast<int>(seen.size()) * 3 / 4);
    }
    EXPECT_GT(stereo, static_cast<int>(output.features.size()) / 2);
    previouslySeen = seen;
  }
}

TYPED_TEST(TrackCullingSequence, SameSeedSameTracks) {
  using Keypoint = typename TypeParam::KeypointType;
  // Each run builds its own session, scene and culling from fixed seeds, so no state of the first
  // run can reach the second. The outlier checks and the limit are switched on to include their
  // choices in the comparison.
  const auto run = [] {
    Session session;
    session.parameters.tracker.twoViewOutlierRejection = true;
    session.parameters.tracker.stereoAbsolutePoseCheck = true;
    session.parameters.tracker.maxDescriptorTracksOdometry = 60;  // culls every frame set
    session.parameters.odometry.randomSeed = 9;
    MovingRigScene<Keypoint, TypeParam::kBytes> scene(session, 150, 4);
    session.create(TypeParam::kKind);
    std::vector<std::vector<int>> ids;
    for (int k = 0; k < 6; ++k) {
      scene.fill(k);
      // The condition runs the step, so deliveredIds() already reads the new output.
      ids.push_back(session.step().features.size() > 0 ? session.deliveredIds()
                                                       : std::vector<int>{});
      EXPECT_LE(session.output.features.size(), 60u);
    }
    return ids;
  };
  EXPECT_EQ(run(), run());
}

TEST(TrackCulling, RefusesUnknownKinds) {
  odometry::Parameters parameters;
  // The kind is refused by create() itself; no frames or camera pairs are needed to get this far.
  for (const int kind : {0, 3, -1}) {
    EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] {
                tracker::TrackCulling::create(static_cast<FrameDescriptorKind>(kind), true, {},
                                              parameters);
              }),
              "Quorlis error: Unknown FrameDescriptorKind.");
  }
}

// Three keypoints in camera 0 and two in camera 1, camera 1 seeing the first two of camera 0.
class FirstFrameSet : public testing::Test {
 protected:
  void SetUp() override {
    session_.linkCameras(2);
    std::mt19937 rng(1);
    // The generator starts from the same seed on each call, so calling SetUp() a second time
    // appends equal descriptors and d_[0] to d_[2] stay valid.
    for (int i = 0; i < 3; ++i) d_.push_back(culling_test::randomDescriptor<32>(rng));
    session_.frames[0]->orbKeypoints = {culling_test::orb(100, 100, d_[0]),
                                        culling_test::orb(300, 200, d_[1]),
                                        culling_test::orb(500, 400, d_[2])};
    // Listed in the opposite order to camera 0, so a mix-up of indices shows. The points lie one
    // or two pixels off, because the default predictor expects them in place, and differ by 3 and
    // 5 bits.
    session_.frames[1]->orbKeypoints = {
        culling_test::orb(302, 201, culling_test::flipBits(d_[1], 3)),
        culling_test::orb(101, 99, culling_test::flipBits(d_[0], 5))};
  }

  Session session_;
  std::vector<Descriptor<32>> d_;
};

TEST_F(FirstFrameSet, OpensTracksInCameraThenKeypointOrder) {
  session_.create(FrameDescriptorKind::ORB);
  const tracker::TrackCullingOutput& output = session_.step();
  // Three tracks from camera 0 and two from camera 1: camera 1 opens its own even for keypoints
  // that already serve as second observations.
  ASSERT_EQ(session_.deliveredIds(), (std::vector<int>{0, 1, 2, 3, 4}));
  const int cameras[] = {0, 0, 0, 1, 1};
  const int indices[] = {0, 1, 2, 0, 1};
  for (std::size_t i = 0; i < 5; ++i) {
    const Feature& track = output.features[i];
    EXPECT_EQ(track.cameraIndex[0], cameras[i]);
    EXPECT_EQ(track.observationIndex[0], indices[i]);
    EXPECT_EQ(track.trackLength, 1u);
    EXPECT_EQ(track.lastFrameNumber, 0);
  }
  // Camera 0's tracks found in camera 1 carry it as their second observation; camera 1's own
  // tracks have none.
  EXPECT_EQ(output.features[0].cameraIndex[1], 1);
  // Camera 1 lists this point second, hence index 1 although the track comes from keypoint 0 of
  // camera 0.
  EXPECT_EQ(output.features[0].observationIndex[1], 1);
  EXPECT_EQ(output.features[0].pixel[1].x, 101.0f);
  EXPECT_EQ(output.features[1].observationIndex[1], 0);
  EXPECT_EQ(output.features[2].status[1], Status::NONE);
  EXPECT_EQ(output.features[3].status[1], Status::NONE);
  EXPECT_EQ(output.features[3].cameraIndex[1], -1);

  // The cross-camera entry holds each camera's own descriptor.
  const tracker::TrackDescriptors::Entry& entry = output.descriptors.entries[0];
  ASSERT_TRUE(entry.hasFirst && entry.hasSecond);
  EXPECT_EQ(descriptorAt(output.descriptors, entry.first), bytesOf(d_[0]));
  EXPECT_EQ(descriptorAt(output.descriptors, entry.second),
            bytesOf(culling_test::flipBits(d_[0], 5)));
  EXPECT_EQ(output.descriptors.descriptorLength, 32u);
  // Each delivered descriptor appears once, in track order; ORB keypoints have no size.
  EXPECT_EQ(output.descriptors.attributes.size(), 7u);
  EXPECT_EQ(output.descriptors.bytes.size(), 7u * 32u);
  for (const tracker::TrackDescriptors::Attributes& attributes : output.descriptors.attributes) {
    EXPECT_EQ(attributes.scale, 1.0f);
    EXPECT_EQ(attributes.angle, -1.0f);
    EXPECT_EQ(attributes.octave, 0);
  }
}

TEST_F(FirstFrameSet, CamerasBeyondTheLimitOnlyServeAsSecondObservations) {
  // Without this limit the same frames give five tracks; the two opened by camera 1 disappear,
  // while its matches for camera 0 remain.
  session_.parameters.tracker.descriptorMatchMaxCameras = 1;
  session_.create(FrameDescriptorKind::ORB);
  session_.step();
  EXPECT_EQ(session_.deliveredIds(), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(session_.delivered(1)->cameraIndex[1], 1);
}

TEST_F(FirstFrameSet, KeypointsTheCameraRefusesAreSkipped) {
  // The first predicate refuses the pixel at x = 300, which is the middle keypoint of camera 0;
  // the second refuses no ray.
  const auto refuse = std::make_shared<epipolar_test::RefusingCamera>(
      culling_test::pinhole(), [](const Eigen::Vector2d& pixel) { return pixel.x() == 300.0; },
      [](const Eigen::Vector3d&) { return false; });
  session_.link({{640, 480, Eigen::Matrix4d::Identity(), refuse},
                 {640, 480, Eigen::Matrix4d::Identity(), culling_test::pinhole()}});
  SetUp();  // the keypoints again, on the new frames
  // SetUp() links two plain pinhole cameras again, so the refusing camera has to be put back after
  // it.
  session_.frames[0]->camera = refuse;
  session_.frames[1]->orbKeypoints.clear();
  session_.create(FrameDescriptorKind::ORB);
  const tracker::TrackCullingOutput& output = session_.step();
  ASSERT_EQ(session_.deliveredIds(), (std::vector<int>{0, 1}));
  EXPECT_EQ(output.features[1].pixel[0].x, 500.0f);
  EXPECT_EQ(output.features[1].observationIndex[0], 1);  // shifted down over the skipped one
}

TEST(TrackCulling, FreakOutputCarriesPositiveSizesAsScales) {
  Session session;
  session.linkCameras(1);
  std::mt19937 rng(2);
  // One positive, one zero and one negative size: only the first is passed on, and the others fall
  // back to 1 without losing their keypoints.
  session.frames[0]->freakKeypoints = {
      culling_test::freak(10, 10, culling_test::randomDescriptor<64>(rng), 7.5f),
      culling_test::freak(20, 10, culling_test::randomDescriptor<64>(rng), 0.0f),
      culling_test::freak(30, 10, culling_test::randomDescriptor<64>(rng), -3.0f)};
  session.create(FrameDescriptorKind::FREAK);
  const tracker::TrackCullingOutput& output = session.step();
  ASSERT_EQ(output.descriptors.attributes.size(), 3u);
  EXPECT_EQ(output.descriptors.descriptorLength, 64u);
  EXPECT_EQ(output.descriptors.attributes[0].scale, 7.5f);
  EXPECT_EQ(output.descriptors.attributes[1].scale, 1.0f);
  EXPECT_EQ(output.descriptors.attributes[2].scale, 1.0f);
  EXPECT_EQ(descriptorAt(output.descriptors, 2),
            bytesOf(session.frames[0]->freakKeypoints[2].descriptor));
}

class FeatureListRecorder : public odometry::FrameObserver {
 public:
  // Stores a copy, so each recorded list keeps the state the tracks had at the time of the call.
  void onFeatureList(const std::vector<Feature>* features) override { lists.push_back(*features); }
  std::vector<std::vector<Feature>> lists;
};

// One camera with `count` keypoints of random descriptors spread over the image.
void fillRandomKeypoints(Session& session, int count, std::uint32_t seed) {
  // Fills a grid of 40 columns with a spacing of 16 pixels: keypoint 45 lies at (80, 16), and 600
  // keypoints take 15 rows. Only camera 0 is refilled. A new seed gives unrelated descriptors,
  // while leaving the keypoints alone lets the tracks continue.
  std::mt19937 rng(seed);
  session.frames[0]->orbKeypoints.clear();
  for (int i = 0; i < count; ++i) {
    session.frames[0]->orbKeypoints.push_back(
        culling_test::orb(static_cast<float>(i % 40) * 16.0f, static_cast<float>(i / 40) * 16.0f,
                          culling_test::randomDescriptor<32>(rng)));
  }
}

TEST(TrackCulling, NegativeLimitDisablesCulling) {
  for (const bool forOdometry : {true, false}) {
    for (const int limit : {-1, 400}) {
      Session session;
      session.linkCameras(1);
      // Both limits are set, so the test does not depend on which one the current use reads.
      session.parameters.tracker.maxDescriptorTracksOdometry = limit;
      session.parameters.tracker.maxDescriptorTracksSlam = limit;
      session.create(FrameDescriptorKind::ORB, forOdometry);
      fillRandomKeypoints(session, 600, 3);
      // Single-camera tracks may use a quarter of the limit.
      EXPECT_EQ(session.step().features.size(), limit < 0 ? 600u : 100u);
    }
  }
}

// Every frame set draws once for the order of the two camera pairs, then, culling by track
// length, once per further entry of the shuffled list: the tracks kept are those that a
// Fisher-Yates walk of the same engine leaves at the end of the list.
TEST(TrackCulling, DrawsForThePairOrderThenForTheCulling) {
  Session session;
  session.linkCameras(2);
  session.parameters.odometry.randomSeed = 9;
  session.parameters.tracker.maxDescriptorTracksSlam = 8;  // keeps 2 single-camera tracks
  session.create(FrameDescriptorKind::ORB, false);
  std::mt19937 reference(9);
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(testing::Message() << "frame set " << k);
    // Fresh descriptors: every keypoint opens a track.
    fillRandomKeypoints(session, 6, 20 + static_cast<std::uint32_t>(k));
    session.step();
    // Shuffling two elements takes one draw. Leaving it out would shift the reference engine
    // against the culling for the rest of the test.
    reference();  // the pair order
    std::vector<int> ids(6);
    // Culled tracks use up ids too, so the ids advance by 6 per frame set even though 2 tracks are
    // delivered: frame set 2 has 12 to 17.
    for (int i = 0; i < 6; ++i) ids[static_cast<std::size_t>(i)] = 6 * k + i;
    for (std::size_t i = ids.size() - 1; i >= 1; --i) std::swap(ids[i], ids[reference() % (i + 1)]);
    // All six tracks have length 1, so only the shuffle decides. The first four entries are
    // removed, and the last two are sorted because delivery is in id order.
    std::vector<int> kept(ids.end() - 2, ids.end());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(session.deliveredIds(), kept);
  }
}

// A frame number from the past makes every remembered track count as seen again, which shows in
// the published list: a track stays remembered for cameraTrailLength frame sets without being
// seen, and is forgotten one frame set later.
TEST(TrackCulling, ForgetsTracksNotSeenForLongerThanTheTrailLength) {
  for (const int unseen : {3, 4}) {
    SCOPED_TRACE(testing::Message() << unseen << " frame sets unseen");
    Session session;
    session.linkCameras(1);
    session.parameters.odometry.cameraTrailLength = 3;
    session.parameters.tracker.publishTrackerFeatures = true;
    session.create(FrameDescriptorKind::ORB);
    FeatureListRecorder recorder;
    session.culling->setObserver(&recorder);
    fillRandomKeypoints(session, 2, 10);
    session.step();
    session.frames[0]->orbKeypoints.clear();
    for (int k = 0; k < unseen; ++k) session.step();
    // The tracks were last seen in frame set 0. Three empty steps leave them 3 frame sets old and
    // still remembered, the fourth goes past the trail length. Stepping as frame set 0 again then
    // lists whatever is left.
    session.frameNumber = 0;
    session.step();
    EXPECT_EQ(recorder.lists.back().size(), unseen == 3 ? 2u : 0u);
  }
}

TEST(TrackCulling, TracksThatMissAFrameSetAreNotMatchedAgain) {
  Session session;
  session.linkCameras(1);
  session.create(FrameDescriptorKind::ORB);
  fillRandomKeypoints(session, 5, 8);
  // Copied before the list is cleared, so that exactly the same descriptors and positions can
  // return later.
  const auto keypoints = session.frames[0]->orbKeypoints;
  EXPECT_EQ(session.step().features.size(), 5u);
  session.frames[0]->orbKeypoints.clear();
  EXPECT_TRUE(session.step().features.empty());
  EXPECT_TRUE(session.output.descriptors.entries.empty());
  EXPECT_EQ(session.output.descriptors.descriptorLength, 0u);
  session.frames[0]->orbKeypoints = keypoints;
  session.step();
  // Identical keypoints still get new ids after one missed frame set: the old tracks 0 to 4 may be
  // remembered, but they are not candidates for matching.
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{5, 6, 7, 8, 9}));
  session.step();
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{5, 6, 7, 8, 9}));
  EXPECT_EQ(session.output.features[0].trackLength, 2u);
}

TEST(TrackCulling, MaskedTracksEndAndTheirPointsStartAgain) {
  Session session;
  session.linkCameras(1);
  session.parameters.tracker.trackerMasks = "0,0,0.5,1";  // the left half
  session.create(FrameDescriptorKind::ORB);
  std::mt19937 rng(4);
  const Descriptor<32> left = culling_test::randomDescriptor<32>(rng);
  const Descriptor<32> right = culling_test::randomDescriptor<32>(rng);
  session.frames[0]->orbKeypoints = {culling_test::orb(100, 100, left),
                                     culling_test::orb(500, 100, right)};
  // A new track is not checked yet; continued, the left one is masked and ends.
  EXPECT_EQ(session.step().features.size(), 2u);
  session.step();
  // The masked track ends here, and no replacement opens in the same frame set; id 2 appears one
  // step later.
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{1}));
  session.step();
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{1, 2}));
  EXPECT_EQ(session.delivered(2)->trackLength, 1u);
  EXPECT_EQ(session.delivered(1)->trackLength, 3u);
}

TEST(TrackCulling, TwoViewOutliersEnd) {
  Session session;
  session.parameters.tracker.twoViewOutlierRejection = true;
  session.parameters.tracker.descriptorMatchMaxCameras = 1;
  MovingRigScene<OrbKeypoint, 32> scene(session, 120, 8);
  session.create(FrameDescriptorKind::ORB);
  // Without distractors each keypoint shows a real point, so whichever track is picked as the
  // victim has a point to look for.
  scene.fill(0, 6, 0);
  session.step();
  // Taken by value, because the next step overwrites the output. The point is looked up right away
  // for the same reason: the next fill() replaces the sources.
  const Feature victim = session.output.features[7];
  const int victimPoint = scene.source(0, victim.observationIndex[0]).point;

  // The victim's keypoint jumps 15 pixels up, across the epipolar lines of the rig's motion.
  scene.fill(1, 6, 0);
  std::vector<OrbKeypoint>& keypoints = session.frames[0]->orbKeypoints;
  std::size_t moved = 0;
  for (std::size_t i = 0; i < keypoints.size(); ++i) {
    if (scene.source(0, static_cast<int>(i)).point == victimPoint) {
      // Only the position changes. The descriptor still matches, so it is left to the geometric
      // check to end the track.
      keypoints[i].y -= 15.0f;
      ++moved;
    }
  }
  // Makes sure that the victim is still visible in camera 0; otherwise its track would end for
  // lack of a keypoint and the test would prove nothing.
  ASSERT_EQ(moved, 1u);
  std::size_t continued = 0;
  for (const Feature& track : session.step().features) continued += track.trackLength == 2 ? 1 : 0;
  EXPECT_EQ(session.delivered(victim.id), nullptr);
  // The other tracks have to survive, so that the victim's end is not just part of a general loss.
  EXPECT_GT(continued, 80u);

  // Its observation is gone, so the point starts a new track.
  scene.fill(2, 6, 0);
  session.step();
  EXPECT_EQ(session.delivered(victim.id), nullptr);
  const Feature* restarted = nullptr;
  for (const Feature& track : session.output.features) {
    if (scene.source(0, track.observationIndex[0]).point == victimPoint) restarted = &track;
  }
  ASSERT_NE(restarted, nullptr);
  EXPECT_EQ(restarted->trackLength, 1u);
}

TEST(TrackCulling, PublishesTheTracksSeenInEachFrameSet) {
  Session session;
  session.linkCameras(1);
  session.parameters.tracker.maxDescriptorTracksOdometry = 4;  // one single-camera track kept
  session.create(FrameDescriptorKind::ORB);
  FeatureListRecorder recorder;
  session.culling->setObserver(&recorder);
  fillRandomKeypoints(session, 3, 5);
  session.step();
  EXPECT_TRUE(recorder.lists.empty());  // publishing is off

  // Changed on the session after the culling was created; the test expects the existing culling to
  // follow it from the next step on.
  session.parameters.tracker.publishTrackerFeatures = true;
  session.step();
  ASSERT_EQ(recorder.lists.size(), 1u);
  // Culled tracks were seen too: all three are published, one is delivered.
  ASSERT_EQ(recorder.lists[0].size(), 3u);
  EXPECT_EQ(session.output.features.size(), 1u);
  int culled = 0;
  for (const Feature& track : recorder.lists[0]) culled += track.status[0] == Status::CULLED;
  EXPECT_EQ(culled, 2);

  // A null observer detaches the recorder, so the number of lists stays at one although publishing
  // is still on.
  session.culling->setObserver(nullptr);
  session.step();
  EXPECT_EQ(recorder.lists.size(), 1u);
}

TEST(TrackCulling, FillsTheDebugRecord) {
  Session session;
  session.linkCameras(1);
  session.parameters.tracker.trackerDebugMode = odometry::TrackerDebugMode::TEMPORAL;
  // Shifts predictions by (1, 2), so that the recorded predicted pixels can be told apart from the
  // keypoints themselves.
  session.predictor = [](const std::vector<cv::Point2f>& points, const std::vector<int>&,
                         const tracker::CameraFrame*, const tracker::CameraFrame*, int, int,
                         std::vector<cv::Point2f>& predicted) {
    predicted.clear();
    for (const cv::Point2f& p : points) predicted.emplace_back(p.x + 1.0f, p.y + 2.0f);
  };
  session.create(FrameDescriptorKind::ORB);
  fillRandomKeypoints(session, 2, 6);
  tracker::FrameSetDebugRecord debug;
  session.step(&debug);
  // The first frame set has no earlier tracks to predict, but the camera still gets its own,
  // empty, entry.
  EXPECT_TRUE(debug.currentTracks.empty());
  ASSERT_EQ(debug.predictedPixels.size(), 1u);
  EXPECT_TRUE(debug.predictedPixels[0].empty());

  session.step(&debug);
  ASSERT_EQ(debug.predictedPixels[0].size(), 2u);
  // Keypoint 1 lies at (16, 0), so its prediction is (17, 2).
  EXPECT_EQ(debug.predictedPixels[0].at(1).x, 17.0f);
  EXPECT_EQ(debug.predictedPixels[0].at(1).y, 2.0f);
  ASSERT_EQ(debug.currentTracks.size(), 2u);
  ASSERT_EQ(debug.previousTracks.size(), 2u);
  // The two lists show the same tracks before and after this step, hence lengths 1 and 2.
  EXPECT_EQ(debug.previousTracks[0].trackLength, 1u);
  EXPECT_EQ(debug.currentTracks[0].trackLength, 2u);
}

TEST(TrackCulling, RefusesBadInputBeforeChangingAnything) {
  Session session;
  session.linkCameras(2);
  session.create(FrameDescriptorKind::ORB);
  fillRandomKeypoints(session, 3, 7);

  const auto camera = session.frames[1]->camera;
  session.frames[1]->camera.reset();
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { session.step(); }),
            "Quorlis error: Track culling: camera frame 1 has no frame or camera model.");
  session.frames[1]->camera = camera;

  // Asks for three cameras while two are linked. The expected text is the one libstdc++ gives for
  // a checked vector access.
  session.parameters.tracker.descriptorMatchMaxCameras = 3;
  EXPECT_EQ(test_support::errorOf<std::out_of_range>([&] { session.step(); }),
            "vector::_M_range_check: __n (which is 2) >= this->size() (which is 2)");
  session.parameters.tracker.descriptorMatchMaxCameras = 0;

  // The pair names camera 5 of two. create() accepts it, and the refusal comes only when a frame
  // set is processed.
  session.cameraPairs = {{5, 0, 0, 0, 0, 0}};
  auto badPairs = tracker::TrackCulling::create(FrameDescriptorKind::ORB, true, session.cameraPairs,
                                                session.parameters);
  EXPECT_THROW(
      badPairs->processFrame(session.frames, session.predictor, 0, session.output, nullptr),
      std::out_of_range);

  // Nothing of the refused calls remains: ids still start at 0.
  session.step();
  // step() advances the frame number even when processing throws, because the argument is
  // evaluated before the call. The ids do not depend on it and begin at 0.
  EXPECT_EQ(session.deliveredIds(), (std::vector<int>{0, 1, 2}));
}

}  // namespace
