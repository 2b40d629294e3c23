/*
 * Exercises ParameterSource from filling to reading: arguments, JSON or YAML text become name and
 * value pairs, typed getters convert a value when asked, and rejectUnused reports names that were
 * supplied but not read. Helpers build a filled source, and errorOf returns the text of the
 * expected exception, so messages are compared word for word. Asking with has leaves a name
 * unread, while a getter marks it as read even if the conversion fails; many tests rely on this
 * when they call rejectUnused last. Further tests bound nesting depth and quoted text, then
 * tabulate conversions for argument text and YAML nodes.
 */
#include "parameters/parameter_source.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/parameters/source_helpers.h"
#include "tests/support/error_text.h"
#include "util/document_reading.h"
#include "util/strings.h"

namespace {

using test_support::Arguments;
using test_support::argumentSource;
using test_support::errorOf;
using test_support::jsonSource;
using test_support::yamlSource;

// ---- Filling a source -------------------------------------------------------------------------

TEST(ParameterSourceArguments, RepeatedNamesNeedAllowDuplicateParametersFirst) {
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              argumentSource({"-a=1", "-a=2"});
            }),
            "Got parameter `-a` multiple times.");

  // Once the switch is seen, a repeated name replaces the earlier value, so a reads as 2. The
  // switch itself is not left over as an unread name, or rejectUnused would throw.
  auto allowed = argumentSource({"-allowDuplicateParameters", "-a=1", "-a=2"});
  EXPECT_EQ(allowed->getInt("a"), 2);
  EXPECT_NO_THROW(allowed->rejectUnused());
  EXPECT_NO_THROW(argumentSource({"-allowDuplicateParameters=true", "-a=1", "-a=2"}));

  // Arguments are taken from left to right: the second -a is refused before the switch at the end
  // is reached.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              argumentSource({"-a=1", "-a=2", "-allowDuplicateParameters"});
            }),
            "Got parameter `-a` multiple times.");
}

TEST(ParameterSourceArguments, AllowDuplicateParametersWithOtherValueIsAnOrdinaryPair) {
  // The value false does not turn the switch on; the pair is stored like any other. has does not
  // count as a read, so rejectUnused still reports it.
  auto source = argumentSource({"-allowDuplicateParameters=false"});
  EXPECT_TRUE(source->has("allowDuplicateParameters"));
  EXPECT_EQ(errorOf([&] { source->rejectUnused(); }),
            "invalid parameter(s): allowDuplicateParameters");
}

TEST(ParameterSourceArguments, SplitsAtTheFirstEqualsSign) {
  // Leading dashes are dropped, be it one or three, and the rest is cut at the first equals sign:
  // --a=b=c gives the name a and the value b=c. Without an equals sign the value is empty, the
  // same as for -empty=.
  auto source = argumentSource({"--a=b=c", "-flag", "---many=1", "-empty="});
  EXPECT_EQ(source->getString("a"), "b=c");
  EXPECT_EQ(source->getString("flag"), "");
  EXPECT_EQ(source->getString("many"), "1");
  EXPECT_EQ(source->getString("empty"), "");
  EXPECT_NO_THROW(source->rejectUnused());
}

TEST(ParameterSourceArguments, RefusesEntriesWithoutDashOrName) {
  for (const std::string entry : {"a=1", "-", "--"}) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { argumentSource({entry}); }),
              "invalid parameter " + entry);
  }
}

TEST(ParameterSourceArguments, ProgramNameAloneSuppliesNothing) {
  // The count includes the program name at index 0. A count of 1 therefore does not reach -a=1,
  // and a count of 0 has to be accepted as well.
  for (int count : {0, 1}) {
    ParameterSource source;
    Arguments arguments({"-a=1"});
    source.parseArguments(count, arguments.vector());
    EXPECT_FALSE(source.has("a"));
    EXPECT_TRUE(source.unusedNames().empty());
    EXPECT_NO_THROW(source.rejectUnused());
  }
}

TEST(ParameterSourceJson, ReadsStringMembersOfTheFirstObjectOnly) {
  // Reading stops at the brace that closes the first object, so what follows it need not even be
  // valid JSON.
  auto source = jsonSource(R"({"b": "2", "a": "true"} {"c": "ignored"} trailing text)");
  EXPECT_TRUE(source->getBool("a"));
  EXPECT_EQ(source->getInt("b"), 2);
  EXPECT_FALSE(source->has("c"));
  EXPECT_NO_THROW(source->rejectUnused());
  EXPECT_TRUE(jsonSource("{}")->unusedNames().empty());
}

// A member given twice is refused as a repeated argument is; "allowDuplicateParameters" holds for
// the whole object wherever it stands (members have no order), and the later value wins.
TEST(ParameterSourceJson, RepeatedMembersNeedAllowDuplicateParameters) {
  for (const char* text : {R"({"b": "1", "a": "2", "b": "3"})",
                           R"({"b": "1", "b": "3", "allowDuplicateParameters": "false"})"}) {
    EXPECT_EQ(errorOf<std::invalid_argument>([&] { jsonSource(text); }),
              "Got parameter `-b` multiple times.")
        << text;
  }
  // Both true and the empty string permit repeats, and the switch may come before or after them.
  // This differs from arguments, where a switch behind the repeats comes too late.
  for (const char* text : {R"({"allowDuplicateParameters": "true", "a": "1", "a": "3"})",
                           R"({"a": "1", "a": "3", "allowDuplicateParameters": ""})"}) {
    auto source = jsonSource(text);
    EXPECT_EQ(source->getInt("a"), 3) << text;
    EXPECT_NO_THROW(source->rejectUnused()) << text;
  }
  // Names inside a member's value are no members of the configuration: `a` is stored once, and
  // only then is `b` refused for what it holds.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { jsonSource(R"({"b": {"a": 1}, "a": "1"})"); }),
            "configuration JSON member `b` must be a string, got: {\"a\":1}");
}

TEST(ParameterSourceJson, RefusesAnythingButAnObjectOfStrings) {
  // JSON values have to be strings, which the getters convert later, so a bare 1 is refused here
  // even though getInt would accept it as a string.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { jsonSource(R"({"a": 1})"); }),
            "configuration JSON member `a` must be a string, got: 1");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { jsonSource(R"(["a"])"); }),
            "configuration JSON must be an object, got: [\"a\"]");
  EXPECT_THROW(jsonSource("{\"a\": "), std::exception);
  // Text that does not parse: where the reader stopped, and why.
  EXPECT_EQ(errorOf<std::runtime_error>([] { jsonSource("{\"a\": \"1\",\n \"b\" \"2\"}"); }),
            "Malformed configuration JSON at line 2, column 8: syntax error while parsing object "
            "separator - unexpected string literal; expected ':'");
}

TEST(ParameterSourceYaml, MappingKeysAreSuppliedNames) {
  // Four distinct names result: a, null, c and nothing. The getters read null and c, while has
  // leaves a and nothing unread, which is what the last check lists.
  auto source = yamlSource("a: 1\n~: 2\nc: 3\nc: 4\nnothing:\n");
  EXPECT_TRUE(source->has("a"));
  EXPECT_EQ(source->getInt("null"), 2);  // a null key is supplied as "null"
  EXPECT_EQ(source->getInt("c"), 4);     // a repeated key keeps its later value
  EXPECT_TRUE(source->has("nothing"));   // an explicit null value counts as supplied
  EXPECT_EQ(source->unusedNames(), (std::set<std::string>{"a", "nothing"}));
}

// A scalar, an empty document and an empty sequence have no keys and supply nothing without an
// error; a sequence with elements is refused.
TEST(ParameterSourceYaml, RootsThatAreNotMappings) {
  EXPECT_TRUE(yamlSource("just a scalar")->unusedNames().empty());
  EXPECT_TRUE(yamlSource("")->unusedNames().empty());
  EXPECT_TRUE(yamlSource("[]")->unusedNames().empty());
  EXPECT_TRUE(yamlSource("{}")->unusedNames().empty());
  // The library's own exceptions never pass.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { yamlSource("[1, 2]"); }),
            "configuration YAML must be a mapping, got: [1, 2]");
  EXPECT_EQ(errorOf<std::runtime_error>([] { yamlSource("a: [1\n"); }),
            "Malformed configuration YAML at line 2, column 1: end of sequence flow not found");
  EXPECT_EQ(errorOf<std::runtime_error>([] { yamlSource("a: b: c"); }),
            "Malformed configuration YAML at line 1, column 5: illegal map value");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { yamlSource("[1, 2]: 3"); }),
            "configuration YAML key must be a name, got: [1, 2]");
  EXPECT_EQ(errorOf<std::invalid_argument>([] { yamlSource("{a: 1}: 3"); }),
            "configuration YAML key must be a name, got: {a: 1}");
}

// ---- Hostile input ----------------------------------------------------------------------------

std::string repeated(const std::string& piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// Open brackets only, as a hostile or truncated file has them, and the same depth closed again.
std::string openArrays(int depth) { return std::string(depth, '['); }
std::string balancedArrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// shape is printed only with a failed check, to tell which of the documents broke it; text is what
// gets parsed.
struct DeepDocument {
  const char* shape;
  std::string text;
};

TEST(ParameterSourceNesting, DeepJsonIsRefusedNamingTheSourceAndTheLimit) {
  // The messages put the limit at 64 levels, so past is 65.
  constexpr int past = util::kMaxDocumentDepth + 1;
  // The outer object counts as a level of its own: one object around 64 arrays makes 65 levels and
  // is refused. Unclosed brackets have to give the same message as balanced ones, so the depth
  // must be noticed before the missing ends are.
  const DeepDocument documents[] = {
      {"130 KB of open brackets", openArrays(130000)},
      {"130 KB of balanced brackets", balancedArrays(65000)},
      {"objects", repeated("{\"a\": ", past) + "1" + std::string(past, '}')},
      {"a member one level past the limit",
       "{\"a\": " + balancedArrays(util::kMaxDocumentDepth) + "}"},
  };
  for (const DeepDocument& document : documents) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { jsonSource(document.text); }),
              "Quorlis error: configuration JSON is nested deeper than 64 levels.")
        << document.shape;
    ParameterSource named;
    std::istringstream stream(document.text);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { named.parseJson(stream, "configs/run.json"); }),
              "Quorlis error: configs/run.json is nested deeper than 64 levels.")
        << document.shape;
  }
  // At the limit the document is read, and refused for what it holds.
  const std::string atLimit = "{\"a\": " + balancedArrays(util::kMaxDocumentDepth - 1) + "}";
  // One object around 63 arrays is exactly 64 levels. The type of the exception shows which check
  // refused it: runtime_error for depth, invalid_argument for content.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { jsonSource(atLimit); }),
            "configuration JSON member `a` must be a string, got: " +
                balancedArrays(util::kMaxDocumentDepth - 1));
}

TEST(ParameterSourceNesting, DeepYamlIsRefusedNamingTheSourceAndTheLimit) {
  constexpr int past = util::kMaxDocumentDepth + 1;
  // The limit covers both block and flow notation. 5000 dashes on one line open 5000 nested
  // sequences, so depth is not tied to the number of lines.
  const DeepDocument documents[] = {
      {"130 KB of open brackets", openArrays(130000)},
      {"130 KB of balanced brackets", balancedArrays(65000)},
      {"block sequences", repeated("- ", 5000) + "x\n"},
      {"flow mappings", repeated("{a: ", past) + "1" + std::string(past, '}')},
      {"block mappings",
       [] {
         // Each key is indented one column more than the one before, which makes it the value of
         // its predecessor: the first a: has no indent, the next has one space and so on, 65
         // mappings in all. The final 1 is indented by 65 spaces and belongs to the last key.
         std::string text;
         for (int i = 0; i < past; ++i) text += std::string(i, ' ') + "a:\n";
         return text + std::string(past, ' ') + "1\n";
       }()},
      {"a value one level past the limit",
       "frameToCameraInd: " + balancedArrays(util::kMaxDocumentDepth) + "\n"},
  };
  for (const DeepDocument& document : documents) {
    EXPECT_EQ(errorOf<std::runtime_error>([&] { yamlSource(document.text); }),
              "Quorlis error: configuration YAML is nested deeper than 64 levels.")
        << document.shape;
    ParameterSource named;
    std::istringstream stream(document.text);
    EXPECT_EQ(errorOf<std::runtime_error>([&] { named.parseYaml(stream, "configs/run.yaml"); }),
              "Quorlis error: configs/run.yaml is nested deeper than 64 levels.")
        << document.shape;
  }
  // At the limit the document is read as before: a sequence root has no keys.
  EXPECT_EQ(errorOf<std::invalid_argument>([] {
              // rfind with position 0 gives 0 when the text starts with the prefix and npos
              // otherwise. Comparing just the start leaves the length of the quoted excerpt out of
              // this check.
              yamlSource(balancedArrays(util::kMaxDocumentDepth));
            }).rfind("configuration YAML must be a mapping, got: [[[", 0),
            0u);
  // One mapping around 63 sequences is 64 levels. Unlike JSON, a YAML source takes a sequence as a
  // value while loading and leaves complaints to the getter.
  EXPECT_TRUE(yamlSource("a: " + balancedArrays(util::kMaxDocumentDepth - 1))->has("a"));
}

TEST(ParameterSourceMessages, QuoteOnlyTheStartOfLongInput) {
  // Quoted input is cut to kQuotedTextLimit characters, followed by three dots. The limit applies
  // to the quoted part alone, so the fixed words around it stay whole.
  const std::string cut = std::string(util::kQuotedTextLimit, '9') + "...";
  const std::string digits(100000, '9');

  const std::string longArray = "[" + repeated("9,", 50000) + "9]";
  const std::string arrayError = errorOf<std::invalid_argument>([&] { jsonSource(longArray); });
  EXPECT_EQ(arrayError, "configuration JSON must be an object, got: " + util::excerpt(longArray));
  // The length is also checked without util::excerpt, so the test does not rest on that function
  // alone: prefix, limit and 3 characters for the dots.
  EXPECT_EQ(arrayError.size(), std::string("configuration JSON must be an object, got: ").size() +
                                   util::kQuotedTextLimit + 3);
  // The bracket and the quotation mark use up two characters of the limit, which leaves
  // kQuotedTextLimit - 2 digits.
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { jsonSource("{\"a\": [\"" + digits + "\"]}"); }),
            "configuration JSON member `a` must be a string, got: [\"" +
                digits.substr(0, util::kQuotedTextLimit - 2) + "...");

  EXPECT_EQ(errorOf<std::invalid_argument>([&] { argumentSource({"-a=" + digits})->getInt("a"); }),
            "invalid integer value for a: " + cut);
  // The whole list text is quoted, not just the element that failed. The leading "1," takes two
  // places, so two nines drop out of cut.
  EXPECT_EQ(errorOf<std::invalid_argument>(
                [&] { argumentSource({"-a=1," + digits})->getIntVector("a"); }),
            "invalid int value for std::vector<a>: 1," + cut.substr(2));
  EXPECT_EQ(
      errorOf<std::invalid_argument>([&] { yamlSource("a: " + digits)->getIntVector("a"); }),
      "Failed to parse node `" + cut + "` as vector. Are square brackets missing? (parameter a)");
  EXPECT_EQ(errorOf<std::invalid_argument>([&] { yamlSource("a: [" + digits + "]")->getInt("a"); }),
            "invalid integer value for a: [" + cut.substr(1));
  EXPECT_EQ(errorOf<std::runtime_error>([&] { argumentSource({digits}); }),
            "invalid parameter " + cut);
  EXPECT_EQ(errorOf<std::invalid_argument>([&] {
              argumentSource({"-" + digits, "-" + digits});
            }),
            "Got parameter `-" + cut + "` multiple times.");
  // Digits sort before letters, so the long name comes first. Each name is shortened separately;
  // cutting the joined list would lose the a behind it.
  EXPECT_EQ(errorOf<std::runtime_error>([&] {
              argumentSource({"-a", "-" + digits})->rejectUnused();
            }),
            "invalid parameter(s): " + cut + " a");
}

TEST(ParameterSourceYaml, ManyKeysAreEachSuppliedOnceWithTheirLastValue) {
  constexpr int kKeys = 20000;
  std::string text;
  for (int i = 0; i < kKeys; ++i)
    text += "key" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  text += "key7: 70\nkey19999: -1\n";  // repeated keys: the later value wins
  auto source = yamlSource(text);

  EXPECT_EQ(source->unusedNames().size(), static_cast<std::size_t>(kKeys));
  // Looking a name up by digest does not mark it as read: key12345 is still among the expected
  // unread names below.
  EXPECT_EQ(source->nameOfDigest(parameterDigest("key12345")), "key12345");
  EXPECT_FALSE(source->has("key20000"));
  // These reads consume key7 and key19999. Both have odd numbers, so the loop below has to leave
  // them out of the expected names: 10000 odd keys less 2 gives 9998.
  EXPECT_EQ(source->getInt("key7"), 70);
  EXPECT_EQ(source->getInt("key19999"), -1);
  std::set<std::string> expectedUnused;
  for (int i = 0; i < kKeys; ++i) {
    const std::string key = "key" + std::to_string(i);
    if (i % 2 == 0) {
      ASSERT_EQ(source->getInt(key), i);
    } else if (key != "key7" && key != "key19999") {
      expectedUnused.insert(key);
    }
  }
  EXPECT_EQ(source->unusedNames(), expectedUnused);
}

// ---- Names and digests ------------------------------------------------------------------------

TEST(ParameterSourceDigests, NamesMatchOnlyByteForByte) {
  auto source = argumentSource({"-MaxFrames=3", "-odometry.maxFrames=4", "-useStereo"});
  EXPECT_FALSE(source->hasDigest(parameterDigest("maxFrames")));
  EXPECT_TRUE(source->hasDigest(parameterDigest("useStereo")));
  EXPECT_EQ(source->nameOfDigest(parameterDigest("useStereo")), "useStereo");
  EXPECT_EQ(source->nameOfDigest(parameterDigest("maxFrames")), std::nullopt);
  EXPECT_TRUE(ParameterSource::digestEquals(parameterDigest("NONE"), "NONE"));
  EXPECT_FALSE(ParameterSource::digestEquals(parameterDigest("NONE"), "none"));
  source->getBool("useStereo");
  EXPECT_EQ(errorOf([&] { source->rejectUnused(); }),
            "invalid parameter(s): MaxFrames odometry.maxFrames");
}

TEST(ParameterSourceDigests, AskingForAnAbsentNameLeavesNoTrace) {
  auto source = yamlSource("present: 1\n");
  EXPECT_FALSE(source->has("absent"));
  EXPECT_FALSE(source->hasDigest(parameterDigest("absent")));
  // A missing name gives runtime_error, whereas text that cannot be converted gives
  // invalid_argument. The failed request must not create an entry, which the next two checks would
  // show.
  EXPECT_EQ(errorOf<std::runtime_error>([&] { source->getInt("absent"); }), "key absent not found");
  EXPECT_FALSE(source->has("absent"));
  EXPECT_EQ(source->unusedNames(), std::set<std::string>{"present"});
}

TEST(ParameterSourceUnused, ListsUnreadNamesInByteOrder) {
  // Upper-case letters have smaller byte values than lower-case ones, so Alpha comes before beta;
  // the order of the arguments plays no part.
  auto source = argumentSource({"-zeta", "-Alpha", "-beta", "-read=1"});
  source->getInt("read");
  EXPECT_EQ(errorOf<std::runtime_error>([&] { source->rejectUnused(); }),
            "invalid parameter(s): Alpha beta zeta");
}

TEST(ParameterSourceUnused, ListsTenNamesAndCountsTheRest) {
  EXPECT_EQ(errorOf<std::runtime_error>([] {
              argumentSource({"-j", "-i", "-h", "-g", "-f", "-e", "-d", "-c", "-b", "-a"})
                  ->rejectUnused();
            }),
            "invalid parameter(s): a b c d e f g h i j");
  EXPECT_EQ(
      errorOf<std::runtime_error>([] {
        // Sorting comes before the cut: l and k are given first but sort last, so they are the two
        // names that are counted and not listed.
        argumentSource({"-l", "-k", "-j", "-i", "-h", "-g", "-f", "-e", "-d", "-c", "-b", "-a"})
            ->rejectUnused();
      }),
      "invalid parameter(s): a b c d e f g h i j and 2 more");
}

TEST(ParameterSourceDeprecated, WarnsOncePerCallAndConsumes) {
  auto source = argumentSource({"-oldName=5"});
  testing::internal::CaptureStderr();
  // absentName was not supplied and prints nothing. The empty note of the next call leaves out the
  // colon, and the call after it warns again, as a consumed name remains in the source.
  source->warnDeprecated("absentName", "");
  source->warnDeprecated("oldName", "");
  source->warnDeprecated("oldName", "use newName");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Quorlis WARN: the 'oldName' parameter is deprecated\n"
            "Quorlis WARN: the 'oldName' parameter is deprecated: use newName\n");
  EXPECT_NO_THROW(source->rejectUnused());
}

// ---- Typed values -----------------------------------------------------------------------------

struct TextCase {
  std::string text;
  std::function<void(ParameterSource&)> check;
};

TEST(ParameterSourceTypedText, ParsesLeadingNumbersAndReportsBadText) {
  // Number getters skip leading blanks and stop at the first character that does not fit: 12abc
  // gives 12, and +15x gives 15. Hexadecimal floating text is read too, 0x1p3 being 1 * 2^3 = 8.
  const TextCase cases[] = {
      {"12abc", [](ParameterSource& s) { EXPECT_EQ(s.getInt("v"), 12); }},
      {" 7", [](ParameterSource& s) { EXPECT_EQ(s.getInt("v"), 7); }},
      {"-2147483648",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getInt("v"), std::numeric_limits<std::int32_t>::min());
       }},
      {"abc",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getInt("v"); }),
                   "invalid integer value for v: abc");
       }},
      {"3000000000",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getInt("v"); }),
                   "invalid integer value for v: 3000000000");
       }},
      {"", [](ParameterSource& s) { EXPECT_TRUE(s.getBool("v")); }},
      {"true", [](ParameterSource& s) { EXPECT_TRUE(s.getBool("v")); }},
      {"false", [](ParameterSource& s) { EXPECT_FALSE(s.getBool("v")); }},
      {"1",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getBool("v"); }),
                   "invalid boolean value for v: 1");
       }},
      {"True",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getBool("v"); }),
                   "invalid boolean value for v: True");
       }},
      {"4294967295", [](ParameterSource& s) { EXPECT_EQ(s.getUnsigned("v"), 4294967295u); }},
      {"2147483648", [](ParameterSource& s) { EXPECT_EQ(s.getUnsigned("v"), 2147483648u); }},
      {" +15x", [](ParameterSource& s) { EXPECT_EQ(s.getUnsigned("v"), 15u); }},
      {"-1",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getUnsigned("v"); }),
                   "invalid unsigned value for v: -1");
       }},
      {"4294967296",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getUnsigned("v"); }),
                   "invalid unsigned value for v: 4294967296");
       }},
      {"x",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getUnsigned("v"); }),
                   "invalid unsigned value for v: x");
       }},
      {"0.25m", [](ParameterSource& s) { EXPECT_EQ(s.getFloat("v"), 0.25f); }},
      {"1e-50",
       [](ParameterSource& s) {
         // The smallest positive float is about 1.4e-45, so 1e-50 would underflow to zero. It is
         // refused as a float, yet a case below reads it as a double.
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getFloat("v"); }),
                   "invalid float value for v: 1e-50");
       }},
      {"1e39",
       [](ParameterSource& s) {
         // The largest float is about 3.4e38, so this overflows; it is refused instead of becoming
         // infinity.
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getFloat("v"); }),
                   "invalid float value for v: 1e39");
       }},
      {"0x1p3", [](ParameterSource& s) { EXPECT_EQ(s.getDouble("v"), 8.0); }},
      {"-Infinity",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getDouble("v"), -std::numeric_limits<double>::infinity());
       }},
      {"NaN", [](ParameterSource& s) { EXPECT_TRUE(std::isnan(s.getDouble("v"))); }},
      {"1e-50", [](ParameterSource& s) { EXPECT_EQ(s.getDouble("v"), 1e-50); }},
      {"none",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getDouble("v"); }),
                   "invalid double value for v: none");
       }},
      {" any text ", [](ParameterSource& s) { EXPECT_EQ(s.getString("v"), " any text "); }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    auto source = argumentSource({"-v=" + c.text});
    c.check(*source);
    EXPECT_NO_THROW(source->rejectUnused());  // consumed even when the value failed to parse
  }
}

TEST(ParameterSourceTypedText, ListsSplitAtCommas) {
  // Blanks before a number are skipped. An empty text gives an empty list, and a single trailing
  // comma adds no element.
  const TextCase cases[] = {
      {"1, 2,3",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getIntVector("v"), (std::vector<std::int32_t>{1, 2, 3}));
       }},
      {"", [](ParameterSource& s) { EXPECT_TRUE(s.getIntVector("v").empty()); }},
      {"1,",
       [](ParameterSource& s) { EXPECT_EQ(s.getIntVector("v"), std::vector<std::int32_t>{1}); }},
      {"1,,2",
       [](ParameterSource& s) {
         // An empty piece between two commas is an error, unlike the one after a trailing comma;
         // the message quotes the full list.
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getIntVector("v"); }),
                   "invalid int value for std::vector<v>: 1,,2");
       }},
      {"0.5,1e3",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getDoubleVector("v"), (std::vector<double>{0.5, 1000.0}));
       }},
      {"0.5,x",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getDoubleVector("v"); }),
                   "invalid double value for std::vector<v>: 0.5,x");
       }},
      {"a, b",
       [](ParameterSource& s) {
         // Text elements are not trimmed: the blank after the comma stays in " b".
         EXPECT_EQ(s.getStringVector("v"), (std::vector<std::string>{"a", " b"}));
       }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    auto source = argumentSource({"-v=" + c.text});
    c.check(*source);
    EXPECT_NO_THROW(source->rejectUnused());
  }
}

TEST(ParameterSourceTypedYaml, UsesTheYamlLibraryConversions) {
  // The same getters follow other rules when the value is a YAML node: 12abc is refused though
  // argument text yields 12, and yes and off are booleans.
  const TextCase cases[] = {
      {"v: -1",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getUnsigned("v"); }),
                   "invalid unsigned value for v: -1");
       }},
      {"v: 4294967295", [](ParameterSource& s) { EXPECT_EQ(s.getUnsigned("v"), 4294967295u); }},
      {"v: 12abc",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getInt("v"); }),
                   "invalid integer value for v: 12abc");
       }},
      {"v: maybe",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getBool("v"); }),
                   "invalid boolean value for v: maybe");
       }},
      {"v: {a: [1, 2]}",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getDouble("v"); }),
                   "invalid double value for v: {a: [1, 2]}");
       }},
      {"v: -.inf",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getDouble("v"), -std::numeric_limits<double>::infinity());
       }},
      {"v: .NaN", [](ParameterSource& s) { EXPECT_TRUE(std::isnan(s.getFloat("v"))); }},
      {"v: yes", [](ParameterSource& s) { EXPECT_TRUE(s.getBool("v")); }},
      {"v: off", [](ParameterSource& s) { EXPECT_FALSE(s.getBool("v")); }},
      {"v:", [](ParameterSource& s) { EXPECT_EQ(s.getString("v"), "null"); }},
      {"v: [1]",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getString("v"); }),
                   "invalid string value for v: [1]");
       }},
      {"v: [1, 2, 3]",
       [](ParameterSource& s) {
         EXPECT_EQ(s.getIntVector("v"), (std::vector<std::int32_t>{1, 2, 3}));
       }},
      {"v: [a, ~]",
       [](ParameterSource& s) {
         // ~ is YAML's null and becomes the element "null", just as a single null value reads as
         // that text.
         EXPECT_EQ(s.getStringVector("v"), (std::vector<std::string>{"a", "null"}));
       }},
      {"v: 1,2,3",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getIntVector("v"); }),
                   "Failed to parse node `1,2,3` as vector. Are square brackets missing? "
                   "(parameter v)");
       }},
      {"v:",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getDoubleVector("v"); }),
                   "Failed to parse node `null` as vector. Are square brackets missing? "
                   "(parameter v)");
       }},
      {"v: [1, x]",
       [](ParameterSource& s) {
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getIntVector("v"); }),
                   "invalid int value for std::vector<v>: [1, x]");
       }},
      {"v: {a: 1}",
       [](ParameterSource& s) {
         // A mapping gets the message for bad elements; the hint about brackets is given for
         // scalars and null.
         EXPECT_EQ(errorOf<std::invalid_argument>([&] { s.getIntVector("v"); }),
                   "invalid int value for std::vector<v>: {a: 1}");
       }},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE("yaml: '" + c.text + "'");
    auto source = yamlSource(c.text);
    c.check(*source);
    EXPECT_NO_THROW(source->rejectUnused());
  }
}

TEST(ParseBool, AcceptsOnlyEmptyTrueAndFalse) {
  // An empty text is true because a flag given without a value, such as -useStereo, arrives as
  // one.
  EXPECT_TRUE(parseBool(""));
  EXPECT_TRUE(parseBool("true"));
  EXPECT_FALSE(parseBool("false"));
  // parseBool takes no parameter name, so its message has none. It refuses yes even though a YAML
  // source reads it as true.
  EXPECT_EQ(errorOf<std::invalid_argument>([] { parseBool("yes"); }), "invalid bool value yes");
}

}  // namespace
