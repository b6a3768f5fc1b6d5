#pragma once
// The settings commands: read and change the active Whisper model (reloading it in the
// speech engine), the transcription engine and the active language model.
#include <string>

#include "common/result.hpp"
#include "host/app.hpp"
#include "ipc/command_table.hpp"

namespace settings {
void register_settings_commands(ipc::CommandTable& table);

// After a model's file was removed: when it was the active Whisper model the choice moves to Base
// (the model the settings page then names, or none when Base is not downloaded either), and a
// loaded copy of the removed file is unloaded, with Base loaded in its place when it is there.
// Whatever remains downloaded never takes over on its own later.
common::Status follow_model_removal(host::App& app, const std::string& file_name);
}
