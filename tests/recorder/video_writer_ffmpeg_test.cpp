/*
 * Records ten stereo pairs and ten 16-bit depth images through the real ffmpeg and reads the files
 * back with ffprobe and ffmpeg. The inner scope destroys the writer before the files are probed.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "parameters/parameters.h"
#include "recorder/video_writer.h"
#include "tests/recorder/video_files.h"
#include "tests/support/temporary_directory.h"
#include "util/files.h"

namespace {

using quorlis::ColorFormat;
using recorder_test::patternFrame;
using recorder_test::probeVideo;
using test_support::TemporaryDirectory;

TEST(BufferedVideoWriter, OneVideoPerStreamThroughFfmpeg) {
  TemporaryDirectory dir;
  {
    auto writer = recorder::createVideoWriter(
        dir.path(), recorder::videoSettings(odometry::Parameters()), false, false);
    for (int i = 0; i < 10; ++i) {
      // The right image is the pattern of frame i + 1, so the two images of a pair differ.
      const std::vector<std::uint8_t> left = patternFrame(64, 40, 1, 0, i);
      const std::vector<std::uint8_t> right = patternFrame(64, 40, 1, 0, i + 1);
      EXPECT_EQ(writer->writeStereoFrames(64, 40, left.data(), right.data(), ColorFormat::GRAY,
                                          20),
                (std::array<bool, 2>{true, true}));
      const std::vector<std::uint8_t> depth = patternFrame(32, 20, 2, 80, i);
      EXPECT_TRUE(writer->writeFrame(32, 20, depth.data(), ColorFormat::GRAY16, true, 20, 2, 80));
    }
  }
  EXPECT_EQ(probeVideo(dir / "data.mkv"), "64,40,10");
  EXPECT_EQ(probeVideo(dir / "data2.mkv"), "64,40,10");
  EXPECT_EQ(probeVideo(dir / "data3.mkv"), "32,20,10");
  // The depth stream is lossless.
  std::string expected;
  // Decoded rows are packed: of each 80-byte row only the 32 × 2 = 64 pixel bytes are compared,
  // not the 16 bytes of padding.
  for (int i = 0; i < 10; ++i) {
    const std::vector<std::uint8_t> depth = patternFrame(32, 20, 2, 80, i);
    for (int y = 0; y < 20; ++y) expected.append(reinterpret_cast<const char*>(&depth[y * 80]), 64);
  }
  EXPECT_TRUE(recorder_test::decodeVideo(dir / "data3.mkv", "gray16le") == expected);
  // Streams 0 to 2 were used, so no fourth file may appear.
  EXPECT_FALSE(util::fileExists(dir / "data4.mkv"));
}

}  // namespace
