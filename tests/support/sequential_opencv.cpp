// Linked into the test programs of the thread-sanitizer build only: OpenCV's worker pool comes from
// a library the sanitizer cannot see into, so its hand-overs would be reported as races. OpenCV
// runs sequentially there; the engine's own threads are what that build checks.

#include <opencv2/core/utility.hpp>

namespace {

const bool kSequential = [] {
  cv::setNumThreads(0);
  return true;
}();

}  // namespace
