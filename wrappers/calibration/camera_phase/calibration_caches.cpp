/*
 * Reads and writes the camera phase's two binary caches, corners and initial poses, through
 * cereal. Writers emit each value with a fixed width, and CacheReader takes the values back in the
 * same order, so any change to a writer needs the same change in its loader. On the way in, each
 * key, count and corner id is tested against the file's size and the CacheLimits, and a mismatch
 * ends in an error that carries the path. On the way out, writeFile fills a temporary file and
 * renames it once its stream has closed.
 */
#include "wrappers/calibration/camera_phase/calibration_caches.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <cereal/archives/binary.hpp>

#include "wrappers/calibration/core/errors.h"

namespace rigcal {
namespace {

// Smallest size of one entry of each counted list, bytes.
constexpr std::size_t kCornerRecordBytes = 40;
// One (x, y) pair of doubles, the unit of both the corner lists and the reprojected corner lists.
constexpr std::size_t kPointBytes = 16;

// Reads the values of one cache file and checks them against the file's size and the dataset.
class CacheReader {
 public:
  // Keeps references to the stream, path and limits, so all three must outlive the reader. The
  // size is measured here by seeking to the end and back, before the archive has consumed
  // anything.
  CacheReader(std::ifstream& stream, const std::string& path, const CacheLimits& limits)
      : stream_(stream), archive_(stream), path_(path), limits_(limits) {
    stream_.seekg(0, std::ios::end);
    size_ = static_cast<std::uint64_t>(stream_.tellg());
    stream_.seekg(0, std::ios::beg);
  }

  template <typename T>
  T value() {
    T v{};
    read([&] { archive_(v); });
    return v;
  }

  // A list length whose entries take at least `entry_bytes` each; the list may be reserved for
  // no more entries than the bytes left can hold, so a corrupt count cannot exhaust memory and
  // ends in a read failure instead.
  std::uint64_t count() { return value<std::uint64_t>(); }
  // Dividing the bytes left by the entry size caps the reservation. With 320 bytes left and
  // 16-byte points, a count of 1000 reserves 20; the caller's loop still asks for all 1000 and
  // fails when the data runs out.
  std::size_t reservable(std::uint64_t n, std::size_t entry_bytes) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, bytesLeft() / entry_bytes));
  }

  // n values of T read as one block, as the archive reads them, refused before any allocation
  // when they cannot be in the file.
  template <typename T>
  void block(std::vector<T>& values, std::uint64_t n) {
    const std::uint64_t left = bytesLeft();
    // Compares by division because n * sizeof(T) can wrap: 2^62 four-byte ids would come to 0
    // bytes and pass a test made on the product.
    if (n > left / sizeof(T)) {
      fail("Failed to read %llu bytes from input stream! Read %llu",
           static_cast<unsigned long long>(n * sizeof(T)), static_cast<unsigned long long>(left));
    }
    values.resize(static_cast<std::size_t>(n));
    read([&] { archive_(cereal::binary_data(values.data(), values.size() * sizeof(T))); });
  }

  // Reads time before camera, as the writers emit them, and returns only keys that name an
  // existing camera and frame.
  ImageKey key() {
    ImageKey key;
    key.frame_time_ns = value<std::int64_t>();
    key.camera = value<std::uint64_t>();
    if (key.camera >= limits_.camera_count) {
      fail("camera %zu at time %lld, but the dataset has %zu cameras", key.camera,
           static_cast<long long>(key.frame_time_ns), limits_.camera_count);
    }
    const std::vector<std::int64_t>& times = *limits_.frame_times;
    // Binary search relies on the frame times being sorted in ascending order.
    if (!std::binary_search(times.begin(), times.end(), key.frame_time_ns)) {
      fail("time %lld is not a frame time of the dataset",
           static_cast<long long>(key.frame_time_ns));
    }
    return key;
  }

  // Ids index the board's corner list, so the valid range is half open: with 144 corners, 143
  // passes and 144 fails.
  void checkIds(const std::vector<int>& ids, const ImageKey& key) {
    for (int id : ids) {
      if (id < 0 || static_cast<std::size_t>(id) >= limits_.pattern_corner_count) {
        fail("corner id %d at time %lld camera %zu is not on the pattern (0 to %zu)", id,
             static_cast<long long>(key.frame_time_ns), key.camera,
             limits_.pattern_corner_count - 1);
      }
    }
  }

  // Formats the reason into a fixed buffer, which cuts it at 199 characters; the path is added
  // afterwards and is not cut by this buffer. The format attribute counts the implicit this as
  // argument 1, hence 2 and 3.
  [[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    char reason[200];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(reason, sizeof reason, format, arguments);
    va_end(arguments);
    throwCalibrationError("%s: %s", path_.c_str(), reason);
  }

 private:
  std::uint64_t bytesLeft() { return size_ - static_cast<std::uint64_t>(stream_.tellg()); }

  // Every archive read goes through here, so that cereal's exceptions come out as calibration
  // errors naming the file.
  template <class Read>
  void read(Read&& readValue) {
    try {
      readValue();
    } catch (const cereal::Exception& error) {
      fail("%s", error.what());
    }
  }

  std::ifstream& stream_;
  cereal::BinaryInputArchive archive_;
  const std::string& path_;
  const CacheLimits& limits_;
  std::uint64_t size_ = 0;
};

// Mirrors writeCornerMap value for value. The map is cleared first, and records are added as they
// pass their checks, so an error leaves the earlier ones in place.
void readCornerMap(CacheReader& reader, CalibCornerMap& map) {
  const std::uint64_t count = reader.count();
  map.clear();
  map.reserve(reader.reservable(count, kCornerRecordBytes));
  for (std::uint64_t i = 0; i < count; ++i) {
    const ImageKey key = reader.key();
    CalibCornerData record;
    const std::uint64_t n = reader.count();
    record.corners.reserve(reader.reservable(n, kPointBytes));
    for (std::uint64_t k = 0; k < n; ++k) {
      // x is read in its own statement because C++ does not fix the order in which function
      // arguments are evaluated; two reads inside one call could swap x and y.
      const double x = reader.value<double>();
      record.corners.emplace_back(x, reader.value<double>());
    }
    reader.block(record.corner_ids, reader.count());
    reader.block(record.radii, reader.count());
    // The three lists are parallel: entry k of each describes the same corner, so they must have
    // equal lengths.
    if (record.corner_ids.size() != record.corners.size() ||
        record.radii.size() != record.corners.size()) {
      reader.fail("%zu corners, %zu ids and %zu radii at time %lld camera %zu",
                  record.corners.size(), record.corner_ids.size(), record.radii.size(),
                  static_cast<long long>(key.frame_time_ns), key.camera);
    }
    reader.checkIds(record.corner_ids, key);
    map.emplace(key, std::move(record));
  }
}

// Runs writeValues on an archive over the temporary file, then puts that file in place of path. An
// archive or filesystem exception removes the temporary file and is rethrown as a calibration
// error.
template <class Write>
void writeFile(const std::string& path, Write&& writeValues) {
  const std::string temporary = path + ".tmp";
  try {
    {
      std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
      cereal::BinaryOutputArchive archive(stream);
      writeValues(archive);
      // Flushing pushes buffered bytes out before the stream state is tested; otherwise a full
      // disk might only show up in the destructor, which reports nothing.
      stream.flush();
      if (!stream) throwCalibrationError("%s: the file could not be written", temporary.c_str());
    }
    // The inner scope has closed the stream by now, so the complete file is renamed. The temporary
    // name differs only by its suffix, which keeps both names in one directory.
    std::filesystem::rename(temporary, path);
  } catch (const cereal::Exception& error) {
    std::error_code ignored;
    // The error_code overload does not throw on a filesystem error, so a failed cleanup cannot
    // hide the error being reported.
    std::filesystem::remove(temporary, ignored);
    throwCalibrationError("%s: %s", path.c_str(), error.what());
  } catch (const std::filesystem::filesystem_error& error) {
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throwCalibrationError("%s: %s", path.c_str(), error.what());
  }
}

// The casts pin each count and key to 8 bytes whatever the platform's size_t is. A record with two
// corners takes 40 + 32 + 8 + 16 = 96 bytes.
void writeCornerMap(cereal::BinaryOutputArchive& archive, const CalibCornerMap& map) {
  archive(static_cast<std::uint64_t>(map.size()));
  for (const auto& [key, record] : map) {
    archive(static_cast<std::int64_t>(key.frame_time_ns), static_cast<std::uint64_t>(key.camera));
    archive(static_cast<std::uint64_t>(record.corners.size()));
    for (const Eigen::Vector2d& corner : record.corners) archive(corner.x(), corner.y());
    archive(static_cast<std::uint64_t>(record.corner_ids.size()));
    archive(cereal::binary_data(record.corner_ids.data(), record.corner_ids.size() * sizeof(int)));
    archive(static_cast<std::uint64_t>(record.radii.size()));
    archive(cereal::binary_data(record.radii.data(), record.radii.size() * sizeof(double)));
  }
}

}  // namespace

// The file has no marker between the two maps; only the order, detected then rejected, tells them
// apart, and loadCornerCache reads them in that order.
void saveCornerCache(const std::string& path, const CalibCornerMap& detected,
                     const CalibCornerMap& rejected) {
  writeFile(path, [&](cereal::BinaryOutputArchive& archive) {
    writeCornerMap(archive, detected);
    writeCornerMap(archive, rejected);
  });
}

bool loadCornerCache(const std::string& path, const CacheLimits& limits, CalibCornerMap& detected,
                     CalibCornerMap& rejected) {
  std::ifstream stream(path, std::ios::binary);
  // Tested before the maps are cleared, so a missing cache leaves the caller's data alone.
  if (!stream.is_open()) return false;
  detected.clear();
  rejected.clear();
  CacheReader reader(stream, path, limits);
  readCornerMap(reader, detected);
  readCornerMap(reader, rejected);
  return true;
}

void saveInitialPoses(const std::string& path, const InitialPoseMap& poses) {
  writeFile(path, [&](cereal::BinaryOutputArchive& archive) {
    archive(static_cast<std::uint64_t>(poses.size()));
    for (const auto& [key, pose] : poses) {
      archive(static_cast<std::int64_t>(key.frame_time_ns), static_cast<std::uint64_t>(key.camera));
      const Eigen::Vector3d& t = pose.T_a_c.translation();
      const Eigen::Quaterniond& q = pose.T_a_c.unitQuaternion();
      // The quaternion goes out as x, y, z, w, with the scalar last. The loader assigns the
      // components by name in this order.
      archive(t.x(), t.y(), t.z(), q.x(), q.y(), q.z(), q.w());
      archive(static_cast<std::uint64_t>(pose.num_inliers));
      archive(static_cast<std::uint64_t>(pose.reprojected_corners.size()));
      for (const Eigen::Vector2d& p : pose.reprojected_corners) archive(p.x(), p.y());
    }
  });
}

// Follows the same pattern as the corner loader, with one map and no reservation for it.
bool loadInitialPoses(const std::string& path, const CacheLimits& limits, InitialPoseMap& poses) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) return false;
  poses.clear();
  CacheReader reader(stream, path, limits);
  const std::uint64_t count = reader.count();
  for (std::uint64_t i = 0; i < count; ++i) {
    const ImageKey key = reader.key();
    Eigen::Vector3d t;
    for (int k = 0; k < 3; ++k) t[k] = reader.value<double>();
    Eigen::Quaterniond q;
    q.x() = reader.value<double>();
    q.y() = reader.value<double>();
    q.z() = reader.value<double>();
    q.w() = reader.value<double>();
    InitialPoseData pose;
    try {
      // Building the SE3 may reject the stored rotation. The exception is turned into an error
      // that names the image, so a bad record can be found in the file.
      pose.T_a_c = util::SE3(q, t);
    } catch (const std::exception& error) {
      reader.fail("pose at time %lld camera %zu: %s", static_cast<long long>(key.frame_time_ns),
                  key.camera, errorReason(error).c_str());
    }
    pose.num_inliers = reader.value<std::uint64_t>();
    const std::uint64_t k = reader.count();
    pose.reprojected_corners.reserve(reader.reservable(k, kPointBytes));
    for (std::uint64_t j = 0; j < k; ++j) {
      const double x = reader.value<double>();
      pose.reprojected_corners.emplace_back(x, reader.value<double>());
    }
    // The saved file is in key order, so the end is the right hint and insertion stays cheap. The
    // hint affects only speed: a key out of order still lands in its place, and a repeated key
    // keeps its first record.
    poses.emplace_hint(poses.end(), key, std::move(pose));
  }
  return true;
}

}  // namespace rigcal
