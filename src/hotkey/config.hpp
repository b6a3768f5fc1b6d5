#pragma once
// The one dictation hotkey: which keys must be held together to record. It starts from
// "Right Super + Alt" (Right Command + Option on a Mac keyboard) unless the user saved another
// one (hotkey/saved.hpp).
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "hotkey/key_parser.hpp"
#include "ipc/json_fwd.hpp"

namespace hotkey {

struct HotkeyConfig {
  std::string description;         // shown to the user, stored exactly as received
  std::vector<std::string> keys;   // the names as received, unknown names included
  std::vector<KeyCode> parsed_keys;  // one per name of `keys` that parsed, in order

  static HotkeyConfig default_config();
  // For desktops that bind the hotkey themselves: they cannot bind modifiers alone, so the
  // default there has a normal key ("Super + Alt + Space").
  static HotkeyConfig bindable_default_config();

  // {"description": ..., "keys": [...]}; parsed_keys is never serialised.
  ipc::Json to_json() const;

  // Parses every name (one warning per unknown one). Fails with "No valid keys provided"
  // when none parses.
  static common::Result<HotkeyConfig> from_names(std::string description, std::vector<std::string> keys);
};

// The shared current configuration. Readers take a full copy, so nobody holds the lock while
// working with it and a replacement is seen either whole or not at all.
class GlobalHotkeyConfig {
 public:
  explicit GlobalHotkeyConfig(HotkeyConfig initial = HotkeyConfig::default_config())
      : config_(std::move(initial)) {}

  HotkeyConfig get() const;
  void set(HotkeyConfig config);

 private:
  mutable std::shared_mutex mutex_;
  HotkeyConfig config_;
};

// "[RightCommand, Option]" for log lines.
std::string to_debug_string(const std::vector<KeyCode>& keys);

}  // namespace hotkey
