/*
 * Drives ai::LlamaProcessor over HTTP against a scripted local server, and checks both what
 * reaches the wire and what comes back to the caller. A test scripts health or completion replies
 * first, then makes the call, then reads the recorded requests and captured log lines. A
 * completion with no scripted reply is answered with the user's own text, which is why some tests
 * expect their input back. Timeouts and the access policy are set on the processor before the call
 * they are meant to affect.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>

#include "ai/llama.hpp"
#include "fake_llama_server.hpp"
#include "logged.hpp"
#include "prompts/prompt_manager.hpp"

using scrivlet_test::FakeLlamaServer;
using scrivlet_test::ScriptedReply;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using scrivlet_test::logged;
using scrivlet_test::mentioned;

namespace {

// No model file is passed, so this gives the prompt used when none is known; a file name can
// select a variant with other wording and settings. The result is dereferenced at once, so the id
// has to name an existing prompt.
prompts::Prompt prompt(std::string_view id) { return *prompts::PromptManager::get_prompt_for_model(id, std::nullopt); }

// Compared with serialized JSON as text, so the order of the entries and the absence of spaces
// both matter.
const std::string kStops = R"(["\n\n","<|im_end|>","<|eot_id|>","<|end_of_text|>"])";

}  // namespace

TEST(Readiness, FollowsTheHealthStatus) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url());
  EXPECT_TRUE(llama.is_server_ready());
  // The status alone decides: 204 with an empty body is as good as 200.
  server.set_health({204, ""});
  EXPECT_TRUE(llama.is_server_ready());
  server.set_health({503, R"({"error":"Loading model"})"});
  EXPECT_FALSE(llama.is_server_ready());
  // One request for each of the three calls shows that readiness is asked afresh and not
  // remembered from an earlier answer.
  EXPECT_EQ(server.count("GET", "/health"), 3u);

  // A connection that cannot be made is reported as plain false, the same result as a refusal.
  EXPECT_FALSE(ai::LlamaProcessor::create(FakeLlamaServer::unused_url()).is_server_ready());
}

TEST(Readiness, AServerThatTakesTheCheckButDoesNotAnswerIsLoggedAsBusy) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url());
  // Keeps the stalled check below short; the same 300 appears in the expected log line, so the two
  // change together.
  llama.readiness_timeout = std::chrono::milliseconds(300);
  testing_support::LogCapture logs;
  server.set_health({503, "loading"});
  EXPECT_FALSE(llama.is_server_ready());
  EXPECT_TRUE(logs.lines().empty());  // an answer, even a refusal, is not worth a line

  server.set_health({.stall = true});  // e.g. busy with a long completion
  EXPECT_FALSE(llama.is_server_ready());
  EXPECT_TRUE(logs.contains("llama-server took the health check but did not answer within 300 ms; treating it as not ready"));
  // The default is checked on the constant because this processor's own timeout was replaced
  // above.
  EXPECT_EQ(ai::kReadinessTimeout, std::chrono::seconds(5));
}

TEST(Inference, AServerThatNeverAnswersRunsOutOfTime) {
  auto llama = ai::LlamaProcessor::create();
  // Generous: minutes, and more for longer answers.
  EXPECT_EQ(llama.completion_timeout(500), std::chrono::seconds(120 + 125));
  // The budget is 120 s plus a quarter of a second per token: 500 tokens add 125 s above, 32000
  // add 8000 s here.
  EXPECT_EQ(llama.completion_timeout(32000), std::chrono::seconds(120 + 8000));

  FakeLlamaServer server;
  server.queue_completion({.stall = true});
  llama.base_url = server.base_url();
  // Shrinks the budget to something a test can wait for: with the prompt's 500 tokens it becomes
  // 100 + 500 = 600 ms.
  llama.completion_time_base = std::chrono::milliseconds(100);
  llama.completion_time_per_token = std::chrono::milliseconds(1);
  const auto p = prompt("remove_disfluencies");
  const auto started = std::chrono::steady_clock::now();
  auto reply = llama.run_inference("x", p, std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("Failed to send request to llama-server: "));
  // Only the lower bound is checked. It shows that the call waited out its budget instead of
  // failing early for some other reason, and it does not depend on how busy the machine is.
  EXPECT_GE(std::chrono::steady_clock::now() - started, llama.completion_timeout(p.max_tokens));
}

TEST(Inference, SendsTheExactBody) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url());
  testing_support::LogCapture logs;

  auto reply = llama.run_inference("hello", prompt("remove_disfluencies"), std::nullopt);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, "hello");
  // An explicit seed replaces the 42 that the first call gets by passing none; nothing else in the
  // two bodies differs.
  ASSERT_TRUE(llama.run_inference("hello", prompt("remove_disfluencies"), 7));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/completions");
  EXPECT_EQ(requests[0].content_type, "application/json");
  const std::string formatted = R"("<|im_start|>user\nhello\n<|im_end|>\n<|im_start|>assistant\n")";
  // The body is compared as text, which pins the key order and the number format too. The
  // temperature is a float 0.1 widened to double, hence the long tail of digits, while the log
  // line below shows it as 0.1.
  EXPECT_EQ(requests[0].body, R"({"n_predict":500,"prompt":)" + formatted + R"(,"seed":42,"stop":)" + kStops +
                                  R"(,"temperature":0.10000000149011612})");
  EXPECT_EQ(requests[1].body, R"({"n_predict":500,"prompt":)" + formatted + R"(,"seed":7,"stop":)" + kStops +
                                  R"(,"temperature":0.10000000149011612})");

  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Running llama-server inference"));
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Using prompt parameters: temperature=0.1, max_tokens=500"));
  EXPECT_TRUE(logged(logs, "app_lib::ai::llama", spdlog::level::info, "Inference complete: received 5 chars"));
}

TEST(Inference, TemperaturesAndStopLists) {
  // Changes only the temperature and parses the body again, so each check can look at a single
  // field.
  auto with = [](std::string_view id, float temperature) {
    auto p = prompt(id);
    p.temperature = temperature;
    return ipc::Json::parse(ai::completion_request_body("x", p, std::nullopt));
  };
  EXPECT_EQ(with("remove_disfluencies", 0.2f).dump().find("\"temperature\":0.20000000298023224") != std::string::npos,
            true);
  EXPECT_NE(ai::completion_request_body("x", prompt("clean_transcript"), std::nullopt)
                .find("\"temperature\":0.30000001192092896"),
            std::string::npos);
  // JSON has no NaN, so the serializer writes null in its place and the body stays parseable.
  EXPECT_TRUE(with("remove_disfluencies", NAN)["temperature"].is_null());

  // A blank line ends a one-paragraph answer, but not a Markdown or JSON one.
  EXPECT_EQ(with("remove_disfluencies", 0.1f)["stop"].dump(), kStops);
  const std::string no_blank_line = R"(["<|im_end|>","<|eot_id|>","<|end_of_text|>"])";
  EXPECT_EQ(with("clean_transcript", 0.1f)["stop"].dump(), no_blank_line);
  EXPECT_EQ(with("extract_action_items", 0.1f)["stop"].dump(), no_blank_line);
}

TEST(Inference, ReadsTheReply) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url());
  const auto p = prompt("remove_disfluencies");
  // Parser columns can be checked by hand: the cut-off reply is 27 bytes long, so its error is at
  // column 28, just past the end. Among the error bodies, a type such as exceed_context_size_error
  // is repeated in the message, but one made of free words is left out and only the byte count
  // remains.
  struct Case {
    ScriptedReply reply;
    std::string expected;  // the text, or the start of the error
    bool ok;
  } cases[] = {
      {FakeLlamaServer::content("  Hello world.\n"), "Hello world.", true},
      {FakeLlamaServer::content(" \n\t "), "", true},
      {{200, R"({"stop":true})"}, "Failed to parse llama-server response: missing field `content`", false},
      {{200, R"({"content":null})"}, "Failed to parse llama-server response: invalid type: null", false},
      {{200, "not json"}, "Failed to parse llama-server response: parse error at line 1, column 2", false},
      {{200, R"({"content":"cut)", "application/json", false, true}, "Failed to parse llama-server response: ", false},
      // A cut-off reply: the parser's message, without its excerpt of the dictated text.
      {{200, R"({"content":"my secret words)"}, "Failed to parse llama-server response: parse error at line 1, column 28: "
       "syntax error while parsing value - invalid string: missing closing quote", false},
      // Error bodies may echo the prompt: only their size and the kind of error are told.
      {{500, "out of memory", "text/plain"}, "llama-server API error (500 Internal Server Error): 13-byte reply body", false},
      {{400, R"({"error":{"code":400,"message":"prompt my secret words too long","type":"exceed_context_size_error"}})"},
       "llama-server API error (400 Bad Request): exceed_context_size_error, 101-byte reply body", false},
      {{503, R"({"error":{"type":"my secret words"}})"}, "llama-server API error (503 Service Unavailable): 36-byte reply body",
       false},
      {{500, "partial", "text/plain", false, true}, "llama-server API error (500 Internal Server Error): Unknown error",
       false},
  };
  // Each turn queues one reply and makes one call, so a reply cannot be left over for the next
  // case.
  for (auto& c : cases) {
    SCOPED_TRACE(c.reply.body);
    server.queue_completion(c.reply);
    auto reply = llama.run_inference("x", p, std::nullopt);
    // This must be an ASSERT: the branches below read either the value or the error, and the wrong
    // one may not be touched.
    ASSERT_EQ(reply.has_value(), c.ok) << (reply ? *reply : reply.error());
    if (c.ok)
      EXPECT_EQ(*reply, c.expected);
    else
    {
      EXPECT_THAT(reply.error(), StartsWith(c.expected));
      EXPECT_THAT(reply.error(), Not(HasSubstr("secret")));
    }
  }
}

TEST(Inference, NoServerFailsToSend) {
  auto llama = ai::LlamaProcessor::create(FakeLlamaServer::unused_url());
  // run_inference does no health check of its own, so a dead address shows up as a send error and
  // not as "not ready".
  auto reply = llama.run_inference("x", prompt("remove_disfluencies"), std::nullopt);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), StartsWith("Failed to send request to llama-server: "));
}

TEST(Processor, CopiesShareTheClient) {
  auto shared = std::make_shared<common::Guarded<ai::LlamaProcessor>>(ai::LlamaProcessor::create());
  // The model file is set on the copy alone. The shared processor still has none afterwards, while
  // both hold the same client.
  auto copy = ai::working_processor(*shared, std::string("model.gguf"));
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->base_url, "http://127.0.0.1:8080");
  EXPECT_EQ(copy->model_file, "model.gguf");
  EXPECT_EQ(copy->client, (*shared->lock())->client);
  EXPECT_FALSE((*shared->lock())->model_file);
}

// The program's own server is asked with its key; a listener the policy refuses gets nothing,
// not even the request line, and the run fails with the policy's reason.
TEST(ServerAccess, TheKeyGoesWithEveryRequestAndARefusedListenerGetsNothing) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url());
  auto policy = std::make_shared<ai::PeerPolicy>();
  policy->bearer_token = "k3y";
  std::optional<std::string> refusal;
  int asked = 0;
  // The lambda captures both locals by reference, so assigning to refusal later changes the
  // policy's answer without touching the processor. An empty optional means the request may go
  // out.
  policy->refusal = [&] {
    ++asked;
    return refusal;
  };
  llama.server_access = policy;
  const std::string words = "please send the quarterly figures to Marta";
  EXPECT_TRUE(llama.is_server_ready());
  // process_with_prompt makes a health check and then a completion, which with the check above
  // gives the three requests counted below.
  ASSERT_TRUE(llama.process_with_prompt(words, "remove_disfluencies", ai::disfluency_options()));
  ASSERT_EQ(server.requests().size(), 3u);  // two health checks, one completion
  for (const auto& request : server.requests()) EXPECT_EQ(request.authorization, "Bearer k3y") << request.path;
  EXPECT_EQ(asked, 3);  // once per request, a reused connection too

  // Raw bytes are compared as well as requests, since a request that was only partly sent might
  // not be counted as one.
  const size_t bytes_before = server.bytes_received();
  refusal = "not our server";
  // Capturing starts here, so the log checks below cover the three refused calls.
  testing_support::LogCapture logs;
  EXPECT_FALSE(llama.is_server_ready());
  auto refused = llama.run_inference(words, prompt("remove_disfluencies"), std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Failed to send request to llama-server: not our server");
  EXPECT_FALSE(llama.warm_prompt("remove_disfluencies"));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.bytes_received(), bytes_before);
  EXPECT_TRUE(logs.contains("Nothing sent to the language-model port: not our server"));
  for (const auto& line : logs.lines()) EXPECT_THAT(line.text, Not(HasSubstr("k3y")));
}

// The warm-up sends the prompt's fixed part, up to where the transcript goes, for the server to keep.
TEST(ServerAccess, WarmingSendsTheFixedPartOfTheCleanUpPrompt) {
  FakeLlamaServer server;
  auto llama = ai::LlamaProcessor::create(server.base_url()).with_model_file("Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");
  ASSERT_TRUE(llama.warm_prompt("remove_disfluencies"));
  ASSERT_EQ(server.completion_bodies().size(), 1u);
  auto body = nlohmann::json::parse(server.completion_bodies()[0]);
  // Looked up with the same model file as the processor, because the variants differ in wording
  // and the prefix check below would otherwise compare two different prompts.
  const auto qwen = *prompts::PromptManager::get_prompt_for_model("remove_disfluencies", "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf");
  const std::string full = qwen.format({{"transcript", "some words"}});
  const std::string fixed = body.at("prompt");
  // Kept work can be reused only while a later prompt starts with the same bytes, so the warmed
  // text must be an exact prefix of the full one. The remainder has to begin right at the
  // transcript.
  EXPECT_TRUE(full.starts_with(fixed));
  EXPECT_EQ(full.substr(fixed.size()), "some words\nClean:\n<|im_end|>\n<|im_start|>assistant\n");
  // Zero tokens asks the server to take in the prompt without writing an answer.
  EXPECT_EQ(body.at("n_predict"), 0);
  EXPECT_EQ(body.at("cache_prompt"), true);
}
