#pragma once
// The built-in application configuration: package, windows, security policy, icons, bundled
// helper program, updater and the capability table of the main window. Embedded at build time
// from app-config.json; never read from disk at run time.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "host/app.hpp"

namespace host::config {

struct WindowConfig {
  std::string label, title, url;
  int width, height, min_width, min_height;
  bool center, resizable, maximizable, minimizable, closable, visible, focus, decorations, transparent,
      always_on_top;
};

struct UpdaterConfig {
  std::string endpoint;
  std::string public_key;
};

struct Capability {
  struct Grant {
    std::string operation;     // "<service>:<operation>"
    std::string window_label;  // window pattern ("main"; "*" matches every window)
    bool local_only = true;    // granted only to pages from our own origin
  };
  std::string identifier;
  std::string description;
  std::vector<Grant> grants;

  // true when `operation` ("<service>:<operation>", e.g. "event:listen") is granted to a page of window
  // `window_label` served from our own origin.
  bool allows(std::string_view operation, std::string_view window_label, bool local_origin) const;
};

struct AppConfig {
  host::PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> icons;
  std::string external_bin;
  UpdaterConfig updater;
  Capability capability;
  std::vector<uint8_t> default_window_icon_rgba;  // 32x32 RGBA decoded from icons/32x32.png
};

std::expected<AppConfig, std::string> build_app_config();

}  // namespace host::config
