#pragma once
// The one table between our physical key identities and X key codes. X servers with the
// evdev (and libinput) drivers number keys as the kernel's key code plus 8, whatever the
// keyboard layout, so these codes name key positions: Command is the Super (logo) key,
// Option is Alt. Keys not in the table are reported as KeyCode::unknown(x keycode).
#include <cstdint>
#include <optional>

#include "host/key_listener.hpp"

namespace host::x11 {

struct KeyMapping {
  KeyCode key;
  uint8_t x_keycode;
  const char* keysym;  // what a US layout gives the key, for reference
};

inline constexpr KeyMapping kKeyMap[] = {
    {KeyCode::named(KeyCode::Name::LeftCommand), 133, "Super_L"},
    {KeyCode::named(KeyCode::Name::RightCommand), 134, "Super_R"},
    {KeyCode::named(KeyCode::Name::Option), 64, "Alt_L"},
    {KeyCode::named(KeyCode::Name::RightOption), 108, "Alt_R"},
    {KeyCode::named(KeyCode::Name::LeftControl), 37, "Control_L"},
    {KeyCode::named(KeyCode::Name::RightControl), 105, "Control_R"},
    {KeyCode::named(KeyCode::Name::LeftShift), 50, "Shift_L"},
    {KeyCode::named(KeyCode::Name::RightShift), 62, "Shift_R"},
    {KeyCode::letter('q'), 24, "q"}, {KeyCode::letter('w'), 25, "w"}, {KeyCode::letter('e'), 26, "e"},
    {KeyCode::letter('r'), 27, "r"}, {KeyCode::letter('t'), 28, "t"}, {KeyCode::letter('y'), 29, "y"},
    {KeyCode::letter('u'), 30, "u"}, {KeyCode::letter('i'), 31, "i"}, {KeyCode::letter('o'), 32, "o"},
    {KeyCode::letter('p'), 33, "p"}, {KeyCode::letter('a'), 38, "a"}, {KeyCode::letter('s'), 39, "s"},
    {KeyCode::letter('d'), 40, "d"}, {KeyCode::letter('f'), 41, "f"}, {KeyCode::letter('g'), 42, "g"},
    {KeyCode::letter('h'), 43, "h"}, {KeyCode::letter('j'), 44, "j"}, {KeyCode::letter('k'), 45, "k"},
    {KeyCode::letter('l'), 46, "l"}, {KeyCode::letter('z'), 52, "z"}, {KeyCode::letter('x'), 53, "x"},
    {KeyCode::letter('c'), 54, "c"}, {KeyCode::letter('v'), 55, "v"}, {KeyCode::letter('b'), 56, "b"},
    {KeyCode::letter('n'), 57, "n"}, {KeyCode::letter('m'), 58, "m"},
    {KeyCode::named(KeyCode::Name::Space), 65, "space"},
};

constexpr KeyCode key_of_x_keycode(uint32_t x_keycode) {
  for (const auto& m : kKeyMap)
    if (m.x_keycode == x_keycode) return m.key;
  return KeyCode::unknown(x_keycode);
}

constexpr std::optional<uint8_t> x_keycode_of(KeyCode key) {
  for (const auto& m : kKeyMap)
    if (m.key == key) return m.x_keycode;
  return std::nullopt;
}

}  // namespace host::x11
