/*
 * Reads the options of a prompt run from JSON and writes its result back as JSON, nested from the
 * result down to each change. Alongside stand the fixed options for dictated text and the test
 * that decides whether a clean-up gave any text to use. Nothing here talks to a server or keeps
 * state between calls.
 */
#include "ai/process.hpp"

#include "common/text.hpp"
#include "ipc/json_read.hpp"

namespace ai {

common::Result<ProcessOptions> ProcessOptions::from_json(const ipc::Json& value) {
  ipc::RecordReader reader(value, "ProcessOptions");
  if (auto error = reader.kind_error()) return common::fail(*error);
  ProcessOptions options;
  SCRIV_TRY(options.temperature, reader.field<float>("temperature"));
  SCRIV_TRY(options.max_tokens, reader.field<uint64_t>("max_tokens"));
  SCRIV_TRY(options.seed, reader.field<std::optional<uint64_t>>("seed"));
  SCRIV_TRY(options.chunk_size, reader.field<std::optional<uint64_t>>("chunk_size"));
  SCRIV_TRY(options.overlap_size, reader.field<std::optional<uint64_t>>("overlap_size"));
  return options;
}

ProcessOptions disfluency_options() {
  ProcessOptions options;
  options.temperature = 0.1f;
  options.max_tokens = 500;
  options.seed = kDefaultSeed;
  return options;
}

// Trimming serves the emptiness test alone: the text is handed on as it came, outer white space
// included. The result is taken by value so that its text can be moved out.
std::optional<std::string> usable_cleaned_text(ProcessResult result) {
  if (common::trim(result.processed_text).empty()) return std::nullopt;
  return std::move(result.processed_text);
}

const char* to_string(ChangeType type) {
  switch (type) {
    case ChangeType::Grammar: return "Grammar";
    case ChangeType::Punctuation: return "Punctuation";
    case ChangeType::WordCorrection: return "WordCorrection";
    case ChangeType::Formatting: return "Formatting";
  }
  // Reached only by a value outside the enumerators. The switch has no default case, which lets a
  // compiler warn about a kind added later.
  return "Grammar";
}

ipc::Json TextChange::to_json() const {
  ipc::Json out = ipc::Json::object();
  out["original"] = original;
  out["cleaned"] = cleaned;
  out["change_type"] = to_string(change_type);
  out["position"] = position;
  return out;
}

ipc::Json ProcessStats::to_json() const {
  ipc::Json out = ipc::Json::object();
  out["input_tokens"] = input_tokens;
  out["output_tokens"] = output_tokens;
  out["processing_time_ms"] = processing_time_ms;
  out["changes_count"] = changes_count;
  return out;
}

ipc::Json ProcessResult::to_json() const {
  ipc::Json out = ipc::Json::object();
  out["processed_text"] = processed_text;
  // Set before the loop, so that a result without changes still carries the key, with [].
  out["changes"] = ipc::Json::array();
  for (const auto& change : changes) out["changes"].push_back(change.to_json());
  out["stats"] = stats.to_json();
  out["prompt_version"] = prompt_version;
  return out;
}

}  // namespace ai
