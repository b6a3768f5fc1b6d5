#include "app/portal_seam.hpp"

namespace app {

PortalRoutes portal_routes() {
  // The portal routes live in host/portal; until they are linked here, none is offered.
  auto missing = [] { return std::string("this build has no desktop portal routes"); };
  return PortalRoutes{
      .open_global_shortcuts_route = [missing]() -> std::expected<std::shared_ptr<host::HotkeyRoute>, std::string> {
        return std::unexpected(missing());
      },
      .open_remote_desktop_paster = [missing]() -> std::expected<std::shared_ptr<host::Paster>, std::string> {
        return std::unexpected(missing());
      },
  };
}

}  // namespace app
