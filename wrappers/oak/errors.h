#ifndef QUORLIS_WRAPPERS_OAK_ERRORS_H
#define QUORLIS_WRAPPERS_OAK_ERRORS_H

// Errors and warnings of the DepthAI plug-in.

#include <cstdint>

namespace quorlis {
namespace daiPlugin {

// Throws std::runtime_error "Quorlis ERROR: " followed by the text formatted printf-style into the
// 256-byte message buffer. Outside text goes in as an argument, never as the format.
[[noreturn]] void throwPluginError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `value` of the configuration field `field`, which the device takes as an unsigned number;
// a negative value throws as throwPluginError "FIELD VALUE must not be negative".
std::int32_t requireNonNegative(std::int32_t value, const char* field);

// Writes "Quorlis WARN: " and the formatted text (which ends with its own line break) to
// standard error.
void warnPlugin(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace daiPlugin
}  // namespace quorlis

#endif
