#pragma once
// Turns the global key events into the two dictation events: "hotkey-start-recording" when
// the configured combination becomes complete, "hotkey-stop-recording" when a key of the
// active combination is released.
#include <future>
#include <set>

#include "host/app.hpp"
#include "host/key_listener.hpp"
#include "hotkey/config.hpp"

namespace hotkey {

inline constexpr const char* kStartRecordingEvent = "hotkey-start-recording";
inline constexpr const char* kStopRecordingEvent = "hotkey-stop-recording";

// The listener's own record of held keys. Either Option key satisfies a configured Option,
// so the right one is kept as RightOption and the matching rules treat the two as one.
// Not the recording state, hotkey_recording::HotkeyState: the two share the name they are known by.
struct HotkeyState {
  std::set<KeyCode> pressed_keys;
  bool combo_active = false;
};

enum class ComboEdge { none, start, stop };

// One step of the state machine: updates `state` for the event under `config` and says which
// event, if any, to send.
ComboEdge handle_key_event(const host::KeyEvent& event, const HotkeyConfig& config, HotkeyState& state);

// Starts the listener thread on the host::KeyListener of the service registry; the thread
// reads the registered GlobalHotkeyConfig at every key event, so a change applies to the next
// event. Returns at once. The future becomes ready when the thread has ended (the platform
// listener failed or was stopped) and every event it produced has been emitted.
std::shared_future<void> start_hotkey_listener(host::App& app);

}  // namespace hotkey
