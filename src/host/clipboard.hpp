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
  // X terminals such as xterm).
  virtual std::expected<void, std::string> write_primary_text(const std::string&) {
    return std::unexpected(std::string("this clipboard has no PRIMARY selection"));
  }
};

// Presses the paste keys in the focused window (releasing any modifier still held first).
// Blocks until the keys are sent. Error: the system's description.
class Paster {
 public:
  virtual ~Paster() = default;
  virtual std::expected<void, std::string> press_paste() = 0;
  // How the keys reach the focused window, for the log and the settings page.
  virtual RouteInfo route_info() const { return {}; }
  // False where no route can press keys here: the text is left on the clipboard for the user.
  virtual bool presses_keys() const { return true; }
};

}  // namespace host
