#include "app/commands.hpp"

#include "updater/commands.hpp"

namespace app {

void register_commands(ipc::CommandTable& table) {
  updater::register_updater_commands(table);
}

}  // namespace app
