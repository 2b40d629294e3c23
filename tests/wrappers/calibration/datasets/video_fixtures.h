#ifndef QUORLIS_TESTS_WRAPPERS_CALIBRATION_DATASETS_VIDEO_FIXTURES_H
#define QUORLIS_TESTS_WRAPPERS_CALIBRATION_DATASETS_VIDEO_FIXTURES_H

// Frames, image checks and stand-in programs shared by the dataset tests.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <sys/stat.h>

#include "tests/support/temporary_directory.h"
#include "wrappers/calibration/datasets/vio_dataset.h"

namespace calibration_test {

// A grey frame that differs from the frames of every other `index` in most pixels.
inline cv::Mat patternFrame(cv::Size size, int index) {
  cv::Mat frame(size, CV_8UC1);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      frame.at<std::uint8_t>(y, x) = static_cast<std::uint8_t>(7 * x + 13 * y + 37 * index + 5);
    }
  }
  return frame;
}

// Whether `image` is `grey` with every value shifted left by 8 bits, bit for bit.
inline testing::AssertionResult isShiftedGrey(const rigcal::ImageData& image, const cv::Mat& grey) {
  if (!image.image) return testing::AssertionFailure() << "no image";
  const auto& m = *image.image;
  if (m.width != static_cast<std::size_t>(grey.cols) ||
      m.height != static_cast<std::size_t>(grey.rows) || m.row_stride_bytes != 2 * m.width) {
    return testing::AssertionFailure() << "size " << m.width << "x" << m.height << " stride "
                                       << m.row_stride_bytes;
  }
  for (int y = 0; y < grey.rows; ++y) {
    for (int x = 0; x < grey.cols; ++x) {
      const int expected = grey.at<std::uint8_t>(y, x) << 8;
      if (m(x, y) != expected) {
        return testing::AssertionFailure()
               << "pixel (" << x << ", " << y << ") is " << m(x, y) << ", not " << expected;
      }
    }
  }
  return testing::AssertionSuccess();
}

// PATH with a folder of stand-in programs in front, for the lifetime of the object; `install`
// writes one as a shell script.
class StandInPrograms {
 public:
  StandInPrograms() : oldPath_(std::getenv("PATH")) {
    setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  }
  ~StandInPrograms() { setenv("PATH", oldPath_.c_str(), 1); }
  StandInPrograms(const StandInPrograms&) = delete;
  StandInPrograms& operator=(const StandInPrograms&) = delete;

  void install(const std::string& name, const std::string& script) {
    const std::string path = dir_.write(name, "#!/bin/sh\n" + script);
    chmod(path.c_str(), 0755);
  }
  // Only the stand-ins are found, none of the installed programs (the shell itself is called by
  // its full path through the scripts' first line).
  void hideInstalledPrograms() { setenv("PATH", dir_.path().c_str(), 1); }
  std::string folder() const { return dir_.path(); }

 private:
  test_support::TemporaryDirectory dir_;
  std::string oldPath_;
};

}  // namespace calibration_test

#endif
