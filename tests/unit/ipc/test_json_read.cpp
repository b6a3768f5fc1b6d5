/*
 * Checks how JSON values become C++ integers, floats, byte vectors, strings and records, and how
 * floats are written back. Each read goes through read_json<T>, which yields either the value or
 * an error string. Sample shows the record path, where a static from_json pulls its fields out of
 * a RecordReader one after another. The error strings are compared whole, so a change of wording
 * fails these tests.
 */
#include <gtest/gtest.h>

#include "common/result.hpp"
#include "ipc/json_read.hpp"

using ipc::Json;
using ipc::read_json;

TEST(JsonRead, IntegersAreStrict) {
  // The two flags differ because the ranges only overlap from 0 to 9223372036854775807: `-3` fits
  // i64 alone, 18446744073709551615 fits u64 alone. `1.0` and `1e3` are refused although they are
  // whole numbers, since a decimal point or exponent makes them floating point; the second is
  // reported as `1000.0`.
  struct Case {
    const char* json;
    bool i64_ok, u64_ok;
    const char* error;  // expected u64 error when refused
  } cases[] = {
      {"-3", true, false, "invalid value: integer `-3`, expected u64"},
      {"2.5", false, false, "invalid type: floating point `2.5`, expected u64"},
      {"1.0", false, false, "invalid type: floating point `1.0`, expected u64"},
      {"1e3", false, false, "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551615", false, true, ""},
      {"9223372036854775807", true, true, ""},
      {"\"7\"", false, false, "invalid type: string \"7\", expected u64"},
      {"null", false, false, "invalid type: null, expected u64"},
      {"true", false, false, "invalid type: boolean `true`, expected u64"},
  };
  for (const auto& c : cases) {
    Json v = Json::parse(c.json);
    EXPECT_EQ(read_json<int64_t>(v).has_value(), c.i64_ok) << c.json;
    auto u = read_json<uint64_t>(v);
    EXPECT_EQ(u.has_value(), c.u64_ok) << c.json;
    if (!u) {
      EXPECT_EQ(u.error(), c.error);
    }
  }
}

TEST(JsonRead, NonNegativeSignedValuesReadAsUnsigned) {
  // Built from a signed C++ integer instead of parsed text, so the sign has to be judged by value:
  // 5 passes and -5 does not. 300 fails for uint8_t because it exceeds 255.
  EXPECT_EQ(read_json<uint64_t>(Json(int64_t{5})).value(), 5u);
  EXPECT_FALSE(read_json<uint64_t>(Json(int64_t{-5})));
  EXPECT_FALSE(read_json<uint8_t>(Json(int64_t{300})));
}

TEST(JsonRead, FloatsBytesAndTexts) {
  EXPECT_FLOAT_EQ(*read_json<float>(Json(1)), 1.0f);
  // Past the float range: the nearest float, never an undefined conversion.
  EXPECT_EQ(*read_json<float>(Json::parse("1e308")), std::numeric_limits<float>::max());
  EXPECT_EQ(*read_json<float>(Json::parse("-1e308")), -std::numeric_limits<float>::max());
  // A float cannot hold 2^64 - 1 exactly; both sides round to 2^64, so exact comparison works.
  EXPECT_EQ(*read_json<float>(Json::parse("18446744073709551615")), 18446744073709551615.0f);
  EXPECT_FALSE(read_json<float>(Json("1")));
  auto bytes = read_json<std::vector<uint8_t>>(Json::parse("[0, 255, 7]"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<uint8_t>{0, 255, 7}));
  // One bad element refuses the whole vector, and its error is passed on without an index.
  EXPECT_EQ(read_json<std::vector<uint8_t>>(Json::parse("[1, 256]")).error(),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(read_json<std::vector<std::string>>(Json::parse("{\"a\":1}")).error(),
            "invalid type: map, expected a sequence");
  EXPECT_EQ(read_json<std::vector<std::string>>(Json::parse("[\"a\", 2]")).error(),
            "invalid type: integer `2`, expected a string");
}

TEST(JsonRead, FloatsWrittenBackInShortestForm) {
  // 0.1f widened to double is about 0.100000001490116, so a plain conversion would print those
  // extra digits. `1.0` keeps its fraction and thus still reads as a float.
  EXPECT_EQ(ipc::f32_json(0.1f).dump(), "0.1");
  EXPECT_EQ(ipc::f32_json(0.7f).dump(), "0.7");
  EXPECT_EQ(ipc::f32_json(1.0f).dump(), "1.0");
}

struct Sample {
  std::string name;
  std::optional<int64_t> count;
  static std::expected<Sample, std::string> from_json(const Json& v) {
    ipc::RecordReader r(v, "Sample");
    // Comes before the fields, so `[1]` is reported as a sequence and not as a missing `name`.
    if (auto e = r.kind_error()) return std::unexpected(*e);
    SCRIV_TRY(auto name, r.field<std::string>("name"));
    SCRIV_TRY(auto count, r.field<std::optional<int64_t>>("count"));
    return Sample{name, count};
  }
};

TEST(JsonRead, RecordsReportMissingAndMistypedFields) {
  // `extra` is no field of Sample and is ignored; an absent `count` gives an empty optional, as
  // does the explicit null at the end.
  auto ok = read_json<Sample>(Json::parse(R"({"name":"a","extra":true})"));
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->count);
  EXPECT_EQ(read_json<Sample>(Json::parse(R"({"count":1})")).error(), "missing field `name`");
  EXPECT_EQ(read_json<Sample>(Json::parse(R"({"name":"a","count":1.5})")).error(),
            "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(read_json<Sample>(Json::parse("[1]")).error(), "invalid type: sequence, expected struct Sample");
  EXPECT_TRUE(read_json<Sample>(Json::parse(R"({"name":"a","count":null})")));
}
