/*
 * Continues and proposes tracks from features that arrive with the frame, matched by the caller's
 * ids, and separately measures how far tracks travel per image cell. In the subsampler, track()
 * refills two id maps and detect() reads one of them to leave out features already followed, so
 * detect() has to come after track() for the same frame set. In the coverage, add() opens an
 * entry, remove() closes it and turns it into an event with a length, and snapshot() drops old
 * events and sums the rest into the recent matrices.
 */
#include "tracker/tracking/feature_subsampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>

#include <absl/container/btree_map.h>

#include "parameters/parameters.h"
#include "tracker/frames/camera_frame.h"
#include "tracker/frames/depth_frame.h"
#include "tracker/frames/frame_set.h"
#include "tracker/frames/track_types.h"
#include "tracker/tracking/frame_set_debug_record.h"
#include "tracker/tracking/track_pruning.h"
#include "util/errors.h"

namespace tracker {

namespace {

using Status = Feature::Status;

// The frame whose features are followed: the depth-feature camera's when the layout has one.
const CameraFrame& sourceFrame(const FrameSet& frameSet) {
  return frameSet.hasDepthFeatureCamera() ? frameSet.getDepthFeatureFrame()
                                          : frameSet.getFeatureFrame();
}

// The range of the point seen at a pixel; 0 or less when the depth frame has none.
float rangeAt(const CameraFrame& frame, float x, float y) {
  return frame.depthFrame->distanceAtPixel(Eigen::Vector2f(x, y));
}

// Both maps are keyed by the caller's feature id, which a track carries as `externalId`. The
// track's own `id` is not set here; the feature tracker assigns it on admission.
class FeatureSubsamplerImpl final : public FeatureSubsampler {
 public:
  void track(const FeatureTrackerInput& input, const FrameSet* /*previousFrameSet*/,
             const std::vector<Feature>& /*previousTracks*/, std::vector<Feature>& currentTracks,
             FrameSetDebugRecord* /*debug*/) override {
    const FrameSet& frameSet = *input.frameSet;
    const bool depthMode = frameSet.hasDepthFeatureCamera();
    const CameraFrame& frame = sourceFrame(frameSet);
    // Both maps keep their old content on this return. That does not mislead detect(), which
    // yields no candidates under the same conditions.
    if (frame.monoFeatures.empty() || (depthMode && !frame.depthFrame)) return;

    featureIndexById_.clear();
    for (std::size_t i = 0; i < frame.monoFeatures.size(); ++i) {
      // If an id occurs twice in the frame, the later feature wins.
      featureIndexById_[frame.monoFeatures[i].id] = i;
    }

    trackIndexById_.clear();
    for (std::size_t j = 0; j < currentTracks.size(); ++j) {
      Feature& track = currentTracks[j];
      // Entered before the validity test, so that a track which arrives invalid still keeps its id
      // from being offered again by detect().
      trackIndexById_[track.externalId] = j;
      if (!isValid(track.status[0])) continue;
      const auto found = featureIndexById_.find(track.externalId);
      if (found == featureIndexById_.end()) {
        track.status[0] = Status::LOST;
        continue;
      }
      const api::MonoFeature& feature = frame.monoFeatures[found->second];
      track.status[0] = Status::TRACKED;
      track.pixel[0] = {feature.x, feature.y};
      // Read at the new pixel, so the range follows the feature; without a depth-feature camera,
      // `depth` keeps the value it came with.
      if (depthMode) track.depth = rangeAt(frame, feature.x, feature.y);
    }
  }

  void detect(const FeatureTrackerInput& input, const std::vector<Feature>& /*previousTracks*/,
              std::vector<Feature>& newTracks, int /*minDistance*/,
              FrameSetDebugRecord* /*debug*/) override {
    // Emptied ahead of the depth check, so that a return without depth leaves no candidates of an
    // earlier call.
    newTracks.clear();
    const FrameSet& frameSet = *input.frameSet;
    const bool depthMode = frameSet.hasDepthFeatureCamera();
    const CameraFrame& frame = sourceFrame(frameSet);
    if (depthMode && !frame.depthFrame) return;

    for (const api::MonoFeature& feature : frame.monoFeatures) {
      if (trackIndexById_.count(feature.id) > 0) continue;
      Feature candidate;
      candidate.externalId = feature.id;
      // Index -1 marks the second observation as absent; the feature tracker's region check skips
      // a side by this value.
      candidate.cameraIndex = {0, -1};
      candidate.status = {Status::TRACKED, Status::NONE};
      candidate.pixel[0] = {feature.x, feature.y};
      if (depthMode) candidate.depth = rangeAt(frame, feature.x, feature.y);
      newTracks.push_back(candidate);
    }
    // The generator keeps its state between calls, so this order also depends on the shuffles made
    // before it.
    shuffleTrackCandidates(newTracks, rng_);
  }

 private:
  std::mt19937 rng_;
  // Kept as members so that their nodes are reused from frame set to frame set.
  absl::btree_map<std::int32_t, std::size_t> trackIndexById_;
  absl::btree_map<std::int32_t, std::size_t> featureIndexById_;
};

constexpr int kCellsAlongLongerSide = 15;
constexpr double kRecentSeconds = 15.0;

// The session totals grow with each removal, but the recent matrices are rebuilt from the stored
// events by snapshot() and are out of date in between. Events pile up until a snapshot is taken.
class FeatureCoverageImpl final : public FeatureCoverage {
 public:
  // The longer side is cut into 15 cells, and the shorter side gets the rounded number of cells of
  // that size, stretched to fit. For 640x480 the cell width is 640 / 15 = 42.67, 480 / 42.67 =
  // 11.25 gives 11 rows, and the cell height becomes 480 / 11 = 43.64.
  FeatureCoverageImpl(int width, int height) {
    int rows = kCellsAlongLongerSide;
    int columns = kCellsAlongLongerSide;
    // A very elongated image still gets one cell across.
    if (width < height) {
      cellHeight_ = static_cast<double>(height) / kCellsAlongLongerSide;
      columns = std::max(1, static_cast<int>(std::round(width / cellHeight_)));
      cellWidth_ = static_cast<double>(width) / columns;
    } else {
      cellWidth_ = static_cast<double>(width) / kCellsAlongLongerSide;
      // For 1500x30 the cells are 100 wide and 0.3 rounds to 0 rows, which would divide by zero
      // below; the minimum makes it one row of height 30.
      rows = std::max(1, static_cast<int>(std::round(height / cellWidth_)));
      cellHeight_ = static_cast<double>(height) / rows;
    }
    startLength_ = Eigen::MatrixXd::Zero(rows, columns);
    endLength_ = startLength_;
    recentStartLength_ = startLength_;
    recentEndLength_ = startLength_;
  }

  void add(const Feature& track, double time) override {
    openTracks_.emplace(track.id, OpenTrack{time, static_cast<double>(track.pixel[0].x),
                                            static_cast<double>(track.pixel[0].y)});
  }

  void remove(const Feature& track, double time) override {
    // `at` throws before a matrix is touched, so an unknown track leaves the coverage as it was.
    const OpenTrack start = openTracks_.at(track.id);
    const double x = static_cast<double>(track.pixel[0].x);
    const double y = static_cast<double>(track.pixel[0].y);
    // The straight line from start to end counts, not the path, and the root damps long tracks: a
    // shift of 30 by 40 pixels is 50 long and adds about 7.07.
    const double length = std::sqrt(std::hypot(x - start.x, y - start.y));
    Event event;
    event.time = time;
    event.length = length;
    event.startCellX = cellX(start.x);
    event.startCellY = cellY(start.y);
    event.endCellX = cellX(x);
    event.endCellY = cellY(y);
    startLength_(event.startCellY, event.startCellX) += length;
    endLength_(event.endCellY, event.endCellX) += length;
    events_.push_back(event);
    openTracks_.erase(track.id);
  }

  std::unique_ptr<Snapshot> snapshot(double now) override {
    // Relies on the events being in time order, which holds as long as removals arrive with times
    // that do not decrease. With `now` = 100, an event at 85 is dropped and one at 85.1 stays; if
    // none is recent, the whole list is emptied.
    const auto firstRecent = std::find_if(events_.begin(), events_.end(), [&](const Event& event) {
      return event.time > now - kRecentSeconds;
    });
    events_.erase(events_.begin(), firstRecent);
    // Starting from zero, rather than subtracting the dropped events, keeps rounding errors from
    // building up over a session.
    recentStartLength_.setZero();
    recentEndLength_.setZero();
    for (const Event& event : events_) {
      recentStartLength_(event.startCellY, event.startCellX) += event.length;
      recentEndLength_(event.endCellY, event.endCellX) += event.length;
    }
    auto copy = std::make_unique<Snapshot>();
    copy->cellWidth = cellWidth_;
    copy->cellHeight = cellHeight_;
    copy->startLength = startLength_;
    copy->endLength = endLength_;
    copy->recentStartLength = recentStartLength_;
    copy->recentEndLength = recentEndLength_;
    return copy;
  }

 private:
  struct OpenTrack {
    double time;
    double x;
    double y;
  };
  // One removal, with its cells already worked out, so that snapshot() can sum without going back
  // to pixels.
  struct Event {
    double time = 0.0;
    double length = 0.0;
    std::int32_t startCellX = 0;
    std::int32_t startCellY = 0;
    std::int32_t endCellX = 0;
    std::int32_t endCellY = 0;
  };

  // Cells of pixels outside the image are clamped to the border cells.
  // (Clamped before the conversion, so that far-off or non-finite pixels stay defined.)
  static std::int32_t cell(double coordinate, double size, Eigen::Index count) {
    // With 640 pixels in 15 columns, x = 100 gives 2.34 and so cell 2, x = 700 gives 16 and is
    // clamped to 14, and a NaN fails the comparison and lands in cell 0.
    const double index = std::trunc(coordinate / size);
    const double last = static_cast<double>(count - 1);
    return static_cast<std::int32_t>(index > 0.0 ? std::min(index, last) : 0.0);
  }
  std::int32_t cellX(double x) const { return cell(x, cellWidth_, startLength_.cols()); }
  std::int32_t cellY(double y) const { return cell(y, cellHeight_, startLength_.rows()); }

  double cellWidth_ = 0.0;
  double cellHeight_ = 0.0;
  // Keyed by the track's `id`. An id must not be given out again while its entry is open, because
  // add() would keep the old start.
  std::map<std::int32_t, OpenTrack> openTracks_;
  std::vector<Event> events_;
  Eigen::MatrixXd startLength_;
  Eigen::MatrixXd endLength_;
  Eigen::MatrixXd recentStartLength_;
  Eigen::MatrixXd recentEndLength_;
};

}  // namespace

FeatureSubsampler::~FeatureSubsampler() = default;

std::unique_ptr<FeatureSubsampler> FeatureSubsampler::create(
    const FrameSet& /*frameSet*/, const odometry::Parameters& /*parameters*/) {
  return std::make_unique<FeatureSubsamplerImpl>();
}

FeatureCoverage::~FeatureCoverage() = default;

std::unique_ptr<FeatureCoverage> FeatureCoverage::create(int width, int height) {
  // Cell sizes derived from these values serve as divisors, so a side of zero has to be stopped
  // here.
  if (width <= 0 || height <= 0) {
    util::fail("Feature coverage needs a positive image size, got %dx%d", width, height);
  }
  return std::make_unique<FeatureCoverageImpl>(width, height);
}

}  // namespace tracker
