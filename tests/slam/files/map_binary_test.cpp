// The binary map: its exact bytes against a checked-in golden file, the round trip, the rules of
// the reader and writer, and damaged or hostile files.

#include "slam/files/map_binary.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "slam/files/internal/descriptor_numbering.h"
#include "slam/files/internal/pose_matrix.h"
#include "tests/slam/files/map_file_fixtures.h"
#include "tests/support/error_text.h"
#include "util/files.h"

namespace slam {
namespace {

using test_support::binaryOf;
using test_support::buildGoldenMap;
using test_support::errorOf;
using test_support::fieldAt;
using test_support::setFieldAt;

// Byte offsets of fields of the golden map (tests/slam/files/data/golden_map.bin), from its layout:
// version 28 bytes; descriptor size and count; four 8-byte descriptor entries; three map points of
// 72, 52 and 52 bytes; cameras of 172 and 164 bytes; then key frames.
constexpr std::size_t kDescriptorSize = 28;
// These offsets hold only for the golden map's own counts. Changing the fixture's observations,
// clouds or camera parameters moves the fields that follow, and the constants must move with them.
constexpr std::size_t kDescriptorCount = 32;
// Entries start at 36, after the count. Each holds a 4-byte index and 4 descriptor bytes, so the
// second index is at 36 + 8 = 44.
constexpr std::size_t kSecondDescriptorIndex = 44;
constexpr std::size_t kMapPointCount = 68;
constexpr std::size_t kFirstMapPoint = 72;
// A map point starts with a 4-byte id and three 8-byte coordinates, then its observation count at
// 28. Observations take 20 bytes each, so two of them make 32 + 40 = 72 bytes and one makes 52.
constexpr std::size_t kFirstMapPointObservations = kFirstMapPoint + 28;
constexpr std::size_t kFirstObservationIndex = kFirstMapPoint + 32;
constexpr std::size_t kSecondMapPoint = kFirstMapPoint + 72;
constexpr std::size_t kCameraCount = 248;
constexpr std::size_t kFirstCamera = 252;
// A 4-byte id, a 128-byte matrix of doubles and a 4-byte field come before the parameter count.
// The parameters are 8 bytes each: four give 140 + 32 = 172 bytes, three give 164.
constexpr std::size_t kFirstCameraParameterCount = kFirstCamera + 4 + 128 + 4;
constexpr std::size_t kSecondCamera = kFirstCamera + 172;
constexpr std::size_t kKeyFrameCount = 588;
constexpr std::size_t kFirstKeyFrame = 592;
// The 256 bytes are the size of two 4x4 matrices of doubles, after a 4-byte id and an 8-byte time.
// The predecessor comes next, followed by four bytes that tell whether a constraint exists.
constexpr std::size_t kFirstKeyFramePrevious = kFirstKeyFrame + 4 + 8 + 256;
constexpr std::size_t kFirstKeyFrameObservations = kFirstKeyFramePrevious + 8;
// A record has 9 bytes before its measurement count, the last four of them being the map point id.
// Measurements take 12 bytes each, so the first record, with two, is 9 + 4 + 24 = 37 bytes and the
// second, with one, is 25.
constexpr std::size_t kFirstRecordMeasurements = kFirstKeyFrameObservations + 4 + 9;
constexpr std::size_t kFirstRecordMapPoint = kFirstRecordMeasurements - 4;
constexpr std::size_t kSecondRecordMapPoint = kFirstRecordMeasurements + 4 + 24 + 5;
constexpr std::size_t kFirstLoopClosureCount = kFirstKeyFrameObservations + 4 + 37 + 25;
constexpr std::size_t kFirstPointCount = kFirstLoopClosureCount + 4;
// Three points of three floats fill 36 bytes, as do three normals; the colours after them take 3
// bytes a point, which is the 9 below.
constexpr std::size_t kFirstNormalCount = kFirstPointCount + 4 + 36;
constexpr std::size_t kFirstColourCount = kFirstNormalCount + 4 + 36;
constexpr std::size_t kFirstPoseSource = kFirstColourCount + 4 + 9;
constexpr std::size_t kSecondKeyFrame = kFirstPoseSource + 1 + 209 + 3;
constexpr std::size_t kSecondKeyFramePrevious = kSecondKeyFrame + 268;

std::string golden() {
  return util::readFile(test_support::mapFileDataPath("golden_map.bin"));
}

// Reads `bytes` into `map`; "false" for a false result, "true" for success, else the error text.
std::string readOutcome(SlamMap& map, const std::string& bytes, bool skipVersionCheck = false) {
  // A string stream can seek, so through this helper the reader can learn how many bytes are left.
  // The unseekable case has its own test.
  std::istringstream stream(bytes);
  try {
    return readBinary(map, stream, skipVersionCheck) ? "true" : "false";
  } catch (const std::exception& error) {
    // Catching std::exception also takes in the out-of-range error of a failed table lookup, not
    // just the reader's own errors.
    return error.what();
  }
}

// Uses a new map for each call, so nothing left by a failed read can influence the next case.
std::string readOutcome(const std::string& bytes, bool skipVersionCheck = false) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  return readOutcome(*map, bytes, skipVersionCheck);
}

TEST(MapBinary, EmptyMapIsFortyEightBytes) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  const std::string bytes = binaryOf(*map);
  // The version is stored as a length and one 32-bit integer per character, 28 bytes for "1.53.1".
  // The five zeros are the descriptor size and the counts of descriptors, map points, cameras and
  // key frames: 28 + 20 = 48.
  std::vector<std::int32_t> expected = {6, '1', '.', '5', '3', '.', '1', 0, 0, 0, 0, 0};
  ASSERT_EQ(bytes.size(), 48u);
  EXPECT_EQ(bytes, std::string(reinterpret_cast<const char*>(expected.data()), 48));

  // Loading into a filled map replaces its contents instead of merging with them, so reading the
  // empty file must leave no records.
  std::unique_ptr<SlamMap> loaded = buildGoldenMap();
  EXPECT_EQ(readOutcome(*loaded, bytes), "true");
  EXPECT_EQ(loaded->keyFrameCount() + loaded->mapPointCount() + loaded->cameraCount(), 0u);
}

TEST(MapBinary, GoldenMapBytes) {
  std::unique_ptr<SlamMap> map = buildGoldenMap();
  testing::internal::CaptureStderr();
  const std::string bytes = binaryOf(*map);
  // Once, for camera 600000 only.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: Large camera ID detected. This is likely break in map load\n");
  if (std::getenv("QUORLIS_UPDATE_MAP_GOLDENS")) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // golden() reads them back. With the variable set, the comparison below just confirms that
    // write; the field checks after it still test the layout.
    std::ofstream(test_support::mapFileDataPath("golden_map.bin"), std::ios::binary) << bytes;
  }
  // A fatal check, since the offsets below mean nothing once the bytes differ.
  ASSERT_EQ(bytes, golden());

  // The layout, field by field where it matters.
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kDescriptorSize), 4);
  // Four stored descriptors, each once.
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kDescriptorCount), 4);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondDescriptorIndex), 2);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kMapPointCount), 3);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstMapPoint), 10);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstMapPointObservations), 2);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondMapPoint), 11);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kCameraCount), 2);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstCamera), 3);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondCamera), 600000);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kKeyFrameCount), 3);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstKeyFrame), 1);
  // No predecessor, no constraint.
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstKeyFramePrevious), 0);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstKeyFramePrevious + 4), 0);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstRecordMapPoint), 10);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstRecordMeasurements), 2);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstPointCount), 3);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstNormalCount), 3);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstColourCount), 3);
  // Grey 128 as three bytes.
  EXPECT_EQ(bytes.substr(kFirstColourCount + 4, 3), "\x80\x80\x80");
  EXPECT_EQ(fieldAt<std::uint8_t>(bytes, kFirstPoseSource), 1);
  // Kinds 3, 2, 4 after the 209-byte payload.
  EXPECT_EQ(bytes.substr(kFirstPoseSource + 210, 3), std::string("\x01\x00\x00", 3));
  // This offset is a sum over all of the first key frame, so finding id 2 here confirms the length
  // of every section before it.
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondKeyFrame), 2);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondKeyFramePrevious), 1);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kSecondKeyFramePrevious + 4), 1);
}

TEST(MapBinary, GoldenRoundTrip) {
  const std::string bytes = golden();
  std::unique_ptr<SlamMap> map = SlamMap::create();
  ASSERT_EQ(readOutcome(*map, bytes), "true");

  // The same map, except for the camera ids that loading raises.
  std::unique_ptr<SlamMap> shifted = buildGoldenMap(kLoadedCameraIdOffset);
  const std::string rewritten = binaryOf(*map);
  EXPECT_EQ(rewritten, binaryOf(*shifted));
  // A second load must change nothing: ids raised once are already at or above the offset and are
  // not raised again.
  std::unique_ptr<SlamMap> again = SlamMap::create();
  ASSERT_EQ(readOutcome(*again, rewritten), "true");
  EXPECT_EQ(binaryOf(*again), rewritten);

  // What the file does not keep comes back in its documented state.
  ASSERT_TRUE(map->hasCamera(1000003));
  ASSERT_TRUE(map->hasCamera(1600000));
  // The camera ids inside measurements are raised together with the cameras themselves, 3 to
  // 1000003; otherwise observations would name cameras that the map does not have.
  EXPECT_EQ(map->observation(1, 10).entries.at(0).cameraId, 1000003);
  EXPECT_EQ(map->observation(1, 10).entries.at(1).cameraId, 1600000);
  EXPECT_TRUE(map->observation(1, 10).distanceFixed);
  EXPECT_EQ(map->descriptorAt(10, 1).feature.logScale, 0.875f);
  EXPECT_EQ(map->descriptorAt(10, 1).feature.reserved, 0.0f);
  EXPECT_EQ(map->constraint(1, 2).kind, KeyFrameConstraint::RELATIVE_POSE);
  // Key frame 3 still has key frame 2 as its predecessor, so a link without a constraint survives
  // as exactly that.
  EXPECT_FALSE(map->hasConstraint(2, 3));
  // Compares addresses: the predecessor must be the loaded map's own key frame, not a separate
  // copy with the same id.
  EXPECT_EQ(map->keyFrame(3, false).previous, &map->keyFrame(2, false));
  EXPECT_EQ(map->loopClosuresOf(3).begin()->second.score, 1.0);
  const KeyFramePointCloud& cloud = *map->keyFrame(1, false).pointCloud;
  EXPECT_EQ(cloud.colors.channels(), 3);
  EXPECT_EQ(cloud.colors.rgbAt(0), 0x808080u);
  // The file goes from the colours straight to the pose sources and holds no mean, so this value
  // has to be computed from the points on loading.
  EXPECT_TRUE(cloud.mean.isApprox(Eigen::Vector3f(0.0f, 2.5f / 3.0f, 2.0f)));
  // Zero counts come back as a null cloud, not as an empty one, so users of a loaded map must
  // check the pointer.
  EXPECT_EQ(map->keyFrame(3, false).pointCloud, nullptr);
  std::vector<std::int32_t> kinds;
  for (std::int32_t id = 1; id <= 3; ++id) {
    for (const PoseSource& source : map->poseSources(id)) kinds.push_back(source.kind);
  }
  EXPECT_EQ(kinds, (std::vector<std::int32_t>{1, 3, 2, 4}));
  EXPECT_TRUE(map->findPoseSource(1, 1)->sample.hasOrientation);
  EXPECT_EQ(map->findPoseSource(1, 1)->sample.positionCovariance(1, 0), 4.0);
}

TEST(MapBinary, LargeCameraIdsKeepTheirIds) {
  std::unique_ptr<SlamMap> map = buildGoldenMap(kLoadedCameraIdOffset);
  std::unique_ptr<SlamMap> loaded = SlamMap::create();
  ASSERT_EQ(readOutcome(*loaded, binaryOf(*map)), "true");
  std::vector<std::int32_t> ids;
  // Iteration order is part of the check: the ids must come out ascending and without a second
  // offset, so 1000003 does not become 2000003.
  for (const auto& [id, camera] : loaded->cameras()) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<std::int32_t>{1000003, 1600000}));
}

TEST(MapBinary, WithoutCloudsEveryKeyFrameWritesZeroCounts) {
  std::unique_ptr<SlamMap> map = buildGoldenMap();
  testing::internal::CaptureStderr();
  const std::string bytes = binaryOf(*map, false);
  testing::internal::GetCapturedStderr();
  // The first key frame's cloud of 3 points with normals and colours is gone: 36 + 36 + 9 bytes.
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstPointCount), 0);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstPointCount + 4), 0);
  EXPECT_EQ(fieldAt<std::int32_t>(bytes, kFirstPointCount + 8), 0);
  // The 24 + 6 bytes belong to the second key frame's cloud: two points of 12 bytes and two
  // colours of 3, without normals.
  EXPECT_EQ(bytes.size(), golden().size() - 81 - (24 + 6));
  std::unique_ptr<SlamMap> loaded = SlamMap::create();
  ASSERT_EQ(readOutcome(*loaded, bytes), "true");
  for (const auto& [id, keyFrame] : loaded->keyFrames()) EXPECT_EQ(keyFrame.pointCloud, nullptr);
}

TEST(MapBinary, VersionText) {
  const std::string bytes = golden();
  struct Case {
    std::vector<std::int32_t> header;
    const char* shown;
  };
  // The headers differ in length on purpose: "1.53" and "1.53.10" would slip past a comparison of
  // just the common prefix. In the last one, '1' + 256 is 305, whose low byte is again the
  // character '1'.
  for (const Case& c : std::vector<Case>{{{6, '1', '.', '5', '3', '.', '2'}, "1.53.2"},
                                         {{4, '1', '.', '5', '3'}, "1.53"},
                                         {{7, '1', '.', '5', '3', '.', '1', '0'}, "1.53.10"},
                                         {{6, '1' + 256, '.', '5', '3', '.', '1'}, "(match)"}}) {
    // Replaces the golden header, 28 bytes long, and keeps the rest of the file unchanged.
    const std::string file =
        std::string(reinterpret_cast<const char*>(c.header.data()), 4 * c.header.size()) +
        bytes.substr(28);
    SCOPED_TRACE(c.shown);
    // Only the low byte of each character counts.
    const std::string expected = std::string(c.shown) == "(match)"
                                     ? "true"
                                     : "Quorlis error: Binary map version (" +
                                           std::string(c.shown) +
                                           ") must be the same as the SDK version (1.53.1)";
    EXPECT_EQ(readOutcome(file), expected);
    // Skipping the check ignores the text but not its length. The reader must still step over the
    // stated number of characters, or all later fields would be read from the wrong place.
    EXPECT_EQ(readOutcome(file, true), "true");
  }
}

TEST(MapBinary, WriterRefusesInconsistentRecords) {
  struct Case {
    const char* name;
    void (*damage)(SlamMap&);
    const char* error;
  };
  // Each entry breaks one rule: a camera needs a model, an observation must name a map point in
  // the map, and normals or colours must be absent or match the number of points.
  const std::vector<Case> cases = {
      {"camera without model", [](SlamMap& map) { map.cameras().begin()->second.model.reset(); },
       "Quorlis error: x:1411"},
      {"observation of a map point that is not in the map",
       [](SlamMap& map) { map.addObservation(2, 99).entries.push_back({}); },
       "Quorlis error: x:1412"},
      {"normals for part of the points",
       [](SlamMap& map) { map.keyFrame(1, false).pointCloud->normals.pop_back(); },
       "Quorlis error: x:1413"},
      {"colours for part of the points",
       [](SlamMap& map) { map.keyFrame(2, false).pointCloud->colors.pushRgb(1); },
       "Quorlis error: x:1414"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The damage changes the map itself, so each case starts from a new one.
    std::unique_ptr<SlamMap> map = buildGoldenMap(kLoadedCameraIdOffset);
    c.damage(*map);
    std::ostringstream stream;
    EXPECT_EQ(errorOf([&] { writeBinary(*map, stream, true); }), c.error);
  }
}

TEST(MapBinary, WriterStopsOnAFailedStream) {
  std::unique_ptr<SlamMap> map = buildGoldenMap(kLoadedCameraIdOffset);
  std::ostringstream stream;
  // The stream is bad before the first byte. The writer reports this by returning false, whereas
  // inconsistent records make it throw.
  stream.setstate(std::ios::badbit);
  EXPECT_FALSE(writeBinary(*map, stream, true));
}

TEST(MapBinary, ReaderRefusesDamagedRecords) {
  struct Case {
    const char* name;
    std::size_t offset;
    std::int32_t value;
    const char* outcome;
  };
  // Contradictory values end in an error text, while a predecessor that is not loaded yet gives a
  // plain false. Key frame 2 cannot name key frame 3, which follows it in the file, so
  // predecessors have to be stored first. Descriptor index 0 has an error of its own; 9 passes
  // that check and fails in the hash map's lookup, whose message belongs to the library.
  const std::vector<Case> cases = {
      {"descriptor index given twice", kSecondDescriptorIndex, 1, "Quorlis error: x:1415"},
      {"map point id given twice", kSecondMapPoint, 10, "Quorlis error: x:1416"},
      {"descriptor index 0", kFirstObservationIndex, 0, "Quorlis error: x:1417"},
      {"descriptor index not in the table", kFirstObservationIndex, 9,
       "absl::container_internal::raw_hash_map<>::at"},
      {"100 camera parameters", kFirstCameraParameterCount, 100, "Quorlis error: x:1418"},
      {"-1 camera parameters", kFirstCameraParameterCount, -1, "Quorlis error: x:1418"},
      {"pinhole with 3 parameters", kFirstCameraParameterCount, 3, "Quorlis error: x:28"},
      {"key frame id 0", kFirstKeyFrame, 0, "Quorlis error: x:1419"},
      {"observation without measurements", kFirstRecordMeasurements, 0, "Quorlis error: x:1420"},
      {"normals for part of the points", kFirstNormalCount, 2, "Quorlis error: x:1421"},
      {"colours for part of the points", kFirstColourCount, 1, "Quorlis error: x:1422"},
      {"link to a key frame not loaded yet", kSecondKeyFramePrevious, 3, "false"},
      {"link to a key frame that does not exist", kSecondKeyFramePrevious, 99, "false"},
      {"link to itself", kSecondKeyFramePrevious, 2, "false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = golden();
    // Overwrites four bytes in place, so the file keeps its length and just this one field is
    // wrong.
    setFieldAt(bytes, c.offset, c.value);
    EXPECT_EQ(readOutcome(bytes), c.outcome);
  }
}

TEST(MapBinary, RecordWithoutMapPointIsDropped) {
  std::string bytes = golden();
  // Zero stands for "no map point" in a record. The reader still has to consume the record's
  // measurements to stay in step with the fields behind it, and the list below then holds just the
  // first record's point.
  setFieldAt(bytes, kSecondRecordMapPoint, std::int32_t{0});
  std::unique_ptr<SlamMap> map = SlamMap::create();
  ASSERT_EQ(readOutcome(*map, bytes), "true");
  EXPECT_EQ(map->mapPointIdList(1), (std::vector<std::int32_t>{10}));
}

// Every prefix of the golden map is refused with a false result, whatever field it cuts.
TEST(MapBinary, EveryTruncationFails) {
  const std::string bytes = golden();
  // Starts at the empty file and stops one byte short of the full one, which is the first length
  // that loads.
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    SCOPED_TRACE(length);
    ASSERT_EQ(readOutcome(bytes.substr(0, length)), "false");
  }
}

// A stream that cannot seek, so the reader does not know how much is left.
class UnseekableBuffer : public std::streambuf {
 public:
  // The read pointers are set in the body, after bytes_ has taken over the text, because moving a
  // short string can change the address of its characters.
  explicit UnseekableBuffer(std::string bytes) : bytes_(std::move(bytes)) {
    setg(bytes_.data(), bytes_.data(), bytes_.data() + bytes_.size());
  }

 private:
  // Owned by the buffer, so a temporary such as a substr result can be passed in and the read
  // pointers stay valid as long as the buffer lives.
  std::string bytes_;
};

TEST(MapBinary, UnseekableStreams) {
  std::unique_ptr<SlamMap> map = SlamMap::create();
  const std::string bytes = golden();
  {
    UnseekableBuffer buffer(bytes);
    std::istream stream(&buffer);
    ASSERT_TRUE(readBinary(*map, stream, false));
    EXPECT_EQ(binaryOf(*map), binaryOf(*buildGoldenMap(kLoadedCameraIdOffset)));
  }
  // The cuts fall inside the 28-byte version header, in the middle of the file and just before its
  // last byte. With no size to compare counts against, the reader notices them by running out of
  // data.
  for (const std::size_t length : {std::size_t{20}, bytes.size() / 2, bytes.size() - 1}) {
    UnseekableBuffer buffer(bytes.substr(0, length));
    std::istream stream(&buffer);
    EXPECT_FALSE(readBinary(*map, stream, false)) << length;
  }
}

TEST(MapBinary, DescriptorsAreNumberedByStorage) {
  // Two arrays with equal bytes at different addresses. They must get different numbers, because
  // numbering goes by pointer and never compares contents.
  const std::uint8_t first[4] = {1, 2, 3, 4};
  const std::uint8_t equalContent[4] = {1, 2, 3, 4};
  map_files::DescriptorNumbering numbering;
  // Numbers start at 1, in order of first use, which keeps 0 free as the index that the reader
  // refuses. Asking again for a known pointer returns its earlier number.
  EXPECT_EQ(numbering.number(first), 1);
  EXPECT_EQ(numbering.number(equalContent), 2);
  EXPECT_EQ(numbering.number(first), 1);
  EXPECT_EQ(numbering.byNumber(), (std::vector<const std::uint8_t*>{first, equalContent}));
}

// Random rotations, unit and a few 1e-12 off unit as a live map holds them: the matrix written for
// each comes back from the pose read from it bit for bit, and it differs from the matrix of the
// pose itself only in the last bits. The plain matrix-quaternion-matrix conversion reproduces
// about a fifth of them.
TEST(MapBinary, StoredPoseMatricesComeBackBitForBit) {
  // A fixed seed makes the counts below repeat from run to run with the same standard library.
  std::mt19937_64 random(5);
  std::normal_distribution<double> normal;
  constexpr int kPoses = 20000;
  int plainRoundTrips = 0, stored = 0;
  double largestChange = 0.0;
  for (int k = 0; k < kPoses; ++k) {
    Eigen::Quaterniond q(normal(random), normal(random), normal(random), normal(random));
    // Every third pose is a tiny turn, about a thousandth, so near-identity rotations are covered
    // as well as arbitrary ones.
    if (k % 3 == 0) q = Eigen::Quaterniond(1.0, 1e-3 * normal(random), 1e-3 * normal(random), 0.0);
    // Dividing by the norm makes the quaternion unit length; the other factor then moves it off by
    // about 1e-12.
    q.coeffs() *= (1.0 + 1e-12 * normal(random)) / q.norm();
    const util::Transform pose =
        util::Transform::make(Eigen::Vector3d(normal(random), normal(random), normal(random)), q);
    const util::Transform::Matrix4 plain = util::Transform::toMatrix(pose);
    const util::Transform::Matrix4 plainAgain =
        util::Transform::toMatrix(util::Transform::fromMatrix(plain));
    // memcmp compares the stored bits, so it tells 0.0 from -0.0, which == on doubles would treat
    // as equal.
    plainRoundTrips += std::memcmp(plain.data(), plainAgain.data(), sizeof plain) == 0;
    const util::Transform::Matrix4 written = map_files::storedMatrixOf(pose);
    // Follows what saving, loading and saving again does to a pose: the matrix is turned into a
    // pose and that pose into a matrix to be written.
    const util::Transform::Matrix4 rewritten =
        map_files::storedMatrixOf(map_files::poseOfStoredMatrix(written));
    stored += std::memcmp(written.data(), rewritten.data(), sizeof written) == 0;
    largestChange = std::max(largestChange, (written - plain).cwiseAbs().maxCoeff());
  }
  std::printf("pose matrices back bit for bit: %d of %d written, %d with the plain conversions\n",
              stored, kPoses, plainRoundTrips);
  // At least 19900 of the 20000 must match, so up to 100 poses may have no matrix that reproduces
  // itself.
  EXPECT_GE(stored, kPoses * 995 / 1000);
  // Guards the test itself: if the plain conversion matched most poses too, these samples would no
  // longer show a difference between the two methods.
  EXPECT_LT(plainRoundTrips, kPoses / 2);
  EXPECT_LT(largestChange, 1e-14);
}

}  // namespace
}  // namespace slam
