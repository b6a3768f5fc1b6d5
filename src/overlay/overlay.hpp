#pragma once
// The recording panel: the small floating pill at the top centre of the screen while a
// recording runs. Built once, hidden; shown, hidden and fed audio levels only on the main
// thread, through the hand-offs below.
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include "common/guarded.hpp"
#include "common/result.hpp"
#include "host/app.hpp"
#include "host/panel.hpp"
#include "ipc/command_table.hpp"

namespace overlay {

inline constexpr const char* kPanelLabel = "recording-overlay";

// The shared handle of the panel; only the main thread locks it.
struct PanelState {
  common::Guarded<std::shared_ptr<host::Panel>> panel;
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
void show_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log);
void hide_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log);
void audio_level_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, float level);
// Hides the panel and acknowledges: the future becomes ready once the main thread has run the
// hide (successful or not), or broken when the work was dropped without running.
std::future<void> hide_overlay_and_ack(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log);

// Shows the panel with `hint` in place of the level meter ("Press Ctrl+V to paste"); the page
// hides the panel again after a few seconds unless a recording has started meanwhile.
inline constexpr const char* kPasteHintEvent = "paste-hint";
void show_hint_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, std::string hint);

void register_overlay_commands(ipc::CommandTable& table);

}  // namespace overlay
