/*
 * Builds the tray icon with its two-entry menu, swaps its picture as recording starts and stops,
 * and handles the clicks. build_tray has to succeed first, because update_tray_icon and
 * tray_is_shown find the tray again by kTrayId through the TrayHost service. Both pictures take
 * the same path: from the resource folder's icons, through read_file and decode_image, to the
 * tray. Failures come back as error text, except in the menu and click handlers, which have no
 * caller to tell.
 */
#include "system/tray.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "host/notifier.hpp"
#include "host/tray.hpp"
#include "system/last_dictation.hpp"
#include "system/image.hpp"

namespace sys {
namespace fs = std::filesystem;

namespace {

// Reads the whole file into memory. An empty file is not an error here; decode_image then refuses
// it for having no PNG signature.
common::Result<std::vector<uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::fail(std::string(std::strerror(errno)));
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return common::fail(std::string(std::strerror(errno)));
  return bytes;
}

void on_tray_event(host::App& app, const host::TrayEvent& event) {
  // A press and a release each count: only the button is looked at.
  if (event.kind != host::TrayEventKind::click || event.button != host::MouseButton::left) return;
  common::logger("app_lib")->info("Tray icon clicked");
  show_main_window(app);
}

// The ids are those build_tray puts in the menu; an entry added there needs a branch here, since
// an unknown id is ignored.
void on_menu(host::App& app, const std::string& id) {
  if (id == kCopyLastDictationId) {
    common::logger("app_lib")->info("Copy Last Dictation menu item clicked");
    // Off the main thread: the clipboard is read back, and the main thread answers the reads.
    std::thread([&app] {
      auto copied = copy_last_dictation(app);
      // Success stays silent. A failure is logged and also shown as a notice, because the menu
      // handler has already returned and nothing else would tell the user.
      if (copied) return;
      common::logger("app_lib")->warn("Copy Last Dictation: {}", copied.error());
      if (auto notifier = app.services().get<host::Notifier>())
        notifier->notify({.summary = "Nothing copied", .body = copied.error(), .urgency = host::Notice::Urgency::normal});
    }).detach();
    return;
  }
  if (id != "quit") return;
  common::logger("app_lib")->info("Quit menu item clicked");
  app.exit(0);
}

}  // namespace

// Does nothing when there is no window named "main".
void show_main_window(host::App& app) {
  if (auto* main = app.window("main")) {
    (void)main->show();
    (void)main->set_focus();
  }
}

// False also when the tray service is missing or the tray was never built, so a caller need not
// tell these cases apart.
bool tray_is_shown(host::App& app) {
  auto trays = app.services().get<host::TrayHost>();
  auto tray = trays ? trays->find(kTrayId) : nullptr;
  return tray && tray->is_shown();
}

// The picture is found, read and decoded before the tray is built, so a missing or broken file
// leaves no tray behind.
common::Status build_tray(host::App& app) {
  auto log = common::logger("app_lib");
  auto trays = app.services().get<host::TrayHost>();
  if (!trays) return common::fail("tray service not available");

  auto resources = app.paths().resource_dir();
  if (!resources) return common::fail("Failed to get resource directory: " + resources.error());
  fs::path icon_path = *resources / "icons" / "tray-icon.png";
  std::error_code ec;
  // With the error code passed in, a path that cannot be examined counts as not found instead of
  // throwing.
  if (!fs::exists(icon_path, ec)) {
    log->error("🔴 Tray icon not found at: {}", common::debug_quote(icon_path));
    return common::fail("Tray icon file not found at: " + common::debug_quote(icon_path) +
                        ". Ensure icons are bundled correctly.");
  }
  auto bytes = read_file(icon_path);
  if (!bytes) return common::fail("Failed to read tray icon: " + bytes.error());
  auto image = decode_image(*bytes);
  if (!image) return common::fail("Failed to decode tray icon: " + image.error());

  host::TraySetup setup;
  setup.id = kTrayId;
  setup.icon = std::move(*image);
  setup.menu = {{kCopyLastDictationId, kCopyLastDictationText, true}, {"quit", "Quit", true}};
  // Leaves the left button to on_tray_event, which brings up the main window; the menu must not
  // open on the same click.
  setup.menu_on_left_click = false;
  // Both handlers hold app by reference, so it has to outlive the tray.
  setup.on_menu = [&app](const std::string& id) { on_menu(app, id); };
  setup.on_event = [&app](const host::TrayEvent& event) { on_tray_event(app, event); };
  auto tray = trays->build(std::move(setup));
  if (!tray) return common::fail(tray.error());
  if (auto r = (*tray)->set_menu_on_left_click(false); !r) {
    return common::fail("Failed to set tray menu behavior: " + r.error());
  }
  return {};
}

// Loads the picture from disk on every call. When a step before set_icon fails, the tray keeps the
// picture it had.
common::Status update_tray_icon(host::App& app, bool recording) {
  auto log = common::logger("app_lib::system::tray");
  log->info("🔵 update_tray_icon called: recording={}", recording);
  // One at a time: the check below and the picture it chose land together.
  static std::mutex updating;
  // Held to the end of the function, through the file read and set_icon. Released sooner, a slower
  // call could put its older picture over a newer one.
  std::lock_guard one_at_a_time(updating);
  // A late request to show recording is corrected here. If the call with true gets the lock after
  // recording has stopped, the probe says so and the idle picture is used. A request for idle is
  // not checked, and without a probe the argument is taken as given.
  if (auto probe = app.services().get<RecordingProbe>(); recording && probe && !probe->is_recording()) {
    log->info("🔵 No recording runs: the tray shows the idle picture");
    recording = false;
  }

  auto trays = app.services().get<host::TrayHost>();
  auto tray = trays ? trays->find(kTrayId) : nullptr;
  if (!tray) {
    log->error("🔴 Tray icon with id 'main' not found");
    return common::fail("Tray not found");
  }
  const char* file_name = recording ? "tray-icon-recording.png" : "tray-icon.png";
  auto resources = app.paths().resource_dir();
  if (!resources) return common::fail("Failed to get resource directory: " + resources.error());
  fs::path path = *resources / "icons" / file_name;
  log->info("🔵 Loading icon from: {}", common::debug_quote(path));

  std::error_code ec;
  if (!fs::exists(path, ec)) {
    log->error("🔴 Tray icon file not found at: {}", common::debug_quote(path));
    return common::fail("Tray icon file not found at: " + common::debug_quote(path));
  }
  auto bytes = read_file(path);
  if (!bytes) {
    log->error("🔴 Failed to read tray icon file at {}: {}", common::debug_quote(path), bytes.error());
    return common::fail("Failed to read tray icon file: " + bytes.error());
  }
  log->info("🔵 Icon file read successfully, {} bytes", bytes->size());
  auto image = decode_image(*bytes);
  if (!image) {
    log->error("🔴 Failed to decode icon image: {}", image.error());
    return common::fail("Failed to decode tray icon: " + image.error());
  }
  log->info("🔵 Icon dimensions: {}x{}", image->width, image->height);
  if (auto r = tray->set_icon(*image); !r) {
    log->error("🔴 Failed to set tray icon: {}", r.error());
    return common::fail("Failed to set tray icon: " + r.error());
  }
  log->info("🔵 ✓ Tray icon updated successfully to: {}", file_name);
  return {};
}

void register_tray_commands(ipc::CommandTable& table) {
  // Registered as a task, as the call may wait for another update and then reads and decodes a
  // file.
  table.task("update_tray_icon", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY(bool recording, call.arg<bool>("recording"));
    SCRIV_TRY_VOID(update_tray_icon(call.app(), recording));
    return nullptr;
  });
}

}  // namespace sys
