#pragma once
// The dictation hotkey as a pair of sway bindings the program adds over IPC while it runs: one
// on press (no repeats), one on release (`--release`, whichever key comes up first). Their
// command is a `nop` carrying our tag; sway reports every binding it runs to subscribers, so
// no process is started per key press. sway keeps bindings after their client is gone: a small
// watchdog process removes them if the program ends without doing so (a crash, a kill).
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/hotkey_route.hpp"
#include "host/sway/sway_ipc.hpp"

namespace host::sway {

// "Mod4+Mod1+space" for sway's bindsym, or why the combination cannot be bound there.
std::expected<std::string, std::string> sway_combination(const std::vector<KeyCode>& keys);

class SwayBindingRoute : public HotkeyRoute {
 public:
  explicit SwayBindingRoute(std::string socket_path = {}) : socket_path_(std::move(socket_path)) {}
  ~SwayBindingRoute() override;

  std::expected<void, std::string> start(const std::vector<KeyCode>& keys,
                                         std::function<void(HotkeySignal)> on_signal) override;
  std::expected<void, std::string> rebind(const std::vector<KeyCode>& keys) override;
  void stop() override;
  RouteInfo info() const override;

 private:
  std::expected<void, std::string> bind(const std::string& combination);
  void unbind();
  void read_events(std::function<void(HotkeySignal)> on_signal);

  std::string socket_path_;
  mutable std::mutex mutex_;
  std::unique_ptr<IpcConnection> commands_;
  std::unique_ptr<IpcConnection> events_;
  std::thread reader_;
  std::string combination_;  // bound now; empty when nothing is
  // The write end of the watchdog's socket and its process; -1 / 0 when none runs.
  int watchdog_ = -1;
  pid_t watchdog_pid_ = 0;
};

}  // namespace host::sway
