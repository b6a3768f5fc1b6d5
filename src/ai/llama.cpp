/*
 * Talks to llama-server over HTTP: checks its health, sends completion requests and turns replies
 * into trimmed text or an error. run_inference formats the prompt, bounds the wait, and then
 * checks the transport, the status, the JSON and the content in that order; warm_prompt sends only
 * a prompt's fixed beginning to the same endpoint. The requests share the processor's client,
 * reply limits and server access. Because replies may hold dictated text, error_body_summary and
 * kind_of describe them by size or kind.
 */
#include "ai/llama.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/json_parse.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "prompts/prompt_manager.hpp"

namespace ai {
namespace {

auto log() { return common::logger("app_lib::ai::llama"); }

// The stop strings of a request. A blank line ends a one-paragraph answer; a Markdown or
// JSON answer runs over several paragraphs, so it must not be cut there.
ipc::Json stop_list(const prompts::Prompt& prompt) {
  ipc::Json stops = ipc::Json::array();
  // Any other format, an empty or unknown one included, counts as one paragraph. The markers below
  // are added for every format, so such a prompt has four stops and a JSON prompt three.
  if (prompt.output_format != "markdown" && prompt.output_format != "json") stops.push_back("\n\n");
  for (const char* marker : {"<|im_end|>", "<|eot_id|>", "<|end_of_text|>"}) stops.push_back(marker);
  return stops;
}

// An error reply may echo the prompt, and errors are logged: describe the body by its size
// and, when the server names one, the kind of error, never by its text.
std::string error_body_summary(std::string_view body) {
  // Stays empty unless the body is a JSON object whose "error" is an object with a string "type";
  // a body that is not JSON is then described by its size alone.
  std::string kind;
  if (auto json = common::parse_json<ipc::Json>(body); json && json->is_object()) {
    auto error = json->find("error");
    if (error != json->end() && error->is_object()) {
      auto type = error->find("type");
      if (type != error->end() && type->is_string()) kind = type->get<std::string>();
    }
  }
  // The type is text from the server too, so it is repeated only if it is 1 to 40 characters of
  // a-z, 0-9 and underscore. "invalid_request_error" passes; a sentence with blanks does not.
  const bool identifier = !kind.empty() && kind.size() <= 40 && std::ranges::all_of(kind, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  if (identifier) return fmt::format("{}, {}-byte reply body", kind, body.size());
  return fmt::format("{}-byte reply body", body.size());
}

}  // namespace

namespace {

// The kind of a JSON value, never its value: a reply's text is the user's dictation, and these
// errors reach the log.
std::string_view kind_of(const ipc::Json& value) {
  switch (value.type()) {
    case ipc::Json::value_t::null: return "null";
    case ipc::Json::value_t::boolean: return "boolean";
    case ipc::Json::value_t::number_unsigned:
    case ipc::Json::value_t::number_integer: return "integer";
    case ipc::Json::value_t::number_float: return "floating point";
    case ipc::Json::value_t::string: return "string";
    case ipc::Json::value_t::array: return "sequence";
    case ipc::Json::value_t::object: return "map";
    default: return "unexpected value";
  }
}

}  // namespace

// Needs only a string field `content` and ignores all others. An empty string is accepted here.
common::Result<CompletionResponse> CompletionResponse::from_json(const ipc::Json& value) {
  if (!value.is_object())
    return common::fail(fmt::format("invalid type: {}, expected struct CompletionResponse", kind_of(value)));
  auto content = value.find("content");
  if (content == value.end()) return common::fail("missing field `content`");
  if (!content->is_string()) return common::fail(fmt::format("invalid type: {}, expected a string", kind_of(*content)));
  return CompletionResponse{content->get<std::string>()};
}

LlamaProcessor LlamaProcessor::create(std::string base_url) {
  LlamaProcessor processor;
  processor.base_url = std::move(base_url);
  return processor;
}

// Leaves this processor unchanged. The copy goes on using the same HTTP client, so it draws on the
// same open connections.
LlamaProcessor LlamaProcessor::with_model_file(std::optional<std::string> file) const {
  LlamaProcessor copy = *this;
  copy.model_file = std::move(file);
  return copy;
}

common::Result<LlamaProcessor> working_processor(common::Guarded<LlamaProcessor>& shared,
                                                 std::optional<std::string> model_file) {
  // The lock ends when this function returns. The caller's requests then run on the copy and do
  // not block other users of the shared processor.
  SCRIV_TRY(auto registered, shared.lock());
  return registered->with_model_file(std::move(model_file));
}

bool LlamaProcessor::is_server_ready() const {
  auto response = client->get(base_url + "/health", readiness_timeout, reply_limits, server_access.get());
  // Logged apart from the other failures, because something does hold the port but may not receive
  // requests.
  if (!response && response.error().refused_peer) {
    log()->warn("Nothing sent to the language-model port: {}", response.error().description);
    return false;
  }
  if (!response && response.error().timed_out) {
    // Alive (it took the connection) but busy, typically with a long completion.
    log()->warn("llama-server took the health check but did not answer within {} ms; treating it as not ready",
                readiness_timeout.count());
    return false;
  }
  // Other failures, such as a refused connection, also end as not ready, without a log line.
  return response && response->status >= 200 && response->status <= 299;  // the body is not needed
}

std::string completion_request_body(const std::string& formatted_prompt, const prompts::Prompt& prompt,
                                    std::optional<uint64_t> seed) {
  ipc::Json body = ipc::Json::object();
  body["n_predict"] = prompt.max_tokens;
  body["prompt"] = formatted_prompt;
  // Without a seed from the caller, repeated requests send the same default one.
  body["seed"] = seed.value_or(kDefaultSeed);
  body["stop"] = stop_list(prompt);
  // The 32-bit value widened exactly, written as the shortest double that reads back.
  body["temperature"] = std::isfinite(prompt.temperature) ? ipc::Json(static_cast<double>(prompt.temperature))
                                                          : ipc::Json(nullptr);
  // Invalid UTF-8 is replaced by U+FFFD. The default handler would throw, and one bad byte in a
  // transcript would stop the request.
  return body.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
}

std::chrono::milliseconds LlamaProcessor::completion_timeout(uint32_t n_predict) const {
  // Grows with the token budget, since the reply starts only when the whole answer is computed. A
  // base of 10 s and 50 ms per token would allow 20 s for 200 tokens; zero tokens leave the base
  // alone.
  return completion_time_base + completion_time_per_token * static_cast<int64_t>(n_predict);
}

common::Result<std::string> LlamaProcessor::run_inference(std::string_view text, const prompts::Prompt& prompt,
                                                          std::optional<uint64_t> seed) const {
  log()->info("Running llama-server inference");
  const std::string formatted = prompt.format({{"transcript", std::string(text)}});
  log()->info("Using prompt parameters: temperature={}, max_tokens={}", prompt.temperature, prompt.max_tokens);

  auto timeout = completion_timeout(prompt.max_tokens);
  if (deadline) {
    // Rounded up: a request must not end before the deadline it was given.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    // Also keeps a zero from reaching the client, which would read it as no limit at all.
    if (left.count() <= 0) return common::fail("Failed to send request to llama-server: the time allowed ran out");
    // The shorter limit wins: with 60 s for the completion but 5.2 ms to the deadline, the request
    // gets 6 ms.
    timeout = std::min(timeout, left);
  }
  auto response = client->post_json(base_url + "/completions", completion_request_body(formatted, prompt, seed),
                                    timeout, reply_limits, server_access.get());
  if (!response) return common::fail("Failed to send request to llama-server: " + response.error().description);

  // Tested before body_error, so that a 500 whose body broke off is still reported with its
  // status.
  if (response->status < 200 || response->status > 299) {
    std::string detail = response->body_error ? std::string("Unknown error") : error_body_summary(response->body);
    return common::fail(fmt::format("llama-server API error ({}): {}", status_line(response->status), detail));
  }
  // A good status with a body cut short: the part that arrived is not parsed.
  if (response->body_error) return common::fail("Failed to parse llama-server response: " + *response->body_error);

  auto json = common::parse_json<ipc::Json>(response->body);
  if (!json) return common::fail("Failed to parse llama-server response: " + json.error());
  auto parsed = CompletionResponse::from_json(*json);
  if (!parsed) return common::fail("Failed to parse llama-server response: " + parsed.error());

  // The content may be empty after trimming, and that is still a success, so a caller that needs
  // text must check for it.
  std::string content(common::trim(parsed->content));
  log()->info("Inference complete: received {} chars", content.size());
  return content;
}

// Has the server evaluate the prompt's fixed beginning ahead of time. n_predict 0 asks for no new
// text, and cache_prompt keeps the evaluated part for a later request that begins the same way.
common::Status LlamaProcessor::warm_prompt(std::string_view prompt_id) const {
  SCRIV_TRY(auto prompt, prompts::PromptManager::get_prompt_for_model(prompt_id, model_file));
  ipc::Json body = ipc::Json::object();
  body["cache_prompt"] = true;
  body["n_predict"] = 0;
  // Of use only as far as it equals the beginning of what run_inference formats, for the same
  // prompt and model_file.
  body["prompt"] = prompt.fixed_prefix("transcript");
  // Waits for the base time at most; the processor's deadline is not applied here.
  auto response = client->post_json(base_url + "/completions", body.dump(), completion_timeout(0), reply_limits,
                                    server_access.get());
  if (!response) return common::fail("Failed to send request to llama-server: " + response.error().description);
  // Only the status counts; the reply's body is neither parsed nor described.
  if (response->status < 200 || response->status > 299)
    return common::fail(fmt::format("llama-server API error ({})", status_line(response->status)));
  return {};
}

}  // namespace ai
