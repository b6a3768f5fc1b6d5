#pragma once
// Quoted, escaped form of a text or path, as the log lines show names ("{:?}"), and the
// escaping every log line gets so that no value can forge or flood lines.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {
std::string debug_quote(std::string_view text);
std::string debug_quote(const std::filesystem::path& path);
inline std::string debug_quote(const std::string& text) { return debug_quote(std::string_view(text)); }
inline std::string debug_quote(const char* text) { return debug_quote(std::string_view(text)); }

inline constexpr std::size_t kMaxLogLineBytes = 4096;

// `text` fit for one log line: control characters and line separators escaped as in
// debug_quote (quotes and backslashes left as they are), invalid UTF-8 replaced, and the
// rest cut after about `max_bytes` with a note of the whole size.
std::string log_safe(std::string_view text, std::size_t max_bytes = kMaxLogLineBytes);
}  // namespace common
