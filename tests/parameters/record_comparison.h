/*
 * Compares two parameter records member by member, driven by the definition table, so a new table
 * row is compared without a change here. Names come back in table order, and equal records give an
 * empty list.
 */
#ifndef QUORLIS_TESTS_PARAMETERS_RECORD_COMPARISON_H
#define QUORLIS_TESTS_PARAMETERS_RECORD_COMPARISON_H

#include <string>
#include <vector>

#include "parameters/parameters.h"

namespace test_support {

// The names ("group.name") of the parameters whose values differ between two records.
inline std::vector<std::string> differingParameters(const odometry::Parameters& a,
                                                    const odometry::Parameters& b) {
  std::vector<std::string> names;
// Opens a scope that the end macro closes, letting each group reuse the same local names.
#define QUORLIS_PARAMETER_GROUP(member, Type) \
  {                                           \
    const auto& groupA = a.member;            \
    const auto& groupB = b.member;            \
    const std::string groupName = #member;
#define QUORLIS_PARAMETER_GROUP_END() }
// A NaN is unequal to itself, so it is reported even when both records hold it.
#define QUORLIS_PARAMETER(number, name, kind, defaultValue) \
  if (!(groupA.name == groupB.name)) names.push_back(groupName + "." #name);
#define QUORLIS_ENUM_PARAMETER(number, name, Type, defaultValue, values) \
  if (groupA.name != groupB.name) names.push_back(groupName + "." #name);
#define QUORLIS_DEPRECATED_PARAMETER(name)
#include "codegen/parameter_definitions.def"
  return names;
}

}  // namespace test_support

#endif
