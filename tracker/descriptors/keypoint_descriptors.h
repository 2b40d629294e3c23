#ifndef QUORLIS_TRACKER_DESCRIPTORS_KEYPOINT_DESCRIPTORS_H
#define QUORLIS_TRACKER_DESCRIPTORS_KEYPOINT_DESCRIPTORS_H

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tracker {

// The keypoints found in one image, each with zero or more descriptor rows of one fixed length.
// A keypoint found on several pyramid levels carries one row per level; every row is tagged with
// the level (octave) and the orientation it was computed at.
//
// All rows live back to back in one byte buffer and all row attributes in one array, so a set
// costs no allocation per keypoint or row, and `clear` keeps the storage for the next image.
// Pointers handed out by `makeView` stay valid until the set is modified.
//
// Invariants, kept by the operations below (code that writes the fields directly must keep them
// too): `keypoints`, `firstRow` and `rowCount` have equal length; the rows of keypoint n are rows
// firstRow[n] to firstRow[n] + rowCount[n] - 1; rows are only appended to the last keypoint, so
// the rows of consecutive keypoints follow each other without gaps; `rowAttributes` has one entry
// and `bytes` has `descriptorLength` bytes per row.
//
// Copy a set with `copyFrom`. One thread at a time.
class KeypointDescriptors {
 public:
  // A float that may be absent: a presence flag followed by the value.
  struct OptionalFloat {
    bool present = false;
    float value = 0.0f;
  };

  struct Keypoint {
    // Column and row in pixels of the full-resolution image.
    float x = 0.0f;
    float y = 0.0f;
    // Detector response.
    OptionalFloat response;
    // Keypoint diameter reported by the detector.
    OptionalFloat size;
    // Orientation in degrees.
    OptionalFloat angle;
  };

  // Pyramid level and orientation (degrees) at which a row was computed.
  struct RowAttributes {
    std::int32_t octave = 0;
    float angle = 0.0f;
  };

  // Walks the rows of one keypoint; two iterators are equal when their indices are.
  struct RowIterator {
    const RowAttributes* attributes = nullptr;  // the keypoint's first row attributes
    const std::uint8_t* bytes = nullptr;        // the keypoint's first row
    std::size_t stride = 0;                     // bytes per row
    std::size_t index = 0;                      // row within the keypoint

    RowIterator& operator++() {
      ++index;
      return *this;
    }
    bool operator==(const RowIterator& other) const { return index == other.index; }
    bool operator!=(const RowIterator& other) const { return index != other.index; }
  };

  // One row: its attributes (octave 0 and angle 0 when the iterator has no attribute pointer),
  // its first byte and its length in bytes.
  struct RowView {
    std::int32_t octave = 0;
    float angle = 0.0f;
    const std::uint8_t* data = nullptr;
    std::size_t length = 0;
  };

  // Bytes per row; 0 while the set holds no row, fixed by the first row appended.
  std::size_t descriptorLength = 0;
  std::vector<Keypoint> keypoints;
  std::vector<RowAttributes> rowAttributes;
  std::vector<std::uint8_t> bytes;
  std::vector<std::size_t> firstRow;
  std::vector<std::size_t> rowCount;

  std::size_t size() const { return keypoints.size(); }
  // Keypoint n; std::out_of_range when n >= size().
  const Keypoint& keypointAt(std::size_t n) const { return keypoints.at(n); }
  Keypoint& keypointAt(std::size_t n) { return keypoints.at(n); }
  // (begin, end) over the rows of keypoint n; std::out_of_range for a bad n.
  std::pair<RowIterator, RowIterator> descriptorAt(std::size_t n) const;
  static RowView makeView(const RowIterator& iterator);

  // Appends a keypoint without rows.
  void addKeypoint(const Keypoint& keypoint);
  // Appends one row of `length` bytes to the last keypoint. The first row of a set fixes the
  // length; a row of another length, or a row before any keypoint, fails (the set is unchanged).
  void addDescriptor(const std::uint8_t* data, std::size_t length, std::int32_t octave,
                     float angle);
  void addDescriptor(const std::uint8_t* data, std::size_t length) {
    addDescriptor(data, length, 0, 0.0f);
  }
  // Appends keypoint n of `other` with all its rows and their attributes; std::out_of_range for a
  // bad n, and the row-length failure of addDescriptor, both before anything is appended.
  void appendFrom(const KeypointDescriptors& other, std::size_t n);
  // Empties the set (length 0), keeping the storage.
  void clear();
  void copyFrom(const KeypointDescriptors& other) { *this = other; }
};

// The per-key-frame visual record of the SLAM map: one descriptor set per camera index (kind 1),
// or a payload list that the SLAM back end writes (kind 2). A fresh record has kind 0.
struct DescriptorIndex {
  // Camera id, index within that camera's features, map point of the feature.
  struct PayloadEntry {
    std::int64_t first = 0;
    std::int64_t second = 0;
    std::int32_t mapPointId = 0;
  };

  // 0 empty, 1 the descriptor sets are valid, 2 the payload list is valid.
  std::int32_t kind = 0;
  std::unordered_map<std::uint32_t, KeypointDescriptors> descriptorSets;
  std::vector<PayloadEntry> payload;

  // Sets the kind to 1 and returns the set of the camera, inserting an empty one when missing.
  KeypointDescriptors& findOrInsert(std::uint32_t cameraIndex);
  // The set of the camera, whatever the kind; std::out_of_range when there is none.
  KeypointDescriptors& at(std::uint32_t cameraIndex) { return descriptorSets.at(cameraIndex); }
  const KeypointDescriptors& at(std::uint32_t cameraIndex) const {
    return descriptorSets.at(cameraIndex);
  }
  bool contains(std::uint32_t cameraIndex) const { return descriptorSets.count(cameraIndex) != 0; }
  // Kind 0, no sets, no payload.
  void clear();
};

// Sets the record's kind to 2 and returns its payload list (existing entries stay).
std::vector<DescriptorIndex::PayloadEntry>& initRecordKind2(DescriptorIndex& record);
std::vector<DescriptorIndex::PayloadEntry>& recordPayload(DescriptorIndex& record);

}  // namespace tracker

#endif
