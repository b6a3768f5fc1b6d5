#pragma once
// Pastes what the clipboard holds into the focused window by pressing the paste keys.
#include "common/result.hpp"
#include "host/app.hpp"
#include "ipc/command_table.hpp"

namespace sys {

// Waits 50 ms, presses the paste keys, waits 50 ms more. Blocks the calling task.
common::Status clipboard_paste(host::App& app);

void register_clipboard_commands(ipc::CommandTable& table);

}  // namespace sys
