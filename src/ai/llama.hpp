#pragma once
// The client of the local llama-server (GET /health, POST /completions) and everything built
// on it: prompt runs over overlapping chunks, the word-level change list, and the keyword
// heuristics for action items.
//
// The registered processor sits behind common::Guarded and never changes; users copy it under
// the lock (a copy shares the HTTP client) and talk to the server on the copy, lock released.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/http_client.hpp"
#include "ai/process.hpp"
#include "common/guarded.hpp"
#include "common/result.hpp"
#include "prompts/prompt.hpp"
#include "storage/types.hpp"

namespace ai {

inline constexpr const char* kDefaultBaseUrl = "http://127.0.0.1:8080";
// A server that accepts the connection but never answers must not hold up a dictation.
inline constexpr std::chrono::milliseconds kReadinessTimeout{5000};
// A completion may take minutes on a slow machine, but a server that never answers must not
// hold a dictation forever: the time allowed grows with the tokens asked for.
inline constexpr std::chrono::milliseconds kCompletionTimeBase{120000};
inline constexpr std::chrono::milliseconds kCompletionTimePerToken{250};

// The part of a /completions reply that is read; other members are ignored.
struct CompletionResponse {
  std::string content;
  static common::Result<CompletionResponse> from_json(const ipc::Json& value);
};

struct LlamaProcessor {
  std::string base_url = kDefaultBaseUrl;  // no trailing slash
  std::optional<std::string> model_file;   // catalogue file name; selects prompt variants
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();  // shared by every copy
  // The key the program's own server was started with and the check that the listener is that
  // server; set once it is launched. Null: any server at base_url is asked (tests' stand-ins).
  std::shared_ptr<const PeerPolicy> server_access;
  std::chrono::milliseconds readiness_timeout = kReadinessTimeout;
  std::chrono::milliseconds completion_time_base = kCompletionTimeBase;
  std::chrono::milliseconds completion_time_per_token = kCompletionTimePerToken;
  ReplyLimits reply_limits;
  // When set, no request runs past it: a run that must end soon (a dictation waiting to paste)
  // fails then rather than wait for each request's own time.
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // The processor the setup step registers: the loopback server, no model file, a new client.
  static LlamaProcessor create(std::string base_url = kDefaultBaseUrl);

  // A working copy for one call: same address and client, the given model file.
  LlamaProcessor with_model_file(std::optional<std::string> file) const;

  // True when GET /health answers a 2xx status within the readiness timeout. Never fails; a
  // server that takes the request but does not answer in time is logged as busy.
  bool is_server_ready() const;

  // Evaluates the fixed part of `prompt_id`'s prompt (everything before the transcript) once, so
  // that the server keeps it and the first dictation's clean-up costs what later ones do.
  common::Status warm_prompt(std::string_view prompt_id) const;

  // The time one completion of `n_predict` tokens may take, head and body.
  std::chrono::milliseconds completion_timeout(uint32_t n_predict) const;

  // One completion of `prompt` filled with `text`; the reply's content, trimmed. Fails when
  // the server does not answer within completion_timeout(max_tokens).
  common::Result<std::string> run_inference(std::string_view text, const prompts::Prompt& prompt,
                                            std::optional<uint64_t> seed) const;

  // Runs the prompt `prompt_id` (or the model's variant of it) over `text`, in one request
  // or, past the chunk size, in overlapping chunks one after another.
  common::Result<ProcessResult> process_with_prompt(std::string_view text, std::string_view prompt_id,
                                                    const ProcessOptions& options) const;
  common::Result<ProcessResult> process_chunked(std::string_view text, const prompts::Prompt& prompt,
                                                const ProcessOptions& options) const;
  common::Result<ProcessResult> process_single_chunk(std::string_view text, const prompts::Prompt& prompt,
                                                     const ProcessOptions& options) const;

  // Chunks of at most `chunk_size` bytes, each starting `overlap` bytes before the end of the
  // one before; never splits a character. Refuses a chunk size of 0, an overlap not smaller
  // than the chunk size, and a chunk size too small to hold a character of the text.
  static common::Result<std::vector<std::string>> create_chunks(std::string_view text, uint64_t chunk_size,
                                                                uint64_t overlap);
  // The first text whole, then each later one without its first `overlap` bytes.
  static std::string stitch_chunks(const std::vector<std::string>& processed, uint64_t overlap);
  // Word pairs by index that differ, with their kind.
  static std::vector<TextChange> generate_changes(std::string_view input, std::string_view processed);

  // Keyword heuristics; no server involved.
  storage::ExtractedItems extract_action_items(std::string_view transcript) const;
  common::Result<std::string> expand_action_item(const storage::ActionItem& item,
                                                 std::string_view expansion_type) const;
};

// A working copy of the registered processor for one call, taken under its lock and released
// before any request: same address and client, `model_file` as given (the active language
// model's file name selects the prompt variants). Fails only on a poisoned lock.
common::Result<LlamaProcessor> working_processor(common::Guarded<LlamaProcessor>& shared,
                                                 std::optional<std::string> model_file);

// Byte ranges [start, end) of the chunks of create_chunks.
struct ChunkSpan {
  size_t start = 0;
  size_t end = 0;
};
common::Result<std::vector<ChunkSpan>> chunk_spans(std::string_view text, uint64_t chunk_size, uint64_t overlap);

// The JSON body of one completion request (compact, keys in ascending order).
std::string completion_request_body(const std::string& formatted_prompt, const prompts::Prompt& prompt,
                                    std::optional<uint64_t> seed);

}  // namespace ai
