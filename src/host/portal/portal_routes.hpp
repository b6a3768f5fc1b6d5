#pragma once
// The desktop portal's routes for the hotkey and the paste on Wayland desktops. Each factory
// checks quickly (at start-up) whether the session's portal offers the route and returns the
// reason when it does not.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "host/clipboard.hpp"
#include "host/hotkey_route.hpp"

namespace host::portal {
std::expected<std::shared_ptr<host::HotkeyRoute>, std::string> open_global_shortcuts_route();

// What the paster needs from the program: the clipboard that holds the dictation (put in PRIMARY
// too for Shift+Insert) and whom to tell when its state changed (a session refused, opened).
struct PasterHooks {
  std::function<std::shared_ptr<host::Clipboard>()> clipboard;
  std::function<void()> on_change;
};
std::expected<std::shared_ptr<host::Paster>, std::string> open_remote_desktop_paster(PasterHooks hooks);
}
