// Prompt runs: one request for a short text, overlapping chunks for a long one.
#include <algorithm>
#include <chrono>

#include "ai/llama.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "prompts/prompt_manager.hpp"

namespace ai {
namespace {

auto log() { return common::logger("app_lib::ai::llama"); }

uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  // The steady clock never runs backwards, so the difference from an earlier `since` is not
  // negative and the cast to unsigned cannot wrap.
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// How many words of `words` (views into `text`) end at or before byte `offset`.
size_t words_before(std::string_view text, const std::vector<std::string_view>& words, size_t offset) {
  // The subtraction gives a byte offset only because each word points into `text` itself; views
  // into a copy would not do. For "one two three" the words end at 3, 7 and 13: offset 8 gives 2,
  // while offset 6 cuts "two" and gives 1.
  return std::count_if(words.begin(), words.end(), [&](std::string_view w) {
    return static_cast<size_t>(w.data() - text.data()) + w.size() <= offset;
  });
}

}  // namespace

common::Result<ProcessResult> LlamaProcessor::process_with_prompt(std::string_view text, std::string_view prompt_id,
                                                                  const ProcessOptions& options) const {
  SCRIV_TRY(auto prompt, prompts::PromptManager::get_prompt_for_model(prompt_id, model_file));
  if (model_file)
    log()->info("✓ Loaded prompt '{}' v{}: {} (model: {})", prompt_id, prompt.version, prompt.name, *model_file);
  else
    log()->info("✓ Loaded prompt '{}' v{}: {}", prompt_id, prompt.version, prompt.name);
  log()->info("Processing text with prompt '{}' ({} chars)", prompt_id, text.size());
  // The prompt holds the user's words: the log gets its size only.
  const std::string formatted = prompt.format({{"transcript", std::string(text)}});
  // This filled copy serves the log alone: the runs below take the prompt and the text separately.
  // For a long text the size is therefore that of the whole, not of one request.
  log()->info("→ Formatted prompt ({} chars)", formatted.size());

  const uint64_t chunk_size = options.chunk_size.value_or(kDefaultChunkSize);
  // The limit is inclusive: with the default, 2000 bytes go in one request and 2001 in chunks. The
  // overlap is not looked at on the single path.
  if (text.size() <= chunk_size) return process_single_chunk(text, prompt, options);
  return process_chunked(text, prompt, options);
}

common::Result<ProcessResult> LlamaProcessor::process_single_chunk(std::string_view text, const prompts::Prompt& prompt,
                                                                   const ProcessOptions& options) const {
  const auto started = std::chrono::steady_clock::now();
  // process_chunked comes through here for each chunk, so the server is asked again before every
  // one, and the time spent asking counts in the chunk's processing time.
  if (!is_server_ready()) return common::fail("llama-server is not ready. The model may still be loading.");
  log()->info("✓ Using llama-server for inference");
  SCRIV_TRY(auto output, run_inference(text, prompt, options.seed));

  ProcessResult result;
  result.changes = generate_changes(text, output);
  result.stats.input_tokens = text.size() / 4;
  result.stats.output_tokens = output.size() / 4;
  result.stats.processing_time_ms = elapsed_ms(started);
  result.stats.changes_count = result.changes.size();
  // Moved only now, because the change list and the token estimate above still read `output`.
  result.processed_text = std::move(output);
  result.prompt_version = prompt.version;
  return result;
}

common::Result<ProcessResult> LlamaProcessor::process_chunked(std::string_view text, const prompts::Prompt& prompt,
                                                              const ProcessOptions& options) const {
  const uint64_t chunk_size = options.chunk_size.value_or(kDefaultChunkSize);
  const uint64_t overlap = options.overlap_size.value_or(kDefaultOverlap);
  log()->info("Processing text in chunks: {} chars per chunk, {} overlap", chunk_size, overlap);
  const auto started = std::chrono::steady_clock::now();
  // A refused chunk size or overlap ends the run here, before any request is made.
  SCRIV_TRY(auto spans, chunk_spans(text, chunk_size, overlap));

  // Change positions are word indexes in the whole input: each chunk's own indexes are
  // shifted by the words that lie wholly before the chunk.
  const auto input_words = common::split_whitespace(text);
  ProcessResult result;
  std::vector<std::string> processed;
  processed.reserve(spans.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    std::string_view chunk = text.substr(spans[i].start, spans[i].end - spans[i].start);
    log()->debug("Processing chunk {}/{} ({} chars)", i + 1, spans.size(), chunk.size());
    // One failing chunk fails the whole run; the parts already processed are dropped with it.
    SCRIV_TRY(auto part, process_single_chunk(chunk, prompt, options));
    // With 300 words ending before the chunk, its change at index 4 becomes 304. A word cut by the
    // chunk's start is not among the 300, so its remainder, index 0 in the chunk, gets that word's
    // own index.
    const size_t shift = words_before(text, input_words, spans[i].start);
    for (auto& change : part.changes) {
      change.position += shift;
      result.changes.push_back(std::move(change));
    }
    // The overlap counts in both chunks: 2803 ASCII bytes with the default sizes make chunks of
    // 2000 and 1003 bytes, hence 500 + 250 = 750 tokens, where the whole text would give 700.
    result.stats.input_tokens += part.stats.input_tokens;
    result.stats.output_tokens += part.stats.output_tokens;
    processed.push_back(std::move(part.processed_text));
  }
  result.processed_text = stitch_chunks(processed, overlap);
  // Measured over the whole run, not summed from the parts, so the splitting and stitching are
  // included.
  result.stats.processing_time_ms = elapsed_ms(started);
  result.stats.changes_count = result.changes.size();
  result.prompt_version = prompt.version;
  return result;
}

}  // namespace ai
