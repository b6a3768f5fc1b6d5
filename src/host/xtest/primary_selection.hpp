#pragma once
// The dictation in the PRIMARY selection as well as on the clipboard, for Shift+Insert: GUI fields
// (GTK, Qt, Chromium, Firefox) paste the clipboard with it, terminals (xterm, VTE, foot, Konsole,
// kitty, Alacritty) paste PRIMARY. The PRIMARY text is checked the way the clipboard's is: a
// terminal must never get the user's earlier selection in place of the dictation.
#include <chrono>
#include <expected>
#include <string>

#include "host/clipboard.hpp"

namespace host::xtest {

// Copies what the clipboard holds (the dictation, checked there just before) into PRIMARY and
// reads it back until it matches, for at most `patience`. Error: why PRIMARY does not hold it.
std::expected<void, std::string> mirror_clipboard_to_primary(
    Clipboard& board, std::chrono::milliseconds patience = std::chrono::milliseconds(500));

}  // namespace host::xtest
