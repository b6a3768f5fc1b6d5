#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/result.hpp"
#include "host/app.hpp"
#include "hotkey_recording/capture.hpp"
#include "hotkey_recording/state.hpp"
#include "ipc/turns.hpp"

namespace audio {
class AudioProcessor;
}
namespace settings {
class AppSettings;
}
namespace ai {
struct LlamaProcessor;
}
namespace overlay {
struct PanelState;
}

namespace hotkey_recording {

// What a stop takes over from the recording.
struct CaptureSnapshot {
  bool was_recording = false;
  std::vector<int16_t> samples;  // interleaved, at the device rate
  uint32_t sample_rate = 16000;
  uint16_t channels = 1;
  bool speech = false;
  std::chrono::steady_clock::duration length{};  // from the recording's start to its stop
  std::optional<std::string> broken;              // why the microphone stopped during the recording
};

// What the user is told when the microphone stopped during the recording for `reason` (the sound
// server's words): `delivered` is where the part recorded before it went, or nullopt when nothing
// usable was recorded (the dictation then fails with this text).
inline constexpr const char* kMicrophoneStopped = "The microphone stopped during the recording";
std::string microphone_stopped(const std::string& reason, std::optional<std::string> delivered);

// A recording at least this long that brought no sample at all: the microphone sends nothing
// (a suspended or stalled source), which the user is told. Shorter, it may be a quick tap.
inline constexpr std::chrono::milliseconds kSilentMicrophoneAfter{1000};
inline constexpr const char* kNoSoundFromMicrophone =
    "The microphone sent no sound: check that it is connected, switched on and not muted.";

// Longest wait of a stop for the capture to collect the audio recorded before it: the capture
// thread's poll, its own limit and closing the stream, with room for a busy machine's delays.
inline constexpr std::chrono::milliseconds kCaptureEndLimit{kFinishLimit + std::chrono::milliseconds(1000)};

// Clears the recording flag, waits until the capture has taken everything recorded up to now
// (at most kCaptureEndLimit), then copies the samples, their format and the speech flag.
common::Result<CaptureSnapshot> stop_capture(SharedHotkeyState& state, spdlog::logger& log);

struct StopServices {
  SharedHotkeyState& state;
  common::Guarded<audio::AudioProcessor>& processor;
  common::Guarded<settings::AppSettings>& settings;
  common::Guarded<ai::LlamaProcessor>& llama;
  host::App& app;
  std::shared_ptr<overlay::PanelState> panel;
  // Pastes go out in the order their recordings ended: a stop takes its place here when its
  // recording ends. Null: no ordering.
  std::shared_ptr<ipc::TurnQueue> paste_order = nullptr;
};

// Longest wait of a paste for a hotkey held for a newer recording; past it the text is left on
// the clipboard rather than pasted under the user's held keys.
inline constexpr std::chrono::minutes kHeldHotkeyLimit{10};

// Puts the final text on the clipboard, checks it and pastes it (or leaves it for the user where
// no keys can be pressed). While the hotkey is held for a newer recording the paste waits for
// its release: keys sent now would join the held ones. An empty text touches neither the
// clipboard nor the keyboard: the user's clipboard is kept. Returns what was delivered.
common::Result<std::string> deliver_text(host::App& app, const std::shared_ptr<overlay::PanelState>& panel,
                                         std::string text, spdlog::logger& log);

// Ends the recording and delivers its text: trims, transcribes, optionally cleans it with the
// language model, writes it to the clipboard, verifies it and pastes it. Returns the pasted
// text ("" when no speech was heard or nothing was recording). The panel says "transcribing"
// until the paste; a failure is shown on it and in a desktop notification.
common::Result<std::string> stop_hotkey_recording(const StopServices& services, ipc::TurnQueue::Turn* turn);

}  // namespace hotkey_recording
