/*
 * Writes the kept dictation to the clipboard and reports success only once reading it back gives
 * the same text.
 */
#include "system/last_dictation.hpp"

#include <chrono>
#include <thread>

#include "common/log.hpp"
#include "host/clipboard.hpp"

namespace sys {

common::Status copy_last_dictation(host::App& app) {
  auto log = common::logger("app_lib::system::tray");
  auto kept = app.services().get<LastDictation>();
  // A copy, so a dictation kept meanwhile does not change what is compared below.
  auto text = kept ? kept->text() : std::nullopt;
  if (!text) return common::fail("No dictation yet");
  auto clipboard = app.services().get<host::Clipboard>();
  if (!clipboard) return common::fail("Clipboard not available");
  if (auto written = clipboard->write_text(*text); !written) return common::fail(written.error());
  // Up to 20 reads, 25 ms apart, give the clipboard about half a second; a failed read counts as
  // empty text.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (clipboard->read_text().value_or(std::string()) == *text) {
      log->info("📋 The last dictation is on the clipboard again ({} chars)", text->size());
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return common::fail("the clipboard did not take the last dictation");
}

}  // namespace sys
