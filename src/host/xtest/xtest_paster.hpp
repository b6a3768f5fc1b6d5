#pragma once
// The paste keys into the focused window through the X server's XTEST extension: Ctrl+V, or
// the focused terminal emulator's own paste key (terminal_classes.hpp); for those that paste the
// PRIMARY selection, the clipboard's text is put there first. Modifier keys the user still holds (the
// end of a push-to-talk combination) would change what the application sees, so the paste
// first waits, for a bounded time, until none is down.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "host/clipboard.hpp"

namespace host::xtest {

class XTestPaster : public Paster {
 public:
  struct Options {
    std::string display_name;  // empty: $DISPLAY, read at each paste
    std::chrono::milliseconds modifier_wait{2000};
    // Where the text to paste is; only a terminal that pastes PRIMARY needs it.
    std::function<std::shared_ptr<Clipboard>()> clipboard;
    // True while a recording holds the hotkey down: its keys are never released by the paste.
    std::function<bool()> hotkey_held;
  };

  XTestPaster() : XTestPaster(Options{}) {}
  explicit XTestPaster(Options options);
  std::expected<PasteSent, std::string> press_paste() override;
  RouteInfo route_info() const override { return {.name = "XTest", .trigger = {}, .advice = {}}; }

 private:
  Options options_;
};

}  // namespace host::xtest
