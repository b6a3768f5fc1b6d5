#pragma once
// The recording panel: the small floating pill at the top centre of the screen while a
// recording runs. Built once, hidden; shown, hidden and fed audio levels only on the main
// thread, through the hand-offs below.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <optional>
#include <span>
#include <utility>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "host/app.hpp"
#include "host/panel.hpp"
#include "ipc/command_table.hpp"

namespace overlay {

inline constexpr const char* kPanelLabel = "recording-overlay";
// Its window's title: what a window manager knows it by.
inline constexpr const char* kPanelTitle = "Recording";

// The shared handle of the panel; only the main thread locks it. "Overlay" is the recording window
// as a feature (this folder, the "recording-overlay" page and window label, its commands); "panel"
// is the kind of window that shows it (host::Panel: keep-above, never focused).
struct PanelState {
  common::Guarded<std::shared_ptr<host::Panel>> panel;
  // Recordings shown so far: a dictation still finishing leaves the panel to a newer recording.
  std::atomic<uint64_t> recordings{0};
};

// Where the panel goes on a monitor: centred horizontally, its top 35 points below the top.
std::pair<int32_t, int32_t> panel_position(const host::Monitor& monitor);

// Setup step: builds the panel hidden and registers PanelState. Main thread.
common::Status init_recording_overlay(host::App& app);

// Main thread only.
common::Status show_panel_internal(PanelState& state);
common::Status hide_panel_internal(PanelState& state);
common::Status update_audio_level_internal(host::App& app, PanelState& state, float level);

// Hand-offs to the main thread; they return at once. `failure_line` is the error line written
// (under `target`) when the panel work fails.
struct HandoffLog {
  const char* target;
  const char* failure_line;  // with one {} for the error text
};
// Shows the panel recording (the meter) for a new recording; returns that recording's number.
uint64_t show_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log);
void hide_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log);
void audio_level_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, float level);
// Hides the panel and acknowledges: the future becomes ready once the main thread has run the
// hide (successful or not), or broken when the work was dropped without running. Given a
// `recording`, the panel is left alone once a newer recording shows it.
std::future<void> hide_overlay_and_ack(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log,
                                       std::optional<uint64_t> recording = std::nullopt);

// The page's states, sent as "panel-state" events: {"state":"recording"}, {"state":"transcribing"}
// and {"state":"failed","message":…}; a failed panel hides itself after a few seconds.
inline constexpr const char* kPanelStateEvent = "panel-state";
// The panel of `recording` says it is transcribing (it stays up while the words are worked out).
void show_transcribing_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, uint64_t recording);

// A dictation that failed, told where the user looks: on the panel and in a desktop notification.
inline constexpr const char* kFailureSummary = "Dictation failed";
struct Failure {
  std::string panel_text;  // a few words: the panel is 150 points wide
  std::string detail;      // the notification's text: what went wrong and what to do
  std::string summary = kFailureSummary;  // the notification's title
};
// Any thread. The panel shows `failure` unless a recording newer than `recording` has it; without
// a `recording` it takes the panel over.
void report_failure(host::App& app, const std::shared_ptr<PanelState>& state, std::optional<uint64_t> recording,
                    const Failure& failure);

// Shows the panel with `hint` in place of the level meter ("Press Ctrl+V to paste"); the page
// hides the panel again after a few seconds unless a recording has started meanwhile.
inline constexpr const char* kPasteHintEvent = "paste-hint";
void show_hint_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, std::string hint);
// The meter's level of recent microphone samples: their RMS on a decibel scale, 0 at -60 dBFS
// and below (silence, no microphone), 1 at full scale.
float input_level(std::span<const int16_t> recent);

// How often the panel's meter is fed.
inline constexpr std::chrono::milliseconds kLevelInterval{100};

// Feeds the panel the microphone's level from a thread of its own: every kLevelInterval it asks
// `level`, and sends what it gives as an "audio-level" event, until it gives nullopt (the
// recording ended). Returns at once.
void feed_audio_level(host::App& app, std::shared_ptr<PanelState> state, std::function<std::optional<float>()> level);

void register_overlay_commands(ipc::CommandTable& table);

}  // namespace overlay
