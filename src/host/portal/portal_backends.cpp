/*
 * Reads the .portal key files below the XDG data dirs into a list of backends, and tells from that
 * list whether an interface would come only from another desktop's backend. The directories are
 * built in order of precedence, the list keeps that order, and the lookup returns the first match
 * in it. No state is kept between calls, so each one sees the environment and the files as they
 * are then.
 */
#include "host/portal/portal_backends.hpp"

#include <glib.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace host::portal {

namespace {

// Empty pieces are dropped: ":KDE::GNOME" gives "KDE" and "GNOME", and an empty text gives no
// parts at all.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, separator);)
    if (!part.empty()) parts.push_back(part);
  return parts;
}

std::vector<std::string> string_list(GKeyFile* file, const char* key) {
  std::vector<std::string> values;
  gsize n = 0;
  // A missing key gives a null list and leaves n at 0, so the loop is skipped and g_strfreev
  // accepts the null.
  char** list = g_key_file_get_string_list(file, "portal", key, &n, nullptr);
  for (gsize i = 0; i < n; ++i)
    if (*list[i]) values.emplace_back(list[i]);
  g_strfreev(list);
  return values;
}

bool same_desktop(const std::string& a, const std::string& b) { return g_ascii_strcasecmp(a.c_str(), b.c_str()) == 0; }

}  // namespace

std::vector<std::filesystem::path> xdg_data_dirs() {
  std::vector<std::filesystem::path> dirs;
  // A variable that is set but empty counts as unset; with neither variable usable, the list
  // starts with the system dirs.
  if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home) {
    dirs.emplace_back(home);
  } else if (const char* user = std::getenv("HOME"); user && *user) {
    dirs.emplace_back(std::filesystem::path(user) / ".local/share");
  }
  const char* system = std::getenv("XDG_DATA_DIRS");
  for (const auto& d : split(system && *system ? system : "/usr/local/share:/usr/share", ':')) dirs.emplace_back(d);
  return dirs;
}

std::vector<PortalBackend> installed_backends(const std::vector<std::filesystem::path>& data_dirs) {
  std::vector<PortalBackend> backends;
  for (const auto& dir : data_dirs) {
    // With the error code, a data dir that lacks this subdirectory yields no entries instead of
    // throwing.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir / "xdg-desktop-portal/portals", ec)) {
      if (entry.path().extension() != ".portal") continue;
      std::string name = entry.path().stem().string();
      // The first data dir that has a backend wins, as in the portal itself.
      if (std::ranges::any_of(backends, [&](const auto& b) { return b.name == name; })) continue;
      GKeyFile* file = g_key_file_new();
      // A file that fails to load adds nothing, so a backend of the same name in a later dir can
      // still be taken.
      if (g_key_file_load_from_file(file, entry.path().c_str(), G_KEY_FILE_NONE, nullptr)) {
        backends.push_back({name, string_list(file, "Interfaces"), string_list(file, "UseIn")});
      }
      g_key_file_free(file);
    }
  }
  return backends;
}

std::optional<std::string> foreign_backend_for(const std::vector<PortalBackend>& backends,
                                               const std::string& current_desktops, const std::string& interface) {
  const auto desktops = split(current_desktops, ':');
  auto serves_desktop = [&](const PortalBackend& b) {
    return std::ranges::any_of(b.use_in, [&](const auto& u) {
      return std::ranges::any_of(desktops, [&](const auto& d) { return same_desktop(u, d); });
    });
  };
  auto offers = [&](const PortalBackend& b) { return std::ranges::find(b.interfaces, interface) != b.interfaces.end(); };

  // With desktops "ubuntu:GNOME", a gnome backend without the interface and a kde one with it, the
  // first loop sets this flag and the second returns "kde".
  bool desktop_has_backend = false;
  for (const auto& b : backends) {
    if (!serves_desktop(b)) continue;
    desktop_has_backend = true;
    if (offers(b)) return std::nullopt;
  }
  // A desktop without a backend of its own (sway with only the GTK one, say) takes whatever
  // serves: nothing to tell.
  if (!desktop_has_backend) return std::nullopt;
  for (const auto& b : backends)
    if (offers(b)) return b.name;
  return std::nullopt;
}

}  // namespace host::portal
