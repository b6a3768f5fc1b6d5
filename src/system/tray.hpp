#pragma once
// The tray icon: built by the setup step, switched between its idle and recording pictures.
#include <functional>

#include "common/result.hpp"
#include "host/app.hpp"
#include "ipc/command_table.hpp"

// The namespace of src/system: `system` cannot be one, it is the C library's system().
namespace sys {

inline constexpr const char* kTrayId = "main";

// The setup step's tray block: builds the tray "main" with the idle picture and the "Quit" menu.
common::Status build_tray(host::App& app);

// Whether a recording runs; registered by the setup step. With it, the tray shows the recording
// picture only while one does: a start that failed, or a late call after a quick stop, leaves
// it idle.
struct RecordingProbe {
  std::function<bool()> is_recording;
};

// Sets the recording or idle picture; reads and decodes the file on every call. Calls are
// applied one at a time, in the order they come.
common::Status update_tray_icon(host::App& app, bool recording);

// Shows the main window and gives it the focus (the tray click, a second start).
void show_main_window(host::App& app);

// Whether the desktop shows the tray icon, the way back to a hidden window and to Quit. Main thread.
bool tray_is_shown(host::App& app);

void register_tray_commands(ipc::CommandTable& table);

}  // namespace sys
