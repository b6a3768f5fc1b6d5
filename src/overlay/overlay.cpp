#include "overlay/overlay.hpp"

#include <cmath>

#include "common/log.hpp"
#include "ipc/json_read.hpp"

namespace overlay {
namespace {

constexpr const char* kTarget = "app_lib::overlay::commands";
constexpr HandoffLog kShowLog{kTarget, "🔴 Failed to show panel: {}"};
constexpr HandoffLog kHideLog{kTarget, "🔴 Failed to hide panel: {}"};

common::Result<common::Guarded<std::shared_ptr<host::Panel>>::Lock> lock_panel(PanelState& state) {
  auto lock = state.panel.lock();
  if (!lock) return common::fail("Failed to lock panel state: " + lock.error());
  return std::move(*lock);
}

void log_failure(const HandoffLog& log, const common::Status& result) {
  if (!result) common::logger(log.target)->error(fmt::runtime(log.failure_line), result.error());
}

}  // namespace

std::pair<int32_t, int32_t> panel_position(const host::Monitor& m) {
  double s = m.scale_factor;
  double x = static_cast<double>(m.x) + (static_cast<double>(m.width) - 150.0 * s) * 0.5;
  double y = static_cast<double>(m.y) + 35.0 * s;
  return {static_cast<int32_t>(std::trunc(x)), static_cast<int32_t>(std::trunc(y))};
}

common::Status init_recording_overlay(host::App& app) {
  auto log = common::logger(kTarget);
  auto panels = app.services().get<host::PanelHost>();
  if (!panels) return common::fail("floating panels are not available");
  host::PanelOptions options{.level = 4, .has_shadow = true, .corner_radius = 20.0, .transparent = true};
  auto panel = panels->build(kPanelLabel, "recording-overlay/index.html", "Recording", options);
  if (!panel) {
    log->error("🔴 Failed to build overlay panel: {}", panel.error());
    return common::fail(panel.error());
  }
  // Each of these is cosmetic: a failure keeps the host's value.
  (void)(*panel)->set_inner_size(150.0, 40.0);
  (void)(*panel)->set_decorations(false);
  (void)(*panel)->set_resizable(false);
  if (auto monitor = (*panel)->current_monitor(); monitor && monitor->has_value()) {
    auto [x, y] = panel_position(**monitor);
    (void)(*panel)->set_position(x, y);
  }
  (*panel)->hide();
  auto state = std::make_shared<PanelState>();
  **state->panel.lock() = *panel;
  app.services().manage(state);
  return {};
}

common::Status show_panel_internal(PanelState& state) {
  SCRIV_TRY(auto lock, lock_panel(state));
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
  if (!*lock) return {};
  // The level goes out unchanged, not clamped: the page decides how to draw it.
  app.emit("audio-level", ipc::f32_json(level));
  return {};
}

void show_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log) {
  app.run_on_main([state = std::move(state), log] { log_failure(log, show_panel_internal(*state)); });
}

void hide_overlay_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log) {
  app.run_on_main([state = std::move(state), log] { log_failure(log, hide_panel_internal(*state)); });
}

void audio_level_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, float level) {
  app.run_on_main([&app, state = std::move(state), level] { (void)update_audio_level_internal(app, *state, level); });
}

void show_hint_on_main_thread(host::App& app, std::shared_ptr<PanelState> state, std::string hint) {
  app.run_on_main([&app, state = std::move(state), hint = std::move(hint)] {
    app.emit(kPasteHintEvent, ipc::Json(hint));
    log_failure(kShowLog, show_panel_internal(*state));
  });
}

std::future<void> hide_overlay_and_ack(host::App& app, std::shared_ptr<PanelState> state, HandoffLog log) {
  auto ack = std::make_shared<std::promise<void>>();
  auto received = ack->get_future();
  app.run_on_main([state = std::move(state), log, ack] {
    log_failure(log, hide_panel_internal(*state));
    ack->set_value();
  });
  return received;
}

void register_overlay_commands(ipc::CommandTable& table) {
  table.quick("show_recording_overlay", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    common::logger(kTarget)->info("🟣 show_recording_overlay called");
    show_overlay_on_main_thread(call.app(), std::move(state), kShowLog);
    return nullptr;
  });
  table.quick("hide_recording_overlay", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    common::logger(kTarget)->info("🟣 hide_recording_overlay called");
    hide_overlay_on_main_thread(call.app(), std::move(state), kHideLog);
    return nullptr;
  });
  table.quick("update_audio_level", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<PanelState>("panelState"));
    SCRIV_TRY(float level, call.arg<float>("level"));
    audio_level_on_main_thread(call.app(), std::move(state), level);
    return nullptr;
  });
}

}  // namespace overlay
