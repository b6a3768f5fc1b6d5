#pragma once
#include "ipc/command_table.hpp"

namespace storage {

// The transcript file commands and the Documents folder commands. They find the
// `StorageManager` and the `host::Opener` in the service registry.
void register_storage_commands(ipc::CommandTable& table);

}  // namespace storage
