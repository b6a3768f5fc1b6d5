#include "hotkey/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "host/desktop_routes.hpp"
#include "hotkey/config.hpp"
#include "hotkey/saved.hpp"
#include "hotkey/signals.hpp"

namespace hotkey {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) quoted.push_back(common::debug_quote(name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

ipc::Json route_json(const host::RouteInfo& info, const std::string& problem = {}) {
  return ipc::Json{{"name", info.name}, {"trigger", info.trigger}, {"advice", info.advice}, {"problem", problem}};
}

// What the settings page shows about this desktop: each route of the hotkey, the paste and the
// clipboard, and what the session does not offer.
const host::RouteInfo kCommandLineRoute{
    .name = "command line",
    .trigger = "scrivlet --dictation toggle",
    .advice = "Add a keyboard shortcut that runs this command in the desktop's settings (GNOME: Settings, Keyboard, "
              "Custom Shortcuts): press it once to start dictating and again to stop.",
};

// What the Keyboard Shortcut group says about the hotkey where the user is: how it is used
// ("use"), what is in force in Wayland windows when that is not the hotkey itself ("desktop"),
// and what a change on the page does ("saved").
constexpr const char* kHoldAnywhere =
    "Use this shortcut to start dictation from anywhere. Press and hold to record, release to transcribe.";
constexpr const char* kSavedEverywhere = "Hotkey saved! Changes take effect immediately.";

ipc::Json hotkey_note_json(bool wayland, const std::vector<DictationHotkey::RouteStatus>& statuses) {
  if (!wayland) return {{"use", kHoldAnywhere}, {"desktop", ""}, {"saved", kSavedEverywhere}};
  const DictationHotkey::RouteStatus* route = nullptr;
  for (const auto& status : statuses)
    if (!route || (route->problem.size() && status.problem.empty())) route = &status;
  if (!route || (route->problem.size() && route->info.trigger.empty())) {
    // Only X11 windows are seen: elsewhere a desktop shortcut running the command toggles.
    const std::string other = "In other windows press a keyboard shortcut of the desktop that runs \"" +
                              kCommandLineRoute.trigger + "\": once to start dictating, again to stop.";
    return {{"use", "Press and hold this shortcut in windows of X11 programs to record, release to transcribe. " + other},
            {"desktop", route ? "Not working in Wayland windows: " + route->problem : ""},
            {"saved", "Hotkey saved: it works in windows of X11 programs. " + other}};
  }
  const host::RouteInfo& info = route->info;
  if (route->problem.size()) {
    return {{"use", kHoldAnywhere},
            {"desktop", "In Wayland windows the " + info.name + " " + info.trigger + " is still in force: " + route->problem},
            {"saved", "Hotkey saved for windows of X11 programs; in Wayland windows the " + info.name + " " + info.trigger +
                          " is still in force: " + route->problem}};
  }
  if (info.changed_in.empty()) {
    return {{"use", kHoldAnywhere}, {"desktop", "In Wayland windows: " + info.name + " " + info.trigger + "."},
            {"saved", kSavedEverywhere}};
  }
  // The desktop keeps its own keys: the page's hotkey reaches only X11 windows.
  const std::string desktop =
      info.trigger.empty()
          ? "In Wayland windows the desktop's shortcut is in force, and no keys are assigned to it yet: assign them in " +
                info.changed_in + "."
          : "In Wayland windows the desktop's shortcut " + info.trigger + " is in force. The desktop keeps it: change it in " +
                info.changed_in + ".";
  return {{"use", kHoldAnywhere},
          {"desktop", desktop + " The hotkey above works in windows of X11 programs."},
          {"saved", "Hotkey saved for windows of X11 programs. " + desktop}};
}

ipc::Json dictation_routes_json(host::App& app) {
  auto routes = app.services().get<host::DesktopRoutes>();
  const bool wayland = routes && routes->session.wayland;
  ipc::Json out = ipc::Json::object();
  out["session"] = routes ? routes->session.describe() : std::string();
  ipc::Json hotkeys = ipc::Json::array();
  bool desktop_binds = false;
  std::vector<DictationHotkey::RouteStatus> statuses;
  if (auto hotkey = app.services().get<DictationHotkey>()) statuses = hotkey->route_status();
  for (const auto& status : statuses) {
    hotkeys.push_back(route_json(status.info, status.problem));
    desktop_binds |= status.problem.empty();
  }
  out["hotkey_note"] = hotkey_note_json(wayland, statuses);
  hotkeys.push_back(route_json({.name = "X11 key listener",
                                .trigger = {},
                                .advice = wayland ? "Sees the keys only while a window of an X11 program has the focus." : ""}));
  // Without a desktop route, Wayland windows are reached only through a shortcut the user adds.
  if (wayland && !desktop_binds) hotkeys.push_back(route_json(kCommandLineRoute));
  out["hotkey"] = std::move(hotkeys);
  auto paster = app.services().get<host::Paster>();
  out["paste"] = route_json(paster ? paster->route_info() : host::RouteInfo{"none", "", ""});
  // The user refused the desktop's permission: the page offers to ask again.
  out["paste"]["ask_again"] = paster && paster->refused();
  out["clipboard"] = route_json(routes ? routes->clipboard : host::RouteInfo{"X11 clipboard", "", ""});
  out["unavailable"] = routes ? ipc::Json(routes->unavailable) : ipc::Json::array();
  return out;
}

}  // namespace

void register_hotkey_commands(ipc::CommandTable& table) {
  table.quick("get_hotkey_config", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<GlobalHotkeyConfig>("state"));
    common::logger("app_lib::hotkey")->info("🔵 get_hotkey_config command called");
    return state->get().to_json();
  });

  table.quick("get_hotkey_description", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto state, call.service<GlobalHotkeyConfig>("state"));
    common::logger("app_lib::hotkey")->info("🔵 get_hotkey_description command called");
    return ipc::Json(state->get().description);
  });

  table.quick("set_hotkey_config", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto description, call.arg<std::string>("description"));
    SCRIV_TRY(auto keys, call.arg<std::vector<std::string>>("keys"));
    SCRIV_TRY(auto state, call.service<GlobalHotkeyConfig>("state"));
    auto log = common::logger("app_lib::hotkey");
    log->info("🔵 set_hotkey_config command called: {} - {}", description, quoted_list(keys));
    SCRIV_TRY(auto config, HotkeyConfig::from_names(std::move(description), std::move(keys)));
    const size_t parsed = config.parsed_keys.size();
    const std::vector<KeyCode> parsed_keys = config.parsed_keys;
    // Stored first: the page says "saved" only when it is, and a hotkey that cannot be stored
    // is not half-applied.
    if (auto saved = save_hotkey(call.app(), config); !saved) {
      log->error("🔴 Failed to store the hotkey: {}", saved.error());
      return common::fail("Failed to store the hotkey: " + saved.error());
    }
    state->set(std::move(config));
    log->info("✓ Hotkey configuration updated with {} keys", parsed);
    if (auto hotkey = call.app().services().get<DictationHotkey>()) hotkey->rebind(parsed_keys);
    return ipc::Json(nullptr);
  });

  // The settings page's hotkey editor captures a new combination: pressing the current one
  // there must not dictate into the editor.
  table.quick("set_hotkey_paused", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(auto paused, call.arg<bool>("paused"));
    if (auto hotkey = call.app().services().get<DictationHotkey>()) hotkey->set_paused(paused);
    return ipc::Json(nullptr);
  });

  table.quick("get_dictation_routes", [](ipc::Call& call) -> ipc::Reply {
    return dictation_routes_json(call.app());
  });
}

}  // namespace hotkey
