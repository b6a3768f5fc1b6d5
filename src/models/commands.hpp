#pragma once
// The model commands: the catalogue lists, and downloading, listing, testing, deleting and
// locating model files through the shared ModelDownloader.
#include <functional>
#include <string>

#include "common/result.hpp"
#include "host/app.hpp"
#include "ipc/command_table.hpp"
#include "ipc/json_read.hpp"
#include "models/catalogue.hpp"
#include "models/downloader.hpp"

namespace models {

void register_models_commands(ipc::CommandTable& table);

// Run by delete_model once a model's file is gone, so that what depends on the file (the active
// choice, the model loaded for dictation) follows it. The setup step manages it as a service.
struct ModelRemovalFollower {
  std::function<common::Status(host::App& app, const std::string& file_name)> follow;
};

// JSON forms the pages receive.
ipc::Json to_json(const ModelConfig& model);
ipc::Json to_json(const TranscriptionModelConfig& model);
// ModelInfoWithStatus: "fileName", "url", "size", "description", "isDownloaded".
ipc::Json to_json(const ModelInfo& model, bool is_downloaded);

}  // namespace models
