#pragma once
// The records of a prompt run: its options, its result, statistics and word-level changes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "ipc/json_fwd.hpp"

namespace ai {

inline constexpr uint64_t kDefaultSeed = 42;
inline constexpr uint64_t kDefaultChunkSize = 2000;  // bytes
inline constexpr uint64_t kDefaultOverlap = 200;     // bytes

struct ProcessOptions {
  // Required when read from JSON, but the request takes the prompt record's own values.
  float temperature = 0.0f;
  uint64_t max_tokens = 0;
  std::optional<uint64_t> seed;          // 42 when absent
  std::optional<uint64_t> chunk_size;    // 2000 when absent
  std::optional<uint64_t> overlap_size;  // 200 when absent

  static common::Result<ProcessOptions> from_json(const ipc::Json& value);
};

// Options of the disfluency clean-up of dictated text.
ProcessOptions disfluency_options();

// The text a clean-up of dictated text yields: nullopt when the model answered nothing but
// white space, so that the caller keeps the dictated text.
struct ProcessResult;
std::optional<std::string> usable_cleaned_text(ProcessResult result);

enum class ChangeType { Grammar, Punctuation, WordCorrection, Formatting };
const char* to_string(ChangeType type);

struct TextChange {
  std::string original;  // "" where the input has no word at this index
  std::string cleaned;   // "" where the output has no word at this index
  ChangeType change_type = ChangeType::Grammar;
  uint64_t position = 0;

  bool operator==(const TextChange&) const = default;
  ipc::Json to_json() const;
};

struct ProcessStats {
  uint64_t input_tokens = 0;   // bytes / 4
  uint64_t output_tokens = 0;  // bytes / 4
  uint64_t processing_time_ms = 0;
  uint64_t changes_count = 0;

  ipc::Json to_json() const;  // keys in declared order
};

struct ProcessResult {
  std::string processed_text;
  std::vector<TextChange> changes;
  ProcessStats stats;
  std::string prompt_version;

  ipc::Json to_json() const;
};

}  // namespace ai
