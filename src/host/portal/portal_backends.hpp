#pragma once
// Which desktop's backend would serve a portal interface. xdg-desktop-portal before 1.18
// falls back to any installed backend when the desktop's own has no such interface: GNOME 43
// with the KDE backend installed then advertises GlobalShortcuts, yet that backend needs KWin
// (under mutter its sessions fail), so the program is better told plainly at start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host::portal {

struct PortalBackend {
  std::string name;                     // "kde", from kde.portal
  std::vector<std::string> interfaces;  // org.freedesktop.impl.portal.*
  std::vector<std::string> use_in;      // desktops, as in XDG_CURRENT_DESKTOP
};

// The backends described in <dir>/xdg-desktop-portal/portals/*.portal for each XDG data dir.
std::vector<PortalBackend> installed_backends(const std::vector<std::filesystem::path>& data_dirs);

// When the interface (an org.freedesktop.impl.portal name) would come only from backends made
// for other desktops than `current_desktops` (XDG_CURRENT_DESKTOP, colon-separated), the name
// of such a backend; nullopt when the desktop's own backend offers it or nothing can be told.
std::optional<std::string> foreign_backend_for(const std::vector<PortalBackend>& backends,
                                               const std::string& current_desktops, const std::string& interface);

// XDG_DATA_HOME and XDG_DATA_DIRS with their defaults, in lookup order.
std::vector<std::filesystem::path> xdg_data_dirs();

}  // namespace host::portal
