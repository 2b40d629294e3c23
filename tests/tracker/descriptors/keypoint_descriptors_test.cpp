/*
 * Checks the flat storage that keeps a varying number of descriptor rows per keypoint, and the
 * index that holds such sets by integer key beside a payload list. A set is filled in order: first
 * a keypoint, then its rows, which attach to the keypoint added last. Reading runs from a keypoint
 * number to a pair of row iterators, and from an iterator to a view of bytes, octave and angle.
 * The tests mostly compare these views by value, and look at the internal arrays where layout,
 * rollback or capacity is the point.
 */
#include "tracker/descriptors/keypoint_descriptors.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/error_text.h"

namespace tracker {
namespace {

using test_support::errorOf;
using Bytes = std::vector<std::uint8_t>;

KeypointDescriptors::Keypoint keypointAt(float x, float y) {
  KeypointDescriptors::Keypoint keypoint;
  keypoint.x = x;
  keypoint.y = y;
  return keypoint;
}

// A row of `length` bytes counting up from `first`.
Bytes row(std::uint8_t first, std::size_t length = 4) {
  Bytes bytes(length);
  // Neighbouring bytes differ, so a row read from a wrong offset does not compare equal.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<std::uint8_t>(first + i);
  return bytes;
}

// Owns a copy of the bytes, so it stays valid when the set it came from grows or is cleared.
// Angles are compared exactly because they are stored and returned, not computed.
struct Row {
  std::int32_t octave;
  float angle;
  Bytes bytes;
  bool operator==(const Row& other) const {
    return octave == other.octave && angle == other.angle && bytes == other.bytes;
  }
};

// The rows of keypoint n as seen through descriptorAt and makeView.
std::vector<Row> rowsOf(const KeypointDescriptors& set, std::size_t n) {
  std::vector<Row> rows;
  const auto range = set.descriptorAt(n);
  // A keypoint without rows has equal begin and end iterators and yields an empty vector.
  for (auto it = range.first; it != range.second; ++it) {
    const KeypointDescriptors::RowView view = KeypointDescriptors::makeView(it);
    rows.push_back({view.octave, view.angle, Bytes(view.data, view.data + view.length)});
  }
  return rows;
}

// Keypoint 0 with two rows, keypoint 1 without rows, keypoint 2 with one row without attributes.
KeypointDescriptors threeKeypoints() {
  KeypointDescriptors set;
  set.addKeypoint(keypointAt(1, 2));
  // The row is a temporary that dies with this statement, so the set must copy the bytes during
  // the call.
  set.addDescriptor(row(10).data(), 4, 0, 45.0f);
  set.addDescriptor(row(20).data(), 4, 1, 50.0f);
  set.addKeypoint(keypointAt(3, 4));
  set.addKeypoint(keypointAt(5, 6));
  set.addDescriptor(row(30).data(), 4);
  return set;
}

TEST(KeypointDescriptors, NewSetIsEmptyAndRangeChecked) {
  const KeypointDescriptors set;
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.descriptorLength, 0u);
  EXPECT_THROW(set.keypointAt(0), std::out_of_range);
  EXPECT_THROW(set.descriptorAt(0), std::out_of_range);
}

TEST(KeypointDescriptors, KeepsRowsOfEachKeypointContiguousWithTheirAttributes) {
  const KeypointDescriptors set = threeKeypoints();
  ASSERT_EQ(set.size(), 3u);
  EXPECT_EQ(set.descriptorLength, 4u);
  EXPECT_EQ(set.keypointAt(2).x, 5.0f);
  EXPECT_FALSE(set.keypointAt(2).response.present);
  // Keypoint 0 takes rows 0 and 1. Keypoint 1 starts at row 2 but has none, so keypoint 2 starts
  // at row 2 as well. Three rows of 4 bytes make 12 bytes.
  EXPECT_EQ(set.firstRow, (std::vector<std::size_t>{0, 2, 2}));
  EXPECT_EQ(set.rowCount, (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(set.bytes.size(), 12u);

  EXPECT_EQ(rowsOf(set, 0), (std::vector<Row>{{0, 45.0f, row(10)}, {1, 50.0f, row(20)}}));
  const auto empty = set.descriptorAt(1);
  EXPECT_TRUE(empty.first == empty.second);
  EXPECT_EQ(rowsOf(set, 2), (std::vector<Row>{{0, 0.0f, row(30)}}));
  EXPECT_THROW(set.descriptorAt(3), std::out_of_range);

  // A view without attribute pointer reads as octave 0, angle 0.
  auto it = set.descriptorAt(0).first;
  // Changes this iterator only, not the set. Row 1 was stored with octave 1 and angle 50, so the
  // zeros below can only come from the missing pointer, while the bytes must still advance to
  // row(20).
  it.attributes = nullptr;
  ++it;
  const KeypointDescriptors::RowView view = KeypointDescriptors::makeView(it);
  EXPECT_EQ(view.octave, 0);
  EXPECT_EQ(view.angle, 0.0f);
  EXPECT_EQ(Bytes(view.data, view.data + view.length), row(20));
}

TEST(KeypointDescriptors, RefusesRowsThatWouldBreakTheLayout) {
  KeypointDescriptors set;
  EXPECT_EQ(errorOf([&] { set.addDescriptor(row(1).data(), 4); }),
            "Quorlis error: descriptor row added to a set without keypoints");
  set = threeKeypoints();
  EXPECT_EQ(errorOf([&] { set.addDescriptor(row(1, 8).data(), 8); }),
            "Quorlis error: descriptor row of 8 bytes added to a set of 4-byte rows");
  // The refused row leaves no trace: still three rows of 4 bytes, and the last keypoint still
  // counts one.
  EXPECT_EQ(set.bytes.size(), 12u);
  EXPECT_EQ(set.rowAttributes.size(), 3u);
  EXPECT_EQ(set.rowCount.back(), 1u);
}

TEST(KeypointDescriptors, ClearKeepsStorageAndFreesTheRowLength) {
  KeypointDescriptors set = threeKeypoints();
  const std::size_t capacity = set.bytes.capacity();
  set.clear();
  EXPECT_EQ(set.size(), 0u);
  EXPECT_EQ(set.descriptorLength, 0u);
  EXPECT_TRUE(set.bytes.empty() && set.rowAttributes.empty() && set.firstRow.empty() &&
              set.rowCount.empty());
  EXPECT_EQ(set.bytes.capacity(), capacity);

  // The set held 4-byte rows before; a length surviving clear() would make this 8-byte row throw.
  set.addKeypoint(keypointAt(7, 8));
  set.addDescriptor(row(40, 8).data(), 8, 2, 10.0f);
  EXPECT_EQ(set.descriptorLength, 8u);
  EXPECT_EQ(rowsOf(set, 0), (std::vector<Row>{{2, 10.0f, row(40, 8)}}));
}

TEST(KeypointDescriptors, AppendFromCopiesOneKeypointWithAllItsRows) {
  KeypointDescriptors source;
  source.addKeypoint(keypointAt(9, 9));
  source.addDescriptor(row(1).data(), 4, 0, 1.0f);
  KeypointDescriptors::Keypoint three = keypointAt(11, 12);
  three.angle = {true, 33.0f};
  source.addKeypoint(three);
  for (int octave = 0; octave < 3; ++octave) {
    source.addDescriptor(row(static_cast<std::uint8_t>(100 + 10 * octave)).data(), 4, octave,
                         30.0f + octave);
  }

  KeypointDescriptors target;
  // Appending in reverse order moves the rows: keypoint 1 has rows 1 to 3 in the source but 0 to 2
  // here, so row positions cannot simply be copied.
  target.appendFrom(source, 1);
  target.appendFrom(source, 0);
  ASSERT_EQ(target.size(), 2u);
  EXPECT_EQ(target.keypointAt(0).x, 11.0f);
  EXPECT_TRUE(target.keypointAt(0).angle.present);
  EXPECT_EQ(target.keypointAt(0).angle.value, 33.0f);
  EXPECT_EQ(rowsOf(target, 0), rowsOf(source, 1));
  EXPECT_EQ(rowsOf(target, 1), rowsOf(source, 0));
  EXPECT_EQ(target.rowAttributes.size(), 4u);

  // A bad index or a row length that does not fit appends nothing.
  EXPECT_THROW(target.appendFrom(source, 2), std::out_of_range);
  KeypointDescriptors longRows;
  longRows.addKeypoint(keypointAt(0, 0));
  longRows.addDescriptor(row(0, 8).data(), 8);
  EXPECT_EQ(errorOf([&] { target.appendFrom(longRows, 0); }),
            "Quorlis error: descriptor row of 8 bytes added to a set of 4-byte rows");
  // The length has to be checked before the keypoint is added, or a keypoint without rows would
  // remain.
  EXPECT_EQ(target.size(), 2u);
  EXPECT_EQ(target.firstRow.size(), 2u);

  // A set may repeat one of its own keypoints, even when its buffers grow meanwhile.
  target.bytes.shrink_to_fit();
  target.rowAttributes.shrink_to_fit();
  target.appendFrom(target, 0);
  ASSERT_EQ(target.size(), 3u);
  EXPECT_EQ(rowsOf(target, 2), rowsOf(source, 1));
}

TEST(KeypointDescriptors, CopyFromMakesAnIndependentCopy) {
  KeypointDescriptors source = threeKeypoints();
  KeypointDescriptors copy;
  // This keypoint must be replaced, not kept: the copy ends with 3 keypoints, not 4.
  copy.addKeypoint(keypointAt(0, 0));
  copy.copyFrom(source);
  source.clear();
  ASSERT_EQ(copy.size(), 3u);
  EXPECT_EQ(copy.descriptorLength, 4u);
  EXPECT_EQ(rowsOf(copy, 0), (std::vector<Row>{{0, 45.0f, row(10)}, {1, 50.0f, row(20)}}));
}

TEST(DescriptorIndex, SwitchesBetweenDescriptorSetsAndPayload) {
  DescriptorIndex record;
  EXPECT_EQ(record.kind, 0);
  EXPECT_FALSE(record.contains(0));
  EXPECT_THROW(record.at(0), std::out_of_range);

  // The third value is the mapPointId read back further down.
  initRecordKind2(record).push_back({1, 2, 3});
  EXPECT_EQ(record.kind, 2);

  KeypointDescriptors& camera1 = record.findOrInsert(1);
  EXPECT_EQ(record.kind, 1);
  EXPECT_EQ(camera1.size(), 0u);
  EXPECT_EQ(camera1.descriptorLength, 0u);
  camera1.addKeypoint(keypointAt(1, 1));
  // A second lookup of the same key returns the existing set instead of a fresh one.
  EXPECT_EQ(&record.findOrInsert(1), &camera1);
  EXPECT_EQ(record.at(1).size(), 1u);
  EXPECT_TRUE(record.contains(1));
  EXPECT_THROW(record.at(0), std::out_of_range);
  // Switching to kind 1 kept the payload entry.
  ASSERT_EQ(recordPayload(record).size(), 1u);
  EXPECT_EQ(recordPayload(record)[0].mapPointId, 3);

  // Switching back changes the kind alone: the set under key 1 and the payload entry both survive,
  // whereas clear() below drops both.
  initRecordKind2(record);
  EXPECT_EQ(record.kind, 2);
  EXPECT_EQ(record.at(1).size(), 1u);
  EXPECT_EQ(recordPayload(record).size(), 1u);

  record.clear();
  EXPECT_EQ(record.kind, 0);
  EXPECT_FALSE(record.contains(1));
  EXPECT_TRUE(recordPayload(record).empty());
}

}  // namespace
}  // namespace tracker
