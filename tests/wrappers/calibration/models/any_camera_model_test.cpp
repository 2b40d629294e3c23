/*
 * Checks how makeCameraModel turns a name into a model and how the resulting AnyCameraModel
 * behaves as a value. The factory takes the name by reference and rewrites aliases to the short
 * form, so the tests pass a string variable instead of a literal. A new model has all-zero
 * parameters, which is why tests that project points or change parameters call initFromPinhole
 * first. The remaining tests cover read-out, increments, copying and batch projection through the
 * common interface.
 */
#include "wrappers/calibration/models/any_camera_model.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace rigcal {
namespace {

// `activeParamCount` is -1 when the name sets no limit. Otherwise it counts the four pinhole
// parameters plus the distortion terms in use: "kb2" gives 4 + 2 = 6 of the 8 in "kb4", and
// "pinhole-radtan6" gives 4 + 6 = 10 of 12.
struct NameCase {
  std::string given;
  std::string rewritten;
  CameraModelKind kind;
  int activeParamCount;
};

TEST(MakeCameraModel, NameTable) {
  const std::vector<NameCase> cases = {
      {"kb2", "kb4", CameraModelKind::kKannalaBrandt4, 6},
      {"kannala-brandt2", "kb4", CameraModelKind::kKannalaBrandt4, 6},
      {"kb3", "kb4", CameraModelKind::kKannalaBrandt4, 7},
      {"kannala-brandt3", "kb4", CameraModelKind::kKannalaBrandt4, 7},
      {"kannala-brandt4", "kb4", CameraModelKind::kKannalaBrandt4, -1},
      {"opencv-fisheye", "kb4", CameraModelKind::kKannalaBrandt4, -1},
      {"fisheye", "kb4", CameraModelKind::kKannalaBrandt4, -1},
      {"kannala-brandt18", "kb18", CameraModelKind::kKannalaBrandt18, -1},
      {"brown-conrady", "pinhole-radtan8", CameraModelKind::kPinholeRadtan8, -1},
      {"opencv", "pinhole-radtan8", CameraModelKind::kPinholeRadtan8, -1},
      {"pinhole-radtan6", "pinhole-radtan8", CameraModelKind::kPinholeRadtan8, 10},
      {"pinhole-radtan4", "pinhole-radtan8", CameraModelKind::kPinholeRadtan8, 8},
      {"pinhole-radtan8", "pinhole-radtan8", CameraModelKind::kPinholeRadtan8, -1},
      {"pinhole", "pinhole", CameraModelKind::kPinhole, -1},
      {"ucm", "ucm", CameraModelKind::kUnified, -1},
      {"kb18", "kb18", CameraModelKind::kKannalaBrandt18, -1},
      {"kb4", "kb4", CameraModelKind::kKannalaBrandt4, -1},
      {"ds", "ds", CameraModelKind::kDoubleSphere, -1},
      {"eucm", "eucm", CameraModelKind::kExtendedUnified, -1},
  };
  for (const NameCase& c : cases) {
    std::string name = c.given;
    const AnyCameraModel model = makeCameraModel(name);
    EXPECT_EQ(name, c.rewritten) << c.given;
    EXPECT_EQ(model.kind(), c.kind) << c.given;
    EXPECT_EQ(model.modelName(), c.rewritten) << c.given;
    EXPECT_EQ(model.active_param_count, c.activeParamCount) << c.given;
    Eigen::VectorXd params;
    model.getParameters(params);
    EXPECT_EQ(params, Eigen::VectorXd::Zero(model.paramCount())) << c.given;
    if (c.kind == CameraModelKind::kPinholeRadtan8) {
      // The radius limit is not part of the parameter vector, so it needs a check of its own.
      EXPECT_EQ(std::get<PinholeRadtan8Camera<double>>(model.variant).getRpmax(), 0);
    }
  }
}

TEST(MakeCameraModel, RefusesOtherNamesWithTheNameInTheMessage) {
  const std::string longName(400, 'z');
  // "Pinhole" shows that case matters, "%s%n" that the name is printed literally and not read as a
  // format, and the long name that the message is cut.
  for (const std::string& given : {std::string("Pinhole"), std::string("kb5"), std::string(""),
                                   std::string("%s%n"), longName}) {
    std::string name = given;
    try {
      makeCameraModel(name);
      ADD_FAILURE() << "accepted " << given;
    } catch (const std::runtime_error& error) {
      // The prefix "Quorlis ERROR: " has 15 characters and the text after it is limited to 255.
      // "invalid camera type " takes 20 of those, so 235 of the 400 letters remain.
      const std::string expected =
          ("Quorlis ERROR: invalid camera type " + given).substr(0, 15 + 255);
      EXPECT_EQ(error.what(), expected);
    }
    // A refused name must stay as the caller gave it.
    EXPECT_EQ(name, given);
  }
}

TEST(AnyCameraModel, ShortNamesAndParameterCounts) {
  AnyCameraModel model;
  EXPECT_EQ(model.kind(), CameraModelKind::kExtendedUnified);
  EXPECT_EQ(model.active_param_count, -1);
  // "ucm" has to stay last: the loop after this one expects it as the model left in place by each
  // refused name.
  const std::vector<std::pair<std::string, int>> counts = {
      {"eucm", 6}, {"ds", 6}, {"kb4", 8}, {"kb18", 22}, {"ucm", 5}};
  for (const auto& [name, count] : counts) {
    ASSERT_TRUE(model.setByShortName(name));
    EXPECT_EQ(model.modelName(), name);
    EXPECT_EQ(model.paramCount(), count);
  }
  // Only the five short names; "pinhole" and "pinhole-radtan8" come through makeCameraModel.
  for (const char* other : {"pinhole", "pinhole-radtan8", "fisheye", "UCM"}) {
    EXPECT_FALSE(model.setByShortName(other)) << other;
    EXPECT_EQ(model.modelName(), std::string("ucm"));
  }
  EXPECT_EQ(AnyCameraModel(PinholeCamera<double>()).paramCount(), 4);
  EXPECT_EQ(AnyCameraModel(PinholeRadtan8Camera<double>()).paramCount(), 12);
}

TEST(AnyCameraModel, ParameterReadOutResizesOnlyWhenNeeded) {
  std::string name = "kb4";
  AnyCameraModel model = makeCameraModel(name);
  model.initFromPinhole(400, 401, 320, 240);
  Eigen::VectorXd params(8);
  // A vector that already has the right length must be filled in place, so its storage address may
  // not change. The one of length 3 further down has to grow to 8.
  const double* storage = params.data();
  model.getParameters(params);
  EXPECT_EQ(params.data(), storage);
  EXPECT_EQ(params, (Eigen::VectorXd(8) << 400, 401, 320, 240, 0, 0, 0, 0).finished());
  Eigen::VectorXd other(3);
  model.getParameters(other);
  EXPECT_EQ(other, params);
}

TEST(AnyCameraModel, IncrementAppliesTheModelsLimits) {
  std::string name = "ds";
  AnyCameraModel model = makeCameraModel(name);
  model.initFromPinhole(400, 401, 320, 240);
  // The fifth parameter is pushed by 1.3 but stops at its limit of 1, while the sixth moves by 0.1
  // to 0.6 without being clipped.
  model.addIncrement((Eigen::VectorXd(6) << 1, 2, 3, 4, 1.3, 0.1).finished());
  Eigen::VectorXd params;
  model.getParameters(params);
  EXPECT_EQ(params, (Eigen::VectorXd(6) << 401, 403, 323, 244, 1, 0.6).finished());
}

TEST(AnyCameraModel, IncrementOfTheWrongLengthStopsTheProcess) {
  // This style runs the death test in a freshly started process, which avoids forking while other
  // threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string name = "pinhole";
  AnyCameraModel model = makeCameraModel(name);
  // Five entries against the four parameters of the pinhole model. The expected text is a regular
  // expression, hence the escaped parentheses, and it appears only in builds with assertions
  // enabled.
  EXPECT_DEATH(model.addIncrement(Eigen::VectorXd::Zero(5)),
               "Assertion \\(increment.size\\(\\) == Model::N\\) failed in ");
}

TEST(AnyCameraModel, CopiesAreIndependentValues) {
  std::string name = "pinhole-radtan6";
  AnyCameraModel original = makeCameraModel(name);
  original.initFromPinhole(400, 401, 320, 240);
  // The limit lives outside the parameters, so the copy must carry it separately, just like the
  // active count.
  std::get<PinholeRadtan8Camera<double>>(original.variant).setRpmax(0.7);
  AnyCameraModel copy = original;
  EXPECT_EQ(copy.kind(), CameraModelKind::kPinholeRadtan8);
  EXPECT_EQ(copy.active_param_count, 10);
  EXPECT_EQ(std::get<PinholeRadtan8Camera<double>>(copy.variant).getRpmax(), 0.7);
  copy.addIncrement(Eigen::VectorXd::Ones(12));
  Eigen::VectorXd a, b;
  original.getParameters(a);
  copy.getParameters(b);
  // Only the copy took the increment of 1, so the original keeps 400 while the copy reads 401.
  EXPECT_EQ(a[0], 400);
  EXPECT_EQ(b[0], 401);
  // Assignment takes over the alternative as well.
  AnyCameraModel other;
  other = copy;
  EXPECT_EQ(other.kind(), CameraModelKind::kPinholeRadtan8);
  EXPECT_EQ(other.active_param_count, 10);
}

TEST(AnyCameraModel, BatchProjectionDispatchesToTheModel) {
  std::string name = "kb4";
  AnyCameraModel model = makeCameraModel(name);
  model.initFromPinhole(400, 401, 320, 240);
  Vec2dList proj;
  std::vector<bool> valid;
  Vec2dList angles;
  // Two points on the optical axis, one in front and one behind. The first lands on the principal
  // point and the second is invalid, yet it still gets an entry in `angles`.
  model.projectPointsWithAngles({Eigen::Vector4d(0, 0, 1, 1), Eigen::Vector4d(0, 0, -1, 1)},
                                Eigen::Matrix4d::Identity(), proj, valid, angles);
  EXPECT_EQ(valid, std::vector<bool>({true, false}));
  EXPECT_EQ(proj[0], Eigen::Vector2d(320, 240));
  ASSERT_EQ(angles.size(), 2u);
  // `proj` and `valid` still hold two results here; the call must replace them, leaving one, and
  // not append.
  model.projectPoints({Eigen::Vector4d(0, 0, 2, 1)}, Eigen::Matrix4d::Identity(), proj, valid);
  EXPECT_EQ(valid, std::vector<bool>({true}));
  EXPECT_EQ(proj.size(), 1u);
}

}  // namespace
}  // namespace rigcal
