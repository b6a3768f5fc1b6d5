#pragma once
#include "ipc/command_table.hpp"

namespace hotkey_recording {
// start_hotkey_recording, is_hotkey_recording and stop_hotkey_recording. They share one ordered
// group: each takes the recording lock in the order the page invoked them, so a quick tap's
// stop cannot overtake its start.
void register_hotkey_recording_commands(ipc::CommandTable& table);
}  // namespace hotkey_recording
