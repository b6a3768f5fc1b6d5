#pragma once
// The models folder (<config>/scrivlet/models) and the downloads into it: model files,
// streamed to a ".tmp" file that becomes the model only once complete, synced and renamed;
// then, for transcription models that name one, the Core ML encoder archive, unpacked into
// a temporary folder that takes the encoder's name once fully extracted.
//
// Download addresses: every address comes from the catalogue; only HTTPS is spoken, also on
// redirects. A download is taken as the model only when it is complete, not far below the
// catalogue's size and starts as a file of the model's kind does.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "host/paths.hpp"

namespace models {

// A downloadable model.
struct ModelInfo {
  std::string file_name;  // the catalogue file name; the file's name in the models folder
  std::string url;        // the download address
  std::string description;
  uint64_t size = 0;      // bytes: size_mb * 1,000,000

  bool operator==(const ModelInfo&) const = default;
};

// Network settings of the downloads. The program uses the defaults; tests shorten them,
// trust their own certificate and point every address at a local server.
struct DownloadSettings {
  long total_timeout_s = 3600;  // connect until the last byte of the body
  long connect_timeout_s = 30;
  long keepalive_idle_s = 60;
  // A transfer slower than this many bytes per second for this long has stalled and fails.
  long low_speed_bytes_per_s = 1024;
  long low_speed_time_s = 60;
  std::string ca_file;  // extra trust anchors (PEM); empty: the system's
  // When set, a file is fetched from "<base>/<last segment of its catalogue address>".
  std::optional<std::string> base_url;
};

class ModelDownloader {
 public:
  // Creates <config>/scrivlet/models. Errors: "Failed to get data directory",
  // "Failed to create models directory", "Failed to create HTTP client".
  static common::Result<std::shared_ptr<ModelDownloader>> create(const host::Paths& paths);
  // Same, on a given models folder and with given network settings (tests).
  static common::Result<std::shared_ptr<ModelDownloader>> create_in(std::filesystem::path models_dir,
                                                                     DownloadSettings settings = {});

  ~ModelDownloader();
  ModelDownloader(const ModelDownloader&) = delete;
  ModelDownloader& operator=(const ModelDownloader&) = delete;

  const std::filesystem::path& models_dir() const;

  // Transcription entries of the catalogue, then the built-in Llama and Qwen rows.
  std::vector<ModelInfo> get_available_models() const;
  // Names of the regular files in the models folder, without the temporaries of downloads.
  common::Result<std::vector<std::string>> list_downloaded_models() const;
  // A plain file name whose file (and encoder folder, where the catalogue names one) exists.
  bool is_model_downloaded(std::string_view file_name) const;
  // Removes the model file and its encoder folder where present; error: the system's message.
  common::Status delete_model(std::string_view file_name) const;
  // Error: "Failed to load transcription models: {}".
  common::Result<bool> has_any_transcription_model() const;

  // Downloads the model unless present, then its encoder unless present; blocks until done.
  // A second call for the same file name while one runs waits for it and shares its result;
  // once that download has ended, finished or failed, the next call starts afresh.
  common::Result<std::filesystem::path> download_model(const ModelInfo& model) const;
  common::Status download_coreml_encoder_from_url(std::string_view url,
                                                  std::string_view encoder_filename) const;

 private:
  struct State;
  explicit ModelDownloader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace models
