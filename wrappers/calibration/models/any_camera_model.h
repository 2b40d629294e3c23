#ifndef QUORLIS_WRAPPERS_CALIBRATION_MODELS_ANY_CAMERA_MODEL_H
#define QUORLIS_WRAPPERS_CALIBRATION_MODELS_ANY_CAMERA_MODEL_H

#include <cstddef>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "wrappers/calibration/core/eigen_containers.h"
#include "wrappers/calibration/models/double_sphere_camera.h"
#include "wrappers/calibration/models/extended_unified_camera.h"
#include "wrappers/calibration/models/kannala_brandt_camera18.h"
#include "wrappers/calibration/models/kannala_brandt_camera4.h"
#include "wrappers/calibration/models/pinhole_camera.h"
#include "wrappers/calibration/models/pinhole_radtan8_camera.h"
#include "wrappers/calibration/models/unified_camera.h"

namespace rigcal {

// The seven camera models in their fixed order, which every per-model table of the tool follows.
using CameraModelVariant =
    std::variant<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                 KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                 PinholeCamera<double>, PinholeRadtan8Camera<double>>;

// Expands MACRO(Model) for each model template in the variant's order (for explicit
// instantiations of per-model code).
#define RIGCAL_FOR_EACH_CAMERA_MODEL(MACRO) \
  MACRO(ExtendedUnifiedCamera)              \
  MACRO(DoubleSphereCamera)                 \
  MACRO(KannalaBrandtCamera4)               \
  MACRO(KannalaBrandtCamera18)              \
  MACRO(UnifiedCamera)                      \
  MACRO(PinholeCamera)                      \
  MACRO(PinholeRadtan8Camera)

// The alternative indices of CameraModelVariant.
enum class CameraModelKind : std::size_t {
  kExtendedUnified = 0,
  kDoubleSphere = 1,
  kKannalaBrandt4 = 2,
  kKannalaBrandt18 = 3,
  kUnified = 4,
  kPinhole = 5,
  kPinholeRadtan8 = 6,
};

// One camera's model as a value: the model with its parameters, stored inline, and how many of
// its leading parameters the optimiser may change. Model-generic operations dispatch on the
// alternative; `visit` hands the concrete model to code of its own.
class AnyCameraModel {
 public:
  // The first alternative with all parameters 0.
  AnyCameraModel() = default;
  template <class Model>
  explicit AnyCameraModel(const Model& model, int active_param_count = -1)
      : variant(model), active_param_count(active_param_count) {}

  CameraModelKind kind() const { return static_cast<CameraModelKind>(variant.index()); }
  // "eucm", "ds", "kb4", "kb18", "ucm", "pinhole" or "pinhole-radtan8".
  const char* modelName() const;
  // N: 6, 6, 8, 22, 5, 4 or 12 in the alternative order.
  int paramCount() const;
  // The N parameters in the model's order; `params` is resized only when its length differs.
  void getParameters(Eigen::VectorXd& params) const;

  void initFromPinhole(double fx, double fy, double cx, double cy);
  // The model's increment with its limits. A length other than N is a programming error that
  // stops the process.
  void addIncrement(const Eigen::VectorXd& increment);
  void projectPoints(const Vec4dList& points, const Eigen::Matrix4d& T, Vec2dList& proj,
                     std::vector<bool>& valid) const;
  void projectPointsWithAngles(const Vec4dList& points, const Eigen::Matrix4d& T, Vec2dList& proj,
                               std::vector<bool>& valid, Vec2dList& angles) const;

  // Switches to the model of a short name ("ucm", "kb18", "kb4", "ds" or "eucm") with all
  // parameters 0 and returns true; returns false, changing nothing, for any other name.
  bool setByShortName(const std::string& name);

  template <class Visitor>
  decltype(auto) visit(Visitor&& visitor) const {
    return std::visit(std::forward<Visitor>(visitor), variant);
  }
  template <class Visitor>
  decltype(auto) visit(Visitor&& visitor) {
    return std::visit(std::forward<Visitor>(visitor), variant);
  }

  CameraModelVariant variant;
  // −1: all N parameters are optimised; k in 1..N−1: only parameters 0..k−1 are, the rest stay.
  int active_param_count = -1;

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// The model of a camera-model name with all parameters 0 (radial-tangential r_max 0). Aliases
// are rewritten in `name` to their model's name: "kb2" and "kannala-brandt2" (active parameter
// count 6), "kb3" and "kannala-brandt3" (7), "kannala-brandt4", "opencv-fisheye" and "fisheye"
// become "kb4"; "kannala-brandt18" becomes "kb18"; "brown-conrady" and "opencv", then
// "pinhole-radtan6" (10) and "pinhole-radtan4" (8), become "pinhole-radtan8". The model names
// themselves ("pinhole-radtan8", "pinhole", "ucm", "kb18", "kb4", "ds", "eucm") stay. Names are
// compared exactly; any other throws std::runtime_error "Quorlis ERROR: invalid camera type
// <name>".
AnyCameraModel makeCameraModel(std::string& name);

}  // namespace rigcal

#endif
