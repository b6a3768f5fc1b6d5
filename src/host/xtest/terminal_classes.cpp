#include "host/xtest/terminal_classes.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

namespace host::xtest {

namespace {

// WM_CLASS parts of terminal emulators, as their windows set them (X11 or XWayland), with the
// key their default bindings paste with.
constexpr std::pair<std::string_view, PasteKeys> kTerminals[] = {
    // Shift+Insert inserts PRIMARY (xterm's SELECT, rxvt's selection); Ctrl+Shift+V reaches the
    // shell as ^V.
    {"xterm", PasteKeys::shift_insert},
    {"uxterm", PasteKeys::shift_insert},
    {"rxvt", PasteKeys::shift_insert},
    {"urxvt", PasteKeys::shift_insert},
    {"rxvt-unicode", PasteKeys::shift_insert},
    {"aterm", PasteKeys::shift_insert},
    {"mrxvt", PasteKeys::shift_insert},
    {"eterm", PasteKeys::shift_insert},
    // Ctrl+Shift+V pastes the clipboard.
    {"gnome-terminal", PasteKeys::ctrl_shift_v},
    {"gnome-terminal-server", PasteKeys::ctrl_shift_v},
    {"org.gnome.terminal", PasteKeys::ctrl_shift_v},
    {"org.gnome.console", PasteKeys::ctrl_shift_v},
    {"kgx", PasteKeys::ctrl_shift_v},
    {"org.gnome.ptyxis", PasteKeys::ctrl_shift_v},
    {"ptyxis", PasteKeys::ctrl_shift_v},
    {"konsole", PasteKeys::ctrl_shift_v},
    {"org.kde.konsole", PasteKeys::ctrl_shift_v},
    {"yakuake", PasteKeys::ctrl_shift_v},
    {"xfce4-terminal", PasteKeys::ctrl_shift_v},
    {"alacritty", PasteKeys::ctrl_shift_v},
    {"kitty", PasteKeys::ctrl_shift_v},
    {"org.wezfurlong.wezterm", PasteKeys::ctrl_shift_v},
    {"wezterm", PasteKeys::ctrl_shift_v},
    {"wezterm-gui", PasteKeys::ctrl_shift_v},
    {"tilix", PasteKeys::ctrl_shift_v},
    {"com.gexperts.tilix", PasteKeys::ctrl_shift_v},
    {"terminator", PasteKeys::ctrl_shift_v},
    {"st", PasteKeys::ctrl_shift_v},  // clippaste; Shift+Insert would paste PRIMARY
    {"st-256color", PasteKeys::ctrl_shift_v},
    {"foot", PasteKeys::ctrl_shift_v},
    {"footclient", PasteKeys::ctrl_shift_v},
    {"lxterminal", PasteKeys::ctrl_shift_v},
    {"mate-terminal", PasteKeys::ctrl_shift_v},
    {"qterminal", PasteKeys::ctrl_shift_v},
    {"terminology", PasteKeys::ctrl_shift_v},
    {"sakura", PasteKeys::ctrl_shift_v},
    {"guake", PasteKeys::ctrl_shift_v},
    {"tilda", PasteKeys::ctrl_shift_v},
    {"cool-retro-term", PasteKeys::ctrl_shift_v},
    {"contour", PasteKeys::ctrl_shift_v},
};

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const PasteKeys* lookup(std::string_view part) {
  if (part.empty()) return nullptr;
  for (const auto& [name, keys] : kTerminals) {
    if (equal_folded(name, part)) return &keys;
  }
  return nullptr;
}

}  // namespace

PasteKeys paste_keys_for_class(std::string_view instance, std::string_view window_class) {
  // The instance name is the more specific part (uxterm's class is "UXTerm", xterm's "XTerm").
  if (const auto* keys = lookup(instance)) return *keys;
  if (const auto* keys = lookup(window_class)) return *keys;
  return PasteKeys::ctrl_v;
}

const char* describe(PasteKeys keys) {
  switch (keys) {
    case PasteKeys::ctrl_v:
      return "Ctrl+V";
    case PasteKeys::ctrl_shift_v:
      return "Ctrl+Shift+V";
    case PasteKeys::shift_insert:
      return "Shift+Insert";
  }
  return "?";
}

}  // namespace host::xtest
