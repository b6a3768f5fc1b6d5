/*
 * Hands one command table to each subsystem in turn, so that the caller ends up with a single
 * table for them all.
 */
#include "app/commands.hpp"

#include "ai/commands.hpp"
#include "audio/commands.hpp"
#include "db/commands.hpp"
#include "hotkey/commands.hpp"
#include "hotkey_recording/commands.hpp"
#include "models/commands.hpp"
#include "overlay/overlay.hpp"
#include "settings/commands.hpp"
#include "storage/commands.hpp"
#include "system/clipboard.hpp"
#include "system/tray.hpp"
#include "updater/commands.hpp"

namespace app {

// The table is filled in place and stays the caller's. A subsystem's commands get in through its
// call here, so a new one needs its header above and a line below.
void register_commands(ipc::CommandTable& table) {
  updater::register_updater_commands(table);
  sys::register_clipboard_commands(table);
  sys::register_tray_commands(table);
  overlay::register_overlay_commands(table);
  audio::register_audio_commands(table);
  models::register_models_commands(table);
  settings::register_settings_commands(table);
  hotkey::register_hotkey_commands(table);
  hotkey_recording::register_hotkey_recording_commands(table);
  db::register_db_commands(table);
  storage::register_storage_commands(table);
  ai::register_ai_commands(table);
}

}  // namespace app
