#pragma once
#include "ipc/command_table.hpp"

namespace app {
// Fills the table with every subsystem's commands.
void register_commands(ipc::CommandTable& table);
}
