#include "wrappers/calibration/camera_phase/model_determination.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>

#include <Eigen/SparseCholesky>

#include "util/se3.h"
#include "wrappers/calibration/optimization/camera_poses_linearizer.h"

namespace rigcal {
namespace {

constexpr double kDegreesPerRadian = 180.0 / M_PI;
// Added to the system's diagonal, relative to it.
constexpr double kRelativeDamping = 1e-9;

using Solver = Eigen::SimplicialLDLT<SparseHashAccumulator<double>::SparseMatrix, Eigen::Lower,
                                     Eigen::AMDOrdering<int>>;

// The images of the optimiser that show the target from distinct poses, camera by camera: of
// images within kSameViewDegrees and kSameViewDistanceShare of each other only the first.
std::vector<const FrameCornerData*> distinctViews(const PosesOptimization& optimization) {
  struct View {
    std::size_t camera;
    util::SE3 T_w_c;
    EIGEN_MAKE_ALIGNED_OPERATOR_NEW
  };
  std::vector<View, Eigen::aligned_allocator<View>> views;
  std::vector<const FrameCornerData*> images;
  for (const FrameCornerData& frame : optimization.frame_corners) {
    if (frame.corners.empty()) continue;
    const std::size_t camera = static_cast<std::size_t>(frame.cam_id);
    const util::SE3 T_w_c =
        optimization.poses_by_time.at(frame.timestamp_ns) * optimization.calib->T_i_c.at(camera);
    const bool seen = std::any_of(views.begin(), views.end(), [&](const View& view) {
      if (view.camera != camera) return false;
      const double distance = std::max(view.T_w_c.translation().norm(), T_w_c.translation().norm());
      if ((view.T_w_c.translation() - T_w_c.translation()).norm() >
          kSameViewDistanceShare * distance) {
        return false;
      }
      return (view.T_w_c.so3().inverse() * T_w_c.so3()).log().norm() * kDegreesPerRadian <
             kSameViewDegrees;
    });
    if (seen) continue;
    views.push_back({camera, T_w_c});
    images.push_back(&frame);
  }
  return images;
}

// The variance (at unit corner noise) of a function of camera c's first parameters whose
// gradient is `gradient`: gᵀ H⁻¹ g over the whole system, so that every pose and every other
// parameter is free. None when the system leaves the function free.
std::optional<double> intrinsicsVariance(const Solver& solver,
                                         const PosesOptimization& optimization, std::size_t c,
                                         const Eigen::VectorXd& gradient) {
  if (solver.info() != Eigen::Success) return std::nullopt;
  Eigen::VectorXd g = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(optimization.opt_size));
  g.segment(static_cast<Eigen::Index>(optimization.offset_intrinsics.at(c)), gradient.size()) =
      gradient;
  const double variance = g.dot(solver.solve(g));
  if (!std::isfinite(variance) || variance <= 0) return std::nullopt;
  return variance;
}

// The focal length on the optical axis: how fast the pixel's x moves with x / z there.
template <class Model>
double axisFocalLength(const Model& model) {
  typename Model::Vec2 pixel;
  typename Model::Mat24 d_point;
  typename Model::Mat2N d_param;
  model.project(typename Model::Vec4(0, 0, 1, 1), pixel, &d_point, &d_param);
  return d_point(0, 0);
}

// Its derivatives with respect to the first `count` parameters, by central differences.
template <class Model>
Eigen::VectorXd axisFocalLengthGradient(const Model& model, int count) {
  Eigen::VectorXd gradient(count);
  for (int k = 0; k < count; ++k) {
    const double step = 1e-6 * std::max(1.0, std::abs(model.getParam()[k]));
    typename Model::VecN up = model.getParam();
    typename Model::VecN down = up;
    up[k] += step;
    down[k] -= step;
    gradient[k] = (axisFocalLength(Model(up)) - axisFocalLength(Model(down))) / (2 * step);
  }
  return gradient;
}

}  // namespace

bool CameraDetermination::determined() const {
  return distinct_views >= kMinDistinctViews && std::isfinite(focal_spread) &&
         focal_spread <= kMaxFocalSpreadShare * std::abs(focal_length);
}

std::vector<CameraDetermination> assessModelDetermination(const PosesOptimization& optimization,
                                                          double huber_thresh) {
  const std::vector<const FrameCornerData*> views = distinctViews(optimization);
  LinearizeBase<double>::CalibCommonData common = optimization.common_data;
  common.huber_thresh = huber_thresh;
  CameraPosesLinearizer linearizer(common, optimization.opt_size, &optimization.poses_by_time);
  for (const FrameCornerData* frame : views) {
    optimization.calib->camera_models.at(frame->cam_id).visit([&](const auto& cam) {
      linearizer.linearizeFrame(*frame, cam);
    });
  }
  linearizer.accum.collectTriplets();
  // A model with more parameters than the views need (the high coefficients of kb18, or fx and
  // xi of the double sphere model on a narrow lens) makes the system singular in directions the
  // focal length does not follow; a faint damping keeps the factorisation of such a system
  // exact in every other direction.
  SparseHashAccumulator<double>::SparseMatrix system = linearizer.accum.systemMatrix();
  for (Eigen::Index i = 0; i < system.rows(); ++i) {
    system.coeffRef(i, i) *= 1 + kRelativeDamping;
  }
  const Solver solver(system);

  std::vector<CameraDetermination> cameras;
  for (std::size_t c = 0; c < optimization.calib->camera_models.size(); ++c) {
    const AnyCameraModel& model = optimization.calib->camera_models[c];
    CameraDetermination camera;
    camera.camera = c;
    for (const FrameCornerData& frame : optimization.frame_corners) {
      if (static_cast<std::size_t>(frame.cam_id) == c && !frame.corners.empty()) ++camera.images;
    }
    camera.distinct_views = static_cast<std::size_t>(
        std::count_if(views.begin(), views.end(), [&](const FrameCornerData* frame) {
          return static_cast<std::size_t>(frame->cam_id) == c;
        }));
    camera.focal_length = model.visit([](const auto& cam) { return axisFocalLength(cam); });
    camera.focal_spread = std::numeric_limits<double>::infinity();
    // The parameters past the active count stay as they are: they have no spread.
    const int active =
        model.active_param_count >= 1 && model.active_param_count < model.paramCount()
            ? model.active_param_count
            : model.paramCount();
    const Eigen::VectorXd gradient =
        model.visit([&](const auto& cam) { return axisFocalLengthGradient(cam, active); });
    const std::optional<double> variance = intrinsicsVariance(solver, optimization, c, gradient);
    if (variance) camera.focal_spread = kNominalCornerNoise * std::sqrt(*variance);
    cameras.push_back(camera);
  }
  return cameras;
}

std::vector<std::string> undeterminedModelWarnings(
    const std::vector<CameraDetermination>& cameras) {
  std::vector<std::string> warnings;
  for (const CameraDetermination& camera : cameras) {
    if (camera.determined()) continue;
    char spread[96];
    if (std::isfinite(camera.focal_spread)) {
      std::snprintf(spread, sizeof spread, "focal length %.1f +- %.0f px (%.0f %%)",
                    camera.focal_length, camera.focal_spread,
                    100 * camera.focal_spread / std::abs(camera.focal_length));
    } else {
      std::snprintf(spread, sizeof spread, "focal length %.1f left free", camera.focal_length);
    }
    char line[512];
    std::snprintf(line, sizeof line,
                  "camera %zu: the views do not determine its model: %s (1 sigma at %.1f px "
                  "corner noise), from %zu %s showing the target from %zu %s; take views with "
                  "the target tilted, at several distances and over the whole image",
                  camera.camera, spread, kNominalCornerNoise, camera.images,
                  camera.images == 1 ? "image" : "images", camera.distinct_views,
                  camera.distinct_views == 1 ? "pose" : "distinct poses");
    warnings.emplace_back(line);
  }
  return warnings;
}

}  // namespace rigcal
