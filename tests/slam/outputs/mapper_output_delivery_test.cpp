// Mapper outputs through the engine's output processor in each of its delivery modes.

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "api/output_processor.h"
#include "quorlis/mapping.h"
#include "slam/map/slam_map.h"
#include "slam/outputs/mapper_output_builder.h"
#include "tests/support/room_tour_key_frames.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using OutputPointer = std::shared_ptr<const quorlis::mapping::MapperOutput>;
using test_support::RoomTourKeyFrames;

constexpr auto kTimeout = std::chrono::seconds(60);

struct DeliveryMode {
  const char* name;
  bool useOutputThreads;
  bool separateOutputThreads;
  bool discardOldOutputs;
  bool closeBeforeFinal;
};

// Listed by name: GoogleTest would name the case by its raw bytes.
void PrintTo(const DeliveryMode& value, std::ostream* os) { *os << value.name; }

class MapperOutputDelivery : public testing::TestWithParam<DeliveryMode> {
 protected:
  MapperOutputDelivery() : scene(6) {
    const DeliveryMode& mode = GetParam();
    processor = api::createOutputProcessor(8, 2, mode.discardOldOutputs, mode.separateOutputThreads,
                                           mode.useOutputThreads, false);
    left = util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
    right = util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
    stereo = scene.frameSet({{left, 0, nullptr}, {right, 1, nullptr}});
  }

  slam::SlamMap& map() { return *scene.tour.map; }

  RoomTourKeyFrames scene;
  std::unique_ptr<api::OutputProcessor> processor;
  std::shared_ptr<util::Bitmap> left, right;
  std::shared_ptr<tracker::FrameSet> stereo;
};

// The application keeps every output; waitIdle still returns, in every mode.
TEST_P(MapperOutputDelivery, OutputsArriveInOrderAndWaitIdleReturns) {
  const DeliveryMode& mode = GetParam();
  std::mutex mutex;
  std::vector<OutputPointer> received;
  processor->setMapperCallback([&](OutputPointer output) {
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(std::move(output));
  });
  OutputPointer direct;
  auto builder = MapperOutputBuilder::create(
      *processor, [&](OutputPointer output) { direct = std::move(output); }, *stereo);
  constexpr int kOutputs = 10;
  for (int step = 0; step < kOutputs; ++step) {
    if (step < 6) builder->addKeyFrame(map(), map().keyFrame(step + 1, false), *stereo);
    builder->updateKeyFrames(map());
    builder->publishOutput(false);
  }
  if (mode.closeBeforeFinal) processor->close();
  builder->updateKeyFrames(map());
  builder->publishOutput(true);
  auto waiting = std::async(std::launch::async, [&] { builder->waitIdle(); });
  ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
  processor->close();

  // Delivery has ended: no lock needed any more. Closing early may leave nothing delivered.
  if (!mode.closeBeforeFinal) {
    ASSERT_FALSE(received.empty());
  }
  // In publication order: the maps only grow here, and the final output comes last.
  for (std::size_t i = 1; i < received.size(); ++i) {
    EXPECT_LE(received[i - 1]->map->keyFrames.size(), received[i]->map->keyFrames.size());
    EXPECT_FALSE(received[i - 1]->finalMap);
  }
  if (!mode.closeBeforeFinal) {
    EXPECT_TRUE(received.back()->finalMap);
    if (!mode.discardOldOutputs || !mode.useOutputThreads) {
      EXPECT_EQ(received.size(), kOutputs + 1u);
    }
  } else if (!received.empty()) {
    EXPECT_FALSE(received.back()->finalMap);
  }
  // Each output the application got keeps the images of its key frames.
  for (const OutputPointer& output : received) {
    for (const auto& entry : output->map->keyFrames) {
      if (std::find(output->updatedKeyFrames.begin(), output->updatedKeyFrames.end(), entry.first) !=
          output->updatedKeyFrames.end()) {
        EXPECT_EQ(entry.second->frameSet->primaryFrame->image, left);
      }
    }
  }
  // The builder's own copies have let go of theirs.
  builder->updateKeyFrames(map());
  builder->publishOutput(false);
  for (const auto& entry : direct->map->keyFrames) {
    EXPECT_EQ(entry.second->frameSet->primaryFrame->image, nullptr) << entry.first;
  }
}

// The SLAM thread adds, refreshes and publishes while the delivery thread releases images and the
// application reads them.
TEST_P(MapperOutputDelivery, ReleasesRaceNothingOverManySteps) {
  std::atomic<int> delivered{0};
  std::atomic<std::uint64_t> pixelSum{0};
  processor->setMapperCallback([&](OutputPointer output) {
    for (const std::int64_t id : output->updatedKeyFrames) {
      const auto found = output->map->keyFrames.find(id);
      if (found == output->map->keyFrames.end()) continue;
      // Reads the pixels of every image it got while the builder releases its own copies.
      const std::shared_ptr<quorlis::Bitmap>& image = found->second->frameSet->primaryFrame->image;
      if (image) pixelSum += image->getDataRO()[id];
    }
    ++delivered;
  });
  auto builder = MapperOutputBuilder::create(*processor, nullptr, *stereo);
  constexpr int kSteps = 1000;
  for (int step = 0; step < kSteps; ++step) {
    const std::int32_t added = step % 6 + 1;
    builder->addKeyFrame(map(), map().keyFrame(added, false), *stereo);
    util::Transform& moved = map().keyFrame((step + 3) % 6 + 1, false).pose;
    moved.translation.x() = std::nextafter(moved.translation.x(), 100.0);
    builder->updateKeyFrames(map());
    builder->publishOutput(false);
  }
  builder->updateKeyFrames(map());
  builder->publishOutput(true);
  auto waiting = std::async(std::launch::async, [&] { builder->waitIdle(); });
  ASSERT_EQ(waiting.wait_for(kTimeout), std::future_status::ready);
  processor->close();
  EXPECT_GT(delivered, 0);
  EXPECT_EQ(pixelSum, 0u);
  std::cout << delivered << " of " << kSteps + 1 << " outputs delivered\n";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MapperOutputDelivery,
    testing::Values(DeliveryMode{"producerThread", false, false, true, false},
                    DeliveryMode{"allOutput", true, false, true, false},
                    DeliveryMode{"allOutputKeeping", true, false, false, false},
                    DeliveryMode{"separate", true, true, true, false},
                    DeliveryMode{"separateKeeping", true, true, false, false},
                    DeliveryMode{"closedBeforeFinal", true, true, true, true},
                    DeliveryMode{"closedBeforeFinalKeeping", true, false, false, true}),
    [](const testing::TestParamInfo<DeliveryMode>& info) { return info.param.name; });

}  // namespace
}  // namespace mapping
