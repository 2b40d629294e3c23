/*
 * Moves scalars, poses and byte runs between iostreams and a memory block, so that a small field
 * usually costs a memcpy and no stream call. The writer hands its block over when the next field
 * does not fit, and the reader refills its block once it is used up. When the stream can be
 * measured, the reader also keeps a budget of bytes left and throws ReadStopped before it takes a
 * field or accepts a count that the budget cannot cover.
 */
#include "slam/files/internal/binary_fields.h"

#include <algorithm>

#include "slam/files/internal/pose_matrix.h"

namespace slam {
namespace map_files {
namespace {

// Items reserved ahead for a stream of unknown size; more grow the vector as they arrive.
constexpr std::size_t kUnknownSizeReserve = 4096;
// Bytes appended per step for a stream of unknown size.
constexpr std::uint64_t kChunkBytes = 1 << 16;

}  // namespace

void FieldWriter::putBytes(const std::uint8_t* bytes, std::size_t count) {
  // A run longer than the block always triggers this flush, so fields collected earlier reach the
  // stream before the direct write below.
  if (block_.size() - used_ < count) flush();
  if (count > block_.size()) {
    stream_.write(reinterpret_cast<const char*>(bytes), static_cast<std::streamsize>(count));
    return;
  }
  std::memcpy(block_.data() + used_, bytes, count);
  used_ += count;
}

void FieldWriter::flush() {
  if (used_ > 0) stream_.write(block_.data(), static_cast<std::streamsize>(used_));
  // Reset even after a failed write; the failure stays in the stream's state, where good() finds
  // it.
  used_ = 0;
}

void FieldWriter::putPose(const util::Transform& pose) {
  const util::Transform::Matrix4 matrix = storedMatrixOf(pose);
  for (int i = 0; i < 16; ++i) put(matrix.data()[i]);
}

void FieldWriter::putWeights(const Weights& weights) {
  for (const float weight : weights) put(weight);
}

FieldReader::FieldReader(std::istream& stream) : stream_(stream), block_(kBlockBytes) {
  const std::istream::pos_type start = stream_.tellg();
  if (start == std::istream::pos_type(-1)) return;
  stream_.seekg(0, std::ios::end);
  const std::istream::pos_type end = stream_.tellg();
  stream_.seekg(start);
  if (end == std::istream::pos_type(-1) || !stream_) {
    // seekg does nothing while failure bits are set, so they are cleared before going back to the
    // start.
    stream_.clear();
    stream_.seekg(start);
    return;
  }
  sizeKnown_ = true;
  remaining_ = end > start ? static_cast<std::uint64_t>(end - start) : 0;
}

void FieldReader::getBytes(std::uint8_t* bytes, std::size_t count) {
  if (sizeKnown_ && count > remaining_) throw ReadStopped();
  if (sizeKnown_) remaining_ -= count;
  bytesRead_ += count;
  while (count > 0) {
    if (next_ == end_) {
      // Past the end of the block: read ahead again, as far as the stream gives.
      const std::streamsize got =
          stream_.good() ? stream_.rdbuf()->sgetn(block_.data(), kBlockBytes) : 0;
      if (got <= 0) {
        // sgetn works on the buffer and leaves the istream's state alone, so the end of input is
        // recorded by hand.
        stream_.setstate(std::ios::eofbit | std::ios::failbit);
        throw ReadStopped();
      }
      next_ = block_.data();
      end_ = next_ + got;
    }
    // A field may straddle two blocks: a double with 3 bytes left copies 3, refills, then copies
    // 5.
    const std::size_t step = std::min(count, static_cast<std::size_t>(end_ - next_));
    std::memcpy(bytes, next_, step);
    next_ += step;
    bytes += step;
    count -= step;
  }
}

void FieldReader::appendBytes(std::vector<std::uint8_t>& bytes, std::uint64_t count) {
  if (sizeKnown_ && count > remaining_) throw ReadStopped();
  while (count > 0) {
    const std::uint64_t step = sizeKnown_ ? count : std::min(count, kChunkBytes);
    const std::size_t start = bytes.size();
    bytes.resize(start + step);
    getBytes(bytes.data() + start, step);
    count -= step;
  }
}

util::Transform FieldReader::getPose() {
  util::Transform::Matrix4 matrix;
  for (int i = 0; i < 16; ++i) matrix.data()[i] = get<double>();
  return poseOfStoredMatrix(matrix);
}

Weights FieldReader::getWeights() {
  Weights weights;
  for (float& weight : weights) weight = get<float>();
  return weights;
}

std::int32_t FieldReader::getCount(std::uint64_t itemBytes) {
  const std::int32_t count = std::max(get<std::int32_t>(), 0);
  requireRoom(count, itemBytes);
  return count;
}

void FieldReader::requireRoom(std::int32_t count, std::uint64_t itemBytes) const {
  // Dividing avoids the overflow that count * itemBytes could have. With 100 bytes left and
  // 28-byte items, 100 / 28 gives 3, so a count of 4 is refused. itemBytes must not be 0.
  if (sizeKnown_ && count > 0 && static_cast<std::uint64_t>(count) > remaining_ / itemBytes) {
    throw ReadStopped();
  }
}

std::size_t FieldReader::reservable(std::int32_t count) const {
  const std::size_t items = static_cast<std::size_t>(std::max(count, 0));
  return sizeKnown_ ? items : std::min(items, kUnknownSizeReserve);
}

}  // namespace map_files
}  // namespace slam
