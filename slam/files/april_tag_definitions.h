#ifndef QUORLIS_SLAM_FILES_APRIL_TAG_DEFINITIONS_H
#define QUORLIS_SLAM_FILES_APRIL_TAG_DEFINITIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "util/transform.h"

namespace slam {

// An AprilTag marker placed in the world, as the user's definition file gives it.
struct AprilTagDefinition {
  std::int32_t id = 0;
  // Side length in metres.
  float size = 0.0f;
  std::string family;
  util::Transform tagToWorld = util::Transform::identity();

  EIGEN_MAKE_ALIGNED_OPERATOR_NEW
};

// Reads a JSON array of {"id", "size", "family", "tagToWorld" (4 rows of 4 numbers)} objects and
// appends one definition per element, in file order, to `definitions` (which is not emptied).
// Throws std::runtime_error "Quorlis error: ..." on the first bad element, leaving the definitions
// appended before it:
//   "Cannot open file: <path>", "Could not parse json file: <path>" (also for a root that is not
//   an array), "An AprilTag in <path> is missing field '<key>'" (members checked in the order id,
//   tagToWorld, size, family), "An AprilTag in <path> has an invalid field '<key>'" (an id or size
//   that is not a finite number, an id outside the 32-bit range, a family that is not a string),
//   "AprilTag with id=<id> is defined multiple times in <path>", and "AprilTag with id=<id> has
//   invalid invalid tagToWorld transformation matrix!" (a rotation block whose determinant is
//   more than 0.001 from 1 or whose R·Rᵀ − I has a Frobenius norm above 0.001, or a bottom row
//   other than exactly 0 0 0 1). A "tagToWorld" that is not 4 rows of 4 numbers throws the
//   consistency-check error. A real id is truncated toward zero.
void loadAprilTagDefinitions(std::vector<AprilTagDefinition>& definitions, const std::string& path);

}  // namespace slam

#endif
