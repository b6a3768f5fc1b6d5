/*
 * Offers the updater to IPC callers as commands for reading the version, checking, installing and
 * restarting. Checking and installing share no state: the install command acquires its own updater
 * and checks again, so it installs what that second check finds, not what an earlier answer
 * reported. A failure goes back as the error text of the reply, with a prefix naming the stage for
 * most steps, while download progress goes out separately as events.
 */
#include "updater/commands.hpp"

#include <utility>

#include "common/log.hpp"
#include "updater/progress.hpp"
#include "updater/updater.hpp"

namespace updater {

namespace {

auto log() { return common::logger("app_lib::updater::commands"); }

// Missing notes or a missing date become explicit nulls, so the object has the same four keys for
// each release.
ipc::Json update_info(const Update& update, const std::string& current) {
  ipc::Json info = ipc::Json::object();
  info["version"] = update.version();
  info["current_version"] = current;
  info["body"] = update.body() ? ipc::Json(*update.body()) : ipc::Json(nullptr);
  info["date"] = update.date() ? ipc::Json(format_release_date(*update.date())) : ipc::Json(nullptr);
  return info;
}

ipc::Reply check_for_updates(ipc::Call& call) {
  host::App& app = call.app();
  log()->info("🔄 Checking for updates...");
  const std::string current = app.package_info().version;
  auto updater = Updater::acquire(app);
  if (!updater) {
    log()->error("❌ Failed to get updater: {}", updater.error());
    return std::unexpected("Updater not available: " + updater.error());
  }
  auto update = updater->check(current);
  if (!update) {
    log()->error("❌ Failed to check for updates: {}", update.error());
    return std::unexpected("Failed to check for updates: " + update.error());
  }
  // The result has two layers: the outer one held a failure, handled above, and the inner one is
  // empty when there is nothing newer to offer.
  if (!*update) {
    log()->info("✅ App is up to date: {}", current);
    return ipc::Json{{"status", "upToDate"}, {"current_version", current}};
  }
  const Update& found = **update;
  log()->info("✅ Update available: {} (current: {})", found.version(), current);
  return ipc::Json{{"status", "available"}, {"info", update_info(found, current)}};
}

ipc::Reply download_and_install_update(ipc::Call& call) {
  host::App& app = call.app();
  log()->info("⬇️ Starting update download and installation...");
  SCRIV_TRY(auto updater, Updater::acquire(app));
  auto update = updater.check(app.package_info().version);
  if (!update) return std::unexpected("Failed to check for updates: " + update.error());
  if (!*update) return std::unexpected(std::string("No update available"));
  log()->info("📦 Downloading update version: {}", (*update)->version());

  // The callback reports the length of one piece, so the sum is kept here. Without an announced
  // total there is nothing to divide by and no event is sent; 50 of 200 bytes sends 25.
  uint64_t received = 0;
  auto installed = (*update)->download_and_install(
      [&](size_t length, std::optional<uint64_t> total) {
        received += length;
        if (total) app.emit("update-download-progress", progress_percent(received, *total));
      },
      [] { log()->info("✅ Download finished, installing..."); });
  if (!installed) return std::unexpected("Failed to download/install update: " + installed.error());
  log()->info("✅ Update installed successfully");
  return ipc::Json(nullptr);
}

}  // namespace

void register_updater_commands(ipc::CommandTable& table) {
  table.quick("get_app_version", [](ipc::Call& call) -> ipc::Reply {
    return ipc::Json(call.app().package_info().version);
  });
  table.task("check_for_updates", check_for_updates);
  table.task("download_and_install_update", download_and_install_update);
  table.task("restart_application", [](ipc::Call& call) -> ipc::Reply {
    log()->info("🔄 Restarting application...");
    call.app().restart();
    // Reaching this line would be undefined behaviour, so the handler relies on restart() not
    // returning.
    std::unreachable();
  });
}

}  // namespace updater
