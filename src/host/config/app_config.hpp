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
  // Only what this program acts upon; the file's other window keys are accepted and not read.
  bool center, resizable, closable, visible, focus, decorations, transparent, always_on_top;
};

struct UpdaterConfig {
  std::string endpoint;    // HTTPS, path "/latest.json"
  std::string public_key;  // base64 of a minisign public-key file (152 characters)
};

struct Capability {
  struct Grant {
    std::string operation;             // "<service>:<operation>"
    std::vector<std::string> windows;  // window-label glob patterns ("main")
    bool local_only = true;            // only pages served from our own origin
  };
  std::string identifier;
  std::string description;
  std::vector<Grant> grants;  // one per granted operation

  // true when `operation` ("<service>:<operation>", e.g. "event:listen") is granted to a page of window
  // `window_label`; `local_origin` tells whether that page was served from our own asset table.
  bool allows(std::string_view operation, std::string_view window_label, bool local_origin) const;
};

struct AppConfig {
  host::PackageInfo package;
  std::vector<WindowConfig> windows;
  std::string csp;
  std::vector<std::string> icons;  // relative to the resource folder
  UpdaterConfig updater;
  Capability capability;
  std::vector<uint8_t> default_window_icon_rgba;  // 32x32 RGBA decoded from icons/32x32.png
};

// The record embedded at build time (parsed from its embedded text; never read from disk).
std::expected<AppConfig, std::string> build_app_config();

}  // namespace host::config
