/*
 * Stores keypoints with their descriptor rows in flat arrays, and keeps such sets per camera in a
 * record. addKeypoint opens an empty row range at the end of the arrays, and addDescriptor extends
 * that last range, so rows must be added before the next keypoint. Readers go through descriptorAt
 * and makeView, which compute pointers into the shared byte buffer. DescriptorIndex marks with its
 * kind which of its contents counts.
 */
#include "tracker/descriptors/keypoint_descriptors.h"

#include <cstring>
#include <functional>

#include "util/errors.h"

namespace tracker {
namespace {

// Rows of another length would no longer sit at multiples of the set's length in the buffer.
void checkRowLength(std::size_t setLength, std::size_t length) {
  // A set length of 0 means that no length is fixed yet, so any row length is accepted.
  if (setLength != 0 && length != setLength) {
    util::fail("descriptor row of %zu bytes added to a set of %zu-byte rows", length, setLength);
  }
}

}  // namespace

std::pair<KeypointDescriptors::RowIterator, KeypointDescriptors::RowIterator>
KeypointDescriptors::descriptorAt(std::size_t n) const {
  const std::size_t first = firstRow.at(n);
  const std::size_t count = rowCount.at(n);
  RowIterator begin;
  begin.attributes = rowAttributes.data() + first;
  // With 32-byte rows and first = 3, the keypoint's rows start at byte 96.
  begin.bytes = bytes.data() + first * descriptorLength;
  begin.stride = descriptorLength;
  // The end differs from the beginning only in its index. Iterators compare by index alone, so
  // only those of the same keypoint may be compared; without rows both are 0.
  RowIterator end = begin;
  end.index = count;
  return {begin, end};
}

KeypointDescriptors::RowView KeypointDescriptors::makeView(const RowIterator& iterator) {
  RowView view;
  if (iterator.attributes != nullptr) {
    const RowAttributes& attributes = iterator.attributes[iterator.index];
    view.octave = attributes.octave;
    view.angle = attributes.angle;
  }
  view.data = iterator.bytes + iterator.index * iterator.stride;
  view.length = iterator.stride;
  return view;
}

void KeypointDescriptors::addKeypoint(const Keypoint& keypoint) {
  keypoints.push_back(keypoint);
  firstRow.push_back(rowAttributes.size());
  rowCount.push_back(0);
}

void KeypointDescriptors::addDescriptor(const std::uint8_t* data, std::size_t length,
                                        std::int32_t octave, float angle) {
  if (keypoints.empty()) util::fail("descriptor row added to a set without keypoints");
  checkRowLength(descriptorLength, length);
  if (descriptorLength == 0) descriptorLength = length;
  // The row may be one of this set's own rows, which growing the buffer would move.
  const std::uint8_t* begin = bytes.data();
  // std::less and std::less_equal order even pointers into unrelated buffers, which the built-in
  // operators do not guarantee.
  const bool ownRow = std::less_equal<const std::uint8_t*>()(begin, data) &&
                      std::less<const std::uint8_t*>()(data, begin + bytes.size());
  // An offset survives the resize below, whereas the pointer would dangle if the buffer moved.
  const std::size_t source = ownRow ? static_cast<std::size_t>(data - begin) : 0;
  const std::size_t offset = bytes.size();
  bytes.resize(offset + length);
  if (length > 0) std::memcpy(bytes.data() + offset, ownRow ? bytes.data() + source : data, length);
  rowAttributes.push_back({octave, angle});
  ++rowCount.back();
}

void KeypointDescriptors::appendFrom(const KeypointDescriptors& other, std::size_t n) {
  // Copies, not references: `other` may be this set.
  const Keypoint keypoint = other.keypoints.at(n);
  const std::size_t first = other.firstRow.at(n);
  const std::size_t count = other.rowCount.at(n);
  const std::size_t length = other.descriptorLength;
  // Checked before addKeypoint, so a failure leaves no keypoint without its rows. A keypoint with
  // no rows skips the check, since its set may still have length 0.
  if (count > 0) checkRowLength(descriptorLength, length);
  addKeypoint(keypoint);
  // first and count were read before anything was added, so the loop ends even when a set appends
  // from itself; addDescriptor copes with the source row lying in its own buffer.
  for (std::size_t row = first; row < first + count; ++row) {
    const RowAttributes attributes = other.rowAttributes.at(row);
    addDescriptor(other.bytes.data() + row * length, length, attributes.octave, attributes.angle);
  }
}

void KeypointDescriptors::clear() {
  // Resetting the length allows the next rows to have a different size.
  descriptorLength = 0;
  keypoints.clear();
  rowAttributes.clear();
  bytes.clear();
  firstRow.clear();
  rowCount.clear();
}

KeypointDescriptors& DescriptorIndex::findOrInsert(std::uint32_t cameraIndex) {
  // Only the kind changes; payload entries stay until clear.
  kind = 1;
  return descriptorSets[cameraIndex];
}

void DescriptorIndex::clear() {
  kind = 0;
  descriptorSets.clear();
  payload.clear();
}

std::vector<DescriptorIndex::PayloadEntry>& initRecordKind2(DescriptorIndex& record) {
  // Descriptor sets already in the record are kept and remain reachable through at.
  record.kind = 2;
  return record.payload;
}

std::vector<DescriptorIndex::PayloadEntry>& recordPayload(DescriptorIndex& record) {
  return record.payload;
}

}  // namespace tracker
