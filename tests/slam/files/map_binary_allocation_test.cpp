// A count of 2^31 - 1 in any count field of a binary map is refused before anything large is
// allocated, from a seekable and from an unseekable stream; a file whose one long descriptor is
// named by many observations makes the reader allocate no more than a few times its size.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <streambuf>
#include <string>

#include <gtest/gtest.h>

#include "slam/files/map_binary.h"
#include "tests/slam/files/map_file_fixtures.h"
#include "util/files.h"

namespace {

std::atomic<std::size_t> largestAllocation{0};
std::atomic<std::size_t> allocatedBytes{0};

void* allocate(std::size_t size) {
  std::size_t largest = largestAllocation.load();
  while (size > largest && !largestAllocation.compare_exchange_weak(largest, size)) {
  }
  allocatedBytes += size;
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace slam {
namespace {

class UnseekableBuffer : public std::streambuf {
 public:
  explicit UnseekableBuffer(std::string& bytes) {
    setg(bytes.data(), bytes.data(), bytes.data() + bytes.size());
  }
};

// Every count field of the golden map, and the descriptor size, which the reader takes as a length.
constexpr std::size_t kCountOffsets[] = {
    0,        // version length
    28,       // descriptor size
    32,       // descriptors
    68,       // map points
    72 + 28,  // observations of the first map point
    248,      // cameras
    588,      // key frames
    868,      // observations of the first key frame
    881,      // measurements of its first observation
    934,      // loop closures of the first key frame
    938,      // points
    978,      // normals
    1018,     // colours
};

TEST(MapBinaryAllocation, InflatedCountsFailAtOnce) {
  const std::string golden =
      util::readFile(test_support::mapFileDataPath("golden_map.bin"));
  std::unique_ptr<SlamMap> map = SlamMap::create();
  for (const std::size_t offset : kCountOffsets) {
    for (const bool seekable : {true, false}) {
      SCOPED_TRACE(testing::Message() << "offset " << offset << (seekable ? "" : ", unseekable"));
      std::string bytes = golden;
      test_support::setFieldAt(bytes, offset, std::int32_t{0x7fffffff});
      largestAllocation = 0;
      allocatedBytes = 0;
      std::string outcome;
      try {
        if (seekable) {
          std::istringstream stream(bytes);
          outcome = readBinary(*map, stream, true) ? "true" : "false";
        } else {
          UnseekableBuffer buffer(bytes);
          std::istream stream(&buffer);
          outcome = readBinary(*map, stream, true) ? "true" : "false";
        }
      } catch (const std::runtime_error& error) {
        outcome = error.what();
      } catch (const std::out_of_range& error) {
        outcome = error.what();
      }
      // Knowing the size, the reader refuses the count itself. Without it, the reader takes the
      // following bytes as items until the stream runs dry or a record is found damaged.
      if (seekable) {
        EXPECT_EQ(outcome, "false");
      } else {
        EXPECT_NE(outcome, "true");
      }
      EXPECT_LT(largestAllocation.load(), std::size_t{1} << 20);
      EXPECT_LT(allocatedBytes.load(), std::size_t{4} << 20);
    }
  }
}

// The version header, one stored descriptor of `descriptorBytes` bytes and one map point whose
// `observations` observations all name it.
std::string sharedDescriptorMap(std::uint32_t descriptorBytes, std::int32_t observations) {
  std::string bytes;
  const auto put = [&bytes](const auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  const std::string version = kMapFileVersion;
  put(static_cast<std::int32_t>(version.size()));
  for (const char c : version) put(static_cast<std::int32_t>(c));
  put(descriptorBytes);
  put(std::int32_t{1});  // descriptors
  put(std::int32_t{1});  // its index
  bytes.append(descriptorBytes, '\x5a');
  put(std::int32_t{1});  // map points
  put(std::int32_t{1});  // id
  for (int i = 0; i < 3; ++i) put(0.0);
  put(observations);
  for (std::int32_t j = 0; j < observations; ++j) {
    put(std::int32_t{1});  // the descriptor's index
    for (int i = 0; i < 4; ++i) put(0.5f);
  }
  put(std::int32_t{0});  // cameras
  put(std::int32_t{0});  // key frames
  return bytes;
}

TEST(MapBinaryAllocation, ASharedLongDescriptorIsNotCopiedBeyondTheFilesMeasure) {
  // 100 KB of descriptor named by 5,000 observations: 200 KB of file, 500 MB of copies.
  const std::string bytes = sharedDescriptorMap(100000, 5000);
  std::unique_ptr<SlamMap> map = SlamMap::create();
  for (const bool seekable : {true, false}) {
    SCOPED_TRACE(seekable ? "seekable" : "unseekable");
    std::string copy = bytes;
    allocatedBytes = 0;
    bool read = true;
    if (seekable) {
      std::istringstream stream(copy);
      read = readBinary(*map, stream, false);
    } else {
      UnseekableBuffer buffer(copy);
      std::istream stream(&buffer);
      read = readBinary(*map, stream, false);
    }
    EXPECT_FALSE(read);
    EXPECT_LT(allocatedBytes.load(), 16 * bytes.size());
  }
  // Sharing that the file pays for is read: a short descriptor named by every observation.
  std::istringstream stream(sharedDescriptorMap(32, 5000));
  ASSERT_TRUE(readBinary(*map, stream, false));
  EXPECT_EQ(map->descriptors(1).size(), 5000u);
}

}  // namespace
}  // namespace slam
