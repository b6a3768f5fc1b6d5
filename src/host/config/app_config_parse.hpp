#pragma once
// Reading of app-config.json. The build-time embedding tool uses it to refuse a bad file, and
// build_app_config() to turn the embedded text into the record.
#include <expected>
#include <string>
#include <string_view>

#include "host/config/app_config.hpp"

namespace host::config {

// Every key is required and no other is allowed, so a typo fails the build. The window icon is
// left empty.
std::expected<AppConfig, std::string> parse_app_config(std::string_view json_text);

// Checks that `text` is the base64 form of a minisign public-key file.
std::expected<void, std::string> check_minisign_public_key(std::string_view text);

}  // namespace host::config
