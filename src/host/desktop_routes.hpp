#pragma once
// The routes chosen at start for this desktop session: where the dictation hotkey comes from
// besides the X11 key listener, how the paste keys are sent, and what the user must do. Chosen by
// the platform layer, used by the setup step and shown on the settings page.
#include <memory>
#include <string>
#include <vector>

#include "host/clipboard.hpp"
#include "host/hotkey_route.hpp"
#include "host/session.hpp"

namespace host {

// Sent to the pages when a route's state changed (a permission refused or granted): the settings
// page reads the routes again.
inline constexpr const char* kDictationRoutesChanged = "dictation-routes-changed";

struct DesktopRoutes {
  DesktopSession session;
  std::vector<std::shared_ptr<HotkeyRoute>> hotkey_routes;
  // Routes this session could have had but does not, with the reason ("GlobalShortcuts portal: …").
  std::vector<std::string> unavailable;
  RouteInfo clipboard;
};

// A paster for desktops where no route can press keys for us: the text stays on the clipboard
// and the user pastes it.
class ManualPaster : public Paster {
 public:
  static constexpr const char* kHint = "Press Ctrl+V to paste";
  std::expected<PasteSent, std::string> press_paste() override { return std::unexpected(std::string(kHint)); }
  bool presses_keys() const override { return false; }
  RouteInfo route_info() const override {
    return {.name = "none", .trigger = {}, .advice = "The text is left on the clipboard: press Ctrl+V to paste it."};
  }
};

}  // namespace host
