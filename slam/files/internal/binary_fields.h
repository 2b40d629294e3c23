#ifndef QUORLIS_SLAM_FILES_INTERNAL_BINARY_FIELDS_H
#define QUORLIS_SLAM_FILES_INTERNAL_BINARY_FIELDS_H

// Field-by-field access to binary map streams: native (little-endian) scalars, 4x4 pose matrices
// and weight blocks, with the reader checking every count against the bytes left in the stream.

#include <array>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <istream>
#include <ostream>
#include <type_traits>
#include <vector>

#include "util/transform.h"

// Fields are copied in the machine's byte order; the file format is little-endian.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "binary maps are little-endian");

namespace slam {
namespace map_files {

using Weights = std::array<float, 18>;

// Bytes move between the streams and these classes in blocks of this size: a call into the
// stream per 4-byte field would cost more than the field.
constexpr std::size_t kBlockBytes = 1 << 16;

// Collects fields and hands them to the stream a block at a time, and whenever `good` is asked.
class FieldWriter {
 public:
  explicit FieldWriter(std::ostream& stream) : stream_(stream), block_(kBlockBytes) {}
  ~FieldWriter() { flush(); }
  FieldWriter(const FieldWriter&) = delete;
  FieldWriter& operator=(const FieldWriter&) = delete;

  template <class T>
  void put(T value) {
    static_assert(std::is_arithmetic_v<T>, "only scalars are written as they are");
    if (block_.size() - used_ < sizeof value) flush();
    std::memcpy(block_.data() + used_, &value, sizeof value);
    used_ += sizeof value;
  }
  void putBytes(const std::uint8_t* bytes, std::size_t count);
  // The homogeneous matrix of the normalised transform, 16 doubles column by column, as
  // storedMatrixOf (pose_matrix.h) chooses it.
  void putPose(const util::Transform& pose);
  void putWeights(const Weights& weights);
  // Hands over what was collected; whether the stream took everything so far.
  bool good() {
    flush();
    return stream_.good();
  }

 private:
  void flush();

  std::ostream& stream_;
  std::vector<char> block_;
  std::size_t used_ = 0;
};

// Thrown when the stream cannot deliver what the file claims, or the file links to a record that
// is not there yet; the reader of the whole map turns it into a false result.
struct ReadStopped {};

class FieldReader {
 public:
  // Measures the bytes left by seeking to the end and back; a stream that cannot seek has no
  // known size, and its items are then taken only as they arrive.
  explicit FieldReader(std::istream& stream);

  template <class T>
  T get() {
    static_assert(std::is_arithmetic_v<T>, "only scalars are read as they are");
    T value{};
    if (end_ - next_ >= static_cast<std::ptrdiff_t>(sizeof value) && remaining_ >= sizeof value) {
      std::memcpy(&value, next_, sizeof value);
      next_ += sizeof value;
      bytesRead_ += sizeof value;
      if (sizeKnown_) remaining_ -= sizeof value;
    } else {
      getBytes(reinterpret_cast<std::uint8_t*>(&value), sizeof value);
    }
    return value;
  }
  void getBytes(std::uint8_t* bytes, std::size_t count);
  // `count` bytes, appended in bounded chunks so that a stream of unknown size never makes the
  // vector larger than what actually arrived.
  void appendBytes(std::vector<std::uint8_t>& bytes, std::uint64_t count);
  // The transform of a 4x4 matrix (rotation block and translation column; the bottom row is read
  // and ignored), as poseOfStoredMatrix (pose_matrix.h) gives it.
  util::Transform getPose();
  Weights getWeights();

  // Reads a count field of items that take at least `itemBytes` bytes each: the count, 0 for a
  // negative one. Throws ReadStopped when the rest of the stream cannot hold that many items.
  std::int32_t getCount(std::uint64_t itemBytes);
  // Throws ReadStopped unless `count` items of at least `itemBytes` bytes each can still follow.
  void requireRoom(std::int32_t count, std::uint64_t itemBytes) const;
  // How many items of a checked count may be reserved at once.
  std::size_t reservable(std::int32_t count) const;
  // The bytes of fields read so far.
  std::uint64_t bytesRead() const { return bytesRead_; }

 private:
  std::istream& stream_;
  bool sizeKnown_ = false;
  // Bytes left in the stream when its size is known, else the largest value.
  std::uint64_t remaining_ = UINT64_MAX;
  std::uint64_t bytesRead_ = 0;
  // Bytes taken from the stream ahead of the fields: [next_, end_) of block_ are not read yet.
  std::vector<char> block_;
  const char* next_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace map_files
}  // namespace slam

#endif
