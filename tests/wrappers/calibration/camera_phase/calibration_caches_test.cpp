/*
 * Writes corner and pose caches into a temporary folder, then checks both the raw bytes and what
 * the loaders make of them. The damaged cases start from a well-formed file and patch it at
 * offsets worked out from the record layout, so the tests also pin the on-disk format: a stored
 * field that changes its order or width breaks the offsets used here. A load that meets bad
 * content is expected to throw a runtime error carrying the path, while an absent file is only a
 * false return.
 */
#include "wrappers/calibration/camera_phase/calibration_caches.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temporary_directory.h"

namespace rigcal {
namespace {

const std::vector<std::int64_t> kFrames = {100, 200, 300};

// The limits hold a pointer to the frame times, which must therefore outlive every load; a
// constant at namespace scope does. With 144 corners and 2 cameras, ids 0 to 143 and cameras 0 and
// 1 are in range.
CacheLimits limits() {
  CacheLimits limits;
  limits.pattern_corner_count = 144;
  limits.camera_count = 2;
  limits.frame_times = &kFrames;
  return limits;
}

CalibCornerData threeCorners() {
  CalibCornerData record;
  record.append(Eigen::Vector2d(1.5, 2.5), 3, 2.0);
  record.append(Eigen::Vector2d(10.25, 20.5), 7, 2.5);
  // Id 143 is the highest one the limits accept, and the negative coordinate must come back as it
  // was stored.
  record.append(Eigen::Vector2d(-1, 0.125), 143, 3.0);
  return record;
}

std::string readBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream ends with this statement, which flushes and closes the file before a test
  // reads it back.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Appends the value's bytes in the machine's own order and width. The type therefore has to be
// spelled out for counts: a bare 2 would append an int instead of the eight bytes of a 64-bit
// count.
template <typename T>
void put(std::string& bytes, T value) {
  bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
}

std::string loadError(const std::string& path) {
  CalibCornerMap detected, rejected;
  try {
    loadCornerCache(path, limits(), detected, rejected);
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "";
}

TEST(CalibrationCachesTest, CornerCacheLayoutAndRoundTrip) {
  test_support::TemporaryDirectory dir;
  const std::string path = dir / "detected_corners.cereal";
  CalibCornerMap detected, rejected;
  detected[{200, 1}] = threeCorners();
  saveCornerCache(path, detected, rejected);
  const std::string bytes = readBytes(path);
  // 8 (count) + 124 (one record of 3 corners, ids and radii) + 8 zero bytes (empty rejected map).
  ASSERT_EQ(bytes.size(), 8u + 124u + 8u);
  EXPECT_EQ(bytes.substr(132), std::string(8, '\0'));
  std::int64_t time = 0;
  // A record opens with its key: after the 8-byte map count, the time sits at offset 8 and the
  // camera at offset 16.
  std::memcpy(&time, bytes.data() + 8, 8);
  EXPECT_EQ(time, 200);

  CalibCornerMap loadedDetected, loadedRejected;
  // A leftover entry goes in first, to show that a successful load replaces the map's content
  // instead of adding to it.
  loadedRejected[{100, 0}] = threeCorners();
  ASSERT_TRUE(loadCornerCache(path, limits(), loadedDetected, loadedRejected));
  EXPECT_TRUE(loadedRejected.empty());
  ASSERT_EQ(loadedDetected.size(), 1u);
  const CalibCornerData& record = loadedDetected.at({200, 1});
  EXPECT_EQ(record.corners, threeCorners().corners);
  EXPECT_EQ(record.corner_ids, threeCorners().corner_ids);
  EXPECT_EQ(record.radii, threeCorners().radii);

  // The detected map still holds its one record after this false return, so a missing cache costs
  // the caller nothing already loaded.
  EXPECT_FALSE(loadCornerCache(dir / "absent.cereal", limits(), loadedDetected, loadedRejected));
  EXPECT_EQ(loadedDetected.size(), 1u);
}

TEST(CalibrationCachesTest, PoseCacheRecordsTake88BytesPlus16PerProjection) {
  test_support::TemporaryDirectory dir;
  const std::string path = dir / "init_poses.cereal";
  InitialPoseMap poses;
  poses[{100, 0}].T_a_c = util::SE3(util::SO3::exp(Eigen::Vector3d(0.1, 0.2, 0.3)),
                                    Eigen::Vector3d(1, 2, 3));
  poses[{100, 0}].num_inliers = 12;
  poses[{300, 1}].reprojected_corners = {Eigen::Vector2d(1, 2), Eigen::Vector2d(3, 4)};
  saveInitialPoses(path, poses);
  const std::string bytes = readBytes(path);
  // The first pose has no projections and takes the bare 88 bytes; the second adds two points of
  // two doubles each, which makes 8 + 88 + 88 + 32 = 216 bytes.
  ASSERT_EQ(bytes.size(), 8u + 88u + 88u + 2 * 16u);
  double tx = 0;
  // Past the 8-byte count and the 16-byte key, at offset 24, comes the x of the translation.
  std::memcpy(&tx, bytes.data() + 8 + 16, 8);
  EXPECT_EQ(tx, 1.0);

  InitialPoseMap loaded;
  ASSERT_TRUE(loadInitialPoses(path, limits(), loaded));
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_TRUE(loaded.at({100, 0}).T_a_c.matrix().isApprox(poses.at({100, 0}).T_a_c.matrix(),
                                                           1e-15));
  EXPECT_EQ(loaded.at({100, 0}).num_inliers, 12u);
  EXPECT_EQ(loaded.at({300, 1}).reprojected_corners, poses.at({300, 1}).reprojected_corners);
}

TEST(CalibrationCachesTest, DuplicateKeysKeepTheFirstRecord) {
  test_support::TemporaryDirectory dir;
  std::string bytes;
  put<std::uint64_t>(bytes, 2);
  // Two records with the same key (100, 0), written field by field: the key, then the corner, id
  // and radius lists, each behind its own count. Only x differs, 5 and then 6, so the loaded value
  // tells which record won.
  for (const double x : {5.0, 6.0}) {
    put<std::int64_t>(bytes, 100);
    put<std::uint64_t>(bytes, 0);
    put<std::uint64_t>(bytes, 1);
    put(bytes, x);
    put(bytes, 0.0);
    put<std::uint64_t>(bytes, 1);
    put<std::int32_t>(bytes, 0);
    put<std::uint64_t>(bytes, 1);
    put(bytes, 2.0);
  }
  put<std::uint64_t>(bytes, 0);
  writeBytes(dir / "c.cereal", bytes);
  CalibCornerMap detected, rejected;
  ASSERT_TRUE(loadCornerCache(dir / "c.cereal", limits(), detected, rejected));
  ASSERT_EQ(detected.size(), 1u);
  EXPECT_EQ(detected.at({100, 0}).corners[0].x(), 5.0);
}

// Truncated, foreign and hand-edited files fail with the file's name and the first mismatch; a
// list longer than the bytes left ends in the archive's read failure without allocating it.
TEST(CalibrationCachesTest, DamagedCornerCachesAreRefusedNamingTheFile) {
  test_support::TemporaryDirectory dir;
  const std::string path = dir / "detected_corners.cereal";
  CalibCornerMap detected, empty;
  detected[{200, 1}] = threeCorners();
  saveCornerCache(path, detected, empty);
  const std::string good = readBytes(path);

  struct Case {
    const char* what;
    std::string bytes;
    std::string message;
  };
  std::string badId = good, badCamera = good, badTime = good, hugeCount = good;
  const std::int32_t id = 144;
  // Offset 92 is the second id: 8 for the map count, 24 for key and corner count, 48 for three
  // corners, 8 for the id count and 4 for the first id. It turns 7 into 144, one past the last
  // valid id.
  std::memcpy(&badId[8 + 24 + 48 + 8 + 4], &id, 4);
  const std::uint64_t camera = 2;
  std::memcpy(&badCamera[16], &camera, 8);
  const std::int64_t time = 250;
  std::memcpy(&badTime[8], &time, 8);
  const std::uint64_t ids = 2;
  // Two ids for three corners (the rest of the record unchanged).
  std::string fewerIds = good.substr(0, 8 + 24 + 48);
  put<std::uint64_t>(fewerIds, ids);
  put<std::int32_t>(fewerIds, 3);
  put<std::int32_t>(fewerIds, 7);
  // The tail resumes at offset 100, where the radius count starts, so the three radii stay
  // readable and only the lengths disagree.
  fewerIds += good.substr(8 + 24 + 48 + 8 + 12);
  const std::uint64_t huge = 1ull << 60;
  // The corner count sits at offset 24 and leaves 108 bytes behind it. Reading them in steps of 8
  // succeeds 13 times and then finds 4, hence the "Read 4" expected below.
  std::memcpy(&hugeCount[8 + 16], &huge, 8);
  const std::string prefix = "Quorlis ERROR: " + path + ": ";
  const std::vector<Case> cases = {
      {"cut inside a coordinate", good.substr(0, 8 + 24 + 5),
       prefix + "Failed to read 8 bytes from input stream! Read 5"},
      {"cut inside the count", good.substr(0, 5),
       prefix + "Failed to read 8 bytes from input stream! Read 5"},
      {"foreign bytes", std::string("PK\x03\x04 not a cache at all....", 28),
       prefix + "camera 7809644666444607081 at time 7017860264845156384, but the dataset has 2 "
                "cameras"},
      {"corner id past the board", badId,
       prefix + "corner id 144 at time 200 camera 1 is not on the pattern (0 to 143)"},
      {"camera the dataset lacks", badCamera,
       prefix + "camera 2 at time 200, but the dataset has 2 cameras"},
      {"time that is no frame time", badTime,
       prefix + "time 250 is not a frame time of the dataset"},
      {"fewer ids than corners", fewerIds,
       prefix + "3 corners, 2 ids and 3 radii at time 200 camera 1"},
      {"huge corner count", hugeCount,
       prefix + "Failed to read 8 bytes from input stream! Read 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeBytes(path, c.bytes);
    const std::string message = loadError(path);
    // The numbers in this message come from text read as integers, so only its start is compared.
    // It also shows that the camera is checked before the time, which is no frame time either.
    if (std::string(c.what) == "foreign bytes") {
      EXPECT_EQ(message.rfind(prefix + "camera ", 0), 0u) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(CalibrationCachesTest, UnwritableCacheFailsNamingThePath) {
  test_support::TemporaryDirectory dir;
  const std::string path = dir / "missing-folder/detected_corners.cereal";
  try {
    // The parent folder does not exist and saving must not create it, so the write has to fail and
    // leave nothing at the path.
    saveCornerCache(path, {}, {});
    FAIL();
  } catch (const std::runtime_error& error) {
    EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    EXPECT_EQ(std::string(error.what()).rfind("Quorlis ERROR: ", 0), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace rigcal
