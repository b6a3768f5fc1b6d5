/*
 * Hands out the host's two portal openers as callables; neither is run until a caller invokes it.
 */
#include "app/portal_seam.hpp"

#include "host/portal/portal_routes.hpp"

namespace app {

PortalRoutes portal_routes() {
  return PortalRoutes{
      .open_global_shortcuts_route = host::portal::open_global_shortcuts_route,
      .open_remote_desktop_paster = host::portal::open_remote_desktop_paster,
  };
}

}  // namespace app
