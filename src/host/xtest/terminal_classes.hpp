#pragma once
// Which keys paste in the focused window, by its WM_CLASS. Terminal emulators cannot take Ctrl+V
// (it types a control character); most paste the clipboard with Ctrl+Shift+V, but xterm and the
// rxvt family have no clipboard key at all and paste the PRIMARY selection with Shift+Insert.
#include <string_view>

namespace host::xtest {

enum class PasteKeys {
  ctrl_v,            // any other window
  ctrl_shift_v,      // a terminal that pastes the clipboard
  shift_insert,      // a terminal that pastes PRIMARY: the text must be owned there as well
};

// From either part of a window's WM_CLASS (instance name or class). Case does not matter.
PasteKeys paste_keys_for_class(std::string_view instance, std::string_view window_class);

const char* describe(PasteKeys keys);

}  // namespace host::xtest
