#pragma once
// Quoted, escaped form of a text or path, as the log lines show names ("{:?}").
#include <filesystem>
#include <string>
#include <string_view>

namespace common {
std::string debug_quote(std::string_view text);
std::string debug_quote(const std::filesystem::path& path);
inline std::string debug_quote(const std::string& text) { return debug_quote(std::string_view(text)); }
inline std::string debug_quote(const char* text) { return debug_quote(std::string_view(text)); }
}  // namespace common
