#pragma once
// The settings commands: read and change the active Whisper model (reloading it in the
// speech engine), the transcription engine and the active language model.
#include "ipc/command_table.hpp"

namespace settings {
void register_settings_commands(ipc::CommandTable& table);
}
