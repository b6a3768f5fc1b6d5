#pragma once
// Quoted, escaped form of a text or path, as the log lines show names ("{:?}").
#include <filesystem>
#include <string>
#include <string_view>

namespace common {
std::string debug_quote(std::string_view text);
std::string debug_quote(const std::filesystem::path& path);
}  // namespace common
