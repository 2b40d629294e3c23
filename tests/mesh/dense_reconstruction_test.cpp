// The dense reconstruction thread, alone and driven by the mapper output builder through the
// engine's output processor.

#include "mesh/dense_reconstruction.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "api/output_processor.h"
#include "mesh/mesh_builder.h"
#include "mesh/mesh_data.h"
#include "slam/map/slam_map.h"
#include "slam/outputs/mapper_output_builder.h"
#include "tests/mesh/mesh_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/room_clouds.h"
#include "tests/support/room_tour_key_frames.h"
#include "tests/support/temporary_directory.h"
#include "util/bitmap.h"

namespace mapping {
namespace {

using OutputPointer = std::shared_ptr<const quorlis::mapping::MapperOutput>;
using test_support::TemporaryDirectory;

constexpr auto kTimeout = std::chrono::seconds(120);

odometry::SlamParameters enabled() {
  odometry::SlamParameters parameters;
  parameters.denseReconstructionEnabled = true;
  parameters.meshResolution = 0.1f;
  return parameters;
}

std::size_t lineCount(const std::string& path, const std::string& prefix) {
  std::ifstream file(path);
  std::size_t count = 0;
  for (std::string line; std::getline(file, line);) count += line.rfind(prefix, 0) == 0;
  return count;
}

bool exists(const std::string& path) { return std::ifstream(path).good(); }

// An output whose map holds the given key frames.
OutputPointer outputOf(const std::vector<quorlis::mapping::KeyFrame>& keyFrames,
                       bool finalMap = false) {
  auto map = std::make_shared<quorlis::mapping::Map>();
  for (const quorlis::mapping::KeyFrame& keyFrame : keyFrames) {
    map->keyFrames[keyFrame.id] = std::make_shared<quorlis::mapping::KeyFrame>(keyFrame);
  }
  auto output = std::make_shared<quorlis::mapping::MapperOutput>();
  output->map = map;
  output->finalMap = finalMap;
  return output;
}

// A small cloud in front of a camera at the origin: a 20 x 20 patch of a wall at 1.5 m.
std::shared_ptr<test_support::VectorPointCloud> wallCloud() {
  auto cloud = std::make_shared<test_support::VectorPointCloud>();
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 20; ++j) {
      cloud->positions.push_back({-0.5f + 0.05f * i, -0.5f + 0.05f * j, 1.5f});
    }
  }
  return cloud;
}

quorlis::mapping::KeyFrame wallKeyFrame(std::int64_t id, std::shared_ptr<quorlis::Bitmap> image) {
  return test_support::mappingKeyFrame(id, Eigen::Isometry3d::Identity(),
                                       test_support::pinholeCamera(), std::move(image), wallCloud());
}

std::shared_ptr<quorlis::Bitmap> greyImage(std::uint8_t value) {
  auto image = util::Bitmap::createZeroed(640, 480, quorlis::ColorFormat::GRAY);
  image->asOpenCV(false).setTo(cv::Scalar(value));
  return image;
}

bool waitFor(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kTimeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(DenseReconstruction, OffGivesNoModule) {
  odometry::SlamParameters parameters;
  EXPECT_EQ(DenseReconstruction::create(parameters), nullptr);
}

TEST(DenseReconstruction, KeptImagesReplaceTheOutputsImages) {
  odometry::SlamParameters parameters = enabled();
  auto dense = DenseReconstruction::create(parameters);
  const auto first = greyImage(10), second = greyImage(20);
  quorlis::mapping::KeyFrame keyFrame = wallKeyFrame(3, first);
  dense->keepKeyFrameImage(keyFrame);
  // A second copy of the same key frame is not taken.
  dense->keepKeyFrameImage(wallKeyFrame(3, second));
  // A key frame whose image is kept but that leaves the map before the next output.
  dense->keepKeyFrameImage(wallKeyFrame(2, second));
  const OutputPointer output = outputOf({wallKeyFrame(1, first), keyFrame});
  dense->addKeyFrames(output);
  const std::shared_ptr<quorlis::Bitmap>& kept =
      output->map->keyFrames.at(3)->frameSet->rgbFrame->image;
  ASSERT_NE(kept, nullptr);
  EXPECT_NE(kept, first);
  EXPECT_EQ(kept->getDataRO()[1234], 10);
  EXPECT_EQ(output->map->keyFrames.at(1)->frameSet->rgbFrame->image, first);
  dense->waitUntilIdle();
  // Key frame 2's copy went with the output whose highest id was 3.
  const OutputPointer later = outputOf({wallKeyFrame(2, first)});
  dense->addKeyFrames(later);
  EXPECT_EQ(later->map->keyFrames.at(2)->frameSet->rgbFrame->image, first);
  dense->waitUntilIdle();
  ASSERT_NE(dense->latestMesh(), nullptr);

  // Texturing needs a colour frame on every key frame.
  quorlis::mapping::KeyFrame noColor = wallKeyFrame(9, first);
  auto frameSet = std::make_shared<test_support::PlainFrameSet>();
  frameSet->primaryFrame = noColor.frameSet->primaryFrame;
  noColor.frameSet = frameSet;
  EXPECT_EQ(test_support::errorOf<std::runtime_error>([&] { dense->keepKeyFrameImage(noColor); }),
            "Quorlis error: x:1502");
}

TEST(DenseReconstruction, ErrorsOfARunKeepTheLatestMesh) {
  odometry::SlamParameters parameters = enabled();
  auto dense = DenseReconstruction::create(parameters);
  // A key frame without a cloud adds nothing; the others are meshed.
  quorlis::mapping::KeyFrame cloudless = wallKeyFrame(2, nullptr);
  cloudless.pointCloud = nullptr;
  dense->addKeyFrames(outputOf({wallKeyFrame(1, nullptr), cloudless}));
  dense->waitUntilIdle();
  ASSERT_NE(dense->latestMesh(), nullptr);
  EXPECT_FALSE(dense->latestMesh()->empty());

  // The application holds every mesh: the pool of 100 runs dry.
  std::vector<std::shared_ptr<const MeshData>> held{dense->latestMesh()};
  for (int run = 1; run < 100; ++run) {
    dense->addKeyFrames(outputOf({wallKeyFrame(1, nullptr)}));
    dense->waitUntilIdle();
    held.push_back(dense->latestMesh());
    ASSERT_NE(held[run], held[run - 1]);
  }
  testing::internal::CaptureStderr();
  dense->addKeyFrames(outputOf({wallKeyFrame(1, nullptr)}));
  dense->waitUntilIdle();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis ERROR: mesh not built: Quorlis error: Allocator `Mesh allocator` reached max "
            "capacity: 100.\n");
  EXPECT_EQ(dense->latestMesh(), held.back());
  // Once the application lets go, meshing goes on.
  held.clear();
  dense->addKeyFrames(outputOf({wallKeyFrame(1, nullptr)}));
  dense->waitUntilIdle();
  EXPECT_NE(dense->latestMesh(), nullptr);
}

TEST(DenseReconstruction, SaveErrorsAtShutdownAreReported) {
  struct Case {
    const char* name;
    std::string path;
    bool saved;
  };
  TemporaryDirectory directory;
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
  ASSERT_EQ(chdir(directory.path().c_str()), 0);
  for (const Case& c : {Case{"plain file name", "plain.obj", true},
                        Case{"unwritable", "/proc/quorlis-none/mesh.obj", false}}) {
    odometry::SlamParameters parameters = enabled();
    parameters.meshObjPath = c.path;
    auto dense = DenseReconstruction::create(parameters);
    dense->addKeyFrames(outputOf({wallKeyFrame(1, nullptr)}));
    dense->waitUntilIdle();
    testing::internal::CaptureStderr();
    dense.reset();
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(exists(c.path), c.saved) << c.name;
    if (c.saved) {
      EXPECT_EQ(errors, "") << c.name;
    } else {
      EXPECT_EQ(errors,
                "Quorlis ERROR: mesh not saved to /proc/quorlis-none/mesh.obj: Quorlis error: Could "
                "not create directory: /proc/quorlis-none/\n");
    }
  }
  ASSERT_EQ(chdir(previous), 0);
}

// The room tour through the mapper output builder and the output processor.
class DenseReconstructionOutputs : public testing::Test {
 protected:
  DenseReconstructionOutputs() : scene(6) {
    test_support::RoomCloudOptions options;
    options.pixelStep = 8;
    options.normals = false;
    test_support::addRoomClouds(scene.tour, test_support::roomScene(), options, 5);
    processor = api::createOutputProcessor(8, 2, false, true, true, false);
    processor->setMapperCallback([this](OutputPointer output) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(std::move(output));
    });
    left = util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
    right = util::Bitmap::createZeroed(752, 480, quorlis::ColorFormat::GRAY);
    stereo = scene.frameSet({{left, 0, nullptr}, {right, 1, nullptr}});
    parameters = enabled();
  }

  void start() {
    dense = DenseReconstruction::create(parameters);
    builder = MapperOutputBuilder::create(*processor, dense->outputHook(), *stereo);
  }

  // One SLAM step: optionally a new key frame, then the refresh, the mesh and the publication.
  void step(int newKeyFrame, bool finalMap = false) {
    if (newKeyFrame > 0) builder->addKeyFrame(map(), map().keyFrame(newKeyFrame, false), *stereo);
    builder->updateKeyFrames(map());
    builder->setMesh(dense->latestMesh());
    builder->publishOutput(finalMap);
  }

  slam::SlamMap& map() { return *scene.tour.map; }

  test_support::RoomTourKeyFrames scene;
  odometry::SlamParameters parameters;
  std::unique_ptr<api::OutputProcessor> processor;
  std::shared_ptr<util::Bitmap> left, right;
  std::shared_ptr<tracker::FrameSet> stereo;
  std::unique_ptr<DenseReconstruction> dense;
  std::unique_ptr<MapperOutputBuilder> builder;
  std::mutex mutex;
  std::vector<OutputPointer> received;
};

TEST_F(DenseReconstructionOutputs, MeshesTravelWithLaterOutputs) {
  start();
  step(1);
  step(2);
  ASSERT_TRUE(waitFor([&] { return dense->latestMesh() != nullptr; }));
  step(3);
  builder->publishOutput(true);
  builder->waitIdle();
  processor->close();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(received.empty());
  const OutputPointer& last = received.back();
  ASSERT_NE(last->mesh, nullptr);
  EXPECT_GT(last->mesh->faceCount(), 0u);
  EXPECT_EQ(received.front()->mesh, nullptr);
}

// With texturing, the newest key frame's image is copied before the builder may release it, and
// the copy goes into the output that queues the key frame.
TEST_F(DenseReconstructionOutputs, TexturingKeepsTheNewestImage) {
  parameters.meshTexturing = true;
  parameters.meshMaxTextureSize = 2048;
  start();
  step(1);
  dense->waitUntilIdle();
  builder->publishOutput(true);
  builder->waitIdle();
  processor->close();
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_FALSE(received.empty());
  const std::shared_ptr<quorlis::Bitmap>& image =
      received.front()->map->keyFrames.at(1)->frameSet->rgbFrame->image;
  ASSERT_NE(image, nullptr);
  EXPECT_NE(image.get(), static_cast<quorlis::Bitmap*>(left.get()));
  EXPECT_EQ(image->getWidth(), 752);
}

TEST_F(DenseReconstructionOutputs, BusyRunsSkipOutputsButTheFinalMapWaits) {
  TemporaryDirectory directory;
  parameters.meshObjPath = directory.path() + "/out/room.obj";
  start();
  for (int id = 1; id <= 5; ++id) builder->addKeyFrame(map(), map().keyFrame(id, false), *stereo);
  builder->updateKeyFrames(map());
  builder->publishOutput(false);
  ASSERT_TRUE(dense->isBusy());
  // Skipped while the five key frames are meshed: no second run follows.
  builder->publishOutput(false);
  dense->waitUntilIdle();
  const std::shared_ptr<const MeshData> afterFirst = dense->latestMesh();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(dense->isBusy());
  EXPECT_EQ(dense->latestMesh(), afterFirst);

  // The final map with a sixth key frame: queued behind a run in progress, then meshed at the
  // latest by the destructor, which writes it.
  builder->publishOutput(false);
  ASSERT_TRUE(dense->isBusy());
  step(6, true);
  builder->waitIdle();
  dense.reset();
  processor->close();

  std::shared_ptr<const quorlis::mapping::MapperOutput> finalOutput;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_TRUE(received.back()->finalMap);
    finalOutput = received.back();
  }
  std::vector<quorlis::mapping::KeyFrame> finalKeyFrames;
  for (const auto& entry : finalOutput->map->keyFrames) finalKeyFrames.push_back(*entry.second);
  ASSERT_EQ(finalKeyFrames.size(), 6u);
  auto reference = MeshBuilder::create(parameters);
  MeshData expected;
  reference->buildMesh(finalKeyFrames, expected);
  const std::string path = directory.path() + "/out/room.obj";
  EXPECT_EQ(lineCount(path, "v "), expected.positions.size());
  EXPECT_EQ(lineCount(path, "f "), expected.triangles.size());
}

TEST_F(DenseReconstructionOutputs, DestroyedDuringARun) {
  start();
  for (int id = 1; id <= 6; ++id) builder->addKeyFrame(map(), map().keyFrame(id, false), *stereo);
  builder->updateKeyFrames(map());
  builder->publishOutput(false);
  ASSERT_TRUE(dense->isBusy());
  builder.reset();
  dense.reset();
  processor->close();
}

}  // namespace
}  // namespace mapping
