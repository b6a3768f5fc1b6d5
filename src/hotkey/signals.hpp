#pragma once
// Every source of the dictation hotkey merged into one stream of start and stop events: the X11
// key listener, the desktop routes (a desktop shortcut, a compositor binding) and the command
// line. Several of them may see the same key press; one press starts one recording.
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/app.hpp"
#include "host/hotkey_route.hpp"
#include "hotkey/config.hpp"

namespace hotkey {

enum class SignalSource { keyboard, desktop, command_line };
enum class MergedEdge { none, start, stop };

// The merge itself, without threads or clocks of its own.
// - a press (or a toggle when idle) starts; further presses while recording are repeats or the
//   same press seen by another source, and are ignored;
// - a release (or a toggle while recording) stops; a release while idle is ignored;
// - a start from one source just after another source's stop is that same key action seen late
//   by the second source (its press after the first saw the release), and is ignored; so is a
//   toggle's stop just after another source's start. A release always stops: a quick tap must
//   never leave the microphone on.
class SignalMerge {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kEchoWindow{300};

  MergedEdge on_signal(host::HotkeySignal signal, SignalSource source, Clock::time_point now);
  bool active() const { return active_; }
  // Recording with the keys down: started by a press, which only a release ends. A toggle's
  // recording holds no key.
  bool held() const { return held_; }
  // While paused (the settings page captures a new combination) nothing starts; a running
  // recording still stops.
  void set_paused(bool paused) { paused_ = paused; }
  bool paused() const { return paused_; }

 private:
  bool active_ = false;
  bool held_ = false;
  bool paused_ = false;
  bool changed_ = false;
  SignalSource last_source_ = SignalSource::keyboard;
  Clock::time_point last_change_{};
};

// The hotkey service: merges the sources and emits "hotkey-start-recording" and
// "hotkey-stop-recording" in order, off the callers' threads. Registered in the service registry.
class DictationHotkey {
 public:
  struct RouteStatus {
    host::RouteInfo info;
    std::string problem;  // why the route is not working; empty when it is
  };

  explicit DictationHotkey(host::App& app);
  ~DictationHotkey();
  DictationHotkey(const DictationHotkey&) = delete;
  DictationHotkey& operator=(const DictationHotkey&) = delete;

  // From any thread.
  void signal(host::HotkeySignal signal, SignalSource source);
  // Returns once every event signalled so far has been emitted.
  void drain();

  // True while a recording runs with the hotkey held down.
  bool held() const;
  // Waits while the hotkey is held for a recording, at most `limit`. True when no hold remains.
  bool wait_while_held(std::chrono::milliseconds limit) const;
  // The settings page's hotkey editor captures keys: the hotkey starts no dictation meanwhile.
  void set_paused(bool paused);

  // Installs each desktop route for `keys`. A route that cannot be installed is logged and kept
  // with its reason, so the settings page can say why.
  void start_routes(std::vector<std::shared_ptr<host::HotkeyRoute>> routes, const std::vector<KeyCode>& keys);
  // The user chose another combination: each running route binds it instead.
  void rebind(const std::vector<KeyCode>& keys);
  // Removes what the routes installed on the desktop (at quit).
  void stop_routes();
  std::vector<RouteStatus> route_status() const;

 private:
  class Emitter;
  std::unique_ptr<Emitter> emitter_;
  mutable std::mutex mutex_;
  mutable std::condition_variable hold_changed_;
  SignalMerge merge_;
  struct Route {
    std::shared_ptr<host::HotkeyRoute> route;
    bool running = false;
    std::string problem;
  };
  std::vector<Route> routes_;
};

}  // namespace hotkey
