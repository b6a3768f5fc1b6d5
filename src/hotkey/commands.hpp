#pragma once
#include "ipc/command_table.hpp"

namespace hotkey {
// get_hotkey_config, get_hotkey_description, set_hotkey_config, get_dictation_routes (all quick).
void register_hotkey_commands(ipc::CommandTable& table);
}  // namespace hotkey
