/*
 * Runs the track module on one pending key frame and checks which of its steps take place, judged
 * by the return value, the map's descriptor index and the published debug images. The fixture
 * prepares a frame with camera and blank image, a matching camera model in the map and a begun key
 * frame. The layout is shared between the fixture and the frame set, so a test can change it after
 * set-up and the module sees the change.
 */
#include "slam/building/track_module.h"

#include <memory>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "camera/slam_camera_model.h"
#include "parameters/parameters.h"
#include "slam/map/slam_map.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/recording_debug_sink.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

// One frame with a grey image; the tests take it away or change the layout.
class TrackModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frameSet.reset(12, layout, 0.0);
    frameSet.resize(1);
    tracker::CameraFrame& frame = *frameSet.frames[0];
    frame.setReady(true);
    frame.camera = tracker::createCamera(
        test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 300, 300, 160, 120), 320,
        240);
    frame.bitmap = util::Bitmap::createZeroed(320, 240, quorlis::ColorFormat::GRAY);
    // The rebuild receives the frame set, so it comes after the frame has been given its camera
    // and image.
    layout->rebuild(frameSet, {0}, {Eigen::Matrix4d::Identity()}, {}, parameters);
    // The same focal lengths and centre as the tracker camera above, so that the map's model and
    // the frame's camera describe one camera.
    const double intrinsics[4] = {300, 300, 160, 120};
    map->addCamera(0).model = createCameraModel(kPinholeModelKind, intrinsics, 4);
    map->beginKeyFrame(1);
  }

  // Dereferences the pending key frame, so one must have been begun in the map. The track tables
  // are new for each call; the map and the map point counter carry over.
  std::int64_t process(TrackModule& module) {
    TrackMapPoints trackToMapPoint;
    TrackMapPoints mapPointToTrack;
    return module.process(300.0f, *map, *map->pendingKeyFrame(), nullptr, frameSet, nullptr,
                          map->camera(0), 1, trackToMapPoint, mapPointToTrack,
                          util::Transform::identity(), false, false);
  }

  odometry::Parameters parameters;
  std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
  tracker::FrameSet frameSet;
  std::unique_ptr<SlamMap> map = SlamMap::create();
  std::int32_t nextMapPointId = 1;
};

TEST_F(TrackModuleTest, NothingToDoWithoutKeypointsOrWithoutAnImage) {
  parameters.slam.slamKeypointCount = 0;
  // A keypoint count of zero still yields a module; it is the processing that then does nothing.
  std::unique_ptr<TrackModule> off =
      TrackModule::create(&nextMapPointId, frameSet, parameters, nullptr);
  EXPECT_EQ(process(*off), 0);
  EXPECT_FALSE(map->hasDescriptorIndex(1)) << "the map is left alone";

  parameters.slam.slamKeypointCount = 500;
  std::unique_ptr<TrackModule> module =
      TrackModule::create(&nextMapPointId, frameSet, parameters, nullptr);
  EXPECT_EQ(process(*module), 0) << "a blank image has no keypoints";
  EXPECT_TRUE(map->hasDescriptorIndex(1));
  EXPECT_FALSE(module->isTrackedMapPoint(1));

  // Key frame 1 has its descriptor index by now, so a new key frame is needed to show that no
  // index is made this time.
  map->discardPendingKeyFrame();
  map->beginKeyFrame(2);
  frameSet.frames[0]->bitmap.reset();  // features delivered without an image
  layout->trackedCameras.clear();
  layout->featureCamera = 0;
  EXPECT_EQ(process(*module), 0);
  EXPECT_FALSE(map->hasDescriptorIndex(2));
  // The counter is unchanged after all three calls, so none of them used up a map point id.
  EXPECT_EQ(nextMapPointId, 1);
}

TEST_F(TrackModuleTest, DebugImagesGoToTheWantedChannelsOnly) {
  test_support::RecordingDebugSink sink({0, 1, 3});
  std::unique_ptr<TrackModule> module =
      TrackModule::create(&nextMapPointId, frameSet, parameters, &sink);
  process(*module);
  std::vector<std::int32_t> channels;
  for (const auto& published : sink.images) channels.push_back(published.channel);
  // Compares order as well as content: a missing, additional or reordered image fails the test.
  EXPECT_EQ(channels, (std::vector<std::int32_t>{1, 0, 3}))
      << "matcher, extractor, then the selector; no triangulation without a predecessor";
  // The selector's image is the key frame's image itself, sharing its pixels.
  EXPECT_EQ(sink.images.back().image.data, frameSet.frames[0]->bitmap->getMatConst().data);
}

TEST_F(TrackModuleTest, PositionalLayoutGoesToTheTrackAssociation) {
  layout->descriptorKind = tracker::FrameDescriptorKind::ORB;
  layout->descriptorCameras = {0};
  // Confirms that the frame set sees the layout changed after set-up; otherwise the module would
  // run on the old layout.
  ASSERT_TRUE(frameSet.hasDescriptorFrames());
  std::unique_ptr<TrackModule> module =
      TrackModule::create(&nextMapPointId, frameSet, parameters, nullptr);
  // The association reports one step; no keypoints are extracted from the image.
  EXPECT_EQ(process(*module), 1);
  // Holds when there is no index at all or one of another kind. The index is looked up only after
  // its existence is known.
  EXPECT_FALSE(map->hasDescriptorIndex(map->pendingKeyFrame()->id) &&
               map->descriptorIndex(map->pendingKeyFrame()->id).kind == 1);
}

}  // namespace
}  // namespace slam
