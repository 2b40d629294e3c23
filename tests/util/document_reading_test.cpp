/*
 * Compares util::readJson with the JSON library's own parser, which serves as the reference for
 * both values and syntax errors, and then tests what readJson adds. Those additions are the choice
 * between one leading value and the whole text, a nesting limit enforced during parsing, and a
 * shortened source name in the error message. Most tests go through the read helper, while those
 * that need the stream position or another name call readJson directly.
 */
#include "util/document_reading.h"

#include <sstream>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/error_text.h"

namespace {

using nlohmann::json;
using test_support::errorOf;
using util::JsonExtent;
using util::kMaxDocumentDepth;

json read(const std::string& text, JsonExtent extent = JsonExtent::kWholeText) {
  std::istringstream stream(text);
  return util::readJson(stream, "test.json", extent);
}

// A depth of 2 gives "[[]]", so depth counts the arrays, including the empty innermost one.
std::string nestedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ReadJson, BuildsWhatTheLibraryParserBuilds) {
  const std::string text =
      R"({"b": [1, -2, 18446744073709551615, 2.5, 1e-300, true, false, null, "x"],
      "a": {"nested": [[], {}, [{"deep": "\u00e9\ud83d\ude00"}]], "empty": ""},
      "twice": 1, "twice": [2], "": {"": []}})";
  const json document = read(text);
  EXPECT_EQ(document, json::parse(text));
  // Equality in the library compares numbers by value, so 2 and 2.0 would count as equal; the
  // dumped text tells them apart.
  EXPECT_EQ(document.dump(), json::parse(text).dump());  // the same number types, too
  EXPECT_EQ(document["twice"], json::array({2}));        // a repeated key keeps the later value
  for (const char* scalar : {"7", "-7", "0.5", "\"text\"", "true", "null"}) {
    EXPECT_EQ(read(scalar), json::parse(scalar)) << scalar;
  }
}

TEST(ReadJson, ExtentDecidesWhetherTextMayFollow) {
  EXPECT_EQ(read(R"({"a": 1} {"b": 2} trailing)", JsonExtent::kFirstValue), json({{"a", 1}}));
  EXPECT_EQ(read("[1] \n\t "), json::array({1}));
  EXPECT_THROW(read(R"({"a": 1} {"b": 2})"), json::parse_error);
}

// "parse_error <what>", "out_of_range <what>" or "(no error)".
template <class Parse>
std::string libraryError(Parse parse) {
  // The two exception types are siblings in the library, so neither handler hides the other. An
  // exception of another type leaves this function and fails the test.
  try {
    parse();
  } catch (const json::parse_error& error) {
    return "parse_error " + std::string(error.what());
  } catch (const json::out_of_range& error) {
    return "out_of_range " + std::string(error.what());
  }
  return "(no error)";
}

TEST(ReadJson, SyntaxErrorsKeepTheLibraryTypesAndTexts) {
  for (const char* text :
       {"", "{", "[1,]", "{\"a\" 1}", "// comment\n{}", "{} /* comment */", "1e999"}) {
    // The expected text is taken from the library at run time, so the test holds no wording of its
    // own. Of these inputs, 1e999 is well-formed but too large for a double and takes the
    // out_of_range path.
    const std::string expected = libraryError([&] { return json::parse(text); });
    EXPECT_NE(expected, "(no error)") << text;
    EXPECT_EQ(libraryError([&] { return read(text); }), expected) << text;
  }
}

TEST(ReadJson, NestingIsLimitedWhileParsing) {
  const std::string tooDeep = "Quorlis error: test.json is nested deeper than 64 levels.";
  EXPECT_EQ(read(nestedArrays(kMaxDocumentDepth)).dump(), nestedArrays(kMaxDocumentDepth));
  EXPECT_EQ(errorOf<std::runtime_error>([] { read(nestedArrays(kMaxDocumentDepth + 1)); }),
            tooDeep);

  std::string objects;
  // Objects and arrays alternate, starting with an object, so both kinds must count towards the
  // same limit. The 64 openings are allowed and the final "{}" is level 65. Nothing is closed, yet
  // the depth error is expected because it comes before the end of the text.
  for (int i = 0; i < kMaxDocumentDepth; ++i) objects += (i % 2 ? "[" : "{\"k\": ");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { read(objects + "{}"); }), tooDeep);

  // 130 KB of open brackets: refused once the parser is one level past the limit, long before the
  // end of the text (which would be a syntax error).
  std::istringstream stream(std::string(130000, '['));
  EXPECT_EQ(errorOf<std::runtime_error>(
                [&] { util::readJson(stream, "test.json", JsonExtent::kFirstValue); }),
            tooDeep);
  // tellg() returns -1 on a stream in a failed state, so the flags are cleared before the position
  // is read. Each bracket is one character, so stopping at level 65 means 65 characters consumed.
  stream.clear();
  EXPECT_EQ(static_cast<long>(stream.tellg()), kMaxDocumentDepth + 1);
}

TEST(ReadJson, TheSourceNameIsQuotedShortened) {
  std::istringstream stream(nestedArrays(100));
  const std::string name(1000, 'n');
  EXPECT_EQ(
      errorOf<std::runtime_error>([&] { util::readJson(stream, name, JsonExtent::kWholeText); }),
      "Quorlis error: " + std::string(200, 'n') + "... is nested deeper than 64 levels.");
}

}  // namespace
