/*
 * Controls the recording panel by posting closures to the main thread, where they lock the shared
 * PanelState, send events to the page and show or hide the window. init_recording_overlay has to
 * succeed first, since it builds the panel and registers the state that the commands look up. A
 * counter in that state numbers the recordings, and closures carrying an older number leave the
 * panel alone. Posted work has no caller left to answer to, so failures to show or hide go to the
 * log. Closures share ownership of the state but hold the app by reference, so the app must
 * outlive them.
 */
#include "overlay/overlay.hpp"

#include <algorithm>
#include <cmath>
#include <thread>

#include "common/log.hpp"
#include "host/notifier.hpp"
#include "ipc/json_read.hpp"

namespace overlay {
namespace {

constexpr const char* kTarget = "app_lib::overlay::commands";
constexpr HandoffLog kShowLog{kTarget, "🔴 Failed to show panel: {}"};
constexpr HandoffLog kHideLog{kTarget, "🔴 Failed to hide panel: {}"};

common::Result<common::Guarded<std::shared_ptr<host::Panel>>::Lock> lock_panel(PanelState& state) {
  auto lock = state.panel.lock();
  if (!lock) return common::fail("Failed to lock panel state: " + lock.error());
  // Moves the lock out to the caller, which keeps the panel locked until its own variable goes out
  // of scope.
  return std::move(*lock);
}

void log_failure(const HandoffLog& log, const common::Status& result) {
  // The line is chosen at run time, so fmt cannot check its placeholder while compiling;
  // fmt::runtime says so.
  if (!result) common::logger(log.target)->error(fmt::runtime(log.failure_line), result.error());
}

// Main thread: whether the panel still belongs to `recording`.
bool panel_is_for(const PanelState& state, std::optional<uint64_t> recording) {
  // With two recordings shown, work for recording 1 compares 1 with 2 and is turned away; work
  // without a number passes.
  return !recording || *recording == state.recordings.load();
}

void emit_panel_state(host::App& app, const char* name, const std::string* message = nullptr) {
  ipc::Json payload = {{"state", name}};
  if (message) payload["message"] = *message;
  app.emit(kPanelStateEvent, payload);
}

}  // namespace

std::pair<int32_t, int32_t> panel_position(const host::Monitor& m) {
  double s = m.scale_factor;
  // The 150 by 40 panel is sized in points, monitors in pixels, hence the scale. A monitor at 0,0
  // that is 1920 wide with scale 2 gives x = (1920 - 300) / 2 = 810 and y = 70.
  double x = static_cast<double>(m.x) + (static_cast<double>(m.width) - 150.0 * s) * 0.5;
  double y = static_cast<double>(m.y) + 35.0 * s;
  return {static_cast<int32_t>(std::trunc(x)), static_cast<int32_t>(std::trunc(y))};
}

common::Status init_recording_overlay(host::App& app) {
  auto log = common::logger(kTarget);
  auto panels = app.services().get<host::PanelHost>();
  if (!panels) return common::fail("floating panels are not available");
  host::PanelOptions options{.level = 4, .has_shadow = true, .corner_radius = 20.0, .transparent = true};
  auto panel = panels->build(kPanelLabel, "recording-overlay/index.html", kPanelTitle, options);
  if (!panel) {
    log->error("🔴 Failed to build overlay panel: {}", panel.error());
    return common::fail(panel.error());
  }
  // Each of these is cosmetic: a failure keeps the host's value.
  (void)(*panel)->set_inner_size(150.0, 40.0);
  (void)(*panel)->set_decorations(false);
  (void)(*panel)->set_resizable(false);
  // Two things can be absent: the query may fail, or succeed with no monitor. Either way the panel
  // keeps the host's position.
  if (auto monitor = (*panel)->current_monitor(); monitor && monitor->has_value()) {
    auto [x, y] = panel_position(**monitor);
    (void)(*panel)->set_position(x, y);
  }
  (*panel)->hide();
  // Registered last, with the handle already filled in, so whoever finds the service finds a
  // panel; the error returns above register nothing.
  auto state = std::make_shared<PanelState>();
  **state->panel.lock() = *panel;
  app.services().manage(state);
  return {};
}

common::Status show_panel_internal(PanelState& state) {
  SCRIV_TRY(auto lock, lock_panel(state));
  // A null handle is an error for showing and hiding, whereas update_audio_level_internal treats
  // it as nothing to do.
  if (!*lock) return common::fail("Panel not initialized");
  (*lock)->show();
  return {};
}

common::Status hide_panel_internal(PanelState& state) {
  SCRIV_TRY(auto lock, lock_panel(state));
  if (!*lock) return common::fail("Panel not initialized");
  (*lock)->hide();
  common::logger(kTarget)->info("🟣 ✓ Recording overlay hidden");
  return {};
}

common::Status update_audio_level_internal(host::App& app, PanelState& state, float level) {
  SCRIV_TRY(auto lock, lock_panel(state));
  // Checks only that a panel exists, not that it is visible: levels are sent to a hidden panel
  // too.
  if (!*lock) return {};
  // The level goes out unchanged, not clamped: the page decides how to draw it.
  app.emit("audio-level", ipc::f32_json(level));
  return {};
}


void hide_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log) {
  app.run_on_main([state = std::move(state), log] { log_failure(log, hide_panel_internal(*state)); });
}

void audio_level_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, float level) {
  // The result is dropped without a log line, unlike for showing and hiding; levels come many
  // times a second.
  app.run_on_main([&app, state = std::move(state), level] { (void)update_audio_level_internal(app, *state, level); });
}

void show_hint_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, std::string hint) {
  // A hint leaves the recording counter as it is, so a dictation that holds the panel can still
  // change it afterwards.
  app.run_on_main([&app, state = std::move(state), hint = std::move(hint)] {
    app.emit(kPasteHintEvent, ipc::Json(hint));
    log_failure(kShowLog, show_panel_internal(*state));
  });
}

float input_level(std::span<const int16_t> recent) {
  if (recent.empty()) return 0.0f;
  double sum = 0;
  // Summed as double: two samples of -32768 already give 2^31, one more than a 32-bit int can
  // hold.
  for (int16_t s : recent) sum += static_cast<double>(s) * s;
  double rms = std::sqrt(sum / static_cast<double>(recent.size())) / 32768.0;
  // Digital silence leaves here, before log10 would return minus infinity.
  if (rms <= 0) return 0.0f;
  // Samples all at 3277 have an RMS of about 0.1, which is -20 dB, so the level is (60 - 20) / 60,
  // about 0.67.
  return static_cast<float>(std::clamp((20.0 * std::log10(rms) + 60.0) / 60.0, 0.0, 1.0));
}

void feed_audio_level(host::App& app, std::shared_ptr<PanelState> state, std::function<std::optional<float>()> level) {
  // Nothing joins this thread. It ends only when `level` returns nullopt, and `level` is called on
  // it, so whatever that function reads must allow use from another thread.
  std::thread([&app, state = std::move(state), level = std::move(level)] {
    while (auto value = level()) {
      // `state` is copied on each pass, not moved, because the next pass needs it again.
      audio_level_on_main_thread(app, state, *value);
      std::this_thread::sleep_for(kLevelInterval);
    }
  }).detach();
}

std::future<void> hide_overlay_and_ack(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log,
                                       std::optional<uint64_t> recording) {
  // Shared with the closure. This function's share ends on return, so a closure destroyed without
  // running takes the promise with it and the waiter sees a broken promise.
  auto ack = std::make_shared<std::promise<void>>();
  auto received = ack->get_future();
  app.run_on_main([state = std::move(state), log, ack, recording] {
    if (panel_is_for(*state, recording)) log_failure(log, hide_panel_internal(*state));
    // Acknowledged even when the hide failed or was skipped for a newer recording, so a waiter is
    // not left hanging.
    ack->set_value();
  });
  return received;
}

uint64_t show_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log) {
  // Counted on the calling thread before posting: older work still in the queue finds its number
  // outdated as soon as it runs.
  const uint64_t recording = ++state->recordings;
  app.run_on_main([&app, state = std::move(state), log] {
    emit_panel_state(app, "recording");
    log_failure(log, show_panel_internal(*state));
  });
  return recording;
}

void show_transcribing_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, uint64_t recording) {
  app.run_on_main([&app, state = std::move(state), recording] {
    // Checked when the closure runs, not when it is posted, because a new recording may start in
    // between.
    if (!panel_is_for(*state, recording)) return;
    emit_panel_state(app, "transcribing");
    log_failure(kShowLog, show_panel_internal(*state));
  });
}

void report_failure(host::App& app, const std::shared_ptr<PanelState>& state, std::optional<uint64_t> recording,
                    const Failure& failure) {
  // The notice goes out on the calling thread and before the state check, so a failure is reported
  // even when there is no panel.
  if (auto notifier = app.services().get<host::Notifier>()) {
    notifier->notify({.summary = failure.summary, .body = failure.detail, .urgency = host::Notice::Urgency::normal});
  } else {
    common::logger(kTarget)->warn("🔔 {}: {}", failure.summary, failure.detail);
  }
  if (!state) return;
  // A failure of no recording (the microphone would not open) takes the panel from any dictation
  // still finishing.
  if (!recording) recording = ++state->recordings;
  // The text is copied because `failure` is only a reference and may be gone once the closure
  // runs.
  app.run_on_main([&app, state, recording, text = failure.panel_text] {
    if (!panel_is_for(*state, recording)) return;
    emit_panel_state(app, "failed", &text);
    log_failure(kShowLog, show_panel_internal(*state));
  });
}

// The handlers post their work and reply null at once, so a reply means the request was queued,
// not that the panel changed.
void register_overlay_commands(ipc::CommandTable& table) {
  table.quick("show_recording_overlay", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    common::logger(kTarget)->info("🟣 show_recording_overlay called");
    // Shown for recording: the meter, not a message left from before (nor its hiding timer).
    show_overlay_on_main_thread(call.app(), std::move(state), kShowLog);
    return nullptr;
  });
  table.quick("hide_recording_overlay", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    common::logger(kTarget)->info("🟣 hide_recording_overlay called");
    // Carries no recording number, so it hides the panel whichever recording has it.
    hide_overlay_on_main_thread(call.app(), std::move(state), kHideLog);
    return nullptr;
  });
  table.quick("update_audio_level", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    // A level that cannot be read returns an error to the page before anything is posted.
    SCRIV_TRY(float level, call.arg<float>("level"));
    audio_level_on_main_thread(call.app(), std::move(state), level);
    return nullptr;
  });
}

}  // namespace overlay
