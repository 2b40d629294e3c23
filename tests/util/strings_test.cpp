/*
 * Tables of inputs and small direct calls pin down the splitting, upper-casing, excerpt and modulo
 * helpers, mostly at their edges. Each table loop prints the input text on failure, so the failing
 * row can be found.
 */
#include "util/strings.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Pieces = std::vector<std::string>;

struct SplitCase {
  std::string text;
  Pieces pieces;
};

TEST(SplitString, AppendsPiecesAsGetlineSplitsThem) {
  const SplitCase cases[] = {
      {"", {}},          {"abc", {"abc"}},      {"a,,b,", {"a", "", "b"}},
      {",a", {"", "a"}}, {"a, b", {"a", " b"}},
  };
  for (const SplitCase& c : cases) {
    // The piece already present must survive, so a version that clears or assigns the output fails
    // on each row.
    Pieces out = {"kept"};
    util::splitString(c.text, out, ',');
    Pieces expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(out, expected) << "text: '" << c.text << "'";
  }
}

TEST(SplitList, EmptyPiecesReachTheParserButNoTrailingOne) {
  const SplitCase cases[] = {
      {"", {}}, {"1,", {"1"}}, {"1,,2", {"1", "", "2"}}, {",1", {"", "1"}}, {"a, b", {"a", " b"}},
  };
  for (const SplitCase& c : cases) {
    EXPECT_EQ(util::splitList(c.text, ',', [](const std::string& piece) { return piece; }),
              c.pieces)
        << "text: '" << c.text << "'";
  }
  // The parser's return type sets the element type, here int. A parser such as stoi throws on an
  // empty piece, so a list like "1,,2" would fail in it rather than be skipped.
  EXPECT_EQ(
      util::splitList("1,2,3", ',', [](const std::string& piece) { return std::stoi(piece); }),
      (std::vector<int>{1, 2, 3}));
}

TEST(ToUpper, UpperCasesAsciiAndKeepsOtherBytes) {
  EXPECT_EQ(util::toUpper("none"), "NONE");
  EXPECT_EQ(util::toUpper("Mixed_Case-1"), "MIXED_CASE-1");
  EXPECT_EQ(util::toUpper("\xc3\xa4"), "\xc3\xa4");
}

TEST(Excerpt, KeepsShortTextAndCutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(util::excerpt(""), "");
  const std::string atLimit(util::kQuotedTextLimit, 'a');
  EXPECT_EQ(util::excerpt(atLimit), atLimit);
  EXPECT_EQ(util::excerpt(std::string(util::kQuotedTextLimit + 1, 'a')),
            std::string(util::kQuotedTextLimit, 'a') + "...");
  EXPECT_EQ(util::excerpt("abcdef", 3), "abc...");
  // "\xc3\xa9" is one character (e-acute): a cut inside it keeps none of its bytes.
  EXPECT_EQ(util::excerpt("ab\xc3\xa9"
                          "cd",
                          3),
            "ab...");
  // The limit counts bytes: a, b and the two bytes of the character make exactly 4, so it stays
  // whole.
  EXPECT_EQ(util::excerpt("ab\xc3\xa9"
                          "cd",
                          4),
            "ab\xc3\xa9...");
  // Four-byte characters at the cut; text that is not UTF-8 is cut where it stands.
  EXPECT_EQ(util::excerpt("a\xf0\x9f\x98\x80"
                          "b",
                          4),
            "a...");
  // The cut backs up over at most three continuation bytes, from 5 to 2, so malformed text cannot
  // shrink to nothing.
  EXPECT_EQ(util::excerpt(std::string(10, '\x80'), 5), std::string(2, '\x80') + "...");
}

TEST(PositiveModulo, ResultLiesInZeroToDivisorMinusOne) {
  EXPECT_EQ(util::positiveModulo(-1, 5), 4);
  EXPECT_EQ(util::positiveModulo(7, 5), 2);
  EXPECT_EQ(util::positiveModulo(-5, 5), 0);
  // In C++ -11 % 5 is -1, and adding the divisor gives 4.
  EXPECT_EQ(util::positiveModulo(-11, 5), 4);
}

}  // namespace
