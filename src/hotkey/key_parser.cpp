#include "hotkey/key_parser.hpp"

#include <string>
#include <utility>

#include "common/text.hpp"

namespace hotkey::key_parser {

namespace {
using N = KeyCode::Name;

// A bare key word names the left key ("cmd", "super", "ctrl", "shift"), except Alt: every Alt or
// Option spelling, "right alt" included, names Option, which either Alt key satisfies. Hotkeys
// users have set rely on these spellings and meanings, so they stay.
constexpr std::pair<std::string_view, N> kSpellings[] = {
    {"cmd", N::LeftCommand},        {"command", N::LeftCommand},     {"leftcmd", N::LeftCommand},
    {"left cmd", N::LeftCommand},   {"leftcommand", N::LeftCommand}, {"left command", N::LeftCommand},
    {"rightcmd", N::RightCommand},  {"right cmd", N::RightCommand},  {"rightcommand", N::RightCommand},
    {"right command", N::RightCommand},
    // The same keys under their Linux names: the logo keys are Super.
    {"super", N::LeftCommand},      {"leftsuper", N::LeftCommand},   {"left super", N::LeftCommand},
    {"rightsuper", N::RightCommand}, {"right super", N::RightCommand},
    {"alt", N::Option},             {"option", N::Option},           {"leftalt", N::Option},
    {"left alt", N::Option},        {"leftoption", N::Option},       {"left option", N::Option},
    {"rightalt", N::Option},        {"right alt", N::Option},        {"rightoption", N::Option},
    {"right option", N::Option},
    {"ctrl", N::LeftControl},       {"control", N::LeftControl},     {"leftctrl", N::LeftControl},
    {"left ctrl", N::LeftControl},  {"leftcontrol", N::LeftControl}, {"left control", N::LeftControl},
    {"rightctrl", N::RightControl}, {"right ctrl", N::RightControl}, {"rightcontrol", N::RightControl},
    {"right control", N::RightControl},
    {"shift", N::LeftShift},        {"leftshift", N::LeftShift},     {"left shift", N::LeftShift},
    {"rightshift", N::RightShift},  {"right shift", N::RightShift},
    {"space", N::Space},
};
}  // namespace

std::optional<KeyCode> parse_key_name(std::string_view name) {
  const std::string key = common::to_lowercase(common::trim(name));
  if (key.size() == 1 && key[0] >= 'a' && key[0] <= 'z') return KeyCode::letter(key[0]);
  for (const auto& [spelling, result] : kSpellings) {
    if (spelling == key) return KeyCode::named(result);
  }
  return std::nullopt;
}

}  // namespace hotkey::key_parser
