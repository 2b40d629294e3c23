#ifndef QUORLIS_UTIL_MONITORING_CATEGORIES_H
#define QUORLIS_UTIL_MONITORING_CATEGORIES_H

#include <array>

namespace util {

// Labels of the six component qualities of the tracking status, in component order; diagnostics
// and visualisations show each component under its label.
inline constexpr std::array<const char*, 6> monitoringCategoryNames = {
    "Monitoring",        "Visual updates",    "Pose trail match",
    "Pose trail length", "Gravity direction", "Data gap"};

}  // namespace util

#endif
