#ifndef QUORLIS_PARAMETERS_PARAMETER_DIGEST_H
#define QUORLIS_PARAMETERS_PARAMETER_DIGEST_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// Configuration names (parameters, options, enumeration values, parameter sets) are known to the
// readers only by the SHA-256 digest of a fixed salt followed by the name. The digests of the
// built-in names are computed at compile time, so the names themselves are not kept in the
// library.

using ParameterDigest = std::array<std::uint8_t, 32>;

// 17 ASCII letters and digits, the same for every digest of the system.
inline constexpr std::string_view kParameterDigestSalt = "Qv7rL2xN9pK4mT8sW";
static_assert(kParameterDigestSalt.size() == 17);

// SHA-256 (FIPS 180-4) usable in constant expressions.
class Sha256 {
 public:
  constexpr Sha256() = default;

  constexpr void update(std::string_view bytes) {
    for (char c : bytes) addByte(static_cast<std::uint8_t>(c));
  }

  constexpr void update(const std::uint8_t* first, const std::uint8_t* last) {
    for (; first != last; ++first) addByte(*first);
  }

  constexpr ParameterDigest finish() {
    const std::uint64_t messageBits = length_ * 8;
    addByte(0x80);
    while (blockFill_ != 56) addByte(0);
    for (int shift = 56; shift >= 0; shift -= 8)
      addByte(static_cast<std::uint8_t>(messageBits >> shift));
    ParameterDigest digest{};
    for (std::size_t i = 0; i < 8; ++i) {
      for (std::size_t j = 0; j < 4; ++j) {
        digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
      }
    }
    return digest;
  }

 private:
  static constexpr std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  constexpr void addByte(std::uint8_t byte) {
    block_[blockFill_++] = byte;
    ++length_;
    if (blockFill_ == 64) {
      compress();
      blockFill_ = 0;
    }
  }

  constexpr void compress() {
    constexpr std::uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
        0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
        0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
        0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
        0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
        0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
        0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
        0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
        0xc67178f2};
    std::uint32_t w[64]{};
    for (std::size_t i = 0; i < 16; ++i) {
      w[i] = (std::uint32_t(block_[4 * i]) << 24) | (std::uint32_t(block_[4 * i + 1]) << 16) |
             (std::uint32_t(block_[4 * i + 2]) << 8) | std::uint32_t(block_[4 * i + 3]);
    }
    for (std::size_t i = 16; i < 64; ++i) {
      std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (std::size_t i = 0; i < 64; ++i) {
      std::uint32_t t1 =
          h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
  }

  std::uint32_t state_[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::uint8_t block_[64]{};
  std::size_t blockFill_ = 0;
  std::uint64_t length_ = 0;
};

// SHA-256 of the bytes [first, last), written to out[0..31].
void sha256(const std::uint8_t* first, const std::uint8_t* last, std::uint8_t* out);

// The digest by which the system knows `name`: SHA-256 of the salt immediately followed by the
// name.
constexpr ParameterDigest parameterDigest(std::string_view name) {
  Sha256 hash;
  hash.update(kParameterDigestSalt);
  hash.update(name);
  return hash.finish();
}

// Hashes a digest by its first 8 bytes read as a little-endian integer.
struct ParameterDigestHash {
  std::size_t operator()(const ParameterDigest& digest) const {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | digest[i];
    return static_cast<std::size_t>(value);
  }
};

#endif
