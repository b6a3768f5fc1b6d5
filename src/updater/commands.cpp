#include "updater/commands.hpp"

namespace updater {

void register_updater_commands(ipc::CommandTable& table) {
  table.quick("get_app_version", [](ipc::Call& call) -> ipc::Reply {
    return ipc::Json(call.app().package_info().version);
  });
}

}  // namespace updater
