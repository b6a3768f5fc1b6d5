#pragma once
// Data written by the build (tools/embed, "config" mode) into app_config_data.cpp.
#include <cstdint>
#include <span>
#include <string_view>

namespace host::config::embedded {

extern const std::string_view kAppConfigJson;                  // app-config.json as it was built
extern const std::span<const std::uint8_t> kDefaultWindowIcon;  // 32x32 RGBA of the first icon

}  // namespace host::config::embedded
