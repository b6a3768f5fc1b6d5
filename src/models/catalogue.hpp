#pragma once
// The built-in model catalogue (models.toml, compiled into the program): the Whisper and
// Parakeet transcription entries and the local language-model entries, with lookups by file
// name. The catalogue is never read from or written to disk.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace models {

// A language-model entry.
struct ModelConfig {
  std::string name;
  std::string description;
  std::string filename;      // "none" for the entry that switches language-model processing off
  std::string download_url;  // "" when the entry has none
  uint32_t size_mb = 0;
  std::string prompt_variant;  // "qwen", "llama", "phi", or "" for none

  bool operator==(const ModelConfig&) const = default;
};

// Core ML encoders serve only on macOS. Elsewhere a transcription model is its file alone: the
// encoder archive is neither downloaded nor required.
bool uses_coreml_encoder();
// Tests only: the macOS behaviour on any system (nullopt restores this system's).
void override_coreml_encoder_for_testing(std::optional<bool> uses);

// A transcription-model entry.
struct TranscriptionModelConfig {
  std::string name;
  std::string description;
  std::string filename;
  std::string download_url;
  uint32_t size_mb = 0;
  std::string model_type;  // "whisper" or "parakeet"; carried as data only
  std::optional<std::string> encoder_url;       // ZIP archive of the Core ML encoder
  std::optional<std::string> encoder_filename;  // encoder folder beside the model file
  std::optional<uint32_t> threads;              // preferred decoding thread count

  bool operator==(const TranscriptionModelConfig&) const = default;
};

// Entries keyed by their catalogue id. No order of the entries is promised to callers.
using ModelMap = std::map<std::string, ModelConfig>;
using TranscriptionModelMap = std::map<std::string, TranscriptionModelConfig>;

// Static lookups only; never instantiated. Errors are the user-facing messages.
class ModelConfigManager {
 public:
  ModelConfigManager() = delete;

  // Every language-model entry ("none" included). Parses the text on each call.
  static common::Result<ModelMap> load_all();
  // The language-model entry whose file name equals `filename` exactly.
  static common::Result<ModelConfig> get_by_filename(std::string_view filename);

  // Every transcription entry; parsed once per process, then served from a cache.
  static common::Result<TranscriptionModelMap> load_transcription_models();
  // The transcription entry whose file name equals `filename` exactly.
  static common::Result<TranscriptionModelConfig> get_transcription_model_by_filename(
      std::string_view filename);

  // Tests only: replaces the built-in text (nullopt restores it) and empties the cache.
  static void override_catalogue_text_for_testing(std::optional<std::string> text);
};

// The two catalogues as lists (also the bodies of the list commands).
common::Result<std::vector<ModelConfig>> get_available_llm_models();
common::Result<std::vector<TranscriptionModelConfig>> get_available_transcription_models();

}  // namespace models
