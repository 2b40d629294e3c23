/*
 * Turns a JSON file of marker descriptions into AprilTagDefinition values and stops at the first
 * element that breaks a rule. The whole file is parsed before the loop starts, so a syntax error
 * leaves the caller's vector as it was; after that, each element is checked completely and then
 * appended. The helpers that read a field throw when it is unusable, while isRigidTransform only
 * answers yes or no, because its caller has the tag id for the message.
 */
#include "slam/files/april_tag_definitions.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "util/document_reading.h"
#include "util/errors.h"
#include "util/files.h"

namespace slam {
namespace {

using nlohmann::json;

// How far the rotation block may be from a rotation.
constexpr double kRotationTolerance = 0.001;

json parseDefinitionFile(const std::string& path) {
  if (!util::fileExists(path)) util::fail("Cannot open file: %s", path.c_str());
  std::istringstream text(util::readFile(path));
  json root;
  try {
    // Only JSON exceptions are turned into the parse message; anything else that is thrown here
    // passes through unchanged.
    root = util::readJson(text, path, util::JsonExtent::kWholeText);
  } catch (const json::exception&) {
    util::fail("Could not parse json file: %s", path.c_str());
  }
  if (!root.is_array()) util::fail("Could not parse json file: %s", path.c_str());
  return root;
}

std::int32_t readId(const json& value, const std::string& path) {
  // NaN stands for "not a number" here: it fails both comparisons below, so one negated test
  // refuses wrong types, NaN and out-of-range values together.
  const double id = value.is_number() ? value.get<double>() : NAN;
  // Truncation toward zero must land inside the 32-bit range.
  if (!(id > -2147483649.0 && id < 2147483648.0)) {
    util::fail("An AprilTag in %s has an invalid field '%s'", path.c_str(), "id");
  }
  // 7.9 becomes 7 and -0.5 becomes 0. The range test has to come first, since converting a double
  // that does not fit is undefined.
  return static_cast<std::int32_t>(id);
}

util::Transform::Matrix4 readMatrix(const json& value) {
  // Sizes are checked before indexing, because operator[] on a const JSON array does no bounds
  // check.
  util::checkConsistency(value.is_array() && value.size() == 4, 1430);
  util::Transform::Matrix4 matrix;
  for (int r = 0; r < 4; ++r) {
    const json& row = value[static_cast<std::size_t>(r)];
    util::checkConsistency(row.is_array() && row.size() == 4, 1431);
    for (int c = 0; c < 4; ++c) {
      const json& element = row[static_cast<std::size_t>(c)];
      util::checkConsistency(element.is_number(), 1431);
      matrix(r, c) = element.get<double>();
    }
  }
  return matrix;
}

// Written as the conditions of acceptance, so that a NaN anywhere refuses the matrix.
bool isRigidTransform(const util::Transform::Matrix4& matrix) {
  const Eigen::Matrix3d rotation = matrix.topLeftCorner<3, 3>();
  const double orthogonality =
      (rotation * rotation.transpose() - Eigen::Matrix3d::Identity()).norm();
  // The determinant catches mirror images, which the orthogonality test lets through: diag(1, 1,
  // -1) has an orthogonality error of 0 but a determinant of -1.
  return std::abs(1.0 - rotation.determinant()) <= kRotationTolerance &&
         orthogonality <= kRotationTolerance &&
         matrix.row(3) == Eigen::RowVector4d(0.0, 0.0, 0.0, 1.0);
}

}  // namespace

void loadAprilTagDefinitions(std::vector<AprilTagDefinition>& definitions,
                             const std::string& path) {
  const json root = parseDefinitionFile(path);
  std::unordered_set<std::int32_t> ids;
  for (const json& element : root) {
    for (const char* key : {"id", "tagToWorld", "size", "family"}) {
      if (!element.is_object() || !element.contains(key)) {
        util::fail("An AprilTag in %s is missing field '%s'", path.c_str(),
                   element.is_object() ? key : "id");
      }
    }
    AprilTagDefinition definition;
    definition.id = readId(element["id"], path);
    const util::Transform::Matrix4 matrix = readMatrix(element["tagToWorld"]);
    // The set holds only ids met in this call; definitions that were already in the vector are not
    // compared.
    if (ids.count(definition.id)) {
      util::fail("AprilTag with id=%d is defined multiple times in %s", definition.id,
                 path.c_str());
    }
    if (!isRigidTransform(matrix)) {
      util::fail("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                 definition.id);
    }
    const json& size = element["size"];
    const double sizeValue = size.is_number() ? size.get<double>() : NAN;
    // Also a finite float.
    if (!(std::abs(sizeValue) <= std::numeric_limits<float>::max())) {
      util::fail("An AprilTag in %s has an invalid field '%s'", path.c_str(), "size");
    }
    definition.size = static_cast<float>(sizeValue);
    const json& family = element["family"];
    if (!family.is_string()) {
      util::fail("An AprilTag in %s has an invalid field '%s'", path.c_str(), "family");
    }
    definition.family = family.get<std::string>();
    definition.tagToWorld = util::Transform::fromMatrix(matrix);
    definitions.push_back(definition);
    ids.insert(definition.id);
  }
}

}  // namespace slam
