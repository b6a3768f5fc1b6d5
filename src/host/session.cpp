/*
 * Turns environment variables into a DesktopSession and renders one as text.
 * detect_desktop_session() takes the Wayland flag and the desktop from separate variables, so any
 * desktop can pair with either display system; describe() puts the two together again.
 */
#include "host/session.hpp"

#include <cstdlib>
#include <sstream>

#include "common/text.hpp"

namespace host {

namespace {

// XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "KDE", "sway").
bool lists(const std::string& desktops, std::string_view wanted) {
  // Compares whole entries, lowercased, so `wanted` must be lowercase: "ubuntu:GNOME" matches
  // "gnome", but "gnome-classic" does not.
  std::istringstream in(desktops);
  for (std::string part; std::getline(in, part, ':');)
    if (common::to_lowercase(part) == wanted) return true;
  return false;
}

}  // namespace

std::string DesktopSession::describe() const {
  std::string who;
  switch (desktop) {
    case Desktop::sway: who = "sway"; break;
    case Desktop::kde: who = "KDE"; break;
    case Desktop::gnome: who = "GNOME"; break;
    case Desktop::other: who = name.empty() ? "unknown desktop" : name; break;
  }
  return who + (wayland ? " (Wayland)" : " (X11)");
}

DesktopSession detect_desktop_session(const EnvironmentLookup& env) {
  auto get = [&](const char* name) -> std::string {
    const char* value = env ? env(name) : std::getenv(name);
    return value ? value : "";
  };
  DesktopSession session;
  session.wayland = !get("WAYLAND_DISPLAY").empty();
  session.name = get("XDG_CURRENT_DESKTOP");
  // SWAYSOCK counts just when the desktop list is empty, so "KDE" with SWAYSOCK set still gives
  // kde. A list with no known entry leaves `other`.
  if (lists(session.name, "sway") || (session.name.empty() && !get("SWAYSOCK").empty())) {
    session.desktop = DesktopSession::Desktop::sway;
    if (session.name.empty()) session.name = "sway";
  } else if (lists(session.name, "kde")) {
    session.desktop = DesktopSession::Desktop::kde;
  } else if (lists(session.name, "gnome")) {
    session.desktop = DesktopSession::Desktop::gnome;
  }
  return session;
}

}  // namespace host
