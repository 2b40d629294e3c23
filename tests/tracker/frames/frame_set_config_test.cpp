/*
 * Rebuilds a layout from a set of frames and checks which camera records, roles, depth pairs and
 * overlap rectangles come out. The fixture holds the inputs as members: a test changes them, calls
 * start or nextStep, fills the frames and then rebuilds, in that order, because starting a step
 * resets the frame set. Camera records carry over from step to step through clones of the layout,
 * and several tests depend on what a second rebuild keeps, extends or refuses. Overlap modes,
 * depth sizes and frame matrices are covered by parameterized cases with hand-computed results.
 */
#include "tracker/frames/frame_set_config.h"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/error_text.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace {

using tracker::CameraPair;
using tracker::FrameSetConfig;

// Half the width over the focal length is 320 / 400 = 0.8, the slope of the ray through the middle
// of a side edge; the geometric overlap test uses this number.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kFocal = 400;

std::shared_ptr<tracker::Image> fakeImage() {
  // Stands in for a tracker image: the layout only tests whether one is set.
  static int token;
  // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing, so
  // nothing is deleted when the last copy goes. The address is that of an int, so the result must
  // not be dereferenced.
  return std::shared_ptr<tracker::Image>(std::shared_ptr<void>(),
                                         reinterpret_cast<tracker::Image*>(&token));
}

std::shared_ptr<const tracker::Camera> pinhole(int width, int height) {
  tracker::CameraDescription description;
  description.focalLengthX = kFocal;
  description.focalLengthY = kFocal;
  description.principalPointX = width / 2.0;
  description.principalPointY = height / 2.0;
  return tracker::createCamera(description, width, height);
}

// A camera placed this far to the right sees points that much further left, hence the minus sign:
// for 0.1, the IMU origin lands at x = -0.1 in camera coordinates.
Eigen::Matrix4d shiftedRight(double metres) {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix(0, 3) = -metres;
  return matrix;
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

std::vector<CameraPair> allOverlaps(const FrameSetConfig& layout) {
  std::vector<CameraPair> overlaps;
  for (const FrameSetConfig::CameraInfo& camera : layout.cameras) {
    overlaps.insert(overlaps.end(), camera.overlaps.begin(), camera.overlaps.end());
  }
  return overlaps;
}

void expectOverlaps(const std::vector<CameraPair>& actual,
                    const std::vector<CameraPair>& expected) {
  // A size mismatch has to end the helper, or the loop could index past the shorter list.
  // ASSERT_EQ returns from this function only, and the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(actual[i].firstCamera, expected[i].firstCamera);
    EXPECT_EQ(actual[i].secondCamera, expected[i].secondCamera);
    EXPECT_FLOAT_EQ(actual[i].x0, expected[i].x0);
    EXPECT_FLOAT_EQ(actual[i].y0, expected[i].y0);
    EXPECT_FLOAT_EQ(actual[i].x1, expected[i].x1);
    EXPECT_FLOAT_EQ(actual[i].y1, expected[i].y1);
  }
}

// A rig of up to four calibrated cameras, 10 cm apart along x, and one frame set that is filled
// step by step the way the API does it: reset with the step's layout, fill, rebuild.
class LayoutTest : public ::testing::Test {
 protected:
  LayoutTest() {
    for (int camera = 0; camera < 4; ++camera) imuToCamera.push_back(shiftedRight(0.1 * camera));
  }

  // The frame set takes the current layout, so this has to run after the layout is replaced and
  // before any frame is filled.
  void start(std::size_t frameCount) {
    frameSet.reset(0, layout, 0.0);
    frameSet.resize(frameCount);
  }

  // The next step works on a clone of the current layout.
  void nextStep(std::size_t frameCount) {
    // Cloning leaves the earlier layout as it was for a test that still holds it, while the
    // records carry over into the new step.
    layout = layout->clone();
    start(frameCount);
  }

  tracker::CameraFrame& frame(std::size_t i) { return *frameSet.frames[i]; }

  tracker::CameraFrame& image(std::size_t i, int width = kWidth, int height = kHeight) {
    tracker::CameraFrame& camera = frame(i);
    camera.setReady(true);
    camera.bitmap = util::Bitmap::createZeroed(width, height, quorlis::ColorFormat::GRAY);
    camera.camera = pinhole(width, height);
    return camera;
  }

  tracker::CameraFrame& depth(std::size_t i, int width = kWidth, int height = kHeight) {
    // A depth frame is an image frame plus the depth flag and scale, so it too has a bitmap and a
    // camera; the flag is what tells the two apart.
    tracker::CameraFrame& camera = image(i, width, height);
    camera.setDepth(true);
    camera.setDepthScale(0.001);
    return camera;
  }

  // A frame with a size but no bitmap, as for features or pre-built images.
  tracker::CameraFrame& sized(std::size_t i) {
    tracker::CameraFrame& camera = frame(i);
    camera.setReady(true);
    camera.setWidth(kWidth);
    camera.setHeight(kHeight);
    return camera;
  }

  void rebuild() {
    layout->rebuild(frameSet, frameToCamera, imuToCamera, rollingShutters, parameters);
  }

  // Suits failures thrown as std::runtime_error. std::out_of_range derives from std::logic_error,
  // so the tests for it use EXPECT_THROW around rebuild instead.
  std::string rebuildError() {
    return test_support::errorOf<std::runtime_error>([this] { rebuild(); });
  }

  // Maps a frame index to its calibration camera, here one to one; a frame made from another frame
  // uses the entry of its source.
  std::vector<std::size_t> frameToCamera{0, 1, 2, 3};
  FrameSetConfig::Matrices imuToCamera;
  // One entry for up to four cameras: camera 0 has a readout time, and the stereo test checks that
  // camera 1 falls back to zero and false.
  std::vector<tracker::RollingShutter> rollingShutters{{0.03, true}};
  odometry::Parameters parameters;
  std::shared_ptr<FrameSetConfig> layout = FrameSetConfig::create();
  tracker::FrameSet frameSet;
};

TEST_F(LayoutTest, DefaultLayoutHasNoRoles) {
  const std::unique_ptr<FrameSetConfig> created = FrameSetConfig::create();
  const FrameSetConfig& fresh = *created;
  EXPECT_TRUE(fresh.cameras.empty());
  EXPECT_TRUE(fresh.trackedCameras.empty());
  // -1 marks a role that no camera has, because 0 is a valid camera index.
  EXPECT_EQ(fresh.depthPair.image, -1);
  EXPECT_EQ(fresh.depthPair.depth, -1);
  EXPECT_EQ(fresh.alignedDepthPair.image, -1);
  EXPECT_EQ(fresh.depthFeatureCamera, -1);
  EXPECT_EQ(fresh.featureCamera, -1);
  EXPECT_FALSE(fresh.hasPrebuiltImages);
  EXPECT_EQ(fresh.descriptorKind, tracker::FrameDescriptorKind::NONE);
}

TEST_F(LayoutTest, MonoInputGivesOneRawTrackedCamera) {
  start(1);
  image(0).setValueList({7, 9});
  rebuild();

  ASSERT_EQ(layout->cameras.size(), 1u);
  const FrameSetConfig::CameraInfo& record = layout->cameras[0];
  EXPECT_EQ(record.position, 0u);
  EXPECT_EQ(record.width, kWidth);
  EXPECT_EQ(record.height, kHeight);
  EXPECT_EQ(record.imuToCamera, imuToCamera[0]);
  EXPECT_EQ(record.rollingShutter.shutterRollTimeSeconds, 0.03);
  EXPECT_TRUE(record.rollingShutter.rollingShutterLeftToRight);
  EXPECT_EQ(record.valueList, (std::vector<std::uint64_t>{7, 9}));
  EXPECT_FALSE(record.undistorted);
  EXPECT_EQ(record.sourceIndex, -1);
  EXPECT_TRUE(record.overlaps.empty());

  EXPECT_EQ(layout->rawCameras, std::vector<std::uint64_t>{0});
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{0});
  EXPECT_TRUE(layout->undistortedCameras.empty());
  EXPECT_EQ(layout->depthPair.image, -1);
  EXPECT_EQ(layout->alignedDepthPair.image, -1);
  EXPECT_EQ(layout->featureCamera, -1);

  // The frame now reads its record.
  EXPECT_EQ(&frame(0).cameraRecord(), &record);
  EXPECT_EQ(frame(0).position(), 0u);
  EXPECT_EQ(frame(0).width(), kWidth);
  EXPECT_EQ(frame(0).rollingShutter().shutterRollTimeSeconds, 0.03);
}

struct KeypointSwitchCase {
  const char* name;
  bool orbDetector, freakDetector, freakParser;
  tracker::FrameDescriptorKind kind;
};

TEST_F(LayoutTest, KeypointSwitchesMakeEveryFrameADescriptorFrame) {
  const KeypointSwitchCase cases[] = {
      {"none", false, false, false, tracker::FrameDescriptorKind::NONE},
      {"orb", true, false, false, tracker::FrameDescriptorKind::ORB},
      {"orb wins over freak", true, true, true, tracker::FrameDescriptorKind::ORB},
      {"freak detector", false, true, false, tracker::FrameDescriptorKind::FREAK},
      {"freak parser", false, false, true, tracker::FrameDescriptorKind::FREAK},
  };
  for (const KeypointSwitchCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Records carry over between rebuilds of one layout, so each case begins with an empty one.
    layout = FrameSetConfig::create();
    parameters.tracker.useOrbDetector = c.orbDetector;
    parameters.tracker.useFreakDetector = c.freakDetector;
    parameters.tracker.useFreakParser = c.freakParser;
    start(2);
    image(0);
    image(1);
    rebuild();
    EXPECT_EQ(layout->descriptorKind, c.kind);
    const std::vector<std::uint64_t> expected = c.kind == tracker::FrameDescriptorKind::NONE
                                                    ? std::vector<std::uint64_t>{}
                                                    : std::vector<std::uint64_t>{0, 1};
    EXPECT_EQ(layout->descriptorCameras, expected);
  }
}

TEST_F(LayoutTest, StereoInputOverlapsGeometricallyBothWays) {
  start(2);
  image(0);
  image(1);
  rebuild();

  // Camera 1 has no rolling-shutter entry.
  EXPECT_EQ(layout->cameras[1].rollingShutter.shutterRollTimeSeconds, 0.0);
  EXPECT_FALSE(layout->cameras[1].rollingShutter.rollingShutterLeftToRight);
  EXPECT_EQ(layout->cameras[1].imuToCamera, imuToCamera[1]);

  // Edge midpoints at 50 m along their rays, seen from the other camera 10 cm away: the right
  // edge of camera 0 lands inside camera 1, the left edge of camera 1 inside camera 0.
  const double norm = std::sqrt(1 + 0.8 * 0.8);
  // norm is the length of the ray (0.8, 0, 1), about 1.281, so a point 50 m along it has a depth z
  // of about 39.04 and an x of 0.8 * z. The 0.1 m between the cameras moves it by 400 * 0.1 /
  // 39.04, about 1.02 pixels: to about 638.98 in camera 1, and to about 1.02 in camera 0 for the
  // opposite edge.
  const double z = 50 / norm;
  const double rightInSecond = 320 + kFocal * (0.8 * z - 0.1) / z;
  const double leftInFirst = 320 + kFocal * (-0.8 * z + 0.1) / z;
  ASSERT_EQ(layout->cameras[0].overlaps.size(), 1u);
  ASSERT_EQ(layout->cameras[1].overlaps.size(), 1u);
  const CameraPair& firstInSecond = layout->cameras[0].overlaps[0];
  const CameraPair& secondInFirst = layout->cameras[1].overlaps[0];
  EXPECT_EQ(firstInSecond.firstCamera, 0u);
  EXPECT_EQ(firstInSecond.secondCamera, 1u);
  // The left edge of camera 0 would land at about -1.02 in camera 1 and is cut to 0; likewise the
  // right edge of camera 1 would pass 640 in camera 0 and is cut to the width.
  EXPECT_FLOAT_EQ(firstInSecond.x0, 0);
  EXPECT_NEAR(firstInSecond.x1, rightInSecond, 1e-3);
  EXPECT_NEAR(firstInSecond.y0, 0, 1e-3);
  EXPECT_NEAR(firstInSecond.y1, kHeight, 1e-3);
  EXPECT_EQ(secondInFirst.firstCamera, 1u);
  EXPECT_EQ(secondInFirst.secondCamera, 0u);
  EXPECT_NEAR(secondInFirst.x0, leftInFirst, 1e-3);
  EXPECT_FLOAT_EQ(secondInFirst.x1, kWidth);
}

// The mode is a plain integer so that a case can also carry an unknown value such as 7. A fraction
// of -1 stands for no fraction given.
struct OverlapModeCase {
  const char* name;
  std::int32_t mode;
  float fraction;
  std::size_t cameras;
  std::vector<CameraPair> expected;  // all records' overlaps, record by record
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in place of
// the raw bytes of the struct.
void PrintTo(const OverlapModeCase& test, std::ostream* out) { *out << test.name; }

class OverlapModeTest : public LayoutTest, public ::testing::WithParamInterface<OverlapModeCase> {};

TEST_P(OverlapModeTest, SetsTheRectanglesOfTheMode) {
  const OverlapModeCase& test = GetParam();
  parameters.tracker.overlapMode = static_cast<odometry::OverlapMode>(test.mode);
  parameters.tracker.overlapFraction = test.fraction;
  start(test.cameras);
  for (std::size_t i = 0; i < test.cameras; ++i) image(i);
  rebuild();
  expectOverlaps(allOverlaps(*layout), test.expected);
}

constexpr float W = kWidth;
constexpr float H = kHeight;

// Rectangles read first camera, second camera, x0, y0, x1, y1. For consecutive pairs, 0.25 * 640 =
// 160 is the strip width, starting at 0 for the first camera of a pair and at 640 - 160 = 480 for
// the second; a third camera without a partner gets no overlap. Halves pairs 0 with 2 and 1 with 3
// and splits the height at 0.5 * 480 = 240. The positional cases use 0.3 * 640 = 192 and 640 - 192
// = 448, and pair cameras 0 and 1 alone.
INSTANTIATE_TEST_SUITE_P(
    LayoutOverlapModes, OverlapModeTest,
    ::testing::Values(
        OverlapModeCase{"None", 1, -1.0f, 2, {}},
        OverlapModeCase{"ZeroFractionWhateverTheMode", 2, 0.0f, 2, {}},
        OverlapModeCase{"Full",
                        2,
                        -1.0f,
                        3,
                        {{0, 1, 0, 0, W, H},
                         {0, 2, 0, 0, W, H},
                         {1, 0, 0, 0, W, H},
                         {1, 2, 0, 0, W, H},
                         {2, 0, 0, 0, W, H},
                         {2, 1, 0, 0, W, H}}},
        OverlapModeCase{"FractionOneIsFull", 3, 1.0f, 2, {{0, 1, 0, 0, W, H}, {1, 0, 0, 0, W, H}}},
        OverlapModeCase{"ConsecutivePairs",
                        3,
                        0.25f,
                        4,
                        {{0, 1, 0, 0, 160, H},
                         {1, 0, 480, 0, W, H},
                         {2, 3, 0, 0, 160, H},
                         {3, 2, 480, 0, W, H}}},
        OverlapModeCase{"ConsecutivePairsWithoutFractionOverlapFully",
                        3,
                        -1.0f,
                        3,
                        {{0, 1, 0, 0, W, H}, {1, 0, 0, 0, W, H}}},
        OverlapModeCase{"Halves",
                        4,
                        0.5f,
                        4,
                        {{0, 2, 0, 0, W, 240},
                         {1, 3, 0, 0, W, 240},
                         {2, 0, 0, 240, W, H},
                         {3, 1, 0, 240, W, H}}},
        OverlapModeCase{"PositionalFromTheFirstCameraOnly",
                        0,
                        0.3f,
                        3,
                        {{0, 1, 0, 0, 192, H}, {1, 0, 448, 0, W, H}}},
        OverlapModeCase{
            "UnknownModeIsPositional", 7, 0.3f, 2, {{0, 1, 0, 0, 192, H}, {1, 0, 448, 0, W, H}}}),
    [](const ::testing::TestParamInfo<OverlapModeCase>& info) { return info.param.name; });

TEST_F(LayoutTest, NewCameraKeepsEarlierRecordsAndAddsOnlyItsOwnOverlaps) {
  parameters.tracker.overlapMode = odometry::OverlapMode::FULL;
  start(2);
  image(0);
  image(1);
  rebuild();
  const std::shared_ptr<FrameSetConfig> first = layout;

  nextStep(3);
  image(0, 320, 240);
  image(1);
  image(2);
  rebuild();

  EXPECT_EQ(first->cameras.size(), 2u);
  ASSERT_EQ(layout->cameras.size(), 3u);
  EXPECT_EQ(layout->cameras[0].width, 320);  // sizes follow the frames
  EXPECT_EQ(layout->cameras[0].imuToCamera, first->cameras[0].imuToCamera);
  // Camera 0 shrank to 320 x 240, yet its overlap with camera 1 keeps the old 640 x 480 rectangle,
  // because pairs from the first rebuild are not computed again. The new pair of cameras 0 and 2
  // takes the new size.
  expectOverlaps(allOverlaps(*layout), {{0, 1, 0, 0, W, H},
                                        {0, 2, 0, 0, 320, 240},
                                        {1, 0, 0, 0, W, H},
                                        {1, 2, 0, 0, W, H},
                                        {2, 0, 0, 0, W, H},
                                        {2, 1, 0, 0, W, H}});
  EXPECT_FALSE(layout->equals(*first));
}

struct DepthPairCase {
  const char* name;
  int depthWidth;
  int depthHeight;
  bool declaredUnaligned;  // the caller named the pair before the rebuild
  bool expectAligned;
};

void PrintTo(const DepthPairCase& test, std::ostream* out) { *out << test.name; }

class DepthPairTest : public LayoutTest, public ::testing::WithParamInterface<DepthPairCase> {};

TEST_P(DepthPairTest, ColourPlusDepthFormsAPair) {
  const DepthPairCase& test = GetParam();
  // Naming the pair beforehand matters when both frames have the same size, as they would
  // otherwise be taken as aligned.
  if (test.declaredUnaligned) layout->setDepthPair(0, 1);
  start(2);
  image(0);
  depth(1, test.depthWidth, test.depthHeight);
  rebuild();

  // The two references pick which pair has to be filled and which has to stay at -1, so a pair
  // recorded in both places fails too.
  const FrameSetConfig::DepthPair& set =
      test.expectAligned ? layout->alignedDepthPair : layout->depthPair;
  const FrameSetConfig::DepthPair& unset =
      test.expectAligned ? layout->depthPair : layout->alignedDepthPair;
  EXPECT_EQ(set.image, 0);
  EXPECT_EQ(set.depth, 1);
  EXPECT_EQ(unset.image, -1);
  EXPECT_EQ(unset.depth, -1);
  // The depth frame is never an image camera.
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{0});
  EXPECT_EQ(layout->rawCameras, std::vector<std::uint64_t>{0});
}

INSTANTIATE_TEST_SUITE_P(
    LayoutSizes, DepthPairTest,
    ::testing::Values(DepthPairCase{"SameSizeIsAligned", kWidth, kHeight, false, true},
                      DepthPairCase{"OtherWidthIsNot", 320, kHeight, false, false},
                      DepthPairCase{"OtherHeightIsNot", kWidth, 240, false, false},
                      DepthPairCase{"DeclaredPairStays", kWidth, kHeight, true, false}),
    [](const ::testing::TestParamInfo<DepthPairCase>& info) { return info.param.name; });

TEST_F(LayoutTest, AutomaticPairFindsDepthFirstAndPrefersTheUndistortedImage) {
  start(3);
  depth(0);
  image(1);
  image(2).setUndistorted(true);
  // Frame 2 is the undistorted copy of frame 1 and is paired with the depth frame although the raw
  // image comes first. The source index also decides the calibration: frame 2 uses entry 1 with
  // its shift of 0.1 m, not entry 2 with 0.2 m.
  frame(2).setSourceIndex(1);
  rebuild();
  EXPECT_EQ(layout->undistortedCameras, std::vector<std::uint64_t>{2});
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{2});
  EXPECT_EQ(layout->alignedDepthPair.image, 2);
  EXPECT_EQ(layout->alignedDepthPair.depth, 0);
  // Camera 2 is a copy of frame 1, so it is calibration camera 1.
  EXPECT_EQ(layout->cameras[2].imuToCamera, imuToCamera[1]);
}

TEST_F(LayoutTest, AutomaticPairWithTwoUndistortedImagesIsInconsistent) {
  start(4);
  image(0);
  depth(1);
  // Two undistorted images beside one depth frame leave no single choice, and rebuild throws
  // instead of picking one.
  image(2).setUndistorted(true);
  image(3).setUndistorted(true);
  EXPECT_TRUE(startsWith(rebuildError(), "Quorlis error: x:"));
}

TEST_F(LayoutTest, FeatureFramesNameTheFeatureCameras) {
  start(2);
  // Both frames carry features, and the first of them becomes the feature camera. Frame 0 has no
  // bitmap and is not tracked, while frame 1 is tracked as an ordinary image.
  sized(0).monoFeatures = {{1, 10.0f, 20.0f}};
  image(1).monoFeatures = {{2, 30.0f, 40.0f}};
  rebuild();
  EXPECT_EQ(layout->featureCamera, 0);
  EXPECT_EQ(layout->depthFeatureCamera, -1);
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{1});
}

TEST_F(LayoutTest, DepthFrameWithFeaturesIsBothFeatureCamerasAndPreventsAPair) {
  start(2);
  image(0);
  // The sizes are equal, so without the features this would be an aligned pair, as in the depth
  // pair cases.
  depth(1).monoFeatures = {{1, 10.0f, 20.0f}};
  rebuild();
  EXPECT_EQ(layout->depthFeatureCamera, 1);
  EXPECT_EQ(layout->featureCamera, 1);
  EXPECT_EQ(layout->alignedDepthPair.image, -1);
  EXPECT_EQ(layout->depthPair.image, -1);
}

TEST_F(LayoutTest, PrebuiltImagesAreRecordedForTheirPositions) {
  start(2);
  sized(0);
  sized(1);
  frameSet.images = {fakeImage(), fakeImage()};
  rebuild();
  EXPECT_TRUE(layout->hasPrebuiltImages);
  EXPECT_EQ(layout->prebuiltImageCameras, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_TRUE(layout->trackedCameras.empty());

  // Later frame sets must carry the images the layout promises.
  nextStep(2);
  sized(0);
  sized(1);
  // Position 1 is left without an image, although the cloned layout still lists positions 0 and 1.
  frameSet.images[0] = fakeImage();
  EXPECT_TRUE(startsWith(rebuildError(), "Quorlis error: x:"));
}

TEST_F(LayoutTest, TrackingSwitchesToUndistortedCamerasWhenTheyAppear) {
  start(1);
  image(0);
  rebuild();
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{0});

  // The clone arrives with camera 0 tracked; the undistorted camera then takes its place in
  // trackedCameras, while rawCameras keeps 0.
  nextStep(2);
  image(0);
  image(1).setUndistorted(true);
  frame(1).setSourceIndex(0);
  rebuild();
  EXPECT_EQ(layout->rawCameras, std::vector<std::uint64_t>{0});
  EXPECT_EQ(layout->undistortedCameras, std::vector<std::uint64_t>{1});
  EXPECT_EQ(layout->trackedCameras, std::vector<std::uint64_t>{1});
}

TEST_F(LayoutTest, FramesContradictingTheirRecordsAreInconsistent) {
  start(1);
  image(0);
  rebuild();
  nextStep(1);
  // The record cloned from the first step says raw. Unlike a changed size, a changed undistorted
  // flag is refused and not written over the record.
  image(0).setUndistorted(true);
  EXPECT_TRUE(startsWith(rebuildError(), "Quorlis error: x:"));
}

struct MatrixCase {
  const char* name;
  double value;  // written into element (2, 1) of the frame's matrix
  bool ownMatrix;
};

void PrintTo(const MatrixCase& test, std::ostream* out) { *out << test.name; }

class FrameMatrixTest : public LayoutTest, public ::testing::WithParamInterface<MatrixCase> {};

TEST_P(FrameMatrixTest, FrameMatrixWinsUnlessAllZero) {
  Eigen::Matrix4d own = Eigen::Matrix4d::Zero();
  // One element that is not zero is enough to make the frame's matrix count as given.
  own(2, 1) = GetParam().value;
  start(1);
  image(0).setImuToCamera(own);
  rebuild();
  const Eigen::Matrix4d& used = layout->cameras[0].imuToCamera;
  if (GetParam().ownMatrix) {
    EXPECT_TRUE(used(2, 1) == own(2, 1) || std::isnan(used(2, 1)));
    // The calibration matrix has 1 here, so the 0 shows that the frame's matrix replaced it as a
    // whole and was not merged with it.
    EXPECT_EQ(used(0, 0), 0.0);
  } else {
    EXPECT_EQ(used, imuToCamera[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    LayoutMatrices, FrameMatrixTest,
    ::testing::Values(MatrixCase{"AllZeroTakesCalibration", 0.0, false},
                      MatrixCase{"GivenMatrix", 0.5, true},
                      MatrixCase{"NaNCountsAsGiven", std::numeric_limits<double>::quiet_NaN(),
                                 true}),
    [](const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

TEST_F(LayoutTest, FailuresNameWhatIsMissingAndKeepEarlierRecords) {
  // Two entries for three frames. The first two records are in place when the third frame fails,
  // and the failure does not roll them back.
  frameToCamera = {0, 1};
  start(3);
  image(0);
  image(1);
  image(2);
  EXPECT_EQ(rebuildError(), "Quorlis error: Could not determine camera for frame at index 2.");
  EXPECT_EQ(layout->cameras.size(), 2u);

  layout = FrameSetConfig::create();
  start(1);
  // A positive width does not make up for a zero height; without a bitmap both are needed.
  sized(0).setHeight(0);  // 640 x 0 without a bitmap
  EXPECT_EQ(rebuildError(), "Quorlis error: Missing bitmaps and frame dimensions in Frame.");

  layout = FrameSetConfig::create();
  start(1);
  image(0).setSourceIndex(5);
  EXPECT_THROW(rebuild(), std::out_of_range);

  layout = FrameSetConfig::create();
  // Frame 1 maps to calibration camera 1, which the shortened matrix list no longer has.
  imuToCamera.resize(1);
  start(2);
  image(0);
  image(1);
  EXPECT_THROW(rebuild(), std::out_of_range);
}

TEST_F(LayoutTest, CloneIsDeepAndEqualUntilSomethingChanges) {
  parameters.tracker.overlapMode = odometry::OverlapMode::FULL;
  start(2);
  image(0);
  depth(1);
  rebuild();
  const std::unique_ptr<FrameSetConfig> copy = layout->clone();
  EXPECT_TRUE(copy->equals(*layout));
  copy->cameras[0].overlaps[0].x1 = 1;
  EXPECT_EQ(layout->cameras[0].overlaps[0].x1, W);

  // Each entry changes one thing in the rebuilt layout, so a difference that equals overlooks
  // shows up under its own name. The pair setters use values other than the rebuilt ones: the
  // aligned pair is (0, 1) and becomes (1, 0), the depth pair is unset and becomes (0, 1).
  const std::vector<std::pair<const char*, std::function<void(FrameSetConfig&)>>> changes = {
      {"overlap", [](FrameSetConfig& c) { c.cameras[1].overlaps[0].y0 = 1; }},
      {"overlap count", [](FrameSetConfig& c) { c.cameras[1].overlaps.clear(); }},
      {"camera count", [](FrameSetConfig& c) { c.cameras.pop_back(); }},
      {"value list", [](FrameSetConfig& c) { c.cameras[0].valueList = {1}; }},
      {"width", [](FrameSetConfig& c) { c.cameras[0].width = 1; }},
      {"readout",
       [](FrameSetConfig& c) { c.cameras[0].rollingShutter.shutterRollTimeSeconds = 1; }},
      {"matrix NaN", [](FrameSetConfig& c) { c.cameras[0].imuToCamera(3, 3) = std::nan(""); }},
      {"tracked", [](FrameSetConfig& c) { c.trackedCameras.clear(); }},
      {"aligned pair", [](FrameSetConfig& c) { c.setAlignedDepthPair(1, 0); }},
      {"depth pair", [](FrameSetConfig& c) { c.setDepthPair(0, 1); }},
      {"depth feature camera", [](FrameSetConfig& c) { c.setDepthFeatureCamera(1); }},
      {"prebuilt", [](FrameSetConfig& c) { c.hasPrebuiltImages = true; }},
      {"descriptors",
       [](FrameSetConfig& c) { c.descriptorKind = tracker::FrameDescriptorKind::ORB; }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    std::unique_ptr<FrameSetConfig> changed = layout->clone();
    change(*changed);
    // Checked in both directions, because a comparison that walks the list of one side could
    // overlook extra elements on the other.
    EXPECT_FALSE(changed->equals(*layout));
    EXPECT_FALSE(layout->equals(*changed));
  }

  // A NaN makes a layout unequal even to its own copy.
  layout->cameras[0].imuToCamera(1, 2) = std::nan("");
  // NaN does not compare equal to NaN, so the cloned matrix element differs from the one it was
  // copied from.
  EXPECT_FALSE(layout->clone()->equals(*layout));
}

}  // namespace
