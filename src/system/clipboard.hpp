#pragma once
// Pastes what the clipboard holds into the focused window by pressing the paste keys.
#include "common/result.hpp"
#include "host/app.hpp"
#include "host/clipboard.hpp"
#include "ipc/command_table.hpp"

namespace sys {

// Waits 50 ms, presses the paste keys, waits 50 ms more. Blocks the calling task. Gives what
// was sent: the keys, and a hint where they may not paste in every window.
common::Result<host::PasteSent> clipboard_paste(host::App& app);

void register_clipboard_commands(ipc::CommandTable& table);

}  // namespace sys
