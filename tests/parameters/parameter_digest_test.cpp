/*
 * Checks the SHA-256 routine and the parameter digests built on it. sha256Of runs the routine over
 * a text, and its result is compared, as lower-case hex, with fixed vectors; it then serves as the
 * reference for parameterDigest, so a failure in the first test casts doubt on the second. The
 * last test fixes how a digest is folded into a hash value.
 */
#include "parameters/parameter_digest.h"

#include <string>

#include <gtest/gtest.h>

namespace {

std::string hex(const ParameterDigest& digest) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t byte : digest) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

ParameterDigest sha256Of(const std::string& text) {
  ParameterDigest digest{};
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  sha256(bytes, bytes + text.size(), digest.data());
  return digest;
}

TEST(Sha256, MatchesPublishedTestVectors) {
  EXPECT_EQ(hex(sha256Of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(sha256Of("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Two blocks.
  EXPECT_EQ(hex(sha256Of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  // Padding boundary cases: 55, 56 and 64 bytes.
  EXPECT_EQ(hex(sha256Of(std::string(55, 'a'))),
            "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318");
  // SHA-256 appends one 0x80 byte and an 8-byte length: 55 + 9 = 64 still fits one block, while 56
  // spills into a second.
  EXPECT_EQ(hex(sha256Of(std::string(56, 'a'))),
            "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a");
  EXPECT_EQ(hex(sha256Of(std::string(64, 'a'))),
            "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb");
}

TEST(ParameterDigest, IsTheHashOfSaltFollowedByName) {
  EXPECT_EQ(parameterDigest("maxFrames"),
            sha256Of(std::string(kParameterDigestSalt) + "maxFrames"));
  EXPECT_NE(parameterDigest("maxFrames"), parameterDigest("MaxFrames"));
  // Compile-time and run-time digests agree.
  static constexpr ParameterDigest compileTime = parameterDigest("useStereo");
  EXPECT_EQ(compileTime, parameterDigest(std::string("useStereo")));
}

TEST(ParameterDigest, HashUsesTheFirstEightBytesLittleEndian) {
  ParameterDigest digest{};
  digest[0] = 0x01;
  digest[7] = 0x80;
  digest[8] = 0xff;  // beyond the hashed bytes
  // Byte 0 is the lowest: 0x01 sets bit 0 and 0x80 in byte 7 sets bit 63, while byte 8 must not
  // count.
  EXPECT_EQ(ParameterDigestHash()(digest), std::size_t(0x8000000000000001ull));
}

}  // namespace
