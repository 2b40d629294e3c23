/*
 * Chooses a window of recent key frames that share observations with the newest one and copies the
 * matching part of the map into the job's submap. select first fills `result.window`, then one of
 * three strategies decides which variables are copied: the window alone, the window spread out
 * with older key frames, or the newest key frame with a prior linearised over the window. The
 * strategies rely on the window being non-empty and sorted from newest to oldest. The selection,
 * candidate set and key frame list are members reused by every call, so one selector serves one
 * call at a time.
 */
#include "slam/backend/local_window_selector.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>

#include <Eigen/Cholesky>

#include "parameters/parameters.h"
#include "slam/backend/ba_problem_builder.h"
#include "slam/backend/ba_problem_selection.h"
#include "slam/map/map_queries.h"
#include "slam/map/slam_map.h"
#include "util/errors.h"

namespace slam {
namespace {

// Adapts a problem builder of the marginalizing kind to the interface the selector uses; only the
// builder's result 1 counts as success.
class BuilderWindowMarginalizer : public WindowMarginalizer {
 public:
  explicit BuilderWindowMarginalizer(const odometry::Parameters& parameters)
      : builder_(BaProblemBuilder::create(parameters, BA_BUILDER_MARGINALIZING)) {}

  bool linearize(SlamMap& map, const BaProblemVariables& variables,
                 const std::vector<VariableKey>& window, LinearPrior& prior,
                 float damping) override {
    return builder_->marginalize(map, variables, window, prior, damping) == 1;
  }

 private:
  std::unique_ptr<BaProblemBuilder> builder_;
};

// The id of the key frame `count` places before the newest one in id order; the oldest key frame
// when the map holds fewer.
std::int32_t idBeforeNewest(SlamMap& map, std::int64_t count) {
  std::int32_t id = 0;
  std::int64_t step = 0;
  for (const auto& [keyFrameId, keyFrame] : map.keyFramesReversed()) {
    id = keyFrameId;
    // The id is stored before the test, so running out of key frames leaves the oldest. For ids 9,
    // 7, 4, 1 and a count of 2 the walk stops at 4; a count of 0 gives the newest. An empty map
    // gives 0.
    if (step++ >= count) break;
  }
  return id;
}

// Used only to rank key frames, so single precision and the square are enough.
float squaredDistance(const KeyFrame& a, const KeyFrame& b) {
  return (a.pose.translation.cast<float>() - b.pose.translation.cast<float>()).squaredNorm();
}

// Keeps a reference to the parameters and reads them at each select, so the record must outlive
// the selector.
class LocalWindowSelectorImpl : public LocalWindowSelector {
 public:
  LocalWindowSelectorImpl(const odometry::Parameters& parameters,
                          std::unique_ptr<WindowMarginalizer> marginalizer)
      : parameters_(parameters),
        marginalizer_(std::move(marginalizer)),
        selection_(BaProblemSelection::create()),
        covisibility_(MapQueries::create()) {}

  void select(SlamMap& map, const VariableSet& pairs, MapperJobResult& result) override {
    const odometry::SlamParameters& slam = parameters_.slam;
    // Comes first because chooseWindow dereferences the newest key frame.
    if (map.keyFrameCount() == 0) util::fail("no key frame to choose a window around");
    chooseWindow(map, pairs, result.window);
    if (!result.submap) result.submap = SlamMap::create();

    // Cleared for each call, since the plain strategy assigns only the variable list and would
    // otherwise keep the other fields of the last call.
    variables_ = BaProblemVariables();
    result.marginalWindow = slam.slamMarginalWindow;
    // Marginalizing takes precedence when both settings are on.
    if (slam.slamMarginalWindow) {
      marginalizeWindow(map, result);
    } else if (slam.slamSpreadWindow) {
      spreadWindow(map, result.window);
    } else {
      variables_.variables = result.window;
    }
    variables_.copyMapSubset(map, *result.submap);
  }

 private:
  void chooseWindow(SlamMap& map, const VariableSet& pairs, std::vector<VariableKey>& window) {
    const odometry::SlamParameters& slam = parameters_.slam;
    window.clear();
    const KeyFrame& newest = map.keyFramesReversed().begin()->second;
    const std::int32_t oldestId = idBeforeNewest(map, slam.slamWindowHistory);
    // The newest key frame enters without being looked up in `pairs`; the others must be in it and
    // lie within the history.
    window.push_back({VariableKind::KEY_FRAME, newest.id});
    covisibility_->covisibleKeyFrames(
        map, newest,
        [&](std::int32_t id) {
          const VariableKey key{VariableKind::KEY_FRAME, id};
          if (id >= oldestId && pairs.contains(key)) window.push_back(key);
        },
        slam.slamWindowMinCovisible);
    // Descending ids make the resize below drop the oldest key frames first, and let the
    // strategies take front() as the newest and back() as the oldest.
    std::sort(window.begin(), window.end(),
              [](const VariableKey& a, const VariableKey& b) { return a.id > b.id; });

    // Unsigned on purpose: a margin beyond the trail wraps around and keeps every key frame.
    const std::uint32_t limit = static_cast<std::uint32_t>(parameters_.odometry.cameraTrailLength) -
                                slam.slamWindowMargin - 1u;
    // The newest key frame always stays: the strategies start from it.
    const std::uint64_t kept = std::max<std::uint32_t>(limit, 1u);
    // With a cameraTrailLength of 10, a margin of 2 keeps 7 key frames and a margin of 9 gives 0,
    // which is raised to 1; a margin of 10 wraps around, so nothing is cut.
    if (window.size() > kept) window.resize(kept);
  }

  void marginalizeWindow(SlamMap& map, MapperJobResult& result) {
    const odometry::SlamParameters& slam = parameters_.slam;
    selection_->reset(map).addFixedCameras();
    for (const VariableKey& key : result.window) selection_->addKeyFrame(key.id);
    // The newest history-count key frames join the window, and the map points of one key frame
    // further back join too.
    std::int32_t countdown = slam.slamWindowHistory - 1;
    // Map points are added before the countdown is tested, which gives the one key frame further
    // back. With a history of 3 the countdown runs 2, 1, 0, -1: three key frames join, and the
    // fourth adds only its map points.
    for (const auto& [id, keyFrame] : map.keyFramesReversed()) {
      selection_->addObservedMapPoints(id);
      if (countdown == -1) break;
      if (!selection_->containsKeyFrame(id)) selection_->addKeyFrame(id);
      --countdown;
    }
    selection_->exportVariables(variables_);

    const bool built = marginalizer_->linearize(map, variables_, result.window, result.windowPrior,
                                                slam.permanentMarginalizationEpsilon);
    // The factorisation succeeds only for a numerically positive definite matrix. A failed
    // linearisation short-circuits, so its matrix is not examined. The submap is still filled
    // after a stop.
    if (!built || Eigen::LLT<Eigen::MatrixXd>(result.windowPrior.matrix).info() != Eigen::Success) {
      result.stop = true;
    }
    // The exported selection served only the linearisation; the submap is built around the newest
    // key frame alone, while `result.window` keeps its full list.
    variables_ = BaProblemVariables();
    variables_.variables = {result.window.front()};
  }

  void spreadWindow(SlamMap& map, const std::vector<VariableKey>& window) {
    const odometry::SlamParameters& slam = parameters_.slam;
    selection_->reset(map);
    windowKeyFrames_.clear();
    for (const VariableKey& key : window) {
      selection_->addKeyFrame(key.id);
      windowKeyFrames_.push_back(&map.keyFrame(key.id, false));
      selection_->addObservedMapPoints(key.id);
    }

    const KeyFrame& oldest = *windowKeyFrames_.back();
    const std::uint32_t reach = std::max<std::uint32_t>(
        slam.slamWindowMargin, static_cast<std::uint32_t>(slam.slamWindowHistory));
    // Only key frames older than this one may be added. When the map holds no more than `reach`
    // key frames, this is the oldest id and no candidate qualifies.
    const std::int32_t belowId = idBeforeNewest(map, reach);
    candidates_.clear();
    covisibility_->covisibleKeyFrames(
        map, oldest,
        [&](std::int32_t id) {
          if (id < belowId) candidates_.insert(id);
        },
        1);

    std::int64_t count = static_cast<std::int64_t>(windowKeyFrames_.size());
    // Fills up to the trail length, alternating by the current count: a window of 3 with a trail
    // of 5 gets the candidate nearest to its oldest key frame, then the one farthest from the
    // window including that addition. Added key frames bring no map points of their own.
    while (count < parameters_.odometry.cameraTrailLength && !candidates_.empty()) {
      const std::int32_t choice = count % 2 == 1 ? nearestTo(map, oldest) : farthestFromWindow(map);
      candidates_.erase(choice);
      selection_->addKeyFrame(choice);
      windowKeyFrames_.push_back(&map.keyFrame(choice, false));
      ++count;
    }
    selection_->dropWeakMapPoints(2).exportVariables(variables_);
  }

  // Needs a non-empty candidate set; on equal distances the smaller id stays.
  std::int32_t nearestTo(SlamMap& map, const KeyFrame& target) const {
    std::int32_t best = *candidates_.begin();
    float bestDistance = std::numeric_limits<float>::infinity();
    for (const std::int32_t id : candidates_) {
      const float distance = squaredDistance(map.keyFrame(id, false), target);
      if (distance < bestDistance) {
        bestDistance = distance;
        best = id;
      }
    }
    return best;
  }

  // The candidate whose nearest window key frame is farthest away.
  std::int32_t farthestFromWindow(SlamMap& map) const {
    std::int32_t best = *candidates_.begin();
    float bestDistance = -std::numeric_limits<float>::infinity();
    // With window key frames at 0 and 10 on a line, a candidate at 4 scores 16 and one at 15
    // scores 25, so 15 wins.
    for (const std::int32_t id : candidates_) {
      const KeyFrame& candidate = map.keyFrame(id, false);
      float nearest = std::numeric_limits<float>::infinity();
      for (const KeyFrame* member : windowKeyFrames_) {
        nearest = std::min(nearest, squaredDistance(candidate, *member));
      }
      if (nearest > bestDistance) {
        bestDistance = nearest;
        best = id;
      }
    }
    return best;
  }

  const odometry::Parameters& parameters_;
  std::unique_ptr<WindowMarginalizer> marginalizer_;
  std::unique_ptr<BaProblemSelection> selection_;
  BaProblemVariables variables_;
  std::unique_ptr<MapQueries> covisibility_;
  std::set<std::int32_t> candidates_;
  // Points into the map passed to select, so the entries are meaningful only during that call;
  // spreadWindow clears them before use.
  std::vector<const KeyFrame*> windowKeyFrames_;
};

}  // namespace

std::unique_ptr<WindowMarginalizer> createWindowMarginalizer(
    const odometry::Parameters& parameters) {
  return std::make_unique<BuilderWindowMarginalizer>(parameters);
}

std::unique_ptr<LocalWindowSelector> LocalWindowSelector::create(
    const odometry::Parameters& parameters) {
  return create(parameters, createWindowMarginalizer(parameters));
}

// Takes ownership of the marginalizer, which is called only when slamMarginalWindow is set.
std::unique_ptr<LocalWindowSelector> LocalWindowSelector::create(
    const odometry::Parameters& parameters, std::unique_ptr<WindowMarginalizer> marginalizer) {
  return std::make_unique<LocalWindowSelectorImpl>(parameters, std::move(marginalizer));
}

}  // namespace slam
