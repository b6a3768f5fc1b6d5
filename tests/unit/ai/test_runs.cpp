/*
 * Exercises whole runs of process_with_prompt against a scripted local server, from option checks
 * and chunking to the joined text, the list of changes and the statistics. A run first validates
 * its prompt and chunk sizes, then for each chunk checks the server's health and sends one
 * completion, and finally joins the replies without the overlap. The first failure ends the run
 * with an error and no partial text. The last tests cover how options are read from JSON and when
 * a cleaned text counts as usable.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/llama.hpp"
#include "fake_llama_server.hpp"
#include "logged.hpp"

using scrivlet_test::FakeLlamaServer;
using testing::HasSubstr;

using scrivlet_test::logged;
using scrivlet_test::mentioned;

namespace {

// Both sizes are overwritten even when absent, so leaving one out means the processor's own
// default applies: 2000 for a chunk and 200 for the overlap, as the chunk cases below show.
ai::ProcessOptions options(std::optional<uint64_t> chunk = std::nullopt, std::optional<uint64_t> overlap = std::nullopt) {
  ai::ProcessOptions o = ai::disfluency_options();
  o.chunk_size = chunk;
  o.overlap_size = overlap;
  return o;
}

// The user turns that reached the server, in order.
std::vector<std::string> sent_texts(const FakeLlamaServer& server) {
  // Takes the user's turn back out of each formatted prompt, so tests can compare chunks without
  // the template around them.
  std::vector<std::string> texts;
  for (const auto& body : server.completion_bodies())
    texts.push_back(FakeLlamaServer::user_turn(ipc::Json::parse(body)["prompt"].get<std::string>()));
  return texts;
}

// Adds one digit at a time, so the result is exactly the requested length and the digit at offset
// i is i % 10.
std::string numbered_text(size_t bytes) {
  std::string text;
  for (size_t i = 0; text.size() < bytes; ++i) text += std::to_string(i % 10);
  return text;
}

struct RunTest : testing::Test {
  // Must stay above llama: members are initialized in the order they are declared, and llama's
  // initializer asks this server for its address.
  FakeLlamaServer server;
  ai::LlamaProcessor llama = ai::LlamaProcessor::create(server.base_url());
};

}  // namespace

TEST_F(RunTest, ShortTextGoesInOneRequest) {
  server.queue_completion(FakeLlamaServer::content("I think."));
  auto result = llama.process_with_prompt("um I think", "remove_disfluencies", options());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(server.count("GET", "/health"), 1u);
  EXPECT_EQ(server.count("POST", "/completions"), 1u);
  EXPECT_EQ(result->processed_text, "I think.");
  EXPECT_EQ(result->prompt_version, "1.0");
  EXPECT_EQ(result->stats.input_tokens, 2u);   // 10 bytes / 4
  EXPECT_EQ(result->stats.output_tokens, 2u);  // 8 bytes / 4
  EXPECT_EQ(result->stats.changes_count, 3u);
  // Sixty characters are enough to pin that the text comes before the changes, and that each
  // change begins with its original.
  EXPECT_EQ(result->to_json().dump().substr(0, 60),
            R"({"processed_text":"I think.","changes":[{"original":"um","cl)");
  auto stats = result->to_json()["stats"];
  // Collected by iterating, because comparing objects by key would not reveal a change in their
  // order.
  std::vector<std::string> keys;
  for (auto it = stats.begin(); it != stats.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, testing::ElementsAre("input_tokens", "output_tokens", "processing_time_ms", "changes_count"));
}

TEST_F(RunTest, TokenEstimatesAreBytesOverFour) {
  server.queue_completion(FakeLlamaServer::content("1234567"));
  auto result = llama.process_with_prompt("0123456789", "remove_disfluencies", options());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->stats.input_tokens, 2u);
  // The division rounds down: 7 bytes / 4 gives 1, just as 10 bytes gave 2.
  EXPECT_EQ(result->stats.output_tokens, 1u);

  // Empty text is not a special case: it is still sent as one request, which makes two completions
  // in this test.
  auto empty = llama.process_with_prompt("", "remove_disfluencies", options());
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->stats.input_tokens, 0u);
  EXPECT_EQ(server.count("POST", "/completions"), 2u);
}

TEST_F(RunTest, LongTextsRunInOverlappingChunks) {
  struct Case {
    size_t bytes;
    std::optional<uint64_t> chunk, overlap;
    // Half-open byte ranges. Each chunk starts where the previous one ended minus the overlap:
    // 2000 - 200 = 1800, then 3800 - 200 = 3600. A text of exactly 2000 bytes still fits in one
    // chunk; one more byte starts a second.
    std::vector<std::pair<size_t, size_t>> chunks;
  } cases[] = {
      {2000, std::nullopt, std::nullopt, {{0, 2000}}},
      {2001, std::nullopt, std::nullopt, {{0, 2000}, {1800, 2001}}},
      {5000, std::nullopt, std::nullopt, {{0, 2000}, {1800, 3800}, {3600, 5000}}},
      {25, 10, 0, {{0, 10}, {10, 20}, {20, 25}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new server for each case, so its recorded texts and request counts start from nothing.
    FakeLlamaServer echo;
    auto processor = ai::LlamaProcessor::create(echo.base_url());
    const std::string text = numbered_text(c.bytes);
    auto result = processor.process_with_prompt(text, "remove_disfluencies", options(c.chunk, c.overlap));
    ASSERT_TRUE(result) << result.error();
    std::vector<std::string> expected;
    for (auto [start, end] : c.chunks) expected.push_back(text.substr(start, end - start));
    EXPECT_EQ(sent_texts(echo), expected);
    // Readiness is checked before every chunk, not once per run.
    EXPECT_EQ(echo.count("GET", "/health"), c.chunks.size());
    EXPECT_EQ(result->processed_text, text);  // echoed chunks join back to the input
    EXPECT_TRUE(result->changes.empty());
    // The estimate is rounded down for each chunk and counts the overlap twice. For 2001 bytes it
    // is 500 + 201 / 4 = 550, where the whole text would give 500.
    EXPECT_EQ(result->stats.input_tokens, [&] {
      uint64_t sum = 0;
      for (const auto& e : expected) sum += e.size() / 4;
      return sum;
    }());
  }
}

TEST_F(RunTest, ChunkedChangesCarryWholeTextWordPositions) {
  // Each chunk comes back upper-cased: every word changes in its formatting only.
  server.on_completion([](const scrivlet_test::RecordedRequest& request) {
    auto turn = FakeLlamaServer::user_turn(ipc::Json::parse(request.body)["prompt"].get<std::string>());
    // The cast is needed because toupper is undefined for negative values, which a plain char may
    // hold.
    for (auto& c : turn) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return FakeLlamaServer::content(turn);
  });
  const std::string text = "aa bb cc dd ee ff";  // words at bytes 0,3,6,9,12,15
  auto result = llama.process_with_prompt(text, "remove_disfluencies", options(9, 3));
  ASSERT_TRUE(result) << result.error();
  // Chunks [0,9) "aa bb cc ", [6,15) "cc dd ee ", [12,17) "ee ff".
  std::vector<std::pair<std::string, uint64_t>> seen;
  for (const auto& change : result->changes) seen.emplace_back(change.original, change.position);
  // Positions count words in the whole text: "cc" is the first word of the second chunk but is
  // reported at 2. Words inside an overlap are seen by both chunks, so "cc" and "ee" are listed
  // twice with the same position.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, uint64_t>>{
                      {"aa", 0}, {"bb", 1}, {"cc", 2}, {"cc", 2}, {"dd", 3}, {"ee", 4}, {"ee", 4}, {"ff", 5}}));
  // The replies are "AA BB CC", "CC DD EE" and "EE FF". Taking the three overlap characters off
  // the later two leaves "DD EE" and "FF", which are appended directly.
  EXPECT_EQ(result->processed_text, "AA BB CCDD EEFF");  // replies were trimmed before joining
}

TEST_F(RunTest, FirstFailureEndsTheRun) {
  // The second chunk finds the server loading again.
  server.on_completion([this](const scrivlet_test::RecordedRequest& request) {
    // Health fails only after the first completion has arrived. The 2001 bytes make two chunks, so
    // the second one's health check stops the run and a single completion is counted.
    server.set_health({503, "loading"});
    return FakeLlamaServer::echo(request);
  });
  auto result = llama.process_with_prompt(numbered_text(2001), "remove_disfluencies", options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "llama-server is not ready. The model may still be loading.");
  EXPECT_EQ(server.count("POST", "/completions"), 1u);

  FakeLlamaServer failing;
  failing.queue_completion({500, "boom", "text/plain"});
  auto processor = ai::LlamaProcessor::create(failing.base_url());
  // 5000 bytes would need three chunks; the count below shows that the other two were not sent
  // after the first failed.
  result = processor.process_with_prompt(numbered_text(5000), "remove_disfluencies", options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "llama-server API error (500 Internal Server Error): 4-byte reply body");
  EXPECT_EQ(failing.count("POST", "/completions"), 1u);
}

TEST_F(RunTest, RefusalsComeBeforeAnyRequest) {
  // The last row sets only the chunk size, so the default overlap of 200 applies and exceeds it. A
  // zero chunk size is refused even though the text is short.
  struct Case {
    std::string text, prompt_id;
    ai::ProcessOptions options;
    std::string error;
  } cases[] = {
      {"x", "no_such_prompt", options(), "Prompt 'no_such_prompt' not found"},
      {"some text", "remove_disfluencies", options(0, 0), "Invalid chunk size 0: a chunk must hold at least one character"},
      {numbered_text(150), "remove_disfluencies", options(100),
       "Invalid chunk overlap 200: it must be smaller than the chunk size 100"},
  };
  for (const auto& c : cases) {
    auto result = llama.process_with_prompt(c.text, c.prompt_id, c.options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  // Not even a health check went out, so these errors do not depend on a running server.
  EXPECT_TRUE(server.requests().empty());

  server.set_health({503, "loading"});
  auto result = llama.process_with_prompt("x", "remove_disfluencies", options());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "llama-server is not ready. The model may still be loading.");
  EXPECT_EQ(server.count("POST", "/completions"), 0u);
}

TEST_F(RunTest, ModelFileSelectsTheVariantAndItsSettings) {
  auto qwen = llama.with_model_file("Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");
  testing_support::LogCapture logs;
  auto result = qwen.process_with_prompt("secret words", "remove_disfluencies", options());
  ASSERT_TRUE(result) << result.error();
  auto body = ipc::Json::parse(server.completion_bodies().at(0));
  EXPECT_EQ(body["n_predict"], 500);
  // 0.5 is exact in both float and double, so it can be compared directly, unlike 0.1.
  EXPECT_EQ(body["temperature"].get<double>(), 0.5);
  EXPECT_THAT(body["prompt"].get<std::string>(), HasSubstr("Text: secret words\nClean:\n"));
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "✓ Loaded prompt 'remove_disfluencies' v1.0: Remove Disfluencies (Qwen) (model: "
      "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf)"));
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Processing text with prompt 'remove_disfluencies' (12 chars)"));
  // The dictated words never reach the log.
  EXPECT_FALSE(mentioned(logs, "secret words"));
  // Proves that the formatted prompt was mentioned in the log at all, so the missing words above
  // are not due to silence.
  EXPECT_TRUE(mentioned(logs, "→ Formatted prompt ("));
}

TEST(ProcessOptions, ReadFromJson) {
  auto read = [](const char* text) { return ai::ProcessOptions::from_json(ipc::Json::parse(text)); };
  // The unknown key "x" is ignored and is not an error.
  auto full = read(R"({"temperature":0.7,"max_tokens":10,"seed":7,"chunk_size":500,"overlap_size":50,"x":1})");
  ASSERT_TRUE(full) << full.error();
  // The value is stored as a float, so it is compared with a float literal; the double 0.7 would
  // differ.
  EXPECT_EQ(full->temperature, 0.7f);
  EXPECT_EQ(full->seed, 7u);
  EXPECT_EQ(full->chunk_size, 500u);
  EXPECT_EQ(full->overlap_size, 50u);
  // A whole number is accepted as a temperature, zero as max_tokens, and a null seed means the
  // same as none.
  auto minimal = read(R"({"temperature":1,"max_tokens":0,"seed":null})");
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->seed || minimal->chunk_size || minimal->overlap_size);

  // The wording tells two mistakes apart: -1 is an integer outside the range, an invalid value,
  // while 1.5 is the wrong kind of number, an invalid type.
  struct Bad {
    const char* json;
    const char* error;
  } bad[] = {
      {R"({"max_tokens":10})", "missing field `temperature`"},
      {R"({"temperature":0.1})", "missing field `max_tokens`"},
      {R"({"temperature":0.1,"max_tokens":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"temperature":0.1,"max_tokens":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"temperature":"hot","max_tokens":1})", "invalid type: string \"hot\", expected f32"},
      {R"({"temperature":0.1,"max_tokens":1,"chunk_size":-5})", "invalid value: integer `-5`, expected u64"},
      {"null", "invalid type: null, expected struct ProcessOptions"},
  };
  for (const auto& b : bad) {
    auto result = read(b.json);
    ASSERT_FALSE(result) << b.json;
    EXPECT_EQ(result.error(), b.error);
  }
}

TEST(ProcessOptions, UsableCleanedTextRejectsBlankReplies) {
  ai::ProcessResult result;
  // A reply of nothing but whitespace gives no text, so a caller can tell it from a real result.
  result.processed_text = " \n ";
  EXPECT_FALSE(ai::usable_cleaned_text(result));
  result.processed_text = "ok";
  EXPECT_EQ(ai::usable_cleaned_text(result), "ok");
}
