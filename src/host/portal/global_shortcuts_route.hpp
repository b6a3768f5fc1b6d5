#pragma once
// The dictation hotkey as a desktop shortcut through the GlobalShortcuts portal (KDE, GNOME 48
// and later, others that add it). The session's handle token is fixed: desktops file the
// shortcut under it, so the keys the user assigns there are kept across starts.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/hotkey_route.hpp"
#include "host/portal/portal_bus.hpp"
#include "host/portal/trigger.hpp"

namespace host::portal {

// One press per hold and one release: desktops repeat Activated while the keys are held
// (KDE ~15 times a second), and a Deactivated without a press before it is noise.
class ActivationFilter {
 public:
  std::optional<HotkeySignal> activated() {
    if (held_) {
      ++repeats_;
      return std::nullopt;
    }
    held_ = true;
    repeats_ = 0;
    return HotkeySignal::press;
  }
  std::optional<HotkeySignal> deactivated() {
    if (!held_) return std::nullopt;
    held_ = false;
    return HotkeySignal::release;
  }
  // Activations ignored during the last hold.
  int repeats() const { return repeats_; }

 private:
  bool held_ = false;
  int repeats_ = 0;
};

// start() and rebind() wait for the desktop's answers (about a second on KDE the first time);
// a bind that may show the user a dialog (GNOME 48, Plasma 6) goes on in the background and
// info() says so meanwhile.
class GlobalShortcutsRoute : public HotkeyRoute {
 public:
  // `desktop` names the desktop for the settings page ("KDE"; empty when unknown).
  GlobalShortcutsRoute(std::shared_ptr<PortalBus> bus, std::string desktop);
  ~GlobalShortcutsRoute() override;

  std::expected<void, std::string> start(const std::vector<KeyCode>& keys,
                                         std::function<void(HotkeySignal)> on_signal) override;
  std::expected<void, std::string> rebind(const std::vector<KeyCode>& keys) override;
  void stop() override;
  RouteInfo info() const override;

 private:
  void on_portal_signal(const char* member, GVariant* params);
  void bind_in_background(const Trigger& trigger);
  std::string advice_locked() const;
  std::string changed_in() const;

  std::shared_ptr<PortalBus> bus_;
  const std::string desktop_;
  std::mutex start_mutex_;  // serialises start, rebind and stop

  mutable std::mutex mutex_;  // what the signal thread shares with the callers
  std::string session_;
  std::function<void(HotkeySignal)> on_signal_;
  ActivationFilter filter_;
  Trigger wanted_;
  std::string trigger_description_;
  bool binding_ = false;
  bool closed_by_desktop_ = false;

  std::vector<unsigned> subscriptions_;
  std::jthread binder_;
};

}  // namespace host::portal
