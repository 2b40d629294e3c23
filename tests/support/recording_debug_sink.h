#ifndef QUORLIS_TESTS_SUPPORT_RECORDING_DEBUG_SINK_H
#define QUORLIS_TESTS_SUPPORT_RECORDING_DEBUG_SINK_H

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "slam/map/debug_sink.h"

namespace test_support {

// A SLAM debug sink that wants the listed channels and records the images published to them, in
// order, and the status codes reported.
class RecordingDebugSink : public slam::DebugSink {
 public:
  struct Published {
    std::int32_t channel;
    cv::Mat image;
  };

  explicit RecordingDebugSink(std::set<std::int32_t> wanted) : wanted_(std::move(wanted)) {}

  bool wants(std::int32_t channel) override { return wanted_.count(channel) != 0; }
  void publishImage(std::int32_t channel, const cv::Mat& image) override {
    images.push_back({channel, image});
  }
  void reportStatus(std::int32_t code) override { statuses.push_back(code); }

  std::vector<Published> images;
  std::vector<std::int32_t> statuses;

 private:
  std::set<std::int32_t> wanted_;
};

}  // namespace test_support

#endif
