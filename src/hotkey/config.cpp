/*
 * Builds hotkey configurations from fixed defaults or from key names, and holds the one in force
 * behind a reader-writer lock. The names and description are the form that is sent out and stored;
 * from_names works the keys out again when such a form comes back.
 */
#include "hotkey/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <mutex>

#include "common/log.hpp"
#include "ipc/json_read.hpp"

namespace hotkey {

// The parsed keys are written out by hand and must equal what parse_key_name gives for the names,
// since the JSON form keeps the names alone: "Right Super" gives RightCommand, "Alt" gives Option.
HotkeyConfig HotkeyConfig::default_config() {
  return HotkeyConfig{
      .description = "Right Super + Alt",
      .keys = {"Right Super", "Alt"},
      .parsed_keys = {KeyCode::named(KeyCode::Name::RightCommand), KeyCode::named(KeyCode::Name::Option)},
  };
}

HotkeyConfig HotkeyConfig::bindable_default_config() {
  return HotkeyConfig{
      .description = "Super + Alt + Space",
      .keys = {"Super", "Alt", "Space"},
      .parsed_keys = {KeyCode::named(KeyCode::Name::LeftCommand), KeyCode::named(KeyCode::Name::Option),
                      KeyCode::named(KeyCode::Name::Space)},
  };
}

ipc::Json HotkeyConfig::to_json() const {
  ipc::Json out = ipc::Json::object();
  out["description"] = description;
  out["keys"] = keys;
  return out;
}

common::Result<HotkeyConfig> HotkeyConfig::from_names(std::string description, std::vector<std::string> keys) {
  std::vector<KeyCode> parsed;
  parsed.reserve(keys.size());
  // The two lists may differ in length: "Super", "Foo", "a" keeps three names but parses to
  // LeftCommand and the letter a.
  for (const auto& name : keys) {
    if (auto key = key_parser::parse_key_name(name)) {
      parsed.push_back(*key);
    } else {
      common::logger("app_lib::hotkey")->warn("⚠️ Unknown key name: {}", name);
    }
  }
  // A configuration without keys would match no key event, so it could not start a recording.
  if (parsed.empty()) return common::fail("No valid keys provided");
  return HotkeyConfig{std::move(description), std::move(keys), std::move(parsed)};
}

HotkeyConfig GlobalHotkeyConfig::get() const {
  std::shared_lock lock(mutex_);
  return config_;
}

void GlobalHotkeyConfig::set(HotkeyConfig config) {
  std::unique_lock lock(mutex_);
  config_ = std::move(config);
}

std::string to_debug_string(const std::vector<KeyCode>& keys) {
  std::vector<std::string> names;
  names.reserve(keys.size());
  for (auto key : keys) names.push_back(host::to_debug_string(key));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace hotkey
