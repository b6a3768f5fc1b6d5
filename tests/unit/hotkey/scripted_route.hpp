#pragma once
// A desktop hotkey route for tests: records what it was asked to bind and signals on demand. A
// combination of fewer than two keys cannot be bound, as on desktops that refuse modifiers alone.
#include <functional>
#include <string>
#include <vector>

#include "host/hotkey_route.hpp"

namespace testing_support {

class ScriptedRoute : public host::HotkeyRoute {
 public:
  explicit ScriptedRoute(std::string failure = {}) : failure_(std::move(failure)) {}
  std::expected<void, std::string> start(const std::vector<host::KeyCode>& keys,
                                         std::function<void(host::HotkeySignal)> on_signal) override {
    if (!failure_.empty()) return std::unexpected(failure_);
    bound = keys;
    signal = std::move(on_signal);
    return {};
  }
  std::expected<void, std::string> rebind(const std::vector<host::KeyCode>& keys) override {
    if (keys.size() < 2) return std::unexpected(std::string("a modifier-only combination cannot be bound"));
    bound = keys;
    return {};
  }
  void stop() override { ++stops; }
  host::RouteInfo info() const override { return {"scripted", trigger, "", changed_in}; }

  std::string trigger = "Super+Alt+Space";
  std::string changed_in;  // set: the desktop keeps its own keys
  std::vector<host::KeyCode> bound;
  std::function<void(host::HotkeySignal)> signal;
  int stops = 0;

 private:
  std::string failure_;
};

}  // namespace testing_support
