/*
 * Declares the call that adds the updater's commands to a table.
 */
#pragma once
#include "ipc/command_table.hpp"

namespace updater {
void register_updater_commands(ipc::CommandTable& table);
}
