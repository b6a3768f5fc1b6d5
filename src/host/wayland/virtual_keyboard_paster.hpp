#pragma once
// The paste keys through the compositor's virtual-keyboard protocol (wlroots). The virtual
// keyboard is given the user's current keymap, read from the seat, so applications that take
// the keymap of whichever keyboard typed last still find Ctrl and V where they expect them.
// Ctrl is held through the virtual keyboard's own modifier state: modifiers the user still holds
// on the real keyboard do not reach the focused window with it.
#include <functional>
#include <string>

#include "host/clipboard.hpp"

namespace host::wayland {

class VirtualKeyboardPaster : public Paster {
 public:
  // `focused_application` names the focused window's application (app_id or X11 class) where the
  // desktop can tell, so terminals get Ctrl+Shift+V; empty function or answer: Ctrl+V.
  explicit VirtualKeyboardPaster(std::function<std::string()> focused_application = {})
      : focused_application_(std::move(focused_application)) {}
  std::expected<void, std::string> press_paste() override;
  RouteInfo route_info() const override;

 private:
  std::function<std::string()> focused_application_;
};

}  // namespace host::wayland
