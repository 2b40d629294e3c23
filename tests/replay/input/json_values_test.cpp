/*
 * Checks the conversion of JSON members to 32-bit integers and the parsing of single lines of JSON
 * text. Out-of-range numbers, members of the wrong kind and malformed text each have their own
 * outcome: a runtime error naming the key, the JSON library's own exception, and a plain false
 * result.
 */
#include "replay/input/json_values.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

TEST(IntMember, AcceptsNumbersAndBooleansInsideTheIntRange) {
  // Fractions are cut toward zero, so -11.9 gives -11, and 2147483647.5 is accepted because its
  // whole part still fits.
  const struct {
    const char* json;
    std::int32_t expected;
  } cases[] = {
      {"7", 7},           {"-3", -3},          {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},        {"11.9", 11},
      {"-11.9", -11},     {"true", 1},         {"false", 0},
      {"2147483647.5", 2147483647},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const nlohmann::json object = nlohmann::json::parse(std::string("{\"n\":") + c.json + "}");
    EXPECT_EQ(odometry::intMember(object, "n"), c.expected);
  }
}

TEST(IntMember, RefusesValuesOutsideTheRangeNamingTheKeyAndOtherKinds) {
  for (const char* json : {"2147483648", "-2147483649", "1e300", "-1e300", "18446744073709551615",
                           "2147483648.0"}) {
    SCOPED_TRACE(json);
    const nlohmann::json object = nlohmann::json::parse(std::string("{\"width\":") + json + "}");
    try {
      odometry::intMember(object, "width");
      ADD_FAILURE() << "no error";
    } catch (const nlohmann::json::exception& error) {
      // Library exceptions do not derive from std::runtime_error, so this handler keeps a library
      // error from passing as the range error expected below.
      ADD_FAILURE() << error.what();
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find("of `width` is outside the integer range."),
                std::string::npos)
          << error.what();
    }
  }
  for (const char* json : {"{\"width\":\"3\"}", "{\"width\":null}", "{\"width\":[3]}", "{}",
                           "[3]"}) {
    SCOPED_TRACE(json);
    EXPECT_THROW(odometry::intMember(nlohmann::json::parse(json), "width"),
                 nlohmann::json::exception);
  }
}

TEST(ParseJsonLine, GivesFalseForBadSyntaxAndDeepNesting) {
  nlohmann::json value;
  EXPECT_TRUE(odometry::parseJsonLine("{\"time\":1.5}\r", value));
  EXPECT_EQ(value.at("time").get<double>(), 1.5);
  for (const std::string& line :
       {std::string("{\"time\":"), std::string("{\"a\":1} trailing"), std::string(""),
        std::string(100000, '[')}) {
    // The last input is 100000 open brackets, so the trace keeps only 20 characters to stay
    // readable.
    SCOPED_TRACE(line.substr(0, 20));
    EXPECT_FALSE(odometry::parseJsonLine(line, value));
  }
}

}  // namespace
