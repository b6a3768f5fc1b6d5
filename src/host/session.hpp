#pragma once
// Which desktop session the program runs in, from the environment it was started with. The
// hotkey, clipboard and paste routes are chosen from this at start.
#include <functional>
#include <string>

namespace host {

struct DesktopSession {
  enum class Desktop { other, sway, kde, gnome };
  bool wayland = false;  // WAYLAND_DISPLAY is set: Wayland windows get the keys our X11 side cannot see
  Desktop desktop = Desktop::other;
  std::string name;  // XDG_CURRENT_DESKTOP as given, or "sway" when only SWAYSOCK tells

  // "sway (Wayland)", "KDE (X11)", "unknown desktop (Wayland)" for the log and the settings page.
  std::string describe() const;
};

using EnvironmentLookup = std::function<const char*(const char*)>;

// Reads WAYLAND_DISPLAY, XDG_CURRENT_DESKTOP and SWAYSOCK (through `env`, getenv by default).
DesktopSession detect_desktop_session(const EnvironmentLookup& env = {});

}  // namespace host
