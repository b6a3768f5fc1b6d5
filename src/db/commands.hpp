#pragma once
#include "ipc/command_table.hpp"

namespace db {

// The database commands, the e-mail draft and the database folder commands. They find the
// `Db` and the `host::Opener` in the service registry.
void register_db_commands(ipc::CommandTable& table);

}  // namespace db
