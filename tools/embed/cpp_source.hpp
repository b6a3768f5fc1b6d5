#pragma once
// Writing generated C++ sources.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace embed {

// A C++ string literal holding `bytes` exactly (split over lines, octal escapes for anything
// that is not plain printable ASCII). Use with its length: std::string_view(literal, size).
std::string cpp_string_literal(std::string_view bytes);

// Reads a whole file.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Writes `content` unless the file already holds it, so an unchanged table is not recompiled.
std::expected<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view content);

}  // namespace embed
