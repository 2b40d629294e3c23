/*
 * Runs the compile-time hash class over a run-time byte range, adding no salt.
 */
#include "parameters/parameter_digest.h"

#include <algorithm>

void sha256(const std::uint8_t* first, const std::uint8_t* last, std::uint8_t* out) {
  Sha256 hash;
  hash.update(first, last);
  const ParameterDigest digest = hash.finish();
  std::copy(digest.begin(), digest.end(), out);
}
