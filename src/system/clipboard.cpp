#include "system/clipboard.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "host/clipboard.hpp"

namespace sys {

namespace {
constexpr auto kSettle = std::chrono::milliseconds(50);
}

common::Status clipboard_paste(host::App& app) {
  auto log = common::logger("app_lib::system::clipboard");
  log->info("🔵 clipboard_paste command called");
  log->info("🔵 Linux: Using XTest to paste");
  std::this_thread::sleep_for(kSettle);

  auto paster = app.services().get<host::Paster>();
  auto sent = paster ? paster->press_paste() : std::unexpected(std::string("no keyboard simulation available"));
  if (!sent) {
    std::string message = "Failed to send paste keystroke: " + sent.error();
    log->error("🔴 {}", message);
    return common::fail(message);
  }
  log->info("🔵 ✓ XTest paste completed");
  std::this_thread::sleep_for(kSettle);
  log->info("🔵 ✓ clipboard_paste completed successfully");
  return {};
}

void register_clipboard_commands(ipc::CommandTable& table) {
  table.task("clipboard_paste", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY_VOID(clipboard_paste(call.app()));
    return nullptr;
  });
}

}  // namespace sys
