#pragma once
// Global key listener on X11: XInput2 raw key events of every master keyboard, selected on
// the root window of a connection of its own. Raw events are copies: nothing is grabbed and
// the focused window still gets every key.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "host/key_listener.hpp"

namespace host::x11 {

class X11KeyListener : public KeyListener {
 public:
  // `display_name` empty: $DISPLAY.
  explicit X11KeyListener(std::string display_name = {});
  ~X11KeyListener() override;
  X11KeyListener(const X11KeyListener&) = delete;
  X11KeyListener& operator=(const X11KeyListener&) = delete;

  std::expected<void, std::string> listen(std::function<void(const KeyEvent&)> on_event) override;
  void stop() override;

  // Waits until listen() has its events selected on the server (a key pressed after this is
  // seen). False on time-out or when listen() failed.
  bool wait_until_listening(std::chrono::milliseconds timeout);

 private:
  std::string display_name_;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopped_{false};
  std::mutex mutex_;
  std::condition_variable state_changed_;
  enum class State { idle, listening, failed } state_ = State::idle;
};

}  // namespace host::x11
