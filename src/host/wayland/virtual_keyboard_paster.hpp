#pragma once
// The paste keys through the compositor's virtual-keyboard protocol (wlroots). The virtual
// keyboard is given the user's current keymap, read from the seat, so applications that take
// the keymap of whichever keyboard typed last still find Ctrl and V where they expect them.
// Ctrl is held through the virtual keyboard's own modifier state: modifiers the user still holds
// on the real keyboard do not reach the focused window with it.
#include <functional>
#include <memory>
#include <string>

#include "host/clipboard.hpp"
#include "host/xtest/terminal_classes.hpp"

namespace host::wayland {

class VirtualKeyboardPaster : public Paster {
 public:
  // `focused_application` names the focused window's application (app_id or X11 class) where the
  // desktop can tell, so each terminal gets its own paste keys; an empty function or answer means
  // Shift+Insert with the dictation in PRIMARY too. `clipboard` holds the dictation.
  explicit VirtualKeyboardPaster(std::function<std::string()> focused_application = {},
                                 std::function<std::shared_ptr<Clipboard>()> clipboard = {})
      : focused_application_(std::move(focused_application)), clipboard_(std::move(clipboard)) {}
  std::expected<PasteSent, std::string> press_paste() override;
  RouteInfo route_info() const override;

 private:
  struct Choice {
    host::xtest::PasteKeys keys;
    std::string hint;
  };
  std::expected<Choice, std::string> choose_keys(const std::string& application) const;

  std::function<std::string()> focused_application_;
  std::function<std::shared_ptr<Clipboard>()> clipboard_;
};

}  // namespace host::wayland
