// Key-frame JSON lines: exact lines, the pose formula, link colours and failures.

#include "slam/files/key_frame_json.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/slam/files/map_file_fixtures.h"
#include "tests/support/error_text.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace slam {
namespace {

using Matrix4 = util::Transform::Matrix4;

// Identity rotation with the offset in the last column, the column-vector convention that the pose
// test below relies on.
Matrix4 translation(double x, double y, double z) {
  Matrix4 matrix = Matrix4::Identity();
  matrix.col(3).head<3>() = Eigen::Vector3d(x, y, z);
  return matrix;
}

class KeyFrameJson : public ::testing::Test {
 protected:
  // Each call writes the same path again, so a test can save repeatedly and see just the latest
  // state of the map. The identity defaults leave key-frame poses as they were added.
  std::string saved(const Matrix4& first = Matrix4::Identity(),
                    const Matrix4& second = Matrix4::Identity()) {
    const std::string path = directory / "key_frames.jsonl";
    saveKeyFrameJson(*map, first, second, path);
    return util::readFile(path);
  }

  KeyFrame& addKeyFrame(std::int32_t id, double time, const Eigen::Vector3d& position,
                        const Eigen::Quaterniond& rotation) {
    KeyFrame& keyFrame = map->addKeyFrame(id);
    keyFrame.time = time;
    keyFrame.pose = util::Transform::make(position, rotation);
    return keyFrame;
  }

  std::unique_ptr<SlamMap> map = SlamMap::create();
  test_support::TemporaryDirectory directory;
};

TEST_F(KeyFrameJson, Lines) {
  // A map without key frames still produces a file, and that file is empty.
  EXPECT_EQ(saved(), "");
  addKeyFrame(7, 0.5, Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5));
  addKeyFrame(9, 12.25, Eigen::Vector3d(-1.0, 0.0, 0.125), Eigen::Quaterniond::Identity());
  // The links are added as 12 then 3 but expected as 3 then 12, so the output is ordered by id.
  // Neither id is a key frame of this map, and key frame 7, which has no links, gets no link keys
  // at all.
  map->addLoopClosure(9, 12).score = 1.0;
  map->addLoopClosure(9, 3).score = 1.0;
  EXPECT_EQ(saved(),
            "{\"id\":7,\"orientation\":{\"w\":0.5,\"x\":0.5,\"y\":0.5,\"z\":0.5},"
            "\"position\":{\"x\":1.0,\"y\":2.0,\"z\":3.0},\"time\":0.5}\n"
            "{\"id\":9,\"loopClosureIds\":[3,12],\"loopClosureLinkColors\":[\"#00ff00\","
            "\"#00ff00\"],\"orientation\":{\"w\":1.0,\"x\":0.0,\"y\":0.0,\"z\":0.0},"
            "\"position\":{\"x\":-1.0,\"y\":0.0,\"z\":0.125},\"time\":12.25}\n");
}

TEST_F(KeyFrameJson, LinkColours) {
  addKeyFrame(1, 0.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  // Red is (1 - score) * 255 and green is score * 255, both cut down to whole numbers. For 0.1
  // that is 229.5 to 229 (e5) and 25.5 to 25 (19); rounding up would give e6 and 1a.
  const std::vector<std::pair<double, const char*>> cases = {
      {1.0, "#00ff00"}, {0.5, "#7f7f00"}, {0.0, "#ff0000"}, {0.1, "#e51900"}};
  for (const auto& [score, colour] : cases) {
    // Adding the same pair again must reuse the link: the expected text closes the array after one
    // colour.
    map->addLoopClosure(1, 2).score = score;
    const std::string line = saved();
    EXPECT_NE(line.find(std::string("\"loopClosureLinkColors\":[\"") + colour + "\"]"),
              std::string::npos)
        << score << ": " << line;
  }
}

TEST_F(KeyFrameJson, PoseIsKeyFrameThenSecondThenInverseOfFirst) {
  // A half turn about z: the order of the products shows in the position.
  addKeyFrame(1, 0.0, Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Quaterniond(0.0, 0.0, 0.0, 1.0));
  // The offset second minus first is (-10, 0, 1). The half turn makes it (10, 0, 1), and adding
  // (1, 2, 3) gives (11, 2, 4). Applying the offset on the left of the pose would give x = -9
  // instead.
  EXPECT_NE(saved(translation(10.0, 0.0, 0.0), translation(0.0, 0.0, 1.0))
                .find("\"position\":{\"x\":11.0,\"y\":2.0,\"z\":4.0}"),
            std::string::npos);
}

TEST_F(KeyFrameJson, Failures) {
  addKeyFrame(1, 0.0, Eigen::Vector3d::Zero(), Eigen::Quaterniond::Identity());
  const std::string missing = directory / "missing/key_frames.jsonl";
  EXPECT_EQ(test_support::errorOf(
                [&] { saveKeyFrameJson(*map, Matrix4::Identity(), Matrix4::Identity(), missing); }),
            "Quorlis error: failed to open " + missing + " for writing");
  // On Linux, /dev/full opens normally but refuses the data with a "no space" error, so this
  // reaches the write check rather than the open check above.
  EXPECT_EQ(test_support::errorOf([&] {
              saveKeyFrameJson(*map, Matrix4::Identity(), Matrix4::Identity(), "/dev/full");
            }),
            "Quorlis error: failed to write map");
}

}  // namespace
}  // namespace slam
