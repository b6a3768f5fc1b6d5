/*
 * Copies the clipboard text into PRIMARY, then polls until a read returns the same text.
 */
#include "host/xtest/primary_selection.hpp"

#include <thread>

namespace host::xtest {

std::expected<void, std::string> mirror_clipboard_to_primary(Clipboard& board, std::chrono::milliseconds patience) {
  auto text = board.read_text();
  if (!text) return std::unexpected("cannot read the clipboard for the PRIMARY selection: " + text.error());
  if (auto owned = board.write_primary_text(*text); !owned) {
    return std::unexpected("cannot set the PRIMARY selection: " + owned.error());
  }
  constexpr auto kStep = std::chrono::milliseconds(25);
  std::string last = "no answer";
  // The bound is inclusive and counts only the sleeps: 500 ms of patience in steps of 25 gives up
  // to 21 reads, and slow reads add to the total.
  for (auto waited = std::chrono::milliseconds(0); waited <= patience; waited += kStep) {
    auto read = board.read_primary_text();
    if (read && *read == *text) return {};
    last = read ? "another text" : read.error();
    std::this_thread::sleep_for(kStep);
  }
  return std::unexpected("the PRIMARY selection does not hold the dictation (" + last + ")");
}

}  // namespace host::xtest
