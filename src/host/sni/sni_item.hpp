#pragma once
// A StatusNotifierItem at /StatusNotifierItem and its com.canonical.dbusmenu menu at
// /MenuBar, under a bus name of its own, registered with org.kde.StatusNotifierWatcher (and
// registered again whenever a new watcher takes that name, e.g. after a panel restart).
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <gio/gio.h>

#include "host/sni/tray_backend.hpp"

namespace host::sni {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

struct SniItemSetup {
  std::string bus_name;  // e.g. org.kde.StatusNotifierItem-<pid>-<n>
  std::string title;
  std::string app_id;
  RgbaImage icon;
  std::vector<TrayMenuItem> menu;
  bool item_is_menu = false;
};

// Runs in the calling thread's default main context. Error: D-Bus's text.
std::expected<std::unique_ptr<TrayBackendImpl>, std::string> make_sni_item(GDBusConnection* bus,
                                                                           SniItemSetup setup,
                                                                           TrayActions actions);

}  // namespace host::sni
