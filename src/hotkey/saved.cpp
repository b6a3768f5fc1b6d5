/*
 * Carries the hotkey between the settings store and the shared configuration as a JSON text.
 * Saving writes the description and names; restoring reads the text, checks its shape, parses the
 * names afresh and replaces the shared configuration only when all of that succeeds. Otherwise the
 * configuration already registered stays in force.
 */
#include "hotkey/saved.hpp"

#include "common/debug_quote.hpp"
#include "common/guarded.hpp"
#include "common/json_parse.hpp"
#include "common/log.hpp"
#include "settings/app_settings.hpp"

namespace hotkey {

namespace {
using Settings = common::Guarded<settings::AppSettings>;
}

common::Result<HotkeyConfig> parse_saved_hotkey(std::string_view stored) {
  auto json = common::parse_json(stored);
  if (!json) return common::fail("not JSON: " + json.error());
  if (!json->is_object()) return common::fail("not an object");
  auto description = json->find("description");
  auto keys = json->find("keys");
  if (description == json->end() || !description->is_string()) return common::fail("no description text");
  if (keys == json->end() || !keys->is_array()) return common::fail("no list of keys");
  std::vector<std::string> names;
  for (const auto& key : *keys) {
    // One entry that is not text rejects the whole list, whereas from_names drops an unknown name
    // with a warning as long as another one parses.
    if (!key.is_string()) return common::fail("a key name is not text");
    names.push_back(key.get<std::string>());
  }
  return HotkeyConfig::from_names(description->get<std::string>(), std::move(names));
}

common::Status save_hotkey(host::App& app, const HotkeyConfig& config) {
  auto settings = app.services().get<Settings>();
  if (!settings) return common::fail("the settings store is not available");
  SCRIV_TRY(auto locked, settings->lock());
  return locked->set_dictation_hotkey(config.to_json().dump());
}

void restore_saved_hotkey(host::App& app) {
  auto settings = app.services().get<Settings>();
  auto current = app.services().get<GlobalHotkeyConfig>();
  if (!settings || !current) return;
  auto log = common::logger("app_lib::hotkey");
  // Two levels: an error means the store could not be read, an empty optional that no hotkey was
  // saved. The error set here is a placeholder that either branch below overwrites.
  common::Result<std::optional<std::string>> stored = common::fail("");
  if (auto locked = settings->lock()) stored = (*locked)->get_dictation_hotkey();
  else stored = common::fail(locked.error());
  if (!stored) {
    log->warn("⚠️ Saved hotkey could not be read ({}), using the default: {}", stored.error(),
              current->get().description);
    return;
  }
  if (!*stored) return;  // never saved
  auto config = parse_saved_hotkey(**stored);
  if (!config) {
    log->warn("⚠️ Saved hotkey is damaged ({}), using the default: {}", config.error(), current->get().description);
    return;
  }
  // Logged before the move below, which may leave config without its texts.
  log->info("🎹 Saved hotkey loaded: {} {}", config->description, to_debug_string(config->parsed_keys));
  current->set(std::move(*config));
}

}  // namespace hotkey
