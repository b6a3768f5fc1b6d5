#pragma once
// Paths shown to callers as text.
#include <filesystem>
#include <string>
#include <string_view>

namespace utils {

// `bytes` as valid UTF-8: each maximal ill-formed subsequence becomes one U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// The path's bytes as valid UTF-8 text (see to_utf8_lossy).
std::string path_text(const std::filesystem::path& path);

}  // namespace utils
