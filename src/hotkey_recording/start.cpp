/*
 * Starts a recording and answers whether one runs. A start waits for its turn, resets the shared
 * state under the outer lock, then works on a copy of the handles while the capture thread opens
 * the microphone. Its turn lasts until the tray and panel agree with the outcome, and the engine
 * is warmed up after that.
 */
#include "hotkey_recording/start.hpp"

#include <thread>

#include "audio/processor.hpp"
#include "host/audio_input.hpp"
#include "hotkey_recording/capture.hpp"
#include "hotkey_recording/processor_memory.hpp"
#include "system/tray.hpp"

namespace hotkey_recording {

common::Result<SharedHotkeyState::Lock> lock_state(SharedHotkeyState& state) {
  auto lock = state.lock();
  if (!lock) {
    common::logger(kCommandsTarget)->error("🔴 Failed to lock hotkey state: {}", lock.error());
    return common::fail(lock.error());
  }
  return std::move(*lock);
}

common::Status start_hotkey_recording(SharedHotkeyState& shared, host::App& app,
                                      std::shared_ptr<overlay::PanelState> panel, ipc::TurnQueue::Turn* turn) {
  auto log = common::logger(kCommandsTarget);
  log->info("🟢 start_hotkey_recording command called (native audio)");
  HotkeyState handles;
  {
    // Waited for before the outer lock is taken; an earlier command may need that lock to finish
    // its turn.
    if (turn) turn->wait();
    SCRIV_TRY(auto state, lock_state(shared));
    {
      // Each value lock lives in its own block, so no two of them are held together.
      SCRIV_TRY(auto recording, lock_value(state->is_recording));
      if (*recording) {
        log->warn("⚠️ Already recording, ignoring");
        return {};
      }
    }
    {
      SCRIV_TRY(auto buffer, lock_value(state->audio_buffer));
      buffer->clear();
    }
    {
      SCRIV_TRY(auto recording, lock_value(state->is_recording));
      *recording = true;
    }
    {
      SCRIV_TRY(auto speech, lock_value(state->speech_detected));
      *speech = false;
    }
    // A fresh session for each run: an older capture thread that is still closing holds its own,
    // and cannot end this one.
    state->capture = std::make_shared<CaptureSession>();
    // The copy shares the same cells, so the outer lock can go before the wait for the microphone,
    // which may take 2 s.
    handles = *state;
  }
  std::thread([input = app.services().get<host::AudioInput>(), handles] { audio_capture_thread(input, handles); })
      .detach();
  // Tray and panel say "recording" only once the microphone records; still under this start's
  // turn, so a quick stop cannot slip between and leave them showing it.
  if (auto failure = handles.capture->wait_opened(kMicrophoneOpenLimit)) {
    // Left set, the flag would make the next start return as "already recording".
    if (auto recording = lock_value(handles.is_recording)) **recording = false;
    if (turn) turn->done();
    overlay::report_failure(app, panel, std::nullopt, {.panel_text = "No microphone", .detail = *failure});
    return common::fail(*failure);
  }

  if (auto tray = sys::update_tray_icon(app, true); !tray) log->error("🔴 Failed to update tray icon: {}", tray.error());
  if (panel) {
    overlay::show_overlay_on_main_thread(app, panel, {kCommandsTarget, "🔴 Failed to show recording overlay: {}"});
    // The meter follows the last 40 ms or so captured, for as long as this recording runs.
    overlay::feed_audio_level(app, panel, [capture = handles.capture, buffer = handles.audio_buffer]() -> std::optional<float> {
      // A limit of zero only asks; once the capture has ended, nullopt finishes the feed.
      if (capture->wait_ended(std::chrono::milliseconds(0))) return std::nullopt;
      // Held until the level is computed, since the span points into a vector that the audio
      // callback may reallocate.
      auto samples = buffer->lock();
      if (!samples) return std::nullopt;
      const auto& all = **samples;
      // 2048 samples are about 43 ms at 48000 Hz. A buffer just begun holds fewer, and last() must
      // not ask for more than there are.
      size_t n = std::min<size_t>(all.size(), 2048);
      return overlay::input_level(std::span(all).last(n));
    });
  }
  if (turn) turn->done();
  warm_up_processor_in_background(app.services().get<GuardedProcessor>(), handles.is_recording);
  log->info("🟢 ✓ Hotkey recording thread spawned");
  return {};
}

common::Result<bool> is_hotkey_recording(SharedHotkeyState& shared, ipc::TurnQueue::Turn* turn) {
  auto log = common::logger(kCommandsTarget);
  log->info("🟡 is_hotkey_recording command called");
  // Waiting for the turn makes the answer reflect the starts and stops invoked before it.
  if (turn) turn->wait();
  SCRIV_TRY(auto state, lock_state(shared));
  SCRIV_TRY(auto recording, lock_value(state->is_recording));
  bool value = *recording;
  log->info("🟡 Current recording state: {}", value);
  return value;
}

}  // namespace hotkey_recording
