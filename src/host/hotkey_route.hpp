#pragma once
// A desktop route that reports the dictation hotkey as a whole where the program cannot see the
// keys themselves (a Wayland window has the focus): a desktop shortcut, a compositor binding, a
// command from the command line. Routes report edges; the hotkey subsystem merges them with the
// X11 key listener so that one key press starts one recording, whoever saw it.
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "host/key_listener.hpp"

namespace host {

enum class HotkeySignal {
  press,    // the shortcut went down: start recording
  release,  // the shortcut came up: stop recording
  toggle,   // a press-only shortcut or command: start when idle, stop when recording
};

// What the settings page shows about a route: its name ("desktop shortcut (KDE)"), the trigger the
// desktop reports for it ("Meta+Alt+Space"; empty when unknown) and what the user must do or will
// be asked, in a sentence (empty when nothing).
struct RouteInfo {
  std::string name;
  std::string trigger;
  std::string advice;
  // Where the user changes the keys when the desktop keeps its own and a new hotkey on the
  // settings page does not reach it ("System Settings → Shortcuts"); empty when the route
  // follows the program's hotkey.
  std::string changed_in;
};

class HotkeyRoute {
 public:
  virtual ~HotkeyRoute() = default;

  // Installs the route for the combination `keys` and calls `on_signal` from any thread until
  // stop(). Fails with the reason when the route cannot be installed; then nothing is left behind.
  virtual std::expected<void, std::string> start(const std::vector<KeyCode>& keys,
                                                 std::function<void(HotkeySignal)> on_signal) = 0;
  // The user chose another combination while the route runs.
  virtual std::expected<void, std::string> rebind(const std::vector<KeyCode>& keys) = 0;
  // Removes whatever the route installed on the desktop; callable from any thread, more than once.
  virtual void stop() = 0;
  virtual RouteInfo info() const = 0;
};

}  // namespace host
