/*
 * Tests the functions that give SLAM its images, cameras and depth from a tracker frame set. There
 * are two sources: up to two prebuilt images in frameSet.images, and the frames picked by the
 * layout's trackedCameras, which calls write into the caller's frame list. The fixture makes five
 * ready frames; a test then edits the tracked list, the frames or the prebuilt images and simply
 * calls again. Out-of-range indices are checked down to the exception text, because it tells
 * whether a two-entry array or the selection was indexed.
 */
#include "slam/frames/frame_set_access.h"

#include <cmath>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/tracker/grey_image.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "util/bitmap.h"

namespace slam {
namespace {

using test_support::errorOf;
using tracker::CameraFrame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

// The text that libstdc++ gives the exception of std::array::at for an array of two, so these
// checks depend on that standard library's wording.
std::string arrayBound(std::size_t n) {
  return "array::at: __n (which is " + std::to_string(n) + ") >= _Nm (which is 2)";
}

std::string selectionBound(std::size_t n, std::size_t size) {
  return "vector::_M_range_check: __n (which is " + std::to_string(n) +
         ") >= this->size() (which is " + std::to_string(size) + ")";
}

std::shared_ptr<util::Bitmap> greyBitmap() {
  return util::Bitmap::createZeroed(32, 24, quorlis::ColorFormat::GRAY);
}

// A host-made image: a grey image that shares its bitmap and may carry depth, where every pixel
// sees a point at distance `distance`.
class PrebuiltImage : public test_support::GreyImage {
 public:
  // The two values are independent: only the distance decides hasDepth, so an image can report
  // depth without a depth frame, or hold a depth frame and report none.
  PrebuiltImage(std::shared_ptr<tracker::DepthFrame> depth, float distance)
      : GreyImage(32, 24, 0), depth_(std::move(depth)), distance_(distance) {}

  // Built on an empty owner, the pointer keeps nothing alive, so it is valid only while this image
  // exists.
  std::shared_ptr<util::Bitmap> getBitmapShared() const override {
    return std::shared_ptr<util::Bitmap>(std::shared_ptr<void>(), &getBitmap());
  }
  bool hasDepth() const override { return distance_ > 0.0f; }
  std::shared_ptr<tracker::DepthFrame> getDepthFrame() const override { return depth_; }
  // Returns the squared distance, or -1 without depth: distance 2 gives the point (0, 0, 2) and
  // returns 4, so a caller that took the result itself for the depth would be seen.
  float pixelToPoint(const cv::Point2f&, Eigen::Vector3f& point) const override {
    if (distance_ <= 0.0f) return -1.0f;
    point = Eigen::Vector3f(0.0f, 0.0f, distance_);
    return distance_ * distance_;
  }

 private:
  std::shared_ptr<tracker::DepthFrame> depth_;
  float distance_;
};

// Five usable frames, each with a bitmap and a camera; the tracked list decides the selection.
class FrameSetAccessTest : public ::testing::Test {
 protected:
  // The layout is shared with the frame set, so a test can change trackedCameras later and the
  // next call selects by the new list.
  FrameSetAccessTest() {
    frameSet.reset(7, layout, 2.0);
    frameSet.resize(5);
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      frame(i).setReady(true);
      frame(i).bitmap = greyBitmap();
      frame(i).camera = camera;
    }
    layout->trackedCameras = {0, 1, 2};
  }

  CameraFrame& frame(std::size_t i) { return *frameSet.frames[i]; }

  // An aligned depth frame on which every pixel lies at 1.5 m along the optical axis.
  std::shared_ptr<tracker::DepthFrame> depthFrame() {
    std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(parameters);
    std::shared_ptr<util::Bitmap> image =
        util::Bitmap::createZeroedOfDatatype(32, 24, 1, util::datatype::FLOAT32);
    image->getMat().setTo(1.5);
    depth->setup(32, 24, true, 1.0, camera, camera, nullptr, nullptr);
    depth->setImage(image, nullptr);
    return depth;
  }

  odometry::Parameters parameters;
  std::shared_ptr<const tracker::Camera> camera = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 30, 30, 16, 12), 32, 24);
  std::shared_ptr<FrameSetConfig> layout = FrameSetConfig::create();
  FrameSet frameSet;
  // Starts with six null entries, more than the tests ever select, so a call that appended or left
  // old entries would fail the size checks.
  FrameList frames{nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
};

TEST_F(FrameSetAccessTest, SelectedFramesAnswerByPositionInTheSelection) {
  // Positions 0, 1, 2 stand for frames 3, 0, 4. No position equals its frame index, so mixing the
  // two up gives a wrong pointer.
  layout->trackedCameras = {3, 0, 4};
  frame(0).colorBitmap = util::Bitmap::createZeroed(32, 24, quorlis::ColorFormat::RGB);
  const FrameSet& input = frameSet;

  EXPECT_EQ(selectedFrameCount(input, frames), 3u);
  EXPECT_EQ(frames, (FrameList{&frame(3), &frame(0), &frame(4)})) << "the selection stays";
  EXPECT_EQ(imageAt(input, 1), frame(0).bitmap);
  EXPECT_EQ(imageAt(input, 3), nullptr) << "past the selection: no image";
  EXPECT_EQ(imagePtrAt(input, 2, frames), frame(4).bitmap.get());
  EXPECT_EQ(imageViewAt(input, 1, frames), frame(0).colorBitmap) << "the colour copy first";
  EXPECT_EQ(imageViewAt(input, 0, frames), frame(3).bitmap);
  EXPECT_EQ(cameraAt(input, 2, frames), camera);
  EXPECT_EQ(bitmapDataAt(input, 1, frames), frame(0).bitmap.get());
  EXPECT_EQ(&bitmapAt(input, 2, frames), frame(4).bitmap.get()) << "any selected frame";

  // Where imageAt gives null past the selection, these calls throw, and the cleared list is filled
  // again even so.
  frames.clear();
  EXPECT_EQ(errorOf<std::out_of_range>([&] { imagePtrAt(input, 3, frames); }),
            selectionBound(3, 3));
  EXPECT_EQ(frames.size(), 3u);
  EXPECT_EQ(errorOf<std::out_of_range>([&] { imageViewAt(input, 4, frames); }),
            selectionBound(4, 3));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { cameraAt(input, 3, frames); }), selectionBound(3, 3));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { bitmapAt(input, 3, frames); }), selectionBound(3, 3));
  // The bitmap data of the third frame is out of reach even though it is selected.
  EXPECT_EQ(errorOf<std::out_of_range>([&] { bitmapDataAt(input, 2, frames); }), arrayBound(2));

  frame(4).bitmap.reset();
  layout->trackedCameras = {3, 0, 4};
  frame(0).setReady(false);
  EXPECT_EQ(bitmapDataAt(input, 1, frames), nullptr) << "a frame that is not ready has none";
  // The number in the message is the position in the selection. The frame there is frame 0, whose
  // bitmap is still set but does not count while the frame is not ready.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { bitmapAt(input, 1, frames); }),
            "Quorlis error: selected frame 1 has no bitmap");
}

TEST_F(FrameSetAccessTest, OnePrebuiltImageAnswersForIndexZeroOnly) {
  const std::shared_ptr<tracker::DepthFrame> depth = depthFrame();
  auto entry = std::make_shared<PrebuiltImage>(depth, 2.0f);
  // One entry is enough to switch the image calls to the prebuilt array: index 1 is then an empty
  // entry and gives null, though three frames are selected.
  frameSet.images[0] = entry;
  const FrameSet& input = frameSet;

  EXPECT_EQ(selectedFrameCount(input, frames), 1u);
  EXPECT_EQ(frames.size(), 3u) << "the selection is still made";
  EXPECT_EQ(imageAt(input, 0).get(), &entry->getBitmap());
  EXPECT_EQ(imageAt(input, 1), nullptr);
  EXPECT_EQ(imagePtrAt(input, 0, frames), &entry->getBitmap());
  EXPECT_EQ(imagePtrAt(input, 1, frames), nullptr);
  EXPECT_EQ(imageViewAt(input, 1, frames), nullptr);
  EXPECT_EQ(bitmapDataAt(input, 0, frames), &entry->getBitmap());
  EXPECT_EQ(bitmapDataAt(input, 1, frames), frame(1).bitmap.get())
      << "an absent entry falls back to the selected frames";
  EXPECT_EQ(&bitmapAt(input, 1, frames), frame(1).bitmap.get());
  EXPECT_EQ(cameraAt(input, 0, frames), camera) << "cameras come from the selected frames";
  EXPECT_TRUE(hasSlamDepthFrame(input, frames));
  EXPECT_EQ(slamDepthFrame(input, frames), depth);

  // The array has two entries, so index 2 throws in these five calls even though the selection has
  // a third frame. cameraAt is not among them, since it reads the selection.
  for (const auto& call : std::vector<std::function<void()>>{
           [&] { imageAt(input, 2); }, [&] { imagePtrAt(input, 2, frames); },
           [&] { imageViewAt(input, 2, frames); }, [&] { bitmapDataAt(input, 2, frames); },
           [&] { bitmapAt(input, 2, frames); }}) {
    EXPECT_EQ(errorOf<std::out_of_range>(call), arrayBound(2));
  }

  // A second entry, with the API's colour copy attached.
  auto second = std::make_shared<PrebuiltImage>(nullptr, 0.0f);
  second->setSharedData(util::Bitmap::createZeroed(32, 24, quorlis::ColorFormat::RGB));
  frameSet.images[1] = second;
  EXPECT_EQ(selectedFrameCount(input, frames), 2u);
  EXPECT_EQ(imageViewAt(input, 1, frames), second->getSharedData());
  EXPECT_EQ(imageViewAt(input, 0, frames).get(), &entry->getBitmap());
  EXPECT_EQ(bitmapDataAt(input, 1, frames), &second->getBitmap());
}

TEST_F(FrameSetAccessTest, DepthComesFromTheSecondPairTheFirstPairOrTheFirstFrame) {
  const std::shared_ptr<tracker::DepthFrame> depth = depthFrame();
  struct Case {
    const char* name;
    std::vector<std::uint64_t> tracked;
    int depthOn;  // frame carrying the depth frame, -1 none
    bool hasDepth;
    bool gives;  // slamDepthFrame gives that depth frame
  };
  // The frame asked is the first of the last pair: with {0, 1, 3, 4} that is position 2, frame 3,
  // so depth on frame 0 is not given. For the pairs here hasSlamDepthFrame is true even where
  // slamDepthFrame gives null, so a caller must still check the pointer.
  const std::vector<Case> cases = {
      {"mono with depth", {2}, 2, true, true},
      {"mono without depth", {2}, -1, false, false},
      {"stereo, depth on the first frame", {1, 2}, 1, true, true},
      {"stereo without depth", {1, 2}, -1, true, false},
      {"stereo, depth only on the second frame", {1, 2}, 2, true, false},
      {"two pairs, depth on the first pair", {0, 1, 3, 4}, 0, true, false},
      {"two pairs, depth on the second pair", {0, 1, 3, 4}, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one frame set, so the depth frame of the case before must go first.
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) frame(i).depthFrame.reset();
    if (c.depthOn >= 0) frame(c.depthOn).depthFrame = depth;
    layout->trackedCameras = c.tracked;
    EXPECT_EQ(hasSlamDepthFrame(frameSet, frames), c.hasDepth);
    EXPECT_EQ(slamDepthFrame(frameSet, frames), c.gives ? depth : nullptr);
    EXPECT_EQ(hasSlamImage(frameSet, frames), c.gives);
    EXPECT_EQ(frames.size(), c.tracked.size());
    const SlamImage image = slamImage(frameSet, frames);
    EXPECT_EQ(static_cast<bool>(image), c.gives);
    // Pixel (16, 12) is the middle of the 32 by 24 image; an empty SlamImage answers 0 instead of
    // failing.
    EXPECT_FLOAT_EQ(image.depthAt(Eigen::Vector2f(16.0f, 12.0f)), c.gives ? 1.5f : 0.0f);
  }

  layout->trackedCameras.clear();
  EXPECT_EQ(errorOf<std::out_of_range>([&] { hasSlamDepthFrame(frameSet, frames); }),
            selectionBound(0, 0));
  EXPECT_EQ(errorOf<std::out_of_range>([&] { slamDepthFrame(frameSet, frames); }),
            selectionBound(0, 0));
  // With nothing selected the two calls above throw for position 0, while this one answers false.
  EXPECT_FALSE(hasSlamImage(frameSet, frames));
}

TEST_F(FrameSetAccessTest, PrebuiltImageDepthIsItsPointDistance) {
  frameSet.images[0] = std::make_shared<PrebuiltImage>(nullptr, 2.0f);
  EXPECT_TRUE(hasSlamImage(frameSet, frames));
  EXPECT_FLOAT_EQ(slamImage(frameSet, frames).depthAt(Eigen::Vector2f(3.0f, 4.0f)), 2.0f);
  EXPECT_EQ(slamDepthFrame(frameSet, frames), nullptr) << "no depth frame behind the image";

  // The reverse case: a depth frame is there, but the image reports no depth, and that answer
  // decides.
  frameSet.images[0] = std::make_shared<PrebuiltImage>(depthFrame(), 0.0f);
  EXPECT_FALSE(hasSlamDepthFrame(frameSet, frames));
  EXPECT_FALSE(hasSlamImage(frameSet, frames));
}

}  // namespace
}  // namespace slam
