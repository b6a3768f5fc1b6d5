/*
 * Opens the portal's routes for the hotkey and for pasting, each on a bus connection of its own.
 * Both factories first connect and read the interface's version, then make one check specific to
 * the route, and only then build the object that keeps the connection. When a check fails, the
 * reason is returned as text and the connection closes with its last reference.
 */
#include "host/portal/portal_routes.hpp"

#include <cstdlib>

#include "common/log.hpp"
#include "host/paths.hpp"
#include "host/portal/global_shortcuts_route.hpp"
#include "host/portal/portal_backends.hpp"
#include "host/portal/remote_desktop_paster.hpp"

namespace host::portal {

namespace {

// Answered by the portal itself from what it loaded; the first call may wait for the portal
// to be started by the bus.
constexpr auto kVersionTimeout = std::chrono::seconds(5);

// Unset and empty give the same result, since a std::string cannot be built from null.
std::string current_desktops() {
  const char* d = std::getenv("XDG_CURRENT_DESKTOP");
  return d ? d : "";
}

// "KDE", "GNOME" or the first name the session gives, for the settings page.
std::string desktop_name() {
  const std::string desktops = current_desktops();
  // The added colons make whole names match: "ubuntu:GNOME" becomes ":ubuntu:GNOME:" and contains
  // ":GNOME:", while "GNOME-Classic" alone does not.
  const std::string listed = ":" + desktops + ":";
  for (const char* known : {"KDE", "GNOME"}) {
    if (listed.find(std::string(":") + known + ":") != std::string::npos) return known;
  }
  // Without a colon, find gives npos and substr returns the whole text; an empty list gives an
  // empty name.
  return desktops.substr(0, desktops.find(':'));
}

std::expected<std::pair<std::shared_ptr<PortalBus>, uint32_t>, std::string> portal_interface(const char* interface,
                                                                                              const char* what) {
  auto bus = PortalBus::connect();
  if (!bus) return std::unexpected(bus.error());
  auto version = (*bus)->interface_version(interface, kVersionTimeout);
  // An interface the portal lacks shows up here, as a failed read of its version.
  if (!version) return std::unexpected(std::string("the desktop portal offers no ") + what + ": " + version.error());
  return std::pair{*bus, *version};
}

}  // namespace

std::expected<std::shared_ptr<host::HotkeyRoute>, std::string> open_global_shortcuts_route() {
  auto portal = portal_interface("org.freedesktop.portal.GlobalShortcuts", "global shortcuts");
  if (!portal) return std::unexpected(portal.error());
  // A version alone is not enough, because the portal may advertise the interface through another
  // desktop's backend; the installed .portal files tell the two apart.
  if (auto foreign = foreign_backend_for(installed_backends(xdg_data_dirs()), current_desktops(),
                                         "org.freedesktop.impl.portal.GlobalShortcuts")) {
    return std::unexpected("the desktop's own portal has no global shortcuts; the " + *foreign +
                           " portal offers them but cannot see keys on this desktop");
  }
  common::logger("host::portal")->info("GlobalShortcuts portal version {}", portal->second);
  return std::make_shared<GlobalShortcutsRoute>(portal->first, desktop_name());
}

std::expected<std::shared_ptr<host::Paster>, std::string> open_remote_desktop_paster(PasterHooks hooks) {
  auto portal = portal_interface("org.freedesktop.portal.RemoteDesktop", "remote desktop");
  if (!portal) return std::unexpected(portal.error());
  auto devices = portal->first->property("org.freedesktop.portal.RemoteDesktop", "AvailableDeviceTypes",
                                         kVersionTimeout);
  // The type is checked before the value is read. Bit 1 is the keyboard: 3 (keyboard and pointer)
  // passes, 6 (pointer and touchscreen) does not.
  if (!devices || !g_variant_is_of_type(devices->get(), G_VARIANT_TYPE_UINT32) ||
      !(g_variant_get_uint32(devices->get()) & 1u)) {
    return std::unexpected("the desktop's remote desktop portal offers no keyboard");
  }
  RemoteDesktopPaster::Options options;
  options.version = portal->second;
  options.desktop = desktop_name();
  options.clipboard = std::move(hooks.clipboard);
  options.on_change = std::move(hooks.on_change);
  // Without a data dir the path stays empty, and the paster then neither reads nor asks for a
  // lasting grant.
  if (auto data = host::Paths().app_data_dir()) options.restore_token_file = *data / "remote-desktop-token";
  common::logger("host::portal")->info("RemoteDesktop portal version {}", portal->second);
  return std::make_shared<RemoteDesktopPaster>(portal->first, std::move(options));
}

}  // namespace host::portal
