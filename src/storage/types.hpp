#pragma once
// Records of the transcript files: what a page hands in to save, the action items, and what
// the listing returns for one file.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace storage {

// One action item. Written with all five keys, absent values as null.
struct ActionItem {
  std::string text;
  std::optional<std::string> assignee;
  std::optional<std::string> deadline;
  std::optional<std::string> context;
  std::optional<std::string> priority;

  // From an object (only `text` required, null = absent) or an array of five values.
  static std::expected<ActionItem, std::string> from_json(const nlohmann::ordered_json& value);
  nlohmann::ordered_json to_json() const;
};

// A transcript to save as a Markdown file. `id` is read but not written anywhere.
struct TranscriptData {
  std::string id;
  std::string title;
  std::string date;
  std::string audio_filename;
  std::string transcript;
  std::vector<ActionItem> action_items;

  // From an object (all six keys required) or an array of six values.
  static std::expected<TranscriptData, std::string> from_json(const nlohmann::ordered_json& value);
};

// What the listing tells of one transcript file.
struct TranscriptMetadata {
  std::string id;        // file name with every ".md" removed
  std::string title;
  std::string date;
  std::string filename;
  uint64_t modified_time = 0;  // whole seconds since the Unix epoch

  nlohmann::ordered_json to_json() const;
};

// The result of an action-item extraction.
struct ExtractedItems {
  std::vector<ActionItem> action_items;
  std::string summary;

  nlohmann::ordered_json to_json() const;
};

}  // namespace storage
