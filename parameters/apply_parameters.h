#ifndef QUORLIS_PARAMETERS_APPLY_PARAMETERS_H
#define QUORLIS_PARAMETERS_APPLY_PARAMETERS_H

#include <string>

#include "parameters/parameter_source.h"
#include "parameters/parameters.h"

// Copies one source into the record: first the parameter sets listed under "parameterSets", then
// those under "extendParameterSets", then every parameter the source supplies, in definition order
// (so an explicit value always wins over the sets). Deprecated names are warned about and consumed.
// Rejecting unused names is the caller's step. Nothing is undone after an error. Finally refuses,
// with std::invalid_argument "invalid value for <name>: <value> (<rule>)", a maxMonoTrackFraction
// above 1 and a descriptorMergeRadius of 100000 pixels or more, and a trackerMasks text that does
// not parse (parseTrackerMaskText's error).
void applyParameters(odometry::Parameters& record, ParameterSource& source);

// Applies, in list order, the parameter sets named in the string list under `key`. The name "none"
// means no set; any other name that matches no set throws std::invalid_argument
// "Unknown parameter set: <name>".
void applyParameterSets(odometry::Parameters& record, ParameterSource& source,
                        const std::string& key);

#endif
