#include "tracker/frames/frame_set.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "quorlis/frame_inputs.h"
#include "tests/support/error_text.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "util/bitmap.h"

namespace {

using tracker::CameraFrame;
using tracker::FrameSet;
using tracker::FrameSetConfig;

std::shared_ptr<tracker::Image> fakeImage() {
  // Stands in for a tracker image: the frame set only stores and shares it.
  static int token;
  return std::shared_ptr<tracker::Image>(std::shared_ptr<void>(),
                                         reinterpret_cast<tracker::Image*>(&token));
}

// Positions of the listed frames in the frame set, -1 for null entries.
std::vector<int> positionsOf(const FrameSet& frameSet, const std::vector<CameraFrame*>& list) {
  std::vector<int> positions;
  for (const CameraFrame* frame : list) {
    int position = -1;
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      if (frameSet.frames[i].get() == frame) position = static_cast<int>(i);
    }
    positions.push_back(position);
  }
  return positions;
}

// Six usable frames whose layout roles each test sets directly.
class FrameSetTest : public ::testing::Test {
 protected:
  FrameSetTest() {
    frameSet.reset(3, layout, 1.5);
    frameSet.resize(6);
    for (std::size_t i = 0; i < frameSet.frames.size(); ++i) {
      frame(i).setReady(true);
      frame(i).bitmap = util::Bitmap::createZeroed(4, 3, quorlis::ColorFormat::GRAY);
    }
  }

  CameraFrame& frame(std::size_t i) { return *frameSet.frames[i]; }

  std::vector<int> selected() {
    std::vector<CameraFrame*> out{nullptr, nullptr, nullptr};  // overwritten, not appended to
    frameSet.selectInputFrames(out);
    return positionsOf(frameSet, out);
  }

  using ListQuery = void (FrameSet::*)(std::vector<CameraFrame*>&) const;
  std::vector<int> listed(ListQuery query) {
    std::vector<CameraFrame*> out{nullptr};
    (frameSet.*query)(out);
    return positionsOf(frameSet, out);
  }

  std::shared_ptr<FrameSetConfig> layout = FrameSetConfig::create();
  FrameSet frameSet;
};

TEST_F(FrameSetTest, NewFrameSetIsEmpty) {
  const FrameSet fresh;
  EXPECT_EQ(fresh.config, nullptr);
  EXPECT_EQ(fresh.number, 0);
  EXPECT_EQ(fresh.sequenceNumber, -1);
  EXPECT_EQ(fresh.debugRecord, nullptr);
  EXPECT_TRUE(fresh.frames.empty());
  EXPECT_EQ(fresh.images[0], nullptr);
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { fresh.hasTrackedFrame(); }),
            "Quorlis error: Frame set has no camera layout: it was never filled.");
}

TEST_F(FrameSetTest, ResizeKeepsTheFramesItDoesNotRemove) {
  const CameraFrame* first = &frame(0);
  frameSet.resize(2);
  ASSERT_EQ(frameSet.frames.size(), 2u);
  EXPECT_EQ(&frame(0), first);
  EXPECT_NE(frame(1).bitmap, nullptr);

  frameSet.resize(4);
  EXPECT_EQ(&frame(0), first);
  EXPECT_EQ(frame(3).bitmap, nullptr);
  EXPECT_EQ(frame(3).givenWidth(), -1);
  EXPECT_FALSE(frameSet.hasFrame(4));
}

TEST_F(FrameSetTest, ResetStartsAStepButKeepsDebugRecordAndSequenceNumber) {
  frameSet.auxRecords.resize(4);
  frameSet.auxRecords[0].values = {1, 2};
  frameSet.images = {fakeImage(), fakeImage()};
  frameSet.sequenceNumber = 12;
  frameSet.debugRecord = std::make_shared<tracker::FrameSetDebugRecord>();
  const tracker::FrameSetDebugRecord* debugRecord = frameSet.debugRecord.get();
  const std::shared_ptr<FrameSetConfig> next = FrameSetConfig::create();

  frameSet.reset(8, next, 2.25);
  EXPECT_EQ(frameSet.config, next);
  EXPECT_EQ(frameSet.number, 8);
  EXPECT_EQ(frameSet.time, 2.25);
  EXPECT_EQ(frameSet.frameTime, 2.25);
  EXPECT_EQ(frameSet.frames.size(), 6u);
  EXPECT_EQ(frame(5).bitmap, nullptr);
  EXPECT_TRUE(frameSet.auxRecords.empty());
  EXPECT_GE(frameSet.auxRecords.capacity(), 4u);
  EXPECT_EQ(frameSet.images[0], nullptr);
  EXPECT_EQ(frameSet.images[1], nullptr);
  EXPECT_EQ(frameSet.sequenceNumber, 12);
  EXPECT_EQ(frameSet.debugRecord.get(), debugRecord);
}

struct TakeCase {
  std::int32_t take;
  std::size_t frames;
};

void PrintTo(const TakeCase& test, std::ostream* out) { *out << "take " << test.take; }

class TakeTest : public FrameSetTest, public ::testing::WithParamInterface<TakeCase> {};

TEST_P(TakeTest, InputFramesFillOneFramePerInput) {
  std::uint8_t pixels[3][4] = {};
  api::InputFrame inputs[3];
  for (int k = 0; k < 3; ++k) {
    inputs[k].data = pixels[k];
    inputs[k].width = 2;
    inputs[k].height = 2;
    inputs[k].colorFormat = quorlis::ColorFormat::GRAY;
  }
  const api::InputFrameSet input{inputs, 3, 4.5, 17};
  frameSet.auxRecords.resize(2);
  frameSet.images[0] = fakeImage();

  frameSet.setInputFrames(input, layout, GetParam().take);
  EXPECT_EQ(frameSet.time, 4.5);
  EXPECT_EQ(frameSet.frameTime, 4.5);
  EXPECT_EQ(frameSet.number, 17);
  EXPECT_EQ(frameSet.images[0], nullptr);
  EXPECT_EQ(frameSet.auxRecords.size(), 2u);
  ASSERT_EQ(frameSet.frames.size(), GetParam().frames);
  for (std::size_t k = 0; k < GetParam().frames; ++k) {
    EXPECT_EQ(frame(k).bitmap->getDataRO(), pixels[k]);
  }
}

// More than the input holds takes what there is.
INSTANTIATE_TEST_SUITE_P(FrameSetTakes, TakeTest,
                         ::testing::Values(TakeCase{-1, 3}, TakeCase{1, 1}, TakeCase{0, 0},
                                           TakeCase{5, 3}));

TEST_F(FrameSetTest, AssignFromCopiesInputAuxRecordsAndImages) {
  FrameSet source;
  source.reset(9, layout, 7.0);
  source.frameTime = 8.0;
  source.resize(3);
  for (std::size_t i = 0; i < 3; ++i) {
    source.frames[i]->setReady(true);
    source.frames[i]->bitmap = util::Bitmap::createZeroed(2, 2, quorlis::ColorFormat::GRAY);
    source.frames[i]->monoFeatures = {{static_cast<int>(i), 1.0f, 2.0f}};
  }
  source.auxRecords.resize(1);
  source.auxRecords[0].words = {5, 6};
  source.images = {fakeImage(), fakeImage()};
  source.sequenceNumber = 4;
  source.debugRecord = std::make_shared<tracker::FrameSetDebugRecord>();

  const std::shared_ptr<FrameSetConfig> target = FrameSetConfig::create();
  frameSet.assignFrom(source, target, -1);
  EXPECT_EQ(frameSet.config, target);
  EXPECT_EQ(frameSet.time, 7.0);
  EXPECT_EQ(frameSet.frameTime, 7.0);
  EXPECT_EQ(frameSet.number, 9);
  ASSERT_EQ(frameSet.frames.size(), 3u);
  EXPECT_EQ(frame(2).bitmap, source.frames[2]->bitmap);
  EXPECT_EQ(frame(2).monoFeatures[0].id, 2);
  ASSERT_EQ(frameSet.auxRecords.size(), 1u);
  EXPECT_EQ(frameSet.auxRecords[0].words[1], 6u);
  EXPECT_EQ(frameSet.images, source.images);
  EXPECT_EQ(frameSet.sequenceNumber, -1);
  EXPECT_EQ(frameSet.debugRecord, nullptr);

  frameSet.assignFrom(source, target, 1);
  EXPECT_EQ(frameSet.frames.size(), 1u);

  // Onto itself: the first frame stays and so do the aux records.
  source.assignFrom(source, target, 1);
  ASSERT_EQ(source.frames.size(), 1u);
  EXPECT_NE(source.frames[0]->bitmap, nullptr);
  EXPECT_EQ(source.auxRecords.size(), 1u);
}

TEST_F(FrameSetTest, TrackedWalkStopsAtTheFirstIndexBeyondTheFrames) {
  frameSet.resize(3);
  layout->trackedCameras = {0, 3};
  EXPECT_TRUE(frameSet.hasTrackedFrame());
  EXPECT_EQ(listed(&FrameSet::getTrackedFrames), (std::vector<int>{0, -1}));

  frame(0).setReady(false);
  EXPECT_FALSE(frameSet.hasTrackedFrame());
  EXPECT_EQ(listed(&FrameSet::getTrackedFrames), (std::vector<int>{-1, -1}));

  frame(0).setReady(true);
  layout->trackedCameras = {3, 0};
  EXPECT_FALSE(frameSet.hasTrackedFrame());
  EXPECT_EQ(listed(&FrameSet::getTrackedFrames), (std::vector<int>{-1, 0}));
}

TEST_F(FrameSetTest, DepthAndBitmaplessFramesAreNeverUsable) {
  layout->trackedCameras = {0, 1};
  frame(0).setDepth(true);
  frame(1).bitmap.reset();
  EXPECT_FALSE(frameSet.hasTrackedFrame());
  EXPECT_EQ(listed(&FrameSet::getTrackedFrames), (std::vector<int>{-1, -1}));
}

TEST_F(FrameSetTest, UndistortedAndRawListsFollowTheFrameFlags) {
  layout->undistortedCameras = {0, 1};
  layout->rawCameras = {0, 1};
  frame(1).setUndistorted(true);
  EXPECT_TRUE(frameSet.hasUndistortedFrame());
  EXPECT_TRUE(frameSet.hasRawFrame());
  EXPECT_EQ(listed(&FrameSet::getUndistortedFrames), (std::vector<int>{-1, 1}));
  EXPECT_EQ(listed(&FrameSet::getRawFrames), (std::vector<int>{0, -1}));

  layout->undistortedCameras = {0};
  EXPECT_FALSE(frameSet.hasUndistortedFrame());
  layout->rawCameras = {1};
  EXPECT_FALSE(frameSet.hasRawFrame());
}

TEST_F(FrameSetTest, PairsAndSingleCamerasAreCheckedAgainstTheFrames) {
  EXPECT_FALSE(frameSet.hasFrame(-1));
  EXPECT_TRUE(frameSet.hasFrame(5));
  EXPECT_FALSE(frameSet.hasFrame(6));

  layout->setDepthPair(4, 2);
  EXPECT_TRUE(frameSet.hasDepthPair());
  const std::pair<CameraFrame*, CameraFrame*> pair = frameSet.getDepthPair();
  EXPECT_EQ(pair.first, &frame(4));
  EXPECT_EQ(pair.second, &frame(2));
  const FrameSet& constSet = frameSet;
  EXPECT_EQ(constSet.getDepthPair().second, &frame(2));

  layout->setAlignedDepthPair(1, 6);
  EXPECT_FALSE(frameSet.hasAlignedDepthPair());
  EXPECT_THROW(frameSet.getAlignedDepthPair(), std::out_of_range);
  layout->setAlignedDepthPair(-1, 1);
  EXPECT_FALSE(frameSet.hasAlignedDepthPair());

  layout->featureCamera = 3;
  EXPECT_TRUE(frameSet.hasFeatureCamera());
  EXPECT_EQ(&frameSet.getFeatureFrame(), &frame(3));
  layout->setDepthFeatureCamera(9);
  EXPECT_TRUE(frameSet.hasDepthFeatureCamera());
  EXPECT_THROW(constSet.getDepthFeatureFrame(), std::out_of_range);

  layout->descriptorCameras = {0, 8};
  EXPECT_THROW(listed(&FrameSet::getDescriptorFrames), std::out_of_range);
  layout->prebuiltImageCameras = {7};
  EXPECT_THROW(listed(&FrameSet::getPrebuiltImageFrames), std::out_of_range);
}

TEST_F(FrameSetTest, StereoPairsAreConsecutiveUsableTrackedFrames) {
  const FrameSet& constSet = frameSet;
  layout->trackedCameras = {5, 1, 3};
  EXPECT_TRUE(constSet.hasStereoPair());
  EXPECT_EQ(constSet.getStereoPair(), std::make_pair(&frame(5), &frame(1)));
  EXPECT_FALSE(constSet.hasSecondStereoPair());
  EXPECT_THROW(constSet.getSecondStereoPair(), std::out_of_range);

  layout->trackedCameras = {5, 1, 3, 0};
  EXPECT_TRUE(constSet.hasSecondStereoPair());
  EXPECT_EQ(constSet.getSecondStereoPair(), std::make_pair(&frame(3), &frame(0)));

  // A depth frame or a frame without a bitmap breaks its pair only.
  frame(0).setDepth(true);
  EXPECT_FALSE(constSet.hasSecondStereoPair());
  EXPECT_TRUE(constSet.hasStereoPair());
  frame(1).bitmap.reset();
  EXPECT_FALSE(constSet.hasStereoPair());
  EXPECT_THROW(constSet.getStereoPair(), std::out_of_range);
}

struct SelectionCase {
  const char* name;
  std::function<void(FrameSetConfig&, FrameSet&)> roles;
  std::vector<int> expected;
};

void PrintTo(const SelectionCase& test, std::ostream* out) { *out << test.name; }

class SelectionTest : public FrameSetTest, public ::testing::WithParamInterface<SelectionCase> {};

TEST_P(SelectionTest, FirstApplicableRuleDecides) {
  GetParam().roles(*layout, frameSet);
  EXPECT_EQ(selected(), GetParam().expected);
}

// Every role of the layout set; each case below clears the rules above the one it tests.
void allRoles(FrameSetConfig& layout) {
  layout.descriptorKind = tracker::FrameDescriptorKind::FREAK;
  layout.descriptorCameras = {4, 5};
  layout.depthFeatureCamera = 2;
  layout.featureCamera = 3;
  layout.alignedDepthPair = {1, 4};
  layout.depthPair = {0, 5};
  layout.trackedCameras = {0, 1};
  layout.hasPrebuiltImages = true;
  layout.prebuiltImageCameras = {1, 0};
}

void clearAbove(FrameSetConfig& layout, int rule) {
  allRoles(layout);
  if (rule > 1) layout.descriptorKind = tracker::FrameDescriptorKind::NONE;
  if (rule > 2) layout.depthFeatureCamera = -1;
  if (rule > 3) layout.featureCamera = -1;
  if (rule > 4) layout.alignedDepthPair = {1, 6};  // outside the frames
  if (rule > 5) layout.depthPair = {-1, -1};
  if (rule > 6) layout.trackedCameras = {6, 0};  // stops before the usable frame 0
}

std::function<void(FrameSetConfig&, FrameSet&)> rule(int number,
                                                     std::function<void(FrameSet&)> frames = {}) {
  return [number, frames](FrameSetConfig& layout, FrameSet& frameSet) {
    clearAbove(layout, number);
    if (frames) frames(frameSet);
  };
}

INSTANTIATE_TEST_SUITE_P(
    FrameSetSelectionRules, SelectionTest,
    ::testing::Values(SelectionCase{"DescriptorFrames", rule(1), {4, 5}},
                      SelectionCase{"DescriptorFramesThatAreNotReadyAreNull",
                                    rule(1, [](FrameSet& set) { set.frames[5]->setReady(false); }),
                                    {4, -1}},
                      SelectionCase{"DepthFeatureFrame", rule(2), {2}},
                      SelectionCase{"DepthFeatureFrameEvenWhenNotReady",
                                    rule(2, [](FrameSet& set) { set.frames[2]->reset(); }),
                                    {2}},
                      SelectionCase{"FeatureFrame", rule(3), {3}},
                      SelectionCase{"AlignedDepthPair", rule(4), {1, 4}},
                      SelectionCase{"DepthPair", rule(5), {0, 5}},
                      SelectionCase{"TrackedFrames", rule(6), {0, 1}},
                      SelectionCase{"TrackedFramesWithAnUnusableOne",
                                    rule(6, [](FrameSet& set) { set.frames[1]->setDepth(true); }),
                                    {0, -1}},
                      SelectionCase{"PrebuiltImageFrames", rule(7), {1, 0}},
                      SelectionCase{"NothingSelectsNothing",
                                    [](FrameSetConfig& layout, FrameSet&) {
                                      layout.prebuiltImageCameras = {};
                                    },
                                    {}}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST_F(FrameSetTest, SelectionOfAMissingSingleFrameFails) {
  layout->featureCamera = 6;
  std::vector<CameraFrame*> out;
  EXPECT_THROW(frameSet.selectInputFrames(out), std::out_of_range);
}

struct UsableCase {
  const char* name;
  std::function<void(FrameSetConfig&, FrameSet&)> setup;
  bool usable;
};

void PrintTo(const UsableCase& test, std::ostream* out) { *out << test.name; }

class UsableInputTest : public FrameSetTest, public ::testing::WithParamInterface<UsableCase> {};

TEST_P(UsableInputTest, AnswersWhetherTheTrackerHasWork) {
  GetParam().setup(*layout, frameSet);
  EXPECT_EQ(frameSet.hasUsableInput(), GetParam().usable);
}

INSTANTIATE_TEST_SUITE_P(
    FrameSetUsableInput, UsableInputTest,
    ::testing::Values(
        UsableCase{"NoRoles", [](FrameSetConfig&, FrameSet&) {}, false},
        UsableCase{"TrackedFrame", [](FrameSetConfig& c, FrameSet&) { c.trackedCameras = {2}; },
                   true},
        UsableCase{"TrackedDepthFrame",
                   [](FrameSetConfig& c, FrameSet& s) {
                     c.trackedCameras = {2};
                     s.frames[2]->setDepth(true);
                   },
                   false},
        UsableCase{"DescriptorFrames",
                   [](FrameSetConfig& c, FrameSet&) {
                     c.descriptorKind = tracker::FrameDescriptorKind::ORB;
                   },
                   true},
        UsableCase{"AlignedPair",
                   [](FrameSetConfig& c, FrameSet&) {
                     c.alignedDepthPair = {0, 1};
                   },
                   true},
        UsableCase{"PairOutsideTheFrames",
                   [](FrameSetConfig& c, FrameSet&) {
                     c.depthPair = {0, 6};
                   },
                   false},
        UsableCase{"DepthPair",
                   [](FrameSetConfig& c, FrameSet&) {
                     c.depthPair = {0, 1};
                   },
                   true},
        UsableCase{"FeatureCamera", [](FrameSetConfig& c, FrameSet&) { c.featureCamera = 9; },
                   true},
        UsableCase{"DepthFeatureCamera",
                   [](FrameSetConfig& c, FrameSet&) { c.depthFeatureCamera = 0; }, true},
        UsableCase{"PrebuiltImages",
                   [](FrameSetConfig& c, FrameSet&) { c.hasPrebuiltImages = true; }, true}),
    [](const ::testing::TestParamInfo<UsableCase>& info) { return info.param.name; });

TEST_F(FrameSetTest, PredicatesSeeOnlyReadyFrames) {
  frame(1).setReady(false);
  std::vector<CameraFrame*> seen;
  const FrameSet::Predicate recordSeen = [&](const CameraFrame& f) {
    seen.push_back(const_cast<CameraFrame*>(&f));
    return false;
  };
  // Frame 1 is skipped and the walk stops at 9.
  EXPECT_FALSE(frameSet.anyFrameIn({0, 1, 2, 9, 3}, recordSeen));
  EXPECT_EQ(positionsOf(frameSet, seen), (std::vector<int>{0, 2}));

  const FrameSet::Predicate isFrameTwo = [&](const CameraFrame& f) { return &f == &frame(2); };
  EXPECT_TRUE(frameSet.anyFrameIn({0, 2}, isFrameTwo));
  EXPECT_FALSE(frameSet.anyFrameIn({9, 2}, isFrameTwo));

  std::vector<CameraFrame*> out;
  frameSet.framesWhere(
      {2, 1, 9, 0}, [](const CameraFrame&) { return true; }, out);
  EXPECT_EQ(positionsOf(frameSet, out), (std::vector<int>{2, -1, -1, 0}));
  frameSet.framesWhere({2, 0}, isFrameTwo, out);
  EXPECT_EQ(positionsOf(frameSet, out), (std::vector<int>{2, -1}));
}

TEST(OverlappingFramePairsTest, PairsFollowTheRecordsInListPositions) {
  // Three cameras in consecutive-pair mode: 0 and 1 overlap, 2 overlaps nothing.
  odometry::Parameters parameters;
  parameters.tracker.overlapMode = odometry::OverlapMode::CONSECUTIVE_PAIRS;
  parameters.tracker.overlapFraction = 0.25f;
  const std::shared_ptr<FrameSetConfig> layout = FrameSetConfig::create();
  FrameSet frameSet;
  frameSet.reset(0, layout, 0.0);
  frameSet.resize(3);
  for (const std::unique_ptr<CameraFrame>& frame : frameSet.frames) {
    frame->setReady(true);
    frame->setWidth(640);
    frame->setHeight(480);
  }
  layout->rebuild(
      frameSet, {0, 1, 2},
      {Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()}, {},
      parameters);
  CameraFrame* frames[3] = {frameSet.frames[0].get(), frameSet.frames[1].get(),
                            frameSet.frames[2].get()};

  std::vector<tracker::OverlappingFramePair> pairs(2);
  tracker::collectOverlappingFramePairs({frames[1], nullptr, frames[0], frames[2]}, pairs);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].first, frames[1]);
  EXPECT_EQ(pairs[0].second, frames[0]);
  EXPECT_EQ(pairs[0].firstIndex, 0u);
  EXPECT_EQ(pairs[0].secondIndex, 2u);
  EXPECT_EQ(pairs[0].x0, 480.0f);
  EXPECT_EQ(pairs[0].x1, 640.0f);
  EXPECT_EQ(pairs[1].first, frames[0]);
  EXPECT_EQ(pairs[1].second, frames[1]);
  EXPECT_EQ(pairs[1].firstIndex, 2u);
  EXPECT_EQ(pairs[1].secondIndex, 0u);
  EXPECT_EQ(pairs[1].x0, 0.0f);
  EXPECT_EQ(pairs[1].x1, 160.0f);
  EXPECT_EQ(pairs[1].y1, 480.0f);

  // A camera whose partner is not in the list pairs with nothing.
  tracker::collectOverlappingFramePairs({frames[0], frames[2]}, pairs);
  EXPECT_TRUE(pairs.empty());
}

}  // namespace
