// Map files on a generated map of 200 key frames, each with a 20,000-point cloud with normals and
// RGB colours, and 20,000 map points with 5 observations (32-byte descriptors) each:
//   - the binary map written and read through writeBinary / readBinary, in memory;
//   - the same records through a cereal binary archive, the baseline;
//   - each point-cloud export (CSV, PLY, PCD) and the sparse PLY, into a temporary file;
//   - a read of the map with its descriptor count inflated to 2^31 - 1, which must fail at once.
// Counters: MB/s of the binary map bytes (both ways), file sizes, heap allocations per run.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <cereal/archives/binary.hpp>
#include <cereal/types/array.hpp>
#include <cereal/types/vector.hpp>

#include "bench/heap_allocation_counter.h"
#include "slam/files/map_binary.h"
#include "slam/files/point_cloud_export.h"
#include "slam/map/slam_map.h"

namespace {

// Together these give 4 million cloud points and 100,000 observations, with 3.2 MB of descriptor
// bytes.
constexpr int kKeyFrames = 200;
constexpr int kCloudPoints = 20000;
constexpr int kMapPoints = 20000;
constexpr int kObservations = 5;
constexpr std::uint64_t kDescriptorLength = 32;

// The generator has a fixed seed and feeds all values in sequence, so adding or reordering a draw
// changes everything generated after it.
std::unique_ptr<slam::SlamMap> generateMap() {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  slam::CameraRecord& camera = map->addCamera(1000000);
  const double pinhole[4] = {458.0, 457.0, 367.0, 248.0};
  camera.model = slam::createCameraModel(slam::kPinholeModelKind, pinhole, 4);
  // Ids start at 1, which leaves 0 free to mean no predecessor in the cereal records.
  for (int k = 1; k <= kKeyFrames; ++k) {
    slam::KeyFrame& keyFrame = map->addKeyFrame(k);
    keyFrame.time = 0.1 * k;
    // Each key frame moves 0.1 m along x and turns 0.01 rad about z, so key frame 200 stands at x
    // = 20 m, turned by 2 rad.
    keyFrame.pose = util::Transform::make(
        Eigen::Vector3d(0.1 * k, 0.0, 1.0),
        Eigen::Quaterniond(Eigen::AngleAxisd(0.01 * k, Eigen::Vector3d::UnitZ())));
    keyFrame.odometryPose = keyFrame.pose;
    auto cloud = std::make_shared<slam::KeyFramePointCloud>();
    cloud->points.reserve(kCloudPoints);
    cloud->normals.reserve(kCloudPoints);
    for (int i = 0; i < kCloudPoints; ++i) {
      cloud->points.emplace_back(unit(rng), unit(rng), 2.0f + unit(rng));
      cloud->normals.push_back(Eigen::Vector3f(unit(rng), unit(rng), -1.0f).normalized());
      // The mask keeps the low 24 bits, one byte for each of the three colour channels.
      cloud->colors.pushRgb(static_cast<std::uint32_t>(rng()) & 0xffffff);
    }
    keyFrame.pointCloud = cloud;
    // The first key frame has no predecessor, so 200 key frames form a chain of 199 constraints.
    if (k > 1) {
      map->setPreviousKeyFrame(k, k - 1);
      map->addConstraint(k - 1, k).setRelativePose(util::Transform::identity(), {});
    }
  }
  std::uint8_t descriptor[kDescriptorLength];
  for (int id = 1; id <= kMapPoints; ++id) {
    map->addMapPoint(id).position = Eigen::Vector3d(unit(rng), unit(rng), 3.0 + unit(rng));
    for (int j = 0; j < kObservations; ++j) {
      for (std::uint8_t& byte : descriptor) byte = static_cast<std::uint8_t>(rng());
      slam::FeatureRecord feature;
      feature.viewDirection = Eigen::Vector3f(unit(rng), unit(rng), 1.0f).normalized();
      map->addDescriptor(id, feature, descriptor, kDescriptorLength);
      // The five values of j give five consecutive numbers modulo 200, so a point is never
      // observed twice by the same key frame. Point 39 is seen by key frames 196 to 200 and point
      // 40 wraps round to 1 to 5. Over all points each key frame gets 500 observations.
      const std::int32_t keyFrameId = 1 + (id * kObservations + j) % kKeyFrames;
      slam::Observation& observation = map->addObservation(keyFrameId, id);
      observation.entries.push_back({1000000, unit(rng), unit(rng)});
    }
  }
  return map;
}

// An input stream buffer over bytes held elsewhere, so that reads do not time a copy of them. It
// seeks, as file streams do, so the reader knows the size.
class MemoryBuffer : public std::streambuf {
 public:
  // Keeps only pointers into the string, which must outlive the buffer and stay unchanged. The
  // cast is needed because setg takes non-const pointers; the buffer itself only reads. No refill
  // is defined, so reading stops with end of file after the last byte.
  explicit MemoryBuffer(const std::string& bytes) {
    char* begin = const_cast<char*>(bytes.data());
    setg(begin, begin, begin + bytes.size());
  }

 protected:
  // Works out the target from the start, the current position or the end, and returns it as an
  // offset from the start. With 10 bytes, an offset of -4 from the end gives 6, and 0 from the end
  // gives the size, 10. The open mode is ignored because there is only a read area.
  pos_type seekoff(off_type offset, std::ios_base::seekdir direction,
                   std::ios_base::openmode) override {
    char* base = direction == std::ios_base::beg   ? eback()
                 : direction == std::ios_base::cur ? gptr()
                                                   : egptr();
    // The position just past the last byte is valid, as a size query seeks there. A target outside
    // the bytes returns -1 and leaves the read position where it was.
    if (base + offset < eback() || base + offset > egptr()) return pos_type(off_type(-1));
    setg(eback(), base + offset, egptr());
    return pos_type(gptr() - eback());
  }
  // The base class version fails by default, so without this override an absolute seekg, such as
  // the return to the start after a size query, would not work.
  pos_type seekpos(pos_type position, std::ios_base::openmode mode) override {
    return seekoff(off_type(position), std::ios_base::beg, mode);
  }
};

// The map is generated on the first call and then shared. The benchmarks call this, directly or
// through the shared bytes, before their timed loops, so generation is not measured.
slam::SlamMap& sharedMap() {
  static const std::unique_ptr<slam::SlamMap> map = generateMap();
  return *map;
}

// Written with the same arguments as in the write benchmark, so the size of these bytes also
// serves as the size of its output.
const std::string& sharedBytes() {
  static const std::string bytes = [] {
    std::ostringstream stream;
    slam::writeBinary(sharedMap(), stream, true);
    return stream.str();
  }();
  return bytes;
}

// The rate counter divides the total over all iterations by the elapsed time. For example, 300 MB
// in 5 iterations that take 3 s give 1500 / 3 = 500 MB/s.
void reportBytes(benchmark::State& state, std::size_t bytes) {
  state.counters["MB/s"] = benchmark::Counter(
      static_cast<double>(bytes) * 1e-6 * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate);
  state.counters["file MB"] = static_cast<double>(bytes) * 1e-6;
}

// The stream is new in each run, so the growth of its buffer is part of the measurement.
void BM_BinaryWrite(benchmark::State& state) {
  slam::SlamMap& map = sharedMap();
  bench::measureWithAllocations(state, [&] {
    std::ostringstream stream;
    if (!slam::writeBinary(map, stream, true)) state.SkipWithError("write failed");
    benchmark::DoNotOptimize(stream.tellp());
  });
  reportBytes(state, sharedBytes().size());
}

// The target map is created once, outside the measured function, so from the second run on the
// reader meets a map that an earlier read has filled.
void BM_BinaryRead(benchmark::State& state) {
  const std::string& bytes = sharedBytes();
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  bench::measureWithAllocations(state, [&] {
    MemoryBuffer buffer(bytes);
    std::istream stream(&buffer);
    if (!slam::readBinary(*map, stream, false)) state.SkipWithError("read failed");
  });
  reportBytes(state, bytes.size());
}

// Here a read that succeeds is the error. The bytes are copied first because the shared ones must
// stay intact for the other benchmarks.
void BM_BinaryReadInflatedCount(benchmark::State& state) {
  std::string bytes = sharedBytes();
  // The descriptor count follows the 28-byte version and the descriptor size.
  constexpr std::size_t kDescriptorCountOffset = 32;
  const std::int32_t inflated = 0x7fffffff;
  // Four bytes replace four bytes, so everything after the count keeps its offset.
  bytes.replace(kDescriptorCountOffset, 4, reinterpret_cast<const char*>(&inflated), 4);
  std::unique_ptr<slam::SlamMap> map = slam::SlamMap::create();
  bench::measureWithAllocations(state, [&] {
    MemoryBuffer buffer(bytes);
    std::istream stream(&buffer);
    if (slam::readBinary(*map, stream, false)) state.SkipWithError("inflated count accepted");
  });
}

// --- The cereal baseline over the same records ---

struct CerealCloud {
  std::vector<Eigen::Vector3f> points;
  std::vector<Eigen::Vector3f> normals;
  std::vector<std::uint8_t> colours;
};

// The observations are flattened into parallel lists: one id and distance per observation, one
// camera id and two coordinates per entry. With the single entry per observation that generateMap
// makes, a key frame holds 500 ids, 500 distances, 500 camera ids and 1000 coordinates.
struct CerealKeyFrame {
  std::int32_t id = 0;
  double time = 0;
  std::array<double, 7> pose{};
  std::array<double, 7> odometryPose{};
  // Stays 0 for a key frame without a predecessor, in which case the constraint and weights below
  // stay zero too.
  std::int32_t previousId = 0;
  std::array<double, 7> constraint{};
  std::array<float, 18> weights{};
  std::vector<std::int32_t> mapPointIds;
  std::vector<float> distances;
  std::vector<std::int32_t> cameraIds;
  std::vector<float> coordinates;
  CerealCloud cloud;
};

// Each descriptor adds one index and four floats, the view direction followed by the log scale, so
// five descriptors give 5 indices and 20 floats.
struct CerealMapPoint {
  std::int32_t id = 0;
  std::array<double, 3> position{};
  std::vector<std::int32_t> descriptorIndices;
  std::vector<float> directions;
};

struct CerealMap {
  // The descriptors of all points lie end to end. Indices count from 1, so the descriptor with
  // index n starts at byte (n - 1) * 32.
  std::vector<std::uint8_t> descriptors;
  std::vector<CerealMapPoint> mapPoints;
  std::vector<CerealKeyFrame> keyFrames;
};

template <class Archive>
void serialize(Archive& archive, CerealCloud& cloud) {
  // Contiguous floats as one block, as cereal stores arithmetic vectors.
  auto block = [&](std::vector<Eigen::Vector3f>& vectors) {
    // The same code saves and loads. When saving, the count is written and the resize changes
    // nothing; when loading, the archive overwrites the count and the resize must make room before
    // the block is read into the vector.
    std::uint64_t count = vectors.size();
    archive(count);
    vectors.resize(count);
    archive(cereal::binary_data(vectors.data(), count * sizeof(Eigen::Vector3f)));
  };
  block(cloud.points);
  block(cloud.normals);
  archive(cloud.colours);
}

// The order of the arguments is the stored layout. Saving and loading share this function, so they
// cannot drift apart.
template <class Archive>
void serialize(Archive& archive, CerealKeyFrame& k) {
  archive(k.id, k.time, k.pose, k.odometryPose, k.previousId, k.constraint, k.weights,
          k.mapPointIds, k.distances, k.cameraIds, k.coordinates, k.cloud);
}

template <class Archive>
void serialize(Archive& archive, CerealMapPoint& p) {
  archive(p.id, p.position, p.descriptorIndices, p.directions);
}

template <class Archive>
void serialize(Archive& archive, CerealMap& map) {
  archive(map.descriptors, map.mapPoints, map.keyFrames);
}

// Translation first, then the quaternion with w last.
std::array<double, 7> poseValues(const util::Transform& pose) {
  return {pose.translation.x(), pose.translation.y(), pose.translation.z(), pose.rotation.x(),
          pose.rotation.y(),    pose.rotation.z(),    pose.rotation.w()};
}

// Flattens the map into plain records, so that the cereal benchmarks time only the archive and not
// the walk through the map.
CerealMap cerealRecords(slam::SlamMap& map) {
  CerealMap records;
  std::int32_t index = 0;
  for (const auto& [id, mapPoint] : map.mapPoints()) {
    CerealMapPoint point;
    point.id = id;
    point.position = {mapPoint.position.x(), mapPoint.position.y(), mapPoint.position.z()};
    for (const slam::DescriptorView view : map.descriptors(id)) {
      records.descriptors.insert(records.descriptors.end(), view.descriptorBytes(),
                                 view.descriptorBytes() + map.descriptorLength());
      // The counter runs over the whole map and is raised before use. With five descriptors per
      // point, the first point gets 1 to 5 and the second 6 to 10, matching the order of the bytes
      // appended above.
      point.descriptorIndices.push_back(++index);
      for (int i = 0; i < 3; ++i) point.directions.push_back(view.feature.viewDirection[i]);
      point.directions.push_back(view.feature.logScale);
    }
    records.mapPoints.push_back(std::move(point));
  }
  for (const auto& [id, keyFrame] : map.keyFrames()) {
    CerealKeyFrame record;
    record.id = id;
    record.time = keyFrame.time;
    record.pose = poseValues(keyFrame.pose);
    record.odometryPose = poseValues(keyFrame.odometryPose);
    if (keyFrame.previous) {
      record.previousId = keyFrame.previous->id;
      const slam::KeyFrameConstraint& constraint = map.constraint(record.previousId, id);
      record.constraint = poseValues(constraint.relativePose.measurement);
      record.weights = constraint.relativePose.weights;
    }
    for (const std::int32_t mapPointId : map.mapPointIdList(id)) {
      const slam::Observation& observation = map.observation(id, mapPointId);
      record.mapPointIds.push_back(mapPointId);
      record.distances.push_back(observation.distance);
      for (const slam::ObservationEntry& entry : observation.entries) {
        record.cameraIds.push_back(entry.cameraId);
        record.coordinates.push_back(entry.x);
        record.coordinates.push_back(entry.y);
      }
    }
    // The cloud pointer is not checked, so every key frame must have a cloud, as those of
    // generateMap do.
    record.cloud.points = keyFrame.pointCloud->points;
    record.cloud.normals = keyFrame.pointCloud->normals;
    record.cloud.colours = keyFrame.pointCloud->colors.bytes();
    records.keyFrames.push_back(std::move(record));
  }
  return records;
}

const CerealMap& sharedRecords() {
  static const CerealMap records = cerealRecords(sharedMap());
  return records;
}

const std::string& sharedCerealBytes() {
  static const std::string bytes = [] {
    std::ostringstream stream;
    cereal::BinaryOutputArchive archive(stream);
    // The shared records are const while the serialize functions take non-const references, so a
    // copy is archived.
    CerealMap records = sharedRecords();
    archive(records);
    return stream.str();
  }();
  return bytes;
}

// The copy of the records is made before the measurement, so only archiving is timed.
void BM_CerealWrite(benchmark::State& state) {
  CerealMap records = sharedRecords();
  bench::measureWithAllocations(state, [&] {
    std::ostringstream stream;
    cereal::BinaryOutputArchive archive(stream);
    archive(records);
    benchmark::DoNotOptimize(stream.tellp());
  });
  reportBytes(state, sharedCerealBytes().size());
}

// The result is a set of plain records, not a SlamMap, so the baseline leaves out the work of
// building map structures. The records are created and destroyed inside the run, so their
// allocations belong to it.
void BM_CerealRead(benchmark::State& state) {
  const std::string& bytes = sharedCerealBytes();
  bench::measureWithAllocations(state, [&] {
    MemoryBuffer buffer(bytes);
    std::istream stream(&buffer);
    cereal::BinaryInputArchive archive(stream);
    CerealMap records;
    archive(records);
    benchmark::DoNotOptimize(records.keyFrames.data());
  });
  reportBytes(state, bytes.size());
}

// --- Exports ---

void BM_Export(benchmark::State& state, slam::PointCloudFormat format, bool sparse,
               const char* name) {
  // The name makes the path distinct for each export variant, so they do not overwrite each
  // other's file.
  const std::string path =
      (std::filesystem::temp_directory_path() / (std::string("quorlis-map-file-bench-") + name))
          .string();
  slam::SlamMap& map = sharedMap();
  for (auto _ : state) slam::writePointCloud(map, path, format, sparse);
  // The size must be read before the file is removed; file_size throws if the export left no file.
  state.counters["file MB"] = static_cast<double>(std::filesystem::file_size(path)) * 1e-6;
  std::filesystem::remove(path);
}

}  // namespace

// The iteration count is fixed, so the library does not repeat these slow runs to find one itself.
BENCHMARK(BM_BinaryWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BinaryRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CerealWrite)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_CerealRead)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_BinaryReadInflatedCount)->Unit(benchmark::kMicrosecond);
// The values after the case name are passed to BM_Export as format, sparse flag and file name.
BENCHMARK_CAPTURE(BM_Export, csv, slam::PointCloudFormat::CSV, false, "dense.csv")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Export, ply, slam::PointCloudFormat::PLY, false, "dense.ply")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Export, pcd, slam::PointCloudFormat::PCD, false, "dense.pcd")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_Export, sparse_ply, slam::PointCloudFormat::PLY, true, "sparse.ply")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

BENCHMARK_MAIN();
