/*
 * Detection of the desktop session is checked against made-up environments, so the result does not
 * depend on the machine running the tests. Each row's map backs the lookup passed to the detector,
 * and the resulting Wayland flag, desktop and description are compared with the row.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "host/session.hpp"

namespace {

using Desktop = host::DesktopSession::Desktop;

TEST(DesktopSession, DetectedFromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    bool wayland;
    Desktop desktop;
    const char* description;
  } cases[] = {
      {{{"DISPLAY", ":0"}}, false, Desktop::other, "unknown desktop (X11)"},
      {{{"WAYLAND_DISPLAY", "wayland-1"}, {"SWAYSOCK", "/run/user/1000/sway-ipc.sock"}}, true, Desktop::sway,
       "sway (Wayland)"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "KDE"}}, true, Desktop::kde, "KDE (Wayland)"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"}}, true, Desktop::gnome,
       "GNOME (Wayland)"},
      {{{"XDG_CURRENT_DESKTOP", "GNOME"}}, false, Desktop::gnome, "GNOME (X11)"},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"XDG_CURRENT_DESKTOP", "Hyprland"}}, true, Desktop::other,
       "Hyprland (Wayland)"},
      // An empty WAYLAND_DISPLAY is no Wayland session.
      {{{"WAYLAND_DISPLAY", ""}, {"XDG_CURRENT_DESKTOP", "sway"}}, false, Desktop::sway, "sway (X11)"},
  };
  for (const auto& c : cases) {
    // An unlisted variable yields nullptr, as with getenv, which keeps it distinct from one that
    // is set but empty. The returned pointers belong to the row's map, which outlives the detector
    // call.
    auto session = host::detect_desktop_session([&](const char* name) -> const char* {
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    EXPECT_EQ(session.wayland, c.wayland) << c.description;
    EXPECT_EQ(session.desktop, c.desktop) << c.description;
    EXPECT_EQ(session.describe(), c.description);
  }
}

}  // namespace
