#pragma once
// Language-model jobs on stored transcripts: cleaning the raw text (recorded as a run) and
// extracting action items from the cleaned text into the database.
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/llama.hpp"
#include "common/result.hpp"
#include "db/db.hpp"

namespace ai {

// Caller's choices for a clean-up; absent values take the defaults (0.1 and 4000).
struct CleanOptions {
  std::optional<float> temperature;
  std::optional<uint64_t> max_tokens;

  // An object (null or absent keys = not given; others ignored) or an array of two values.
  static common::Result<CleanOptions> from_json(const ipc::Json& value);
};

// Runs `prompt_id` over the transcript's raw text, stores the result as its cleaned text with
// a metadata text, and records the run. `llama` is a working copy (no lock held).
common::Status clean_transcript(const db::Db& db, const LlamaProcessor& llama, std::string_view filename,
                                std::string_view prompt_id, const CleanOptions& options);

// Runs `prompt_id` over the transcript's cleaned text, reads the reply as a JSON array of
// action items and stores them all, or none.
common::Status extract_actions(const db::Db& db, const LlamaProcessor& llama, std::string_view filename,
                               std::string_view prompt_id);

// The text the metadata column holds after a clean-up (keys in ascending order).
std::string clean_metadata_json(std::string_view prompt_id, const ProcessResult& result);
// One action row from one element of the model's reply; "Missing 'task' field" when the
// element has no string "task".
common::Result<db::NewAction> action_from_reply_element(const ipc::Json& element);

}  // namespace ai
