// Per-frame cost of the optical-flow front end on 752x480 grey frames: build the pyramid of the
// next frame, detect corners in the current frame and track them into the next one, through the
// tracker's components (ImagePyramidBuilder, FeatureDetector, OpticalFlow) against plain OpenCV
// doing the same work with the same settings in the same run.
//
// Both sides take every setting from one default tracker parameter record: pyramid levels,
// window, iterations, epsilon and minimum eigenvalue of Lucas-Kanade; the FAST threshold (9 of 16,
// non-maximum suppression) or the GFTT settings; at most maxFeaturesPerImage (200) corners. FAST
// corners are ranked by response and spaced by the feature distance the tracker detects with on
// its first frame (25 pixels here, see featureSpacing). OpenCV has no such spacing for FAST, so
// the baseline spaces them the way goodFeaturesToTrack enforces its minimum distance, through a
// grid of distance-sized cells; it keeps exactly the same corners. Before timing, one pass over
// all frames checks that both sides find the same corners and track them to the same points.
//
// Differences that remain belong to the tracker and are measured on purpose: its detector runs
// OpenCV's detector through a fresh copy of an all-ones mask (cleared around existing features in
// the tracker; there are none here), its thinning compares a corner with every corner kept so far
// rather than with those of neighbouring cells, and its optical flow classifies each point's
// status afterwards.
//
// GFTT timings swing by a factor of two with glibc's heap trimming: goodFeaturesToTrack allocates
// several megabytes of temporaries per call, and whether those pages are handed back to the
// system (and faulted in again on the next call) depends on what else lies on the heap. Running
// with MALLOC_TRIM_THRESHOLD_=268435456 MALLOC_MMAP_THRESHOLD_=268435456 takes that out. The FAST
// path faults no pages per frame on either side.
//
// Frames, played forwards and backwards so that every step is between neighbouring frames:
//   euroc   consecutive frames from the middle of the EuRoC excerpt's left camera (skipped when
//           the shared data is absent). The camera hardly moves there (flow well below a pixel),
//           so Lucas-Kanade converges in very few iterations;
//   moving  a textured wall rendered from a camera that moves and turns by a few pixels of flow
//           per frame, which makes Lucas-Kanade iterate as in flight.
// OpenCV runs on one thread.
//
// Stages: "frame" is the whole step; "pyramid", "detect" and "flow" time one stage on inputs
// prepared beforehand. Compare medians of repetitions, pinned to one CPU, e.g.
//   taskset -c 2 feature_tracking_bench --benchmark_repetitions=7
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "camera/camera.h"
#include "parameters/parameters.h"
#include "tests/support/camera_fixtures.h"
#include "tests/support/scene_renderer.h"
#include "tracker/blocks/adaptive_threshold.h"
#include "tracker/blocks/feature_detector.h"
#include "tracker/blocks/image_pyramid.h"
#include "tracker/blocks/optical_flow.h"
#include "util/bitmap.h"

namespace {

constexpr int kWidth = 752;
constexpr int kHeight = 480;
constexpr std::size_t kFrameCount = 20;

using Points = std::vector<cv::Point2f>;

std::vector<cv::Mat> eurocFrames() {
  const std::filesystem::path folder = std::filesystem::path(QUORLIS_SHARED_DATA_DIR) /
                                       test_support::kEurocFolder / "mav0/cam0/data";
  std::vector<std::string> paths;
  if (std::filesystem::is_directory(folder)) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (entry.path().extension() == ".png") paths.push_back(entry.path().string());
    }
  }
  if (paths.size() < kFrameCount) return {};
  std::sort(paths.begin(), paths.end());
  const std::size_t first = (paths.size() - kFrameCount) / 2;
  std::vector<cv::Mat> frames;
  for (std::size_t i = first; i < first + kFrameCount; ++i) {
    cv::Mat frame = test_support::readGreyPng(paths[i]);
    if (frame.cols != kWidth || frame.rows != kHeight) return {};
    frames.push_back(frame);
  }
  return frames;
}

// A textured wall 3 m ahead, seen by a pinhole camera with EuRoC-like intrinsics that moves 2 cm
// sideways and 2 cm forwards and turns by 0.3 degrees per frame: about 3 to 6 pixels of flow.
std::vector<cv::Mat> movingFrames() {
  const auto camera = tracker::createCamera(
      test_support::describeCamera(tracker::CameraModelKind::PINHOLE, 458.0, 457.0, 367.0, 248.0),
      kWidth, kHeight);
  test_support::Scene scene;
  scene.addPlane(Eigen::Vector3d(0, 0, 3), Eigen::Vector3d(0, 0, -1));
  test_support::RenderOptions options;
  options.samplesPerAxis = 2;
  std::vector<cv::Mat> frames;
  for (std::size_t i = 0; i < kFrameCount; ++i) {
    const double step = static_cast<double>(i);
    Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
    pose.translation() = Eigen::Vector3d(0.02 * step, 0, 0.02 * step);
    pose.linear() = Eigen::AngleAxisd(0.3 * M_PI / 180 * step, Eigen::Vector3d::UnitY()).matrix();
    frames.push_back(test_support::renderImage(scene, {*camera, pose}, options));
  }
  return frames;
}

// Frame indices 0, 1, ..., n-1, n-2, ..., 1: cycling through them, each step goes to a
// neighbouring frame, and the even length keeps a step's parity the same on every lap.
std::vector<std::size_t> pingPong(std::size_t count) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < count; ++i) order.push_back(i);
  for (std::size_t i = count - 2; i >= 1; --i) order.push_back(i);
  return order;
}

enum class DetectorKind { kFast, kGftt };

odometry::TrackerParameters trackerParameters(DetectorKind kind) {
  odometry::TrackerParameters parameters;
  parameters.featureDetector = kind == DetectorKind::kFast ? "FAST" : "GFTT";
  return parameters;
}

// The spacing of new features on the tracker's first frame: its adaptive spacing after one
// update with no tracks yet.
int featureSpacing(const odometry::TrackerParameters& parameters) {
  const auto spacing = tracker::AdaptiveThreshold::createForTracker(kWidth, kHeight, parameters);
  return std::max(2, static_cast<int>(std::roundf(spacing->update(0.0f))));
}

// One way of doing the front-end work. Pyramids live in numbered slots.
class FrontEnd {
 public:
  explicit FrontEnd(const std::vector<cv::Mat>& frames) : frames_(&frames) {}
  virtual ~FrontEnd() = default;
  virtual void buildPyramid(std::size_t frame, std::size_t slot) = 0;
  virtual void detect(std::size_t frame, Points& corners) = 0;
  virtual void track(std::size_t fromSlot, std::size_t toSlot, const Points& from, Points& to) = 0;
  // Whether point i of the last track call was found (the tracker also requires it to stay
  // inside the image).
  virtual bool found(std::size_t i) const = 0;

 protected:
  const std::vector<cv::Mat>& frames() const { return *frames_; }

 private:
  const std::vector<cv::Mat>* frames_;
};

class TrackerFrontEnd : public FrontEnd {
 public:
  TrackerFrontEnd(const std::vector<cv::Mat>& frames, DetectorKind kind, std::size_t slots)
      : FrontEnd(frames),
        parameters_(trackerParameters(kind)),
        spacing_(featureSpacing(parameters_)),
        builder_(tracker::ImagePyramidBuilder::create(parameters_)),
        detector_(tracker::FeatureDetector::create(kWidth, kHeight, parameters_, nullptr, 0)),
        flow_(tracker::OpticalFlow::create(parameters_)),
        pyramids_(slots) {
    for (const cv::Mat& frame : frames) bitmaps_.push_back(util::Bitmap::createFromMat(frame));
  }

  void buildPyramid(std::size_t frame, std::size_t slot) override {
    pyramids_[slot] = builder_->build(*bitmaps_[frame]);
  }

  void detect(std::size_t frame, Points& corners) override {
    detector_->detectInBitmap(*bitmaps_[frame], corners, kNoFeatures, spacing_, nullptr);
  }

  void track(std::size_t fromSlot, std::size_t toSlot, const Points& from, Points& to) override {
    flow_->track(*pyramids_[fromSlot], *pyramids_[toSlot], from, to, statuses_, false, 0);
  }

  bool found(std::size_t i) const override {
    return statuses_[i] == tracker::Feature::Status::TRACKED;
  }

 private:
  static inline const Points kNoFeatures;

  const odometry::TrackerParameters parameters_;
  const int spacing_;
  std::vector<std::unique_ptr<util::Bitmap>> bitmaps_;
  std::unique_ptr<tracker::ImagePyramidBuilder> builder_;
  std::unique_ptr<tracker::FeatureDetector> detector_;
  std::unique_ptr<tracker::OpticalFlow> flow_;
  std::vector<std::shared_ptr<tracker::ImagePyramid>> pyramids_;
  std::vector<tracker::Feature::Status> statuses_;
};

// Keeps, in order, each point that lies at least `radius` (> 0) from every point kept before it,
// up to `maxCount` points: only the kept points of the 3x3 cells around a point can be that close.
class SpacedCornerGrid {
 public:
  SpacedCornerGrid(int width, int height, int radius)
      : radius_(radius),
        columns_((width + radius - 1) / radius),
        cells_(static_cast<std::size_t>(columns_) * ((height + radius - 1) / radius)) {}

  void select(Points& points, std::size_t maxCount) {
    for (Points& cell : cells_) cell.clear();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < points.size() && kept < maxCount; ++i) {
      const cv::Point2f point = points[i];
      const int column = static_cast<int>(point.x) / radius_;
      const int row = static_cast<int>(point.y) / radius_;
      if (nearKept(point, row, column)) continue;
      cells_[static_cast<std::size_t>(row * columns_ + column)].push_back(point);
      points[kept++] = point;
    }
    points.resize(kept);
  }

 private:
  bool nearKept(const cv::Point2f& point, int row, int column) const {
    const float minSquaredDistance = static_cast<float>(radius_ * radius_);
    const int rows = static_cast<int>(cells_.size()) / columns_;
    for (int r = std::max(row - 1, 0); r <= std::min(row + 1, rows - 1); ++r) {
      for (int c = std::max(column - 1, 0); c <= std::min(column + 1, columns_ - 1); ++c) {
        for (const cv::Point2f& other : cells_[static_cast<std::size_t>(r * columns_ + c)]) {
          const float dx = point.x - other.x;
          const float dy = point.y - other.y;
          if (dx * dx + dy * dy < minSquaredDistance) return true;
        }
      }
    }
    return false;
  }

  int radius_;
  int columns_;
  std::vector<Points> cells_;
};

class OpenCvFrontEnd : public FrontEnd {
 public:
  OpenCvFrontEnd(const std::vector<cv::Mat>& frames, DetectorKind kind, std::size_t slots)
      : FrontEnd(frames),
        parameters_(trackerParameters(kind)),
        kind_(kind),
        window_(parameters_.opticalFlowWindowSize, parameters_.opticalFlowWindowSize),
        grid_(kWidth, kHeight, featureSpacing(parameters_)),
        pyramids_(slots) {}

  void buildPyramid(std::size_t frame, std::size_t slot) override {
    cv::buildOpticalFlowPyramid(frames()[frame], pyramids_[slot], window_,
                                parameters_.opticalFlowMaxLevel, true, cv::BORDER_REFLECT_101,
                                cv::BORDER_CONSTANT, true);
  }

  void detect(std::size_t frame, Points& corners) override {
    const cv::Mat& image = frames()[frame];
    const auto maxCorners = static_cast<std::size_t>(parameters_.maxFeaturesPerImage);
    if (kind_ == DetectorKind::kGftt) {
      const double minDistance =
          static_cast<double>(std::min(kWidth, kHeight)) / 720.0 * parameters_.gfttMinDistance;
      cv::goodFeaturesToTrack(image, corners, parameters_.maxFeaturesPerImage,
                              parameters_.gfttQualityLevel, minDistance, cv::noArray(),
                              parameters_.gfttBlockSize, false, parameters_.gfttHarrisK);
      return;
    }
    cv::FAST(image, keypoints_, parameters_.fastThreshold, true,
             cv::FastFeatureDetector::TYPE_9_16);
    std::stable_sort(
        keypoints_.begin(), keypoints_.end(),
        [](const cv::KeyPoint& a, const cv::KeyPoint& b) { return a.response > b.response; });
    cv::KeyPoint::convert(keypoints_, corners);
    grid_.select(corners, maxCorners);
  }

  void track(std::size_t fromSlot, std::size_t toSlot, const Points& from, Points& to) override {
    cv::calcOpticalFlowPyrLK(
        pyramids_[fromSlot], pyramids_[toSlot], from, to, status_, errors_, window_,
        parameters_.opticalFlowMaxLevel,
        cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS,
                         parameters_.opticalFlowMaxIterations, parameters_.opticalFlowEpsilon),
        0, parameters_.opticalFlowMinEigThreshold);
  }

  bool found(std::size_t i) const override { return status_[i] != 0; }

 private:
  const odometry::TrackerParameters parameters_;
  const DetectorKind kind_;
  const cv::Size window_;
  SpacedCornerGrid grid_;
  std::vector<std::vector<cv::Mat>> pyramids_;
  std::vector<cv::KeyPoint> keypoints_;
  std::vector<unsigned char> status_;
  std::vector<float> errors_;
};

enum class Side { kTracker, kOpenCv };
enum class Stage { kFrame, kPyramid, kDetect, kFlow };

std::unique_ptr<FrontEnd> makeFrontEnd(const std::vector<cv::Mat>& frames, Side side,
                                       DetectorKind kind, std::size_t slots) {
  if (side == Side::kTracker) return std::make_unique<TrackerFrontEnd>(frames, kind, slots);
  return std::make_unique<OpenCvFrontEnd>(frames, kind, slots);
}

void BM_FeatureTracking(benchmark::State& state, const std::vector<cv::Mat>& frames, Side side,
                        DetectorKind kind, Stage stage) {
  const int previousThreads = cv::getNumThreads();
  cv::setNumThreads(1);
  const std::vector<std::size_t> order = pingPong(frames.size());
  // The whole step keeps two pyramids, as a tracker does; single stages keep one per frame.
  const std::size_t slots = stage == Stage::kFrame ? 2 : frames.size();
  const auto slotOf = [&](std::size_t position) {
    return stage == Stage::kFrame ? position % 2 : order[position];
  };
  std::unique_ptr<FrontEnd> frontEnd = makeFrontEnd(frames, side, kind, slots);
  std::vector<Points> corners(frames.size());
  if (stage != Stage::kFrame) {
    for (std::size_t frame = 0; frame < frames.size(); ++frame) {
      frontEnd->buildPyramid(frame, frame);
      frontEnd->detect(frame, corners[frame]);
    }
  } else {
    frontEnd->buildPyramid(order[0], slotOf(0));
  }

  Points detected;
  Points tracked;
  std::size_t position = 0;
  std::size_t points = 0;
  for (auto _ : state) {
    const std::size_t nextPosition = (position + 1) % order.size();
    const std::size_t current = order[position];
    const std::size_t next = order[nextPosition];
    switch (stage) {
      case Stage::kFrame:
        frontEnd->buildPyramid(next, slotOf(nextPosition));
        frontEnd->detect(current, detected);
        frontEnd->track(slotOf(position), slotOf(nextPosition), detected, tracked);
        points += detected.size();
        break;
      case Stage::kPyramid:
        frontEnd->buildPyramid(next, slotOf(nextPosition));
        break;
      case Stage::kDetect:
        frontEnd->detect(current, detected);
        points += detected.size();
        break;
      case Stage::kFlow:
        frontEnd->track(slotOf(position), slotOf(nextPosition), corners[current], tracked);
        points += corners[current].size();
        break;
    }
    benchmark::ClobberMemory();
    position = nextPosition;
  }
  cv::setNumThreads(previousThreads);
  if (stage != Stage::kPyramid) {
    state.counters["points"] =
        benchmark::Counter(static_cast<double>(points), benchmark::Counter::kAvgIterations);
  }
}

// One lap over the frames with both sides: false, with a message, unless they find the same
// corners and track them to the same positions with the same outcome. Prints what a frame holds.
bool sameWork(const std::vector<cv::Mat>& frames, DetectorKind kind, const std::string& name) {
  const std::vector<std::size_t> order = pingPong(frames.size());
  std::unique_ptr<FrontEnd> sides[] = {makeFrontEnd(frames, Side::kTracker, kind, 2),
                                       makeFrontEnd(frames, Side::kOpenCv, kind, 2)};
  Points detected[2];
  Points tracked[2];
  double cornerCount = 0;
  double foundCount = 0;
  double displacement = 0;
  for (auto& side : sides) side->buildPyramid(order[0], 0);
  for (std::size_t position = 0; position < order.size(); ++position) {
    const std::size_t nextPosition = (position + 1) % order.size();
    for (int s = 0; s < 2; ++s) {
      sides[s]->buildPyramid(order[nextPosition], nextPosition % 2);
      sides[s]->detect(order[position], detected[s]);
      sides[s]->track(position % 2, nextPosition % 2, detected[s], tracked[s]);
    }
    if (detected[0] != detected[1] || tracked[0] != tracked[1]) {
      std::fprintf(stderr, "%s: the tracker and OpenCV differ at frame %zu\n", name.c_str(),
                   order[position]);
      return false;
    }
    for (std::size_t i = 0; i < detected[0].size(); ++i) {
      const cv::Point2f& point = tracked[0][i];
      const bool inside = point.x >= 0 && point.x < static_cast<float>(kWidth) && point.y >= 0 &&
                          point.y < static_cast<float>(kHeight);
      if (sides[0]->found(i) != (sides[1]->found(i) && inside)) {
        std::fprintf(stderr, "%s: found flags differ at frame %zu\n", name.c_str(),
                     order[position]);
        return false;
      }
      if (!sides[0]->found(i)) continue;
      foundCount += 1;
      displacement += cv::norm(tracked[0][i] - detected[0][i]);
    }
    cornerCount += static_cast<double>(detected[0].size());
  }
  std::fprintf(stderr,
               "%s: both sides agree; per frame %.1f corners, %.1f tracked, mean flow %.2f px\n",
               name.c_str(), cornerCount / static_cast<double>(order.size()),
               foundCount / static_cast<double>(order.size()),
               foundCount > 0 ? displacement / foundCount : 0.0);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Rendering uses every core; everything after runs on one.
  const std::vector<cv::Mat> euroc = eurocFrames();
  const std::vector<cv::Mat> moving = movingFrames();
  cv::setNumThreads(1);
  if (euroc.empty()) {
    std::fprintf(stderr, "EuRoC frames not found below %s; timing the moving frames only\n",
                 QUORLIS_SHARED_DATA_DIR);
  }
  const struct {
    const std::vector<cv::Mat>* frames;
    const char* name;
  } frameSets[] = {{&euroc, "euroc"}, {&moving, "moving"}};
  const struct {
    DetectorKind kind;
    const char* name;
  } detectors[] = {{DetectorKind::kFast, "FAST"}, {DetectorKind::kGftt, "GFTT"}};
  const struct {
    Stage stage;
    const char* name;
  } stages[] = {{Stage::kFrame, "frame"},
                {Stage::kPyramid, "pyramid"},
                {Stage::kDetect, "detect"},
                {Stage::kFlow, "flow"}};
  for (const auto& frameSet : frameSets) {
    if (frameSet.frames->empty()) continue;
    for (const auto& detector : detectors) {
      const std::string prefix = std::string(frameSet.name) + "/" + detector.name;
      if (!sameWork(*frameSet.frames, detector.kind, prefix)) return 1;
      for (const auto& stage : stages) {
        // Pyramids and flow do not depend on the detector: timed once, on FAST corners.
        const bool detectorMatters = stage.stage == Stage::kFrame || stage.stage == Stage::kDetect;
        if (!detectorMatters && detector.kind != DetectorKind::kFast) continue;
        for (const Side side : {Side::kTracker, Side::kOpenCv}) {
          const std::string name =
              prefix + "/" + stage.name + (side == Side::kTracker ? "/tracker" : "/opencv");
          benchmark::RegisterBenchmark(name.c_str(), BM_FeatureTracking,
                                       std::cref(*frameSet.frames), side, detector.kind,
                                       stage.stage)
              ->Unit(benchmark::kMicrosecond);
        }
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
