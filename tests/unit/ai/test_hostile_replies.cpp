// Replies no working llama-server sends: drips, endless bodies, bare values. Each must end in a
// clear failure soon, hold bounded memory, and never quote the reply's text (it is the dictation).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "ai/llama.hpp"
#include "prompts/prompt_manager.hpp"
#include "tests/support/hostile_http_server.hpp"

using testing::HasSubstr;
using testing::Not;
using testing_support::HostileHttpServer;
using namespace std::chrono_literals;

namespace {

prompts::Prompt disfluency_prompt() {
  return *prompts::PromptManager::get_prompt_for_model("remove_disfluencies", std::nullopt);
}

// The processor is taken by value, so setting its address leaves the caller's object alone and a
// test can call this repeatedly with the same settings. The text sent is what the replies in the
// last test echo back.
common::Result<std::string> ask(const HostileHttpServer& server, ai::LlamaProcessor llama = {}) {
  llama.base_url = server.base_url();
  return llama.run_inference("my secret dictated words", disfluency_prompt(), std::nullopt);
}

}  // namespace

TEST(HostileReplies, AnEndlessBodyIsCutAtTheCap) {
  HostileHttpServer server([](int fd, const std::string&) {
    HostileHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
    // The chunk length is written in hexadecimal: 10000 is 65536, the same as 0x10000 below. 256
    // such chunks make up the 16777216 bytes named in the error.
    const std::string chunk = "10000\r\n" + std::string(0x10000, 'a') + "\r\n";
    // The loop ends only when sending fails, that is, once the client has given up and closed the
    // connection.
    while (HostileHttpServer::send_all(fd, chunk)) {}
  });
  auto reply = ask(server);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), testing::StartsWith("Failed to parse llama-server response: "));
  EXPECT_THAT(reply.error(), testing::EndsWith("/completions): the reply is larger than 16777216 bytes"));
}

TEST(HostileReplies, ADrippedReplyIsEndedOnceItsTimeIsUp) {
  HostileHttpServer server([&](int fd, const std::string&) {
    // The head arrives at once and promises 100000 bytes. Since data keeps trickling in, a limit
    // on silence alone would not end this reply; the limit on the whole body has to.
    HostileHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"content\":\"");
    server.drip(fd, std::string(100000, 'a'), 100ms);
  });
  ai::LlamaProcessor llama;
  // Shortens the wait for this test; the 10 s default is checked on a fresh object at the end.
  llama.reply_limits.body_time = 1s;
  const auto started = std::chrono::steady_clock::now();
  auto reply = ask(server, llama);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), testing::EndsWith("/completions): the reply did not arrive within 1000 ms of its head"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // a hang guard
  EXPECT_EQ(ai::ReplyLimits{}.body_time, 10s);
}

// A run with a deadline (a dictation waiting to paste) fails at it, and asks nothing after it.
TEST(HostileReplies, ADeadlineEndsARunOnASilentServer) {
  HostileHttpServer server([&](int, const std::string&) {
    while (!server.stopping()) std::this_thread::sleep_for(10ms);
  });
  ai::LlamaProcessor llama;
  llama.deadline = std::chrono::steady_clock::now() + 1s;
  auto reply = ask(server, llama);
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), testing::StartsWith("Failed to send request to llama-server: "));
  // Shows that the run lasted until its deadline and did not fail early for another reason.
  EXPECT_GE(std::chrono::steady_clock::now(), *llama.deadline);
  // The same deadline has passed by now, so this call fails before it sends anything, with a
  // message of its own.
  auto after = ask(server, llama);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "Failed to send request to llama-server: the time allowed ran out");
}

TEST(HostileReplies, TypeErrorsNameKindsNeverTheText) {
  // Each pair is a reply body and the error expected after the common prefix. An empty error means
  // only that the call must fail without quoting the text.
  const std::pair<std::string, std::string> cases[] = {
      {R"("my secret dictated words")", "invalid type: string, expected struct CompletionResponse"},
      {R"(["my secret dictated words"])", "invalid type: sequence, expected struct CompletionResponse"},
      {R"({"content":["my secret dictated words"]})", "invalid type: sequence, expected a string"},
      {R"({"content":7})", "invalid type: integer, expected a string"},
      {R"({"text":"my secret dictated words"})", "missing field `content`"},
      {R"({"content":"my secret dictated words)", ""},  // cut short: the parser's own words, no excerpt
  };
  for (const auto& [body, error] : cases) {
    HostileHttpServer server([&](int fd, const std::string&) {
      // Content-Length matches the body exactly, so the HTTP reply is complete and the failure can
      // come only from the JSON inside it.
      HostileHttpServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    auto reply = ask(server);
    ASSERT_FALSE(reply) << body;
    if (!error.empty()) {
      EXPECT_EQ(reply.error(), "Failed to parse llama-server response: " + error) << body;
    }
    EXPECT_THAT(reply.error(), Not(HasSubstr("secret"))) << body;
  }
}
