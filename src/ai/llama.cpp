#include "ai/llama.hpp"

#include <fmt/format.h>

#include <cmath>

#include "ai/json_text.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ai {
namespace {

auto log() { return common::logger("app_lib::ai::llama"); }

// The stop strings of a request. A blank line ends a one-paragraph answer; a Markdown or
// JSON answer runs over several paragraphs, so it must not be cut there.
ipc::Json stop_list(const prompts::Prompt& prompt) {
  ipc::Json stops = ipc::Json::array();
  if (prompt.output_format != "markdown" && prompt.output_format != "json") stops.push_back("\n\n");
  for (const char* marker : {"<|im_end|>", "<|eot_id|>", "<|end_of_text|>"}) stops.push_back(marker);
  return stops;
}

}  // namespace

common::Result<CompletionResponse> CompletionResponse::from_json(const ipc::Json& value) {
  ipc::RecordReader reader(value, "CompletionResponse");
  if (auto error = reader.kind_error()) return common::fail(*error);
  SCRIV_TRY(auto content, reader.field<std::string>("content"));
  return CompletionResponse{std::move(content)};
}

LlamaProcessor LlamaProcessor::create(std::string base_url) {
  LlamaProcessor processor;
  processor.base_url = std::move(base_url);
  return processor;
}

LlamaProcessor LlamaProcessor::with_model_file(std::optional<std::string> file) const {
  LlamaProcessor copy = *this;
  copy.model_file = std::move(file);
  return copy;
}

common::Result<LlamaProcessor> working_processor(common::Guarded<LlamaProcessor>& shared,
                                                 std::optional<std::string> model_file) {
  SCRIV_TRY(auto registered, shared.lock());
  return registered->with_model_file(std::move(model_file));
}

bool LlamaProcessor::is_server_ready() const {
  auto response = client->get(base_url + "/health", readiness_timeout);
  return response && response->status >= 200 && response->status <= 299;  // the body is not needed
}

std::string completion_request_body(const std::string& formatted_prompt, const prompts::Prompt& prompt,
                                    std::optional<uint64_t> seed) {
  ipc::Json body = ipc::Json::object();
  body["n_predict"] = prompt.max_tokens;
  body["prompt"] = formatted_prompt;
  body["seed"] = seed.value_or(kDefaultSeed);
  body["stop"] = stop_list(prompt);
  // The 32-bit value widened exactly, written as the shortest double that reads back.
  body["temperature"] = std::isfinite(prompt.temperature) ? ipc::Json(static_cast<double>(prompt.temperature))
                                                          : ipc::Json(nullptr);
  return body.dump(-1, ' ', false, ipc::Json::error_handler_t::replace);
}

common::Result<std::string> LlamaProcessor::run_inference(std::string_view text, const prompts::Prompt& prompt,
                                                          std::optional<uint64_t> seed) const {
  log()->info("Running llama-server inference");
  const std::string formatted = prompt.format({{"transcript", std::string(text)}});
  log()->info("Using prompt parameters: temperature={}, max_tokens={}", prompt.temperature, prompt.max_tokens);

  auto response = client->post_json(base_url + "/completions", completion_request_body(formatted, prompt, seed));
  if (!response) return common::fail("Failed to send request to llama-server: " + response.error());

  if (response->status < 200 || response->status > 299) {
    std::string detail = response->body_error ? std::string("Unknown error")
                                              : decode_body(response->body, response->content_type);
    return common::fail(fmt::format("llama-server API error ({}): {}", status_line(response->status), detail));
  }
  if (response->body_error) return common::fail("Failed to parse llama-server response: " + *response->body_error);

  auto json = parse_json_text(response->body);
  if (!json) return common::fail("Failed to parse llama-server response: " + json.error());
  auto parsed = CompletionResponse::from_json(*json);
  if (!parsed) return common::fail("Failed to parse llama-server response: " + parsed.error());

  std::string content(common::trim(parsed->content));
  log()->info("Inference complete: received {} chars", content.size());
  return content;
}

}  // namespace ai
