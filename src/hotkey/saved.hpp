#pragma once
// The hotkey the user saved, kept with the settings so it survives a restart. Stored as the
// JSON form of HotkeyConfig ({"description": ..., "keys": [...]}).
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "host/app.hpp"
#include "hotkey/config.hpp"

namespace hotkey {

// The configuration a stored text describes; an error saying why when it is damaged or names
// no known key.
common::Result<HotkeyConfig> parse_saved_hotkey(std::string_view stored);

// Writes `config` to the registered settings. Fails when the settings cannot store it.
common::Status save_hotkey(host::App& app, const HotkeyConfig& config);

// At start: replaces the registered GlobalHotkeyConfig with the saved hotkey. Nothing saved
// keeps the default; a damaged or unknown saved hotkey keeps it too, with a warning.
void restore_saved_hotkey(host::App& app);

}  // namespace hotkey
