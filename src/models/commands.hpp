#pragma once
// The model commands: the catalogue lists, and downloading, listing, testing, deleting and
// locating model files through the shared ModelDownloader.
#include "ipc/command_table.hpp"
#include "ipc/json_read.hpp"
#include "models/catalogue.hpp"
#include "models/downloader.hpp"

namespace models {

void register_models_commands(ipc::CommandTable& table);

// JSON forms the pages receive.
ipc::Json to_json(const ModelConfig& model);
ipc::Json to_json(const TranscriptionModelConfig& model);
// ModelInfoWithStatus: "fileName", "url", "size", "description", "isDownloaded".
ipc::Json to_json(const ModelInfo& model, bool is_downloaded);

}  // namespace models
