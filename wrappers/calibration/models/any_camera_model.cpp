/*
 * Gives the camera models one runtime interface: member functions forward through `visit` to the
 * model held in `variant`, and makeCameraModel picks that model from a name. Aliases are first
 * translated to a model name, and some also limit how many parameters are optimised. That limit is
 * stored beside the model and does not change its parameter vector.
 */
#include "wrappers/calibration/models/any_camera_model.h"

#include "wrappers/calibration/core/assertions.h"
#include "wrappers/calibration/core/errors.h"

namespace rigcal {
namespace {

// Distortion count of an alias that limits the optimised parameters.
constexpr int kAllParameters = -1;
// The leading parameters every model has: fx, fy, cx, cy.
constexpr int kPinholeParameters = 4;

// distortionCount is either kAllParameters or the number of distortion parameters to optimise
// after the four pinhole ones.
struct Alias {
  const char* name;
  const char* modelName;
  int distortionCount;
};

// In the order they are tested.
constexpr Alias kAliases[] = {
    {"kb2", "kb4", 2},
    {"kannala-brandt2", "kb4", 2},
    {"kb3", "kb4", 3},
    {"kannala-brandt3", "kb4", 3},
    {"kannala-brandt4", "kb4", kAllParameters},
    {"opencv-fisheye", "kb4", kAllParameters},
    {"fisheye", "kb4", kAllParameters},
    {"kannala-brandt18", "kb18", kAllParameters},
    {"brown-conrady", "pinhole-radtan8", kAllParameters},
    {"opencv", "pinhole-radtan8", kAllParameters},
    {"pinhole-radtan6", "pinhole-radtan8", 6},
    {"pinhole-radtan4", "pinhole-radtan8", 4},
};

}  // namespace

const char* AnyCameraModel::modelName() const {
  return visit([](const auto& model) { return model.getName(); });
}

// This is the model's full count, whatever active_param_count says, so a camera made from "kb2"
// takes as large a block in the parameter vector as one made from "kb4".
int AnyCameraModel::paramCount() const {
  return visit([](const auto& model) { return model.paramCount(); });
}

void AnyCameraModel::getParameters(Eigen::VectorXd& params) const {
  visit([&params](const auto& model) {
    if (params.size() != model.N) params.resize(model.N);
    params = model.getParam();
  });
}

void AnyCameraModel::initFromPinhole(double fx, double fy, double cx, double cy) {
  visit([&](auto& model) { model.initFromPinhole(fx, fy, cx, cy); });
}

void AnyCameraModel::addIncrement(const Eigen::VectorXd& increment) {
  visit([&increment](auto& model) {
    using Model = std::decay_t<decltype(model)>;
    // The vector has a run-time size, while the model takes a fixed one; a caller must pass the
    // full paramCount() entries, including those not optimised.
    RIGCAL_ASSERT(increment.size() == Model::N);
    model.addIncrement(increment.head<Model::N>());
  });
}

void AnyCameraModel::projectPoints(const Vec4dList& points, const Eigen::Matrix4d& T,
                                   Vec2dList& proj, std::vector<bool>& valid) const {
  visit([&](const auto& model) { model.projectPoints(points, T, proj, valid); });
}

void AnyCameraModel::projectPointsWithAngles(const Vec4dList& points, const Eigen::Matrix4d& T,
                                             Vec2dList& proj, std::vector<bool>& valid,
                                             Vec2dList& angles) const {
  visit([&](const auto& model) { model.projectPointsWithAngles(points, T, proj, valid, angles); });
}

// Replaces the held model with a default-constructed one, so earlier parameters are lost;
// active_param_count is not touched. An unknown name returns false and leaves the model as it was.
// The two pinhole models are not handled here, which is why makeCameraModel tests them first.
bool AnyCameraModel::setByShortName(const std::string& name) {
  if (name == UnifiedCamera<double>::getName()) {
    variant = UnifiedCamera<double>();
  } else if (name == KannalaBrandtCamera18<double>::getName()) {
    variant = KannalaBrandtCamera18<double>();
  } else if (name == KannalaBrandtCamera4<double>::getName()) {
    variant = KannalaBrandtCamera4<double>();
  } else if (name == DoubleSphereCamera<double>::getName()) {
    variant = DoubleSphereCamera<double>();
  } else if (name == ExtendedUnifiedCamera<double>::getName()) {
    variant = ExtendedUnifiedCamera<double>();
  } else {
    return false;
  }
  return true;
}

AnyCameraModel makeCameraModel(std::string& name) {
  // `name` is also an output: the loop overwrites an alias with its model name, so the text as
  // given is kept for the error message.
  const std::string given = name;
  int distortionCount = kAllParameters;
  for (const Alias& alias : kAliases) {
    if (name == alias.name) {
      name = alias.modelName;
      distortionCount = alias.distortionCount;
      // Stops at the first match, so a model name taken from the table is not looked up again as
      // an alias.
      break;
    }
  }
  AnyCameraModel camera;
  if (name == PinholeRadtan8Camera<double>::getName()) {
    camera.variant = PinholeRadtan8Camera<double>();
  } else if (name == PinholeCamera<double>::getName()) {
    camera.variant = PinholeCamera<double>();
  } else if (!camera.setByShortName(name)) {
    throwCalibrationError("invalid camera type %s", given.c_str());
  }
  if (distortionCount != kAllParameters) {
    // "kb2" gives 4 + 2 = 6 active parameters and "pinhole-radtan4" gives 4 + 4 = 8; for other
    // names the member keeps its default.
    camera.active_param_count = kPinholeParameters + distortionCount;
  }
  return camera;
}

}  // namespace rigcal
