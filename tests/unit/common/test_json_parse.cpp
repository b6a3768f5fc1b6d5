/*
 * Checks a JSON parsing wrapper that returns a value or an error text. Depth is tested on both
 * sides of the limit, and error texts are compared whole to show that they contain no input.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_parse.hpp"

namespace {

// Repeats `open` and `close` as whole strings around `inner`, so calls can be combined: 300
// objects around 212 arrays are 512 levels, the most accepted, and 213 arrays make 513. Objects
// and arrays thus share one count.
std::string nested(size_t depth, const char* open = "[", const char* close = "]", const char* inner = "1") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonParse, NestingIsBoundedBeforeAnythingIsBuilt) {
  const std::string refusal = "JSON nested deeper than 512 levels";
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {nested(512), true},
      {nested(513), false},
      {nested(300, "{\"a\":", "}", nested(212).c_str()), true},
      {nested(300, "{\"a\":", "}", nested(213).c_str()), false},
      {nested(200000), false},
      {std::string(200000, '['), false},  // cut off: refused as deep, not left to the parser
      // Brackets inside strings, also after an escaped quote, are text.
      {"[\"" + std::string(5000, '[') + "\"]", true},
      {"[\"\\\"" + std::string(5000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    auto parsed = common::parse_json<nlohmann::ordered_json>(c.text);
    // The trace is cut to 40 characters, as some inputs have 200,000 or more.
    EXPECT_EQ(parsed.has_value(), c.accepted) << c.text.substr(0, 40);
    if (!c.accepted) {
      EXPECT_EQ(parsed.error(), refusal);
    }
  }
  // A value that passed is whole and can be copied and destroyed.
  auto deepest = common::parse_json<nlohmann::ordered_json>(nested(512));
  ASSERT_TRUE(deepest);
  nlohmann::ordered_json copy = *deepest;
  EXPECT_EQ(copy, *deepest);
}

TEST(JsonParse, ErrorsNameThePlaceButQuoteNothingOfTheText) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Columns count from 1. The unfinished string has 27 characters, so its error is at column 28,
  // just past the end. 1e999 is valid JSON but exceeds the range of a double.
  const Case cases[] = {
      {R"({"content":"my secret words)",
       "parse error at line 1, column 28: syntax error while parsing value - invalid string: missing closing quote"},
      {"secret", "parse error at line 1, column 1: syntax error while parsing value - invalid literal"},
      {"[1e999]", "number overflow"},
      {"{\"a\" 1}", "parse error at line 1, column 6: syntax error while parsing object separator - unexpected number "
                    "literal; expected ':'"},
  };
  for (const auto& c : cases) {
    auto parsed = common::parse_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

}  // namespace
