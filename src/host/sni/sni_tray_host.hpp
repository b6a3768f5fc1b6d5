#pragma once
// host::TrayHost for Linux desktops. Each tray is a StatusNotifierItem (with a
// com.canonical.dbusmenu menu) registered with the session's org.kde.StatusNotifierWatcher;
// where no watcher owns that name the tray is a GtkStatusIcon instead, which needs GTK to be
// initialised. A left click (Activate) is delivered as one left-button click event.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/tray.hpp"

namespace host::sni {

struct SniOptions {
  std::string title = "Scrivlet";  // shown as the item's title and tooltip
  std::string app_id = "scrivlet";  // the item's stable Id
  std::string bus_address;          // empty: the session bus
};

enum class TrayBackend { status_notifier, status_icon };

class SniTrayHost : public TrayHost {
 public:
  explicit SniTrayHost(SniOptions options = {});
  ~SniTrayHost() override;
  SniTrayHost(const SniTrayHost&) = delete;
  SniTrayHost& operator=(const SniTrayHost&) = delete;

  // Call on the thread that runs the main loop: the tray's D-Bus calls and GTK signals are
  // handled in that thread's default context, where the setup's handlers run.
  std::expected<std::shared_ptr<Tray>, std::string> build(TraySetup setup) override;
  std::shared_ptr<Tray> find(const std::string& id) override;

  std::optional<TrayBackend> backend(const std::string& id);

 private:
  class Item;
  SniOptions options_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Item>> trays_;
  unsigned serial_ = 0;
};

}  // namespace host::sni
