/*
 * Pastes by asking the host's Paster service to press the paste keys, with a pause on both sides
 * of the press. Two commands reach it: one runs the paste, the other has the desktop asked again
 * after a refusal. No clipboard content is read or written here, so the text must already be in
 * place.
 */
#include "system/clipboard.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "host/clipboard.hpp"

namespace sys {

namespace {
constexpr auto kSettle = std::chrono::milliseconds(50);
}

common::Result<host::PasteSent> clipboard_paste(host::App& app) {
  auto log = common::logger("app_lib::system::clipboard");
  log->info("🔵 clipboard_paste command called");
  auto paster = app.services().get<host::Paster>();
  // The route the keys take on this desktop, as the log at start names it.
  std::string route = paster ? paster->route_info().name : std::string();
  // Only the log lines use this name; press_paste is not told of it.
  if (route.empty()) route = "XTest";
  log->info("🔵 Linux: Using {} to paste", route);
  std::this_thread::sleep_for(kSettle);

  // A missing Paster becomes an ordinary error value, so both failures share the branch below and
  // skip the second pause.
  auto sent = paster ? paster->press_paste() : std::unexpected(std::string("no keyboard simulation available"));
  if (!sent) {
    std::string message = "Failed to send paste keystroke: " + sent.error();
    log->error("🔴 {}", message);
    return common::fail(message);
  }
  log->info("🔵 ✓ {} paste keys sent{}{}", route, sent->keys.empty() ? "" : ": ", sent->keys);
  std::this_thread::sleep_for(kSettle);
  log->info("🔵 ✓ clipboard_paste completed successfully");
  return *sent;
}

void register_clipboard_commands(ipc::CommandTable& table) {
  // After the user refused the desktop's permission to press the paste keys.
  table.quick("ask_paste_permission_again", [](ipc::Call& call) -> ipc::Reply {
    auto paster = call.app().services().get<host::Paster>();
    if (!paster || !paster->refused()) return common::fail("The desktop was not asked for a permission it refused");
    common::logger("app_lib::system::clipboard")->info("🔵 Asking the desktop again to allow the paste keys");
    paster->ask_again();
    return nullptr;
  });
  // The keys and the hint in the result are dropped: the page gets null or the error.
  table.task("clipboard_paste", [](ipc::Call& call) -> ipc::Reply {
    SCRIV_TRY_VOID(clipboard_paste(call.app()));
    return nullptr;
  });
}

}  // namespace sys
