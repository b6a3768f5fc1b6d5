/*
 * Feeds literal JSON through the option parser, the builder of action rows and the metadata
 * writer, and compares the results with exact values and exact error texts. Because messages and
 * serialised strings are matched character for character, a change in wording or key order makes
 * these tests fail. The tests share only the small parsing helper and hold no common state, so
 * they can run in any order.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/transcript_jobs.hpp"

namespace {

ipc::Json json(const char* text) { return ipc::Json::parse(text); }

}  // namespace

TEST(CleanOptions, ReadsObjectsAndPairs) {
  // The key "maxTokens" is ignored rather than refused: only "max_tokens" sets the limit. An array
  // is read by position, temperature first, and null counts as absent in both forms.
  struct Case {
    const char* json;
    std::optional<float> temperature;
    std::optional<uint64_t> max_tokens;
  } good[] = {
      {"{}", std::nullopt, std::nullopt},
      {R"({"temperature":0.5,"maxTokens":100})", 0.5f, std::nullopt},
      {R"({"temperature":1,"max_tokens":100})", 1.0f, 100u},
      {R"({"temperature":null,"max_tokens":null})", std::nullopt, std::nullopt},
      {"[0.25, 7]", 0.25f, 7u},
      {"[null, null]", std::nullopt, std::nullopt},
  };
  for (const auto& c : good) {
    auto options = ai::CleanOptions::from_json(json(c.json));
    // Stops the test here, since the lines below read through the result.
    ASSERT_TRUE(options) << c.json << ": " << options.error();
    EXPECT_EQ(options->temperature, c.temperature) << c.json;
    EXPECT_EQ(options->max_tokens, c.max_tokens) << c.json;
  }

  // A token limit must be an integer in the JSON text itself: 1e3 is whole in value but parses as
  // floating point, so it is refused and reported as 1000.0.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {"null", "invalid type: null, expected struct CleanOptions"},
      {"\"hot\"", "invalid type: string \"hot\", expected struct CleanOptions"},
      {R"({"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_tokens":1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {R"({"temperature":"warm"})", "invalid type: string \"warm\", expected f32"},
      {"[0.1]", "invalid length 1, expected struct CleanOptions with 2 elements"},
  };
  for (const auto& b : bad) {
    auto options = ai::CleanOptions::from_json(json(b.json));
    ASSERT_FALSE(options) << b.json;
    EXPECT_EQ(options.error(), b.error);
  }
}

TEST(ActionRows, BuiltFromReplyElements) {
  // Fields that are not strings fall back instead of failing: type 3 becomes "Misc", assignee 4
  // becomes null. Unlisted keys such as "priority" are dropped, and a text context is also used as
  // the body.
  struct Case {
    const char* element;
    std::string kind, title;
    std::optional<std::string> body;
    std::string data;
  } cases[] = {
      {R"({"task":"Send the budget","deadline":"Friday","type":"Email","priority":"high"})", "Email",
       "Send the budget", std::nullopt,
       R"({"assignee":null,"context":null,"deadline":"Friday","task":"Send the budget","type":"Email"})"},
      {R"({"type":3,"assignee":4,"task":"T","deadline":["x"],"context":{"a":1}})", "Misc", "T", std::nullopt,
       R"({"assignee":null,"context":null,"deadline":null,"task":"T","type":"Misc"})"},
      {R"({"task":"T","context":"From the call","assignee":"Kim","type":"Follow Up"})", "Follow Up", "T",
       "From the call", R"({"assignee":"Kim","context":"From the call","deadline":null,"task":"T","type":"Follow Up"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto action = ai::action_from_reply_element(json(c.element));
    ASSERT_TRUE(action) << action.error();
    EXPECT_EQ(action->kind, c.kind);
    EXPECT_EQ(action->title, c.title);
    EXPECT_EQ(action->body, c.body);
    EXPECT_FALSE(action->anchor_start || action->anchor_end || action->anchor_hash);
    EXPECT_EQ(action->data_json, c.data);
  }
  // An absent, null or numeric task and an element that is not an object all give the same
  // message.
  for (const char* bad : {R"({"title":"x"})", R"({"task":null})", R"({"task":5})", R"("just text")", "[1]"}) {
    auto action = ai::action_from_reply_element(json(bad));
    ASSERT_FALSE(action) << bad;
    EXPECT_EQ(action.error(), "Missing 'task' field");
  }
}

TEST(CleanMetadata, KeysInAscendingOrder) {
  ai::ProcessResult result;
  result.prompt_version = "3.0";
  // Positional order: input tokens, output tokens, milliseconds, changes. The statistics alone
  // keep that order when written, while inside the metadata changes_count moves to the front.
  result.stats = {310, 295, 950, 7};
  EXPECT_EQ(ai::clean_metadata_json("clean_transcript", result),
            R"({"prompt_id":"clean_transcript","prompt_version":"3.0","stats":{"changes_count":7,"input_tokens":310,)"
            R"("output_tokens":295,"processing_time_ms":950}})");
  EXPECT_EQ(result.stats.to_json().dump(),
            R"({"input_tokens":310,"output_tokens":295,"processing_time_ms":950,"changes_count":7})");
}
