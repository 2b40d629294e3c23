// The AprilTag module on rendered tag36h11 markers seen by the stereo rig of the map-building
// tests: detection, the three processing paths with their pose refinement, self-definition,
// storing, and the creation errors.

#include "slam/markers/april_tag_module.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/calibration_target_renderer.h"
#include "tests/support/error_text.h"
#include "tests/support/marker_scene.h"
#include "tests/support/temporary_directory.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

// Sanitizers map shadow memory of their own, which an address-space limit would starve.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QUORLIS_SANITIZED_ADDRESS_SPACE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature query sits in an #if of its own, because a preprocessor without __has_feature could
// not parse the call even behind a defined() check on the same line.
#define QUORLIS_SANITIZED_ADDRESS_SPACE 1
#endif
#endif

namespace slam {
namespace {

using test_support::errorOf;
using test_support::MarkerScene;
using test_support::PlacedMarker;
using test_support::RigFrames;
using test_support::TrackerImages;
using test_support::addTrackerImages;
using Table = AprilTagModule::Table;

// mapFor opens the key frame under this id, and the tests read the stored detections back with it.
constexpr std::int32_t kKeyFrameId = 1;

util::Transform toTransform(const Eigen::Isometry3d& pose) {
  return util::Transform::fromMatrix(pose.matrix());
}

int detectionCount(const SlamMap& map, std::int32_t keyFrameId) {
  int count = 0;
  for (const AprilTagDetection& detection : map.detectionsOf(keyFrameId)) {
    // Marks the loop variable as used; only the number of steps matters here.
    static_cast<void>(detection);
    ++count;
  }
  return count;
}

// The left camera 1.5 m above the floor looking along world +y (z up), the wall 4.5 m ahead.
Eigen::Isometry3d rigPose() {
  return test_support::lookAt({0, 0, 1.5}, {0, 1, 1.5}, {0, 0, 1});
}

// The wall stands behind the markers, which the tests place 1 to 3.1 m from the rig, so it does
// not cover them.
test_support::Scene wallScene() {
  test_support::Scene scene(5);
  scene.addPlane({0, 4.5, 0}, {0, 1, 0});
  return scene;
}

// Position (m) and angle (degrees) between a camera-to-tag pose and the truth.
std::pair<double, double> poseError(const util::Transform& estimate, const util::Transform& truth) {
  // Both poses are inverted first, so the position error is that of the tag's origin in the
  // camera's frame. Compared directly, the translations would be camera positions in the tag's
  // frame, where a rotation error grows with distance: 1 degree at 2 m already moves the camera by
  // about 35 mm. The angle is the same in both directions and needs no inversion.
  const util::Transform tagToCamera = util::Transform::inverse(estimate);
  const util::Transform trueTagToCamera = util::Transform::inverse(truth);
  const double position = (tagToCamera.translation - trueTagToCamera.translation).norm();
  const double angle =
      estimate.rotation.normalized().angularDistance(truth.rotation.normalized()) * 180.0 / M_PI;
  return {position, angle};
}

// Gives each test its own parameters, set for tag36h11 with storing switched on, and a temporary
// folder for the definition files. A test changes the parameters first and creates the module from
// them afterwards.
class AprilTagModuleTest : public ::testing::Test {
 protected:
  AprilTagModuleTest() {
    parameters.slam.aprilTagsEnabled = true;
    parameters.slam.aprilTagFamily = "tag36h11";
    parameters.slam.aprilTagStoreDetections = true;
  }

  // A map with the frame set's cameras and a pending key frame.
  std::unique_ptr<SlamMap> mapFor(const tracker::FrameSet& frameSet) {
    std::unique_ptr<SlamMap> map = SlamMap::create();
    MarkerScene::addMapCameras(*map, frameSet, parameters);
    // The key frame stays pending during the whole test: no test here commits it, and
    // processKeyFrame stores its detections under it.
    map->beginKeyFrame(kKeyFrameId);
    return map;
  }

  // Writes the scene's markers with their true poses to a file and creates a module that reads it.
  // The path stays in the fixture's parameters, so a module created later in the same test would
  // read the file too.
  std::unique_ptr<AprilTagModule> withDefinitions(const MarkerScene& scene) {
    const std::string path = folder / "markers.json";
    scene.writeDefinitions(path);
    parameters.slam.aprilTagPath = path;
    return AprilTagModule::create(parameters);
  }

  odometry::Parameters parameters;
  test_support::TemporaryDirectory folder;
};

// Two markers in the middle at 1.5 m and one at the left border at 1 m, which the right camera
// does not see whole; rendered once.
class TwoTagView : public AprilTagModuleTest {
 protected:
  // Googletest runs this once, before the first test of the suite, and the tests share the
  // results. They pass the left set to processKeyFrame as it is, but give addTrackerImages only
  // copies, so that one test's images do not turn up in the next.
  static void SetUpTestSuite() {
    const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
    std::vector<PlacedMarker> markers = {
        test_support::markerInView(3, *camera, rigPose(), {300, 200}, 1.5, 30, 20),
        test_support::markerInView(5, *camera, rigPose(), {470, 280}, 1.5, 25, 140),
        test_support::markerInView(9, *camera, rigPose(), {75, 240}, 1.0, 20, 80),
    };
    scene = new MarkerScene(std::move(markers), wallScene());
    left = scene->frameSet(rigPose(), RigFrames::LEFT, renderParameters());
    stereo = scene->frameSet(rigPose(), RigFrames::STEREO, renderParameters());
    withDepth = scene->frameSet(rigPose(), RigFrames::STEREO_WITH_DEPTH, renderParameters());
  }
  // The frame sets have to go before the program ends. The parameters in renderParameters() are
  // constructed after these static pointers and would therefore be destroyed before them, leaving
  // the depth frames with settings that no longer exist.
  static void TearDownTestSuite() {
    left.reset();
    stereo.reset();
    withDepth.reset();
    delete scene;
  }

  // The depth frames read their settings from here while they live.
  static const odometry::Parameters& renderParameters() {
    // A function-local static keeps one address for the whole run. The fixture's own parameters
    // would not do, since every test gets a new fixture object while the rendered frames live on.
    static const odometry::Parameters parameters;
    return parameters;
  }

  // A copy of a rendered frame set (its frames keep their bitmaps and depth).
  static std::shared_ptr<tracker::FrameSet> copyOf(const tracker::FrameSet& source) {
    auto copy = std::make_shared<tracker::FrameSet>();
    copy->assignFrom(source, source.config, -1);
    for (std::size_t i = 0; i < source.frames.size(); ++i) {
      copy->frames[i]->camera = source.frames[i]->camera;
      copy->frames[i]->depthFrame = source.frames[i]->depthFrame;
    }
    // Frame i is given camera i and keeps its own IMU-to-camera matrix, so the copy has the
    // source's layout; for a stereo set cameraOf becomes {0, 1}.
    std::vector<std::size_t> cameraOf;
    tracker::FrameSetConfig::Matrices imuToCamera;
    for (std::size_t i = 0; i < source.frames.size(); ++i) {
      cameraOf.push_back(i);
      imuToCamera.push_back(source.frames[i]->imuToCamera());
    }
    // The copy gets a layout object of its own in place of source.config, so that rebuilding it
    // does not touch the one the shared set uses.
    const std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    copy->config = layout;
    layout->rebuild(*copy, cameraOf, imuToCamera, {}, renderParameters());
    return copy;
  }

  // Owned by the suite: SetUpTestSuite creates it and TearDownTestSuite deletes it, so the tests
  // must not keep or free it.
  static MarkerScene* scene;
  static std::shared_ptr<tracker::FrameSet> left;
  static std::shared_ptr<tracker::FrameSet> stereo;
  static std::shared_ptr<tracker::FrameSet> withDepth;
};

MarkerScene* TwoTagView::scene = nullptr;
std::shared_ptr<tracker::FrameSet> TwoTagView::left;
std::shared_ptr<tracker::FrameSet> TwoTagView::stereo;
std::shared_ptr<tracker::FrameSet> TwoTagView::withDepth;

TEST(AprilTagCorners, FollowTheLibraryOrderAndRefuseOtherIds) {
  AprilTagDefinition definition;
  definition.size = 0.1f;
  // Half of the size 0.1 is 0.05. The corners start at (-x, +y) and go clockwise when seen from
  // +z, all in the plane z = 0.
  const std::vector<Eigen::Vector3d> expected = {
      {-0.05, 0.05, 0}, {0.05, 0.05, 0}, {0.05, -0.05, 0}, {-0.05, -0.05, 0}};
  for (int k = 0; k < 4; ++k) {
    // The size is a float, and 0.1f is off from 0.1 by about 1.5e-9, so the corners cannot be
    // compared exactly. The tolerance is relative to the length of the vectors.
    EXPECT_TRUE(cornerInTagFrame(definition, k).isApprox(expected[k], 1e-7)) << "corner " << k;
  }
  // The ids 4 and -1 lie directly outside the valid range 0 to 3, one on each side.
  EXPECT_EQ(errorOf([&] { cornerInTagFrame(definition, 4); }),
            "Quorlis error: AprilTag: invalid corner id: 4");
  EXPECT_EQ(errorOf([&] { cornerInTagFrame(definition, -1); }),
            "Quorlis error: AprilTag: invalid corner id: -1");
}

TEST_F(AprilTagModuleTest, CreationErrorsAndTheInertModule) {
  const auto marker = [](int id, const char* family) {
    return "{\"id\": " + std::to_string(id) + ", \"size\": 0.2, \"family\": \"" + family +
           "\", \"tagToWorld\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}";
  };
  const std::string empty = folder.write("empty.json", "[]");
  // Both family names are valid ones, accepted further down, and the first equals the configured
  // family. The failure therefore comes from the two entries disagreeing and not from an unknown
  // name.
  const std::string mixed = folder.write(
      "mixed.json", "[" + marker(1, "tag36h11") + "," + marker(2, "tag25h9") + "]");
  const std::string missing = folder / "missing.json";
  struct Case {
    const char* what;
    std::string path;
    std::string family;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty file", empty, "tag36h11", "Quorlis error: AprilTag: 0 markers defined in " + empty + "!"},
      {"two families", mixed, "tag36h11", "Quorlis error: All AprilTags must have the same family!"},
      {"unknown family", "", "tag36h12", "Quorlis error: Unrecognized tag family name: tag36h12."},
      {"missing file", missing, "tag36h11", "Quorlis error: Cannot open file: " + missing},
  };
  for (const Case& c : cases) {
    parameters.slam.aprilTagPath = c.path;
    parameters.slam.aprilTagFamily = c.family;
    // The module is created inside the lambda, so that errorOf can turn the exception into its
    // text; the whole message is compared, including the path.
    EXPECT_EQ(errorOf([&] { AprilTagModule::create(parameters); }), c.error) << c.what;
  }

  // Switched off, the module reads nothing and finds nothing.
  parameters.slam.aprilTagsEnabled = false;
  // This path made creation fail in the loop above, so a module that tried to open it would throw
  // here.
  parameters.slam.aprilTagPath = missing;
  const std::unique_ptr<AprilTagModule> inert = AprilTagModule::create(parameters);
  // A marker is in full view, so the empty result below comes from the switch and not from an
  // empty image. The scene is a temporary; only the frame set is kept.
  const std::shared_ptr<tracker::FrameSet> frameSet = MarkerScene(
      {test_support::markerInView(1, *MarkerScene::rigCamera(), rigPose(), {376, 240}, 1.0, 20, 0)},
      wallScene()).frameSet(rigPose(), RigFrames::LEFT, parameters, 1);
  const std::unique_ptr<SlamMap> map = mapFor(*frameSet);
  inert->processKeyFrame(*frameSet, *map);
  EXPECT_TRUE(inert->detections(Table::ONE_CAMERA).empty());
  EXPECT_EQ(map->markerCount(), 0u);

  // The families are known by their names (the decoders of tagCircle49h12, tagStandard52h13 and
  // tagCustom48h12 take the library 15 to 20 s each to build, so they are left out here).
  parameters.slam.aprilTagsEnabled = true;
  parameters.slam.aprilTagPath = "";
  for (const char* family :
       {"tag36h11", "tag25h9", "tag16h5", "tagCircle21h7", "tagStandard41h12"}) {
    parameters.slam.aprilTagFamily = family;
    EXPECT_NO_THROW(AprilTagModule::create(parameters)) << family;
  }
}

#ifndef QUORLIS_SANITIZED_ADDRESS_SPACE
// The process's address space in bytes.
rlim_t addressSpace() {
  // The first number in statm is the total program size in pages. With pages of 4096 bytes, a
  // reading of 5000 gives 20,480,000 bytes.
  std::ifstream statm("/proc/self/statm");
  rlim_t pages = 0;
  statm >> pages;
  return pages * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
}
#endif

// Without the memory for a large family's decoder (gigabytes for tagCircle49h12 with two bits
// corrected), creation fails with its message.
TEST_F(AprilTagModuleTest, AFamilyDecoderWithoutMemoryFailsCreation) {
#ifdef QUORLIS_SANITIZED_ADDRESS_SPACE
  GTEST_SKIP() << "sanitizers need the address space this test takes away";
#else
  // In this style the child process starts the test binary anew and runs this test up to the
  // EXPECT_EXIT statement, so the family chosen on the next line is set there as well.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  parameters.slam.aprilTagFamily = "tagCircle49h12";
  // The limit is lowered in the child process, so the other tests keep their memory. It is the
  // address space in use plus 256 MiB (256 << 20 = 268,435,456 bytes), far less than the decoder
  // needs. The child prints the caught message to stderr, where the pattern is matched, and exits
  // with 0, which tells a reported error from a crash.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = addressSpace() + (rlim_t{256} << 20);
        setrlimit(RLIMIT_AS, &limit);
        std::fputs(errorOf([&] { AprilTagModule::create(parameters); }).c_str(), stderr);
        std::exit(0);
      },
      testing::ExitedWithCode(0),
      "Quorlis error: April tag: Unable to add family to detector due to insufficient memory to "
      "allocate the tag-family decoder with the default maximum hamming value of 2. Try choosing "
      "an alternative tag family.");
#endif
}

// Markers 1 to 3 m from the rig, each tilted, in the three paths: every marker found with its
// id, defined by the file with its true pose, verified, and within 1 cm and 1 degree at 1 to 2 m;
// the stored world corners are the true ones.
TEST_F(AprilTagModuleTest, RefinedPosesInEveryPath) {
  const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
  std::vector<PlacedMarker> markers = {
      test_support::markerInView(0, *camera, rigPose(), {160, 140}, 1.0, 35, 30),
      test_support::markerInView(7, *camera, rigPose(), {590, 140}, 1.5, 40, 120),
      test_support::markerInView(23, *camera, rigPose(), {230, 350}, 2.0, 30, 210),
      test_support::markerInView(586, *camera, rigPose(), {520, 330}, 3.0, 35, 300),
  };
  const MarkerScene scene(markers, wallScene());
  // One module takes the three paths in turn, each with a new frame set and map. The first and the
  // third both fill ONE_CAMERA, so the hasDepths check also shows that the third has replaced the
  // entries of the first.
  const std::shared_ptr<AprilTagModule> module = withDefinitions(scene);

  struct Path {
    const char* name;
    RigFrames frames;
    bool prebuilt;
    std::vector<Table> tables;
  };
  const std::vector<Path> paths = {
      {"one camera", RigFrames::LEFT, false, {Table::ONE_CAMERA}},
      {"two cameras", RigFrames::STEREO, true, {Table::CAMERA_0, Table::CAMERA_1}},
      {"depth", RigFrames::STEREO_WITH_DEPTH, false, {Table::ONE_CAMERA}},
  };
  for (const Path& path : paths) {
    const std::shared_ptr<tracker::FrameSet> frameSet =
        scene.frameSet(rigPose(), path.frames, parameters);
    // Tracker images of both cameras are what selects the two-camera path here. They must be in
    // the frame set before processKeyFrame chooses.
    if (path.prebuilt) addTrackerImages(*frameSet, TrackerImages::BOTH);
    const std::unique_ptr<SlamMap> map = mapFor(*frameSet);
    module->processKeyFrame(*frameSet, *map);

    for (const Table table : path.tables) {
      const AprilTagDetectionTable& detections = module->detections(table);
      ASSERT_EQ(detections.size(), markers.size()) << path.name;
      // CAMERA_1 holds poses seen from the right camera, so its truth must start from that
      // camera's pose and not from the rig's, which is the left one.
      const Eigen::Isometry3d cameraToWorld =
          table == Table::CAMERA_1 ? MarkerScene::rightToWorld(rigPose()) : rigPose();
      for (const PlacedMarker& marker : markers) {
        SCOPED_TRACE(std::string(path.name) + ", marker " + std::to_string(marker.id));
        ASSERT_EQ(detections.count(marker.id), 1u);
        const AprilTagImageDetection& detection = detections.at(marker.id);
        EXPECT_TRUE(detection.hasPose);
        EXPECT_EQ(detection.hasDepths, path.frames == RigFrames::STEREO_WITH_DEPTH);
        // World-to-tag times camera-to-world gives camera-to-tag, the direction in which tagPose
        // is stored.
        const util::Transform truth = toTransform(marker.tagToWorld.inverse() * cameraToWorld);
        const auto [position, angle] = poseError(detection.tagPose, truth);
        const double distance = (marker.tagToWorld.translation() - cameraToWorld.translation()).norm();
        std::printf("%-11s camera %d, %.1f m: %.1f mm, %.2f deg, %s\n", path.name,
                    detection.cameraIndex, distance, 1000 * position, angle,
                    detection.verified ? "verified" : "not verified");
        // The marker placed at 3 m is held to no accuracy. It must still be found, have a pose and
        // carry the right depth flag, which is checked above.
        if (distance > 2.05) continue;
        EXPECT_TRUE(detection.verified);
        EXPECT_LT(position, 0.01);
        EXPECT_LT(angle, 1.0);
      }
    }

    // Stored: the markers with their defined poses and world corners, one detection per camera.
    ASSERT_EQ(map->markerCount(), markers.size());
    for (const PlacedMarker& marker : markers) {
      const AprilTagMarker& stored = map->marker(marker.id);
      ASSERT_EQ(stored.corners.size(), 4u);
      for (int k = 0; k < 4; ++k) {
        // These corners are two-dimensional, in the tag's own plane; with z = 0 the marker's pose
        // takes them into the world. They are compared index by index, so their order counts as
        // well as their position.
        const Eigen::Vector2d corner = test_support::aprilTagMarker(marker.id, marker.size).corners[k];
        const Eigen::Vector3d truth = marker.tagToWorld * Eigen::Vector3d(corner.x(), corner.y(), 0);
        EXPECT_LT((stored.corners[k] - truth).norm(), 0.01) << "marker " << marker.id;
      }
      for (const Table table : path.tables) {
        // Detections are stored by key frame, marker and camera index. Those of the ONE_CAMERA
        // table are filed under camera 0, just like those of CAMERA_0.
        const std::int32_t cameraIndex = table == Table::CAMERA_1 ? 1 : 0;
        ASSERT_TRUE(map->hasDetection(kKeyFrameId, marker.id, cameraIndex));
        const AprilTagDetection& detection = map->detection(kKeyFrameId, marker.id, cameraIndex);
        const AprilTagImageDetection& seen = module->detections(table).at(marker.id);
        // The comparison is exact, because the stored pose must be the module's own result and not
        // one computed again.
        EXPECT_EQ(detection.tagPose, seen.tagPose);
        EXPECT_EQ(detection.verified, seen.verified);
        EXPECT_EQ(detection.corners.size(), 4u);
        EXPECT_EQ(detection.depths.size(), seen.hasDepths ? 4u : 0u);
        EXPECT_FLOAT_EQ(detection.markerSize, static_cast<float>(marker.size));
        EXPECT_EQ(detection.centerX, seen.center.x());
      }
    }
  }
}

// Many markers in one image: every one is found with its id, its corners where the renderer put
// them (pixel centres at whole numbers).
TEST_F(AprilTagModuleTest, EveryRenderedTagIsFoundWithItsIdAndCorners) {
  const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
  std::vector<PlacedMarker> markers;
  // 0 and 586 are the first and the last id of tag36h11, so both ends of the family are covered.
  const std::vector<std::int32_t> ids = {0, 1, 42, 99, 250, 317, 480, 586};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Lays the eight tags out in two rows of four. For i = 5 (id 317) the column is 1 and the row
    // 1, which gives pixel (285, 350), with a distance of 2.5 m and angles of 35 and 225 degrees.
    const Eigen::Vector2d pixel(110 + 175.0 * static_cast<double>(i % 4),
                                130 + 220.0 * static_cast<double>(i / 4));
    markers.push_back(test_support::markerInView(ids[i], *camera, rigPose(), pixel,
                                                 1.0 + 0.3 * static_cast<double>(i), 15.0 + 4 * i,
                                                 45.0 * static_cast<double>(i)));
  }
  const MarkerScene scene(markers, wallScene());
  // No definition file is written in this test, so a size is needed for the tag that defines
  // itself. The other tags get no pose, but ids and corners do not depend on one.
  parameters.slam.aprilTagSize = 0.2f;
  const std::unique_ptr<AprilTagModule> module = AprilTagModule::create(parameters);
  const std::shared_ptr<tracker::FrameSet> frameSet =
      scene.frameSet(rigPose(), RigFrames::LEFT, parameters);
  const std::unique_ptr<SlamMap> map = mapFor(*frameSet);
  module->processKeyFrame(*frameSet, *map);

  const AprilTagDetectionTable& detections = module->detections(Table::ONE_CAMERA);
  ASSERT_EQ(detections.size(), ids.size());
  const CameraModel& model = *map->camera(0).model;
  Eigen::Vector2d offsetSum = Eigen::Vector2d::Zero();
  double largest = 0.0;
  for (const PlacedMarker& marker : markers) {
    ASSERT_EQ(detections.count(marker.id), 1u) << marker.id;
    const test_support::CalibrationBoard board = test_support::aprilTagMarker(marker.id, marker.size);
    const auto truth =
        test_support::boardCornerPixels(board, marker.tagToWorld, {*camera, rigPose()});
    for (int k = 0; k < 4; ++k) {
      Eigen::Vector2f pixel;
      // The module keeps its corners in the camera model's coordinates, so they are projected back
      // to pixels before the comparison with the renderer.
      ASSERT_TRUE(model.modelToPixel(detections.at(marker.id).corners[k], pixel));
      const Eigen::Vector2d offset = pixel.cast<double>() - *truth[k];
      offsetSum += offset;
      largest = std::max(largest, offset.norm());
    }
  }
  // Averages over 32 corners (8 tags with 4 each). Scattered errors largely cancel in the mean,
  // while a constant shift stays: half a pixel in both axes would give a norm of about 0.71, well
  // above the limit of 0.1.
  const Eigen::Vector2d meanOffset = offsetSum / (4.0 * static_cast<double>(ids.size()));
  std::printf("corner offsets from the truth: mean (%.3f, %.3f) px, largest %.3f px\n",
              meanOffset.x(), meanOffset.y(), largest);
  // Without bias: the library's half-integer pixel centres are taken into account.
  EXPECT_LT(meanOffset.norm(), 0.1);
  EXPECT_LT(largest, 0.5);
}

TEST_F(TwoTagView, SelfDefinitionTakesTheFirstDetection) {
  // The first detection defines itself with its own id.
  parameters.slam.aprilTagSize = 0.2f;
  {
    const std::unique_ptr<AprilTagModule> module = AprilTagModule::create(parameters);
    const std::unique_ptr<SlamMap> map = mapFor(*left);
    module->processKeyFrame(*left, *map);
    const auto& definitions = module->definitions();
    ASSERT_EQ(definitions.size(), 1u);
    // The test does not assume which of the three tags is detected first. It takes the id from the
    // single definition and expects a pose for that id alone.
    const AprilTagDefinition& definition = definitions.begin()->second;
    EXPECT_FLOAT_EQ(definition.size, 0.2f);
    EXPECT_EQ(definition.family, "");
    EXPECT_EQ(definition.tagToWorld.translation, Eigen::Vector3d::Zero());
    Eigen::Matrix3d rotation;
    // The columns show where the tag's axes go: x stays x, y points along world -z and z along
    // world +y. The self-defined tag thus stands upright at the world's origin.
    rotation << 1, 0, 0, 0, 0, 1, 0, -1, 0;
    EXPECT_TRUE(util::quaternionToMatrix3(definition.tagToWorld).isApprox(rotation, 1e-12));

    const AprilTagDetectionTable& detections = module->detections(Table::ONE_CAMERA);
    ASSERT_EQ(detections.size(), 3u);
    for (const auto& [id, detection] : detections) {
      const bool defined = id == definition.id;
      EXPECT_EQ(detection.hasPose, defined) << id;
      EXPECT_EQ(detection.verified, defined) << id;
      if (!defined) {
        EXPECT_EQ(detection.tagPose, util::Transform::identity()) << id;
      }
      // Stored markers: the defined one at its pose with corners, the others at the identity.
      const AprilTagMarker& marker = map->marker(id);
      EXPECT_EQ(marker.corners.size(), defined ? 4u : 0u) << id;
      EXPECT_EQ(map->detection(kKeyFrameId, id, 0).markerSize, defined ? 0.2f : 0.0f) << id;
    }
  }

  // Marker 7 defines itself although tag 3 (or 5, or 9) came first: no detected tag is defined.
  parameters.slam.aprilTagSelfDefiningId = 7;
  {
    // The setting is changed between the blocks, so a new module is needed; its definitions start
    // without the one made above.
    const std::unique_ptr<AprilTagModule> module = AprilTagModule::create(parameters);
    const std::unique_ptr<SlamMap> map = mapFor(*left);
    module->processKeyFrame(*left, *map);
    ASSERT_EQ(module->definitions().size(), 1u);
    EXPECT_EQ(module->definitions().begin()->first, 7);
    for (const auto& [id, detection] : module->detections(Table::ONE_CAMERA)) {
      EXPECT_FALSE(detection.hasPose) << id;
      EXPECT_FALSE(detection.verified) << id;
    }
    // Storing follows the detections: marker 7 has a definition but was not seen, so it does not
    // enter the map.
    EXPECT_FALSE(map->hasMarker(7));
  }

  // Without a size the first detection fails.
  parameters.slam.aprilTagSize = -1.0f;
  const std::unique_ptr<AprilTagModule> module = AprilTagModule::create(parameters);
  const std::unique_ptr<SlamMap> map = mapFor(*left);
  // Creation accepts the negative size. The error comes when a detected tag is to be defined with
  // it, and the check below shows that nothing has reached the map by then.
  EXPECT_EQ(errorOf([&] { module->processKeyFrame(*left, *map); }),
            "Quorlis error: Invalid aprilTagSize: -1.000000");
  EXPECT_EQ(map->markerCount(), 0u);
}

TEST_F(TwoTagView, TheSameTagTwiceInOneImageWarnsAndKeepsTheFirst) {
  const std::shared_ptr<const tracker::Camera> camera = MarkerScene::rigCamera();
  // Two copies of id 4 stand 320 pixels apart with different turns, so they are separate
  // detections that share nothing but the id.
  const MarkerScene twice(
      {test_support::markerInView(4, *camera, rigPose(), {220, 240}, 1.5, 20, 0),
       test_support::markerInView(4, *camera, rigPose(), {540, 240}, 1.5, 20, 90)},
      wallScene());
  parameters.slam.aprilTagSize = 0.2f;
  const std::unique_ptr<AprilTagModule> module = AprilTagModule::create(parameters);
  const std::shared_ptr<tracker::FrameSet> frameSet =
      twice.frameSet(rigPose(), RigFrames::LEFT, parameters);
  const std::unique_ptr<SlamMap> map = mapFor(*frameSet);
  // Capturing starts directly before the call and ends with GetCapturedStderr. As the whole text
  // is compared, exactly one warning and no other output on stderr is accepted.
  testing::internal::CaptureStderr();
  module->processKeyFrame(*frameSet, *map);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Detected AprilTag with id=4 multiple times in the same image!\n");
  ASSERT_EQ(module->detections(Table::ONE_CAMERA).size(), 1u);
  EXPECT_EQ(detectionCount(*map, kKeyFrameId), 1);
}

// Two cameras with stereo agreement: a marker that one camera sees alone is not verified, and a
// marker both see is verified only when both cameras pass.
TEST_F(TwoTagView, StereoAgreement) {
  const std::unique_ptr<AprilTagModule> module = withDefinitions(*scene);
  const std::shared_ptr<tracker::FrameSet> frameSet = copyOf(*stereo);
  addTrackerImages(*frameSet, TrackerImages::BOTH);
  std::unique_ptr<SlamMap> map = mapFor(*frameSet);
  module->processKeyFrame(*frameSet, *map);
  // These are references into the module. The checks after the second processKeyFrame read the new
  // verdicts through them, so they must not become copies.
  const AprilTagDetectionTable& first = module->detections(Table::CAMERA_0);
  const AprilTagDetectionTable& second = module->detections(Table::CAMERA_1);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second.count(9), 0u);
  EXPECT_FALSE(first.at(9).verified);
  for (const std::int32_t id : {3, 5}) {
    EXPECT_TRUE(first.at(id).verified) << id;
    EXPECT_TRUE(second.at(id).verified) << id;
  }
  EXPECT_FALSE(map->detection(kKeyFrameId, 9, 0).verified);

  // The right camera's extrinsic off by 5 degrees: the joint refinement fits neither camera.
  map = mapFor(*frameSet);
  // Only the map's record of the camera changes, while the images stay as rendered, so the two
  // views now contradict the rig. At 1.5 m, 5 degrees amount to about 0.13 m. The translation is
  // kept.
  CameraRecord& right = map->camera(1);
  right.transform = util::Transform::make(right.transform.translation,
                                          Eigen::Quaterniond(Eigen::AngleAxisd(
                                              5 * M_PI / 180, Eigen::Vector3d::UnitY())) *
                                              right.transform.rotation);
  module->processKeyFrame(*frameSet, *map);
  for (const std::int32_t id : {3, 5}) {
    EXPECT_FALSE(first.at(id).verified) << id;
    EXPECT_FALSE(second.at(id).verified) << id;
  }

  // Without agreement each camera keeps its own verdict.
  parameters.slam.aprilTagStereoAgreement = false;
  const std::unique_ptr<AprilTagModule> independent = withDefinitions(*scene);
  map = mapFor(*frameSet);
  independent->processKeyFrame(*frameSet, *map);
  // Marker 9 was refused in the first run for want of a detection in the right camera; its view
  // from the left camera is good enough by itself.
  EXPECT_TRUE(independent->detections(Table::CAMERA_0).at(9).verified);
}

TEST_F(TwoTagView, WithoutStoringTheMapGetsNothing) {
  parameters.slam.aprilTagStoreDetections = false;
  const std::unique_ptr<AprilTagModule> module = withDefinitions(*scene);
  const std::unique_ptr<SlamMap> map = mapFor(*left);
  module->processKeyFrame(*left, *map);
  // Detection, refinement and verdicts go on as usual without storing, and the results can still
  // be read from the module.
  const AprilTagDetectionTable& detections = module->detections(Table::ONE_CAMERA);
  ASSERT_EQ(detections.size(), 3u);
  for (const auto& [id, detection] : detections) EXPECT_TRUE(detection.verified) << id;
  EXPECT_EQ(map->markerCount(), 0u);
  EXPECT_EQ(detectionCount(*map, kKeyFrameId), 0);
}

TEST_F(TwoTagView, AMarkerAlreadyInTheMapKeepsItsPose) {
  const std::unique_ptr<AprilTagModule> module = withDefinitions(*scene);
  const std::unique_ptr<SlamMap> map = mapFor(*left);
  // All four components 0.5 make a unit quaternion, a turn of 120 degrees about (1, 1, 1). The
  // pose is far from the marker's definition, so overwriting it would show.
  const util::Transform earlier =
      util::Transform::make({1, 2, 3}, Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
  AprilTagMarker& existing = map->addMarker(3);
  existing.tagToWorld = earlier;
  // A single corner instead of four: if processing filled the corners in again, their number alone
  // would give it away.
  existing.corners = {{1, 1, 1}};
  module->processKeyFrame(*left, *map);
  EXPECT_EQ(map->marker(3).tagToWorld, earlier);
  EXPECT_EQ(map->marker(3).corners, std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 1, 1)});
  EXPECT_TRUE(map->hasDetection(kKeyFrameId, 3, 0));
  // The others are stored from their definitions.
  EXPECT_EQ(map->marker(5).tagToWorld, toTransform(scene->marker(5).tagToWorld));
}

// The frame set decides the path: which tables fill, and whether corners get depths.
TEST_F(TwoTagView, ThePathFollowsTheFrameSet) {
  struct Case {
    const char* what;
    // Refers to one of the suite's static pointers, which outlive the table of cases.
    const std::shared_ptr<tracker::FrameSet>& source;
    bool useStereo;
    bool trackerImages;
    TrackerImages images;
    Table table;
    bool depths;
  };
  // The second and third cases use the same images and differ in useStereo, which decides whether
  // corners get depths. The last three start from the stereo set without depth and differ in the
  // images added: two give a table for each camera, while a depth view or a single image leads
  // back to ONE_CAMERA.
  const std::vector<Case> cases = {
      {"one frame", left, true, false, TrackerImages::BOTH, Table::ONE_CAMERA, false},
      {"stereo, two-camera processing off", withDepth, false, false, TrackerImages::BOTH,
       Table::ONE_CAMERA, false},
      {"stereo pair with depth", withDepth, true, false, TrackerImages::BOTH, Table::ONE_CAMERA,
       true},
      {"two tracker images", stereo, true, true, TrackerImages::BOTH, Table::CAMERA_1, false},
      {"a tracker image and a depth view", stereo, true, true, TrackerImages::DEPTH_VIEW,
       Table::ONE_CAMERA, true},
      {"the first tracker image only", stereo, true, true, TrackerImages::FIRST_ONLY,
       Table::ONE_CAMERA, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Has to be set before withDefinitions, which creates the module from these parameters.
    parameters.tracker.useStereo = c.useStereo;
    const std::unique_ptr<AprilTagModule> module = withDefinitions(*scene);
    const std::shared_ptr<tracker::FrameSet> frameSet = copyOf(*c.source);
    if (c.trackerImages) addTrackerImages(*frameSet, c.images);
    const std::unique_ptr<SlamMap> map = mapFor(*frameSet);
    module->processKeyFrame(*frameSet, *map);
    const AprilTagDetectionTable& detections = module->detections(c.table);
    // Two is the least that holds for every case, since the right camera misses marker 9. The
    // bound also keeps the loop below from passing on an empty table.
    ASSERT_GE(detections.size(), 2u);
    for (const auto& [id, detection] : detections) EXPECT_EQ(detection.hasDepths, c.depths) << id;
    // CAMERA_1 in a case stands for the two-camera path. The tables of the two paths exclude each
    // other: when CAMERA_0 is filled, ONE_CAMERA must be empty, and the other way round.
    const bool twoCameras = c.table == Table::CAMERA_1;
    EXPECT_EQ(module->detections(Table::CAMERA_0).empty(), !twoCameras);
    EXPECT_EQ(module->detections(Table::ONE_CAMERA).empty(), twoCameras);
  }
}

}  // namespace
}  // namespace slam
