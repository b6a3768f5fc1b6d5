#pragma once
// The user's model choices, kept as key/value rows of the table app_settings in scrivlet.db.
// Every operation opens its own connection to the file and closes it before returning, so
// the store meets the transcript store's connection only through SQLite's file locking.
// Registered behind common::Guarded<AppSettings>; callers hold the lock around each call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace settings {

inline constexpr const char* kDefaultWhisperModel = "ggml-base.bin";
inline constexpr const char* kNoLlmModel = "none";
inline constexpr const char* kDefaultTranscriptionEngine = "whisper";

class AppSettings {
 public:
  // Creates the table when missing and inserts the defaults for keys not yet present.
  // Errors: "Failed to open database for settings", "Failed to create app_settings table",
  // "Failed to set default <key>".
  static common::Result<AppSettings> create(std::filesystem::path db_path);

  // The active Whisper model's file name ("ggml-base.bin" when the row cannot be read).
  common::Result<std::string> get_active_whisper_model() const;
  // Accepts only a file name of the transcription catalogue.
  common::Status set_active_whisper_model(std::string_view model_name);

  // The active language model's file name; nullopt when it is "none" or cannot be read.
  common::Result<std::optional<std::string>> get_active_llm_model() const;
  // Accepts only a file name of the language-model catalogue, "none" included.
  common::Status set_active_llm_model(std::string_view model_name);

  // The selected transcription engine ("whisper").
  common::Result<std::string> get_transcription_engine() const;
  // Accepts only "whisper".
  common::Status set_transcription_engine(std::string_view engine);

  // The dictation hotkey the user saved, as the text it was stored in; nullopt when none was
  // saved (the default applies). The hotkey subsystem owns its format.
  common::Result<std::optional<std::string>> get_dictation_hotkey() const;
  common::Status set_dictation_hotkey(std::string_view stored);

  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  explicit AppSettings(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}
  std::filesystem::path db_path_;
};

}  // namespace settings
