#pragma once
// Terminal emulators paste with Ctrl+Shift+V: in them Ctrl+V types a control character.
#include <string_view>

namespace host::xtest {

// true when either part of a window's WM_CLASS (instance name or class) names a known
// terminal emulator. Case does not matter.
bool is_terminal_class(std::string_view instance, std::string_view window_class);

}  // namespace host::xtest
