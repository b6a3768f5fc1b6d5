#pragma once
// The desktop portals' routes (GlobalShortcuts for the hotkey, RemoteDesktop for the paste keys),
// reached through this seam so that route selection does not depend on how they are built.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/clipboard.hpp"
#include "host/hotkey_route.hpp"
#include "host/portal/portal_routes.hpp"

namespace app {

struct PortalRoutes {
  std::function<std::expected<std::shared_ptr<host::HotkeyRoute>, std::string>()> open_global_shortcuts_route;
  std::function<std::expected<std::shared_ptr<host::Paster>, std::string>(host::portal::PasterHooks)>
      open_remote_desktop_paster;
};

// The portal routes of this build.
PortalRoutes portal_routes();

}  // namespace app
