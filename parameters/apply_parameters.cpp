/*
 * Fills a parameter record from one source, then checks the few values that would otherwise fail
 * late. Named sets are written first and single parameters after them, through macros that expand
 * the generated tables into one block of code per entry. Names are compared by digest, with the
 * table's side computed at compile time. A set writes its constants straight into the record,
 * while a single parameter goes through the reading helpers.
 */
#include "parameters/apply_parameters.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include "parameters/read_by_digest.h"
#include "parameters/tracker_mask_text.h"

using parameter_reading::readEnumIfSupplied;
using parameter_reading::readIfSupplied;
using parameter_reading::valueDigestsOf;

namespace {

// Values whose use deeper down would fail far from their cause.
template <typename Value>
void refuseUnless(bool acceptable, const char* name, Value value, const char* rule) {
  if (acceptable) return;
  std::ostringstream message;
  message << "invalid value for " << name << ": " << value << " (" << rule << ")";
  throw std::invalid_argument(message.str());
}

void checkValues(const odometry::Parameters& record) {
  // Written as a negation, so a NaN passes here, while the plain comparison below refuses one.
  refuseUnless(!(record.tracker.maxMonoTrackFraction > 1.0f), "maxMonoTrackFraction",
               record.tracker.maxMonoTrackFraction, "must be at most 1");
  refuseUnless(record.slam.descriptorMergeRadius < 1e5f, "descriptorMergeRadius",
               record.slam.descriptorMergeRadius, "must be below 100000 pixels");
  // The tracker reads the masks only at the first frame set that needs them.
  odometry::parseTrackerMaskText(record.tracker.trackerMasks);
}

}  // namespace

namespace odometry {
namespace {

// Applies every set whose name is `name` (every set is compared, whatever matched before); whether
// one matched. Enumeration values in the sets are enumerators of this namespace's enum classes.
bool applyMatchingSets(Parameters& record, const std::string& name) {
  bool matched = false;
#define QUORLIS_SET(group, member, value) record.group.member = value;
// Each set becomes a block of its own, so that kDigest can be declared anew every time. The
// assignments run in table order.
#define QUORLIS_PARAMETER_SET(setName, assignments)                      \
  {                                                                      \
    static constexpr ParameterDigest kDigest = parameterDigest(setName); \
    if (ParameterSource::digestEquals(kDigest, name)) {                  \
      assignments matched = true;                                        \
    }                                                                    \
  }
#include "codegen/parameter_sets.def"
  return matched;
}

}  // namespace
}  // namespace odometry

void applyParameters(odometry::Parameters& record, ParameterSource& source) {
  // A member written by sets from both lists keeps the value from the second.
  applyParameterSets(record, source, "parameterSets");
  applyParameterSets(record, source, "extendParameterSets");

// The group macro opens a block that its END partner closes, so parameterGroup means the current
// group for the parameters listed between them.
#define QUORLIS_PARAMETER_GROUP(group, Type) \
  {                                          \
    auto& parameterGroup = record.group;
#define QUORLIS_PARAMETER_GROUP_END() }
#define QUORLIS_PARAMETER(number, name, kind, defaultValue)            \
  {                                                                    \
    static constexpr ParameterDigest kDigest = parameterDigest(#name); \
    readIfSupplied(source, kDigest, parameterGroup.name);              \
  }
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values)     \
  {                                                                          \
    static constexpr ParameterDigest kDigest = parameterDigest(#name);       \
    static constexpr auto kValueDigests = valueDigestsOf<odometry::Type>();  \
    readEnumIfSupplied(source, kDigest, kValueDigests, parameterGroup.name); \
  }
#define QUORLIS_DEPRECATED_PARAMETER(name) source.warnDeprecated(name, "");
#include "codegen/parameter_definitions.def"
  // Runs last, so that the final values are judged and not one that a set wrote and a single
  // parameter then replaced.
  checkValues(record);
}

void applyParameterSets(odometry::Parameters& record, ParameterSource& source,
                        const std::string& key) {
  if (!source.has(key)) return;
  // Names take effect one by one: if the third is unknown, the first two have already changed the
  // record when the exception leaves.
  for (const std::string& name : source.getStringVector(key)) {
    const bool matched = odometry::applyMatchingSets(record, name);
    // Only the error is skipped for "none"; the table has been searched by then.
    if (name == "none") continue;
    if (!matched) throw std::invalid_argument("Unknown parameter set: " + name);
  }
}
