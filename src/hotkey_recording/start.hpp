#pragma once
#include <memory>

#include "common/log.hpp"
#include "common/result.hpp"
#include "host/app.hpp"
#include "hotkey_recording/state.hpp"
#include "ipc/turns.hpp"
#include "overlay/overlay.hpp"

namespace hotkey_recording {

inline constexpr const char* kCommandsTarget = "app_lib::hotkey_recording::commands";

// The longest a start waits to learn whether the microphone records; past it the recording goes
// on as if it did (a slow sound server) and its stop tells what came of it.
inline constexpr std::chrono::milliseconds kMicrophoneOpenLimit{2000};

// Begins a recording unless one runs: clears the samples, sets the flags, starts the capture
// thread and, once the microphone records, switches the tray and panel to recording. Without a
// microphone it clears the flag, tells the user and fails with the reason. `turn` orders it
// against stops.
common::Status start_hotkey_recording(SharedHotkeyState& state, host::App& app,
                                      std::shared_ptr<overlay::PanelState> panel, ipc::TurnQueue::Turn* turn);
common::Result<bool> is_hotkey_recording(SharedHotkeyState& state, ipc::TurnQueue::Turn* turn);

// The outer lock, logged as the commands do when it is poisoned.
common::Result<SharedHotkeyState::Lock> lock_state(SharedHotkeyState& state);

// Locks one value of the recording state; a poisoned lock is logged and reported.
template <class T>
common::Result<typename common::Guarded<T>::Lock> lock_value(const Cell<T>& cell) {
  auto lock = cell->lock();
  if (!lock) {
    common::logger(kCommandsTarget)->error("🔴 Failed to lock hotkey state: {}", lock.error());
    return common::fail(lock.error());
  }
  return std::move(*lock);
}

}  // namespace hotkey_recording
