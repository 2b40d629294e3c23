/*
 * Checks what a camera frame keeps, replaces or drops when it is filled from an input frame,
 * copied from another frame or reset. The fixture holds a one-frame set, a small padded grey image
 * and an input frame pointing at it. Tests usually dirty the frame first, so that leftovers of an
 * earlier step would show, then run one operation and read the frame's members. State without a
 * direct getter is read by building a layout from the frame set and looking at its first camera
 * record. That build also links the frame to the layout, which the frame's position, size and
 * transform accessors depend on.
 */
#include "tracker/frames/camera_frame.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "quorlis/frame_inputs.h"
#include "tests/support/error_text.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/frame_set_config.h"
#include "util/bitmap.h"

namespace {

using tracker::CameraFrame;
using tracker::CameraFrameBase;

// A non-null pointer to a type this test cannot build; only its presence is checked.
template <class T>
std::shared_ptr<T> placeholder() {
  // The aliasing constructor pairs an empty owner with the address of the token, so the pointer
  // compares unequal to null but owns nothing and runs no deleter. It must not be dereferenced,
  // because no T lives at that address.
  static int token;
  return std::shared_ptr<T>(std::shared_ptr<void>(), reinterpret_cast<T*>(&token));
}

// The 0.25 offset in y sets this matrix apart from the identity and from the constant matrix that
// dirty() writes, so a record shows which of the three it took.
Eigen::Matrix4d calibrationMatrix() {
  Eigen::Matrix4d matrix = Eigen::Matrix4d::Identity();
  matrix(1, 3) = 0.25;
  return matrix;
}

// One camera frame inside a frame set, and the layout record it produces: the record is where the
// frame's own flags, source index, value list and matrix become visible. `source` is a frame to
// copy from.
class CameraFrameTest : public ::testing::Test {
 protected:
  // Three rows of 6 bytes back an image only 4 pixels wide, leaving 2 padding bytes per row.
  // Stride and width therefore differ, and mixing them up would fail a test.
  CameraFrameTest() : pixels(6 * 3, 0) {
    frameSet.resize(1);
    input.data = pixels.data();
    input.width = 4;
    input.height = 3;
    input.stride = 6;
    input.colorFormat = quorlis::ColorFormat::GRAY;
    input.isDepth = true;
    input.depthScale = 0.001f;
    input.exposureTime = 0.01f;
    input.gain = 2.0f;
    input.features = features;
    input.featureCount = 2;
  }

  CameraFrame& frame() { return *frameSet.frames[0]; }

  // The predicate accepts any frame it is given, so the answer depends only on whether the set
  // offers the frame at `index` to it at all.
  bool isReady(std::uint64_t index) {
    return frameSet.anyFrameIn({index}, [](const CameraFrame&) { return true; });
  }

  // Builds a fresh layout on each call and returns a reference into it. The `layout` member keeps
  // that record alive, so the reference holds only until the next call. The frame needs a bitmap
  // or a size beforehand, or the rebuild throws.
  const tracker::FrameSetConfig::CameraInfo& record() {
    layout = tracker::FrameSetConfig::create();
    odometry::Parameters parameters;
    parameters.tracker.overlapMode = odometry::OverlapMode::NONE;
    layout->rebuild(frameSet, {0, 0}, {calibrationMatrix()}, {}, parameters);
    return layout->cameras[0];
  }

  // Gives the frame something in every member that a fill replaces or releases.
  void dirty(CameraFrame& target) {
    target.camera = placeholder<const tracker::Camera>();
    target.depthFrame = placeholder<tracker::DepthFrame>();
    target.pyramid = placeholder<tracker::ImagePyramid>();
    target.bitmap = util::Bitmap::createZeroed(8, 8, quorlis::ColorFormat::GRAY);
    target.colorBitmap = util::Bitmap::createZeroed(8, 8, quorlis::ColorFormat::RGB);
    target.matrixBlock.setOnes();
    // Growing the lists to 3 also gives them the capacity that the reset test later expects to
    // find.
    target.orbKeypoints.resize(3);
    target.freakKeypoints.resize(3);
    target.monoFeatures.resize(3);
    // A matrix filled with 2 equals neither the calibration matrix nor the identity, so a
    // transform left over from here can't pass for a fresh one.
    target.setImuToCamera(Eigen::Matrix4d::Constant(2));
    target.setUndistorted(true);
    target.setSourceIndex(0);
    target.setValueList({5});
    target.setAuxValue(1.5);
    target.setDepth(true);
    target.setDepthScale(3);
    target.setWidth(8);
    target.setHeight(8);
    target.setExposureTime(0.02f);
    target.setGain(4.0f);
  }

  // Bitmaps filled from `input` point into this buffer instead of copying it. It is declared
  // before the frames, so it is destroyed after them, and it must not be resized while they are in
  // use.
  std::vector<std::uint8_t> pixels;
  const api::MonoFeature features[2] = {{1, 1.5f, 2.5f}, {4, 3.0f, 0.5f}};
  api::InputFrame input;
  tracker::FrameSet frameSet;
  // Stands outside the frame set, so record() describes the copy and not this frame.
  CameraFrame source;
  std::shared_ptr<tracker::FrameSetConfig> layout;
};

TEST_F(CameraFrameTest, InputFrameIsReferencedAndReplacesEverythingOfTheLastStep) {
  dirty(frame());
  const std::shared_ptr<util::Bitmap> colour = frame().colorBitmap;
  frame().setFromInputFrame(input);

  EXPECT_TRUE(isReady(0));
  EXPECT_EQ(frame().camera, nullptr);
  EXPECT_EQ(frame().depthFrame, nullptr);
  EXPECT_EQ(frame().pyramid, nullptr);
  EXPECT_TRUE(frame().matrixBlock.isZero(0));
  // The colour bitmap is the one image that a fill leaves in place; comparing pointers shows it is
  // the same object and not a new one.
  EXPECT_EQ(frame().colorBitmap, colour);

  ASSERT_NE(frame().bitmap, nullptr);
  // Equal addresses prove that the pixels are referenced, not copied.
  EXPECT_EQ(frame().bitmap->getDataRO(), pixels.data());
  EXPECT_EQ(frame().bitmap->getWidth(), 4);
  EXPECT_EQ(frame().bitmap->getHeight(), 3);
  EXPECT_EQ(frame().bitmap->getStride(), 6);
  EXPECT_EQ(frame().bitmap->getColorFormat(), quorlis::ColorFormat::GRAY);
  EXPECT_EQ(frame().givenWidth(), 4);
  EXPECT_EQ(frame().givenHeight(), 3);

  ASSERT_EQ(frame().monoFeatures.size(), 2u);
  EXPECT_EQ(frame().monoFeatures[1].id, 4);
  EXPECT_EQ(frame().monoFeatures[1].x, 3.0f);
  EXPECT_EQ(frame().monoFeatures[1].y, 0.5f);
  EXPECT_TRUE(frame().orbKeypoints.empty());
  EXPECT_TRUE(frame().freakKeypoints.empty());

  EXPECT_TRUE(frame().isDepth());
  // The scale arrives as a float and is widened. 0.001f as a double is not equal to the literal
  // 0.001, so the expected value has to take the same route.
  EXPECT_EQ(frame().depthScale(), static_cast<double>(0.001f));
  EXPECT_TRUE(frame().exposureTime().set);
  EXPECT_EQ(frame().exposureTime().value, 0.01f);
  EXPECT_TRUE(frame().gain().set);
  EXPECT_EQ(frame().gain().value, 2.0f);

  const tracker::FrameSetConfig::CameraInfo& filled = record();
  // The frame's own transform was dropped by the fill, so the record falls back to the matrix
  // given to the rebuild.
  EXPECT_EQ(filled.imuToCamera, calibrationMatrix());
  EXPECT_FALSE(filled.undistorted);
  // -1 marks a frame with no source; dirty() had set 0, which is a valid index.
  EXPECT_EQ(filled.sourceIndex, -1);
  EXPECT_TRUE(filled.valueList.empty());
}

struct ReadingCase {
  float input;
  bool set;
  float value;
};

// GoogleTest finds this overload by argument type and prints the input in failure messages instead
// of raw bytes.
void PrintTo(const ReadingCase& test, std::ostream* out) { *out << "input " << test.input; }

class ReadingTest : public CameraFrameTest, public ::testing::WithParamInterface<ReadingCase> {};

// Readings outlive a reset. In the fill that follows, 0.05 replaces both values, while 0 and -1
// only clear the `set` flags and leave 0.02 and 4 stored underneath.
TEST_P(ReadingTest, AbsentReadingsKeepTheOldValueUnset) {
  frame().setExposureTime(0.02f);
  frame().setGain(4.0f);
  frame().reset();
  EXPECT_TRUE(frame().exposureTime().set);
  EXPECT_EQ(frame().gain().value, 4.0f);

  input.exposureTime = GetParam().input;
  input.gain = GetParam().input;
  frame().setFromInputFrame(input);
  EXPECT_EQ(frame().exposureTime().set, GetParam().set);
  EXPECT_EQ(frame().gain().set, GetParam().set);
  EXPECT_EQ(frame().exposureTime().value, GetParam().set ? GetParam().input : 0.02f);
  EXPECT_EQ(frame().gain().value, GetParam().set ? GetParam().input : 4.0f);
}

INSTANTIATE_TEST_SUITE_P(CameraFrameReadings, ReadingTest,
                         ::testing::Values(ReadingCase{0.05f, true, 0.05f},
                                           ReadingCase{0.0f, false, 0.0f},
                                           ReadingCase{-1.0f, false, 0.0f}));

TEST_F(CameraFrameTest, FreakExtraDataIsConverted) {
  api::InputFreakKeypoint entries[2] = {};
  for (int k = 0; k < 2; ++k) {
    // Each entry gets its own byte pattern, 10 for the first and 11 for the second, so a
    // descriptor taken from the wrong entry would be noticed.
    std::memset(entries[k].descriptor, 10 + k, sizeof(entries[k].descriptor));
    entries[k].x = 1.0f + k;
    entries[k].y = 2.0f + k;
    entries[k].value = 0.75f;
    // This value must not reach the converted keypoint, whose `reserved` member is expected to be
    // -1 instead.
    entries[k].unused = 99;
    entries[k].size = 31 + k;
  }
  api::InputExtraData extra{entries, 2};
  input.extraData = &extra;
  input.extraDataType = api::kExtraDataFreakKeypoints;

  testing::internal::CaptureStderr();
  frame().setFromInputFrame(input);
  // A known type converts silently; the warning belongs to unknown types only.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(frame().freakKeypoints.size(), 2u);
  const CameraFrameBase::FreakKeypoint& second = frame().freakKeypoints[1];
  EXPECT_EQ(second.descriptor.front(), 11);
  EXPECT_EQ(second.descriptor.back(), 11);
  EXPECT_EQ(second.x, 2.0f);
  EXPECT_EQ(second.y, 3.0f);
  EXPECT_EQ(second.value, 0.75f);
  // Entry 1 was given 31 + 1, read back here as a float.
  EXPECT_EQ(second.size, 32.0f);
  EXPECT_EQ(second.reserved, -1.0f);

  // No entries empties the list.
  extra.count = 0;
  frame().setFromInputFrame(input);
  EXPECT_TRUE(frame().freakKeypoints.empty());
}

TEST_F(CameraFrameTest, UnknownExtraDataIsReportedAndIgnored) {
  int unknown = 0;
  input.extraData = &unknown;
  input.extraDataType = 3;
  // Stale keypoints are planted so that the check below shows the list being emptied even when the
  // extra data is ignored.
  frame().freakKeypoints.resize(2);

  testing::internal::CaptureStderr();
  frame().setFromInputFrame(input);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: inputFrame.extraData is not nullptr and inputFrame.extraDataType is "
            "unknown type (3)! Ignoring it\n");
  EXPECT_TRUE(frame().freakKeypoints.empty());
  // The rest of the fill still goes through: features and pixels arrive despite the rejected extra
  // data.
  EXPECT_EQ(frame().monoFeatures.size(), 2u);
  EXPECT_NE(frame().bitmap, nullptr);
}

// Filling accepts missing pixels and a zero width without complaint; the error is raised only when
// a layout is built from the frame.
TEST_F(CameraFrameTest, FrameWithoutPixelsOrSizeCannotBeLaidOut) {
  input.data = nullptr;
  input.width = 0;
  input.features = nullptr;
  input.featureCount = 3;  // no features behind a null pointer
  frame().setFromInputFrame(input);
  EXPECT_EQ(frame().bitmap, nullptr);
  EXPECT_EQ(frame().givenWidth(), 0);
  EXPECT_TRUE(frame().monoFeatures.empty());
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([this] { record(); }),
            "Quorlis error: Missing bitmaps and frame dimensions in Frame.");
}

TEST_F(CameraFrameTest, ResetEmptiesTheFrameButKeepsColourReadingsAndCapacity) {
  dirty(frame());
  const std::shared_ptr<util::Bitmap> colour = frame().colorBitmap;
  frame().reset();

  EXPECT_FALSE(isReady(0));
  EXPECT_EQ(frame().camera, nullptr);
  EXPECT_EQ(frame().bitmap, nullptr);
  EXPECT_EQ(frame().depthFrame, nullptr);
  EXPECT_EQ(frame().pyramid, nullptr);
  EXPECT_TRUE(frame().matrixBlock.isZero(0));
  EXPECT_TRUE(frame().monoFeatures.empty());
  EXPECT_GE(frame().monoFeatures.capacity(), 3u);
  EXPECT_TRUE(frame().orbKeypoints.empty());
  EXPECT_GE(frame().orbKeypoints.capacity(), 3u);
  EXPECT_TRUE(frame().freakKeypoints.empty());
  EXPECT_FALSE(frame().isDepth());
  // An emptied frame reports -1 for its scale and sizes, unlike the 0 that a fill with zero width
  // stores.
  EXPECT_EQ(frame().depthScale(), -1.0);
  EXPECT_EQ(frame().givenWidth(), -1);
  EXPECT_EQ(frame().givenHeight(), -1);
  EXPECT_EQ(frame().colorBitmap, colour);
  EXPECT_TRUE(frame().exposureTime().set);
  EXPECT_TRUE(frame().gain().set);

  // Refilled with a size only, the frame shows none of its old flags.
  frame().setReady(true);
  // A size alone is enough for the rebuild, so the record can be read without a bitmap.
  frame().setWidth(4);
  frame().setHeight(3);
  const tracker::FrameSetConfig::CameraInfo& refilled = record();
  EXPECT_EQ(refilled.imuToCamera, calibrationMatrix());
  EXPECT_FALSE(refilled.undistorted);
  EXPECT_EQ(refilled.sourceIndex, -1);
  EXPECT_TRUE(refilled.valueList.empty());
}

TEST_F(CameraFrameTest, CopyTakesTheInputButNotTheResultsOrTheLink) {
  // An exposure that is unset but still holds the value 0.01.
  source.setFromInputFrame(input);
  input.exposureTime = 0;
  source.setFromInputFrame(input);
  // The identity differs from the calibration matrix, so finding it in the copy's record proves
  // that the frame's own transform was copied and no fallback used.
  source.setImuToCamera(Eigen::Matrix4d::Identity());
  source.setUndistorted(true);
  source.setSourceIndex(1);
  source.setValueList({3, 4});
  source.orbKeypoints.resize(1);
  source.orbKeypoints[0].x = 7;
  // Gives the source a camera so that the null check after the copy shows it is left behind.
  source.camera = placeholder<const tracker::Camera>();

  dirty(frame());
  const std::shared_ptr<util::Bitmap> colour = frame().colorBitmap;
  frame().copyFrom(source);

  EXPECT_TRUE(isReady(0));
  EXPECT_EQ(frame().camera, nullptr);
  EXPECT_EQ(frame().depthFrame, nullptr);
  EXPECT_EQ(frame().pyramid, nullptr);
  EXPECT_TRUE(frame().matrixBlock.isZero(0));
  // Source and copy share one bitmap object; the pixels are not duplicated.
  EXPECT_EQ(frame().bitmap, source.bitmap);
  EXPECT_EQ(frame().colorBitmap, colour);
  EXPECT_EQ(frame().monoFeatures.size(), 2u);
  ASSERT_EQ(frame().orbKeypoints.size(), 1u);
  EXPECT_EQ(frame().orbKeypoints[0].x, 7.0f);
  EXPECT_EQ(frame().givenWidth(), 4);
  EXPECT_TRUE(frame().isDepth());
  EXPECT_EQ(frame().depthScale(), source.depthScale());
  EXPECT_FALSE(frame().exposureTime().set);
  // The stored value travels along with the cleared flag, although the reading counts as absent.
  EXPECT_EQ(frame().exposureTime().value, 0.01f);
  EXPECT_TRUE(frame().gain().set);

  // The source names position 1 as where it came from; its copy does too.
  const tracker::FrameSetConfig::CameraInfo& copied = record();
  EXPECT_EQ(copied.imuToCamera, Eigen::Matrix4d::Identity());
  EXPECT_TRUE(copied.undistorted);
  EXPECT_EQ(copied.sourceIndex, 1);
  EXPECT_EQ(copied.valueList, (std::vector<std::uint64_t>{3, 4}));

  // Copying a frame without pixels releases ours.
  source.bitmap.reset();
  frame().copyFrom(source);
  EXPECT_EQ(frame().bitmap, nullptr);
}

// The position, width, height and transform accessors read through the link that a rebuild sets
// up, and throw without it. givenWidth() and givenHeight() work on an unlinked frame, as the other
// tests show.
TEST_F(CameraFrameTest, RecordAccessorsNeedTheLayout) {
  frame().setFromInputFrame(input);
  EXPECT_THROW(frame().position(), std::runtime_error);
  EXPECT_THROW(frame().imuToCamera(), std::runtime_error);
  record();
  EXPECT_EQ(frame().position(), 0u);
  EXPECT_EQ(frame().width(), 4);
  EXPECT_EQ(frame().height(), 3);
  frame().setFromInputFrame(input);  // every fill drops the link
  EXPECT_THROW(frame().width(), std::runtime_error);
}

}  // namespace
