#include "hotkey/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "hotkey/config.hpp"

namespace hotkey {

namespace {

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& name : names) quoted.push_back(common::debug_quote(name));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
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
    state->set(std::move(config));
    log->info("✓ Hotkey configuration updated with {} keys", parsed);
    return ipc::Json(nullptr);
  });
}

}  // namespace hotkey
