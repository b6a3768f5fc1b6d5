#pragma once
// The desktop clipboard's text. Callable from any thread: implementations do the work on the
// main thread and wait for it.
#include <expected>
#include <string>

#include "host/hotkey_route.hpp"

namespace host {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual std::expected<void, std::string> write_text(const std::string& text) = 0;
  virtual std::expected<std::string, std::string> read_text() = 0;
  // Also offers `text` as the PRIMARY selection (what a middle click or Shift+Insert pastes in
  // terminals such as xterm, foot, Konsole and the VTE ones).
  virtual std::expected<void, std::string> write_primary_text(const std::string&) {
    return std::unexpected(std::string("this clipboard has no PRIMARY selection"));
  }
  // The PRIMARY selection's text as other windows would get it.
  virtual std::expected<std::string, std::string> read_primary_text() {
    return std::unexpected(std::string("this clipboard has no PRIMARY selection"));
  }
};

// What a paste sent: the keys, and where they may not paste, what the user does instead (shown on
// the panel in place of a plain success).
struct PasteSent {
  std::string keys;  // "Ctrl+V", "Shift+Insert", "Ctrl+Shift+V"; empty: the route's usual keys
  std::string hint;  // empty when the keys paste in every kind of window
};

// Where only Ctrl+V could be sent into a window the program cannot see: a terminal takes it as ^V.
inline constexpr const char* kTerminalPasteHint = "In a terminal: Ctrl+Shift+V";

// Presses the paste keys in the focused window (releasing any modifier still held first).
// Blocks until the keys are sent. Error: the system's description.
class Paster {
 public:
  virtual ~Paster() = default;
  virtual std::expected<PasteSent, std::string> press_paste() = 0;
  // How the keys reach the focused window, for the log and the settings page.
  virtual RouteInfo route_info() const { return {}; }
  // False where no route can press keys here: the text is left on the clipboard for the user.
  virtual bool presses_keys() const { return true; }
  // True when the user refused the desktop's permission to press keys; ask_again() asks anew.
  virtual bool refused() const { return false; }
  virtual void ask_again() {}
};

}  // namespace host
