#include "host/xtest/terminal_classes.hpp"

#include <algorithm>
#include <cctype>

namespace host::xtest {

namespace {

// WM_CLASS parts of terminal emulators, as their windows set them (X11 or XWayland).
constexpr std::string_view kTerminals[] = {
    "xterm",          "uxterm",           "urxvt",          "rxvt",
    "urxvt-unicode",  "gnome-terminal",   "gnome-terminal-server",
    "org.gnome.terminal", "org.gnome.console", "kgx",       "org.gnome.ptyxis",
    "ptyxis",         "konsole",          "org.kde.konsole", "yakuake",
    "xfce4-terminal", "alacritty",        "kitty",          "org.wezfurlong.wezterm",
    "wezterm",        "wezterm-gui",      "tilix",          "com.gexperts.tilix",
    "terminator",     "st",               "st-256color",    "foot",
    "footclient",     "lxterminal",       "mate-terminal",  "qterminal",
    "terminology",    "sakura",           "guake",          "tilda",
    "eterm",          "cool-retro-term",  "contour",
};

bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

bool known(std::string_view part) {
  return !part.empty() && std::ranges::any_of(kTerminals, [part](std::string_view t) { return equal_folded(t, part); });
}

}  // namespace

bool is_terminal_class(std::string_view instance, std::string_view window_class) {
  return known(instance) || known(window_class);
}

}  // namespace host::xtest
