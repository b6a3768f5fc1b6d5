#pragma once
// Unicode helpers on UTF-8 text: white space as Unicode defines it, full lower-casing.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Decodes the code point at `pos` and advances past it; nullopt (advancing one byte) on
// malformed UTF-8.
std::optional<char32_t> next_code_point(std::string_view text, size_t& pos);

bool is_valid_utf8(std::string_view text);

// Unicode White_Space property.
bool is_whitespace(char32_t c);

std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Pieces separated by runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_whitespace(std::string_view text);

// Full Unicode lower-casing (one code point may become several; final sigma handled).
std::string to_lowercase(std::string_view text);

// Number of Unicode scalar values (malformed bytes count one each).
size_t char_count(std::string_view text);

}  // namespace common
