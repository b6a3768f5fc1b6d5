/*
 * Walks UTF-8 text one code point at a time: validation, trimming, splitting and counting all step
 * through next_code_point, which moves the position forward even on malformed bytes, so a forward
 * loop cannot stick on them. Trimming and splitting return views into the caller's text, which
 * must outlive them. Lower-casing goes through ICU instead and returns a new string.
 */
#include "common/text.hpp"

#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/utf8.h>

namespace common {

std::optional<char32_t> next_code_point(std::string_view text, size_t& pos) {
  UChar32 c;
  int32_t i = static_cast<int32_t>(pos);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  // U8_NEXT makes c negative on malformed input and may move i over several bytes; pos takes just
  // one, so the bytes E3 80 before an "a" give two failures and then the "a".
  if (c < 0) {
    pos = pos + 1;
    return std::nullopt;
  }
  pos = static_cast<size_t>(i);
  return static_cast<char32_t>(c);
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    if (!next_code_point(text, pos)) return false;
  }
  return true;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

std::string_view trim_start(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = pos;
    auto c = next_code_point(text, next);
    if (!c || !is_whitespace(*c)) break;
    pos = next;
  }
  return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // step back to the start of the last code point
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // Decoding forward again must land exactly on end; a stray or cut-off sequence fails this,
    // stops the trimming and stays in the result. For "a" followed by the three bytes of U+3000,
    // end goes from 4 to 1.
    size_t probe = start;
    auto c = next_code_point(text, probe);
    if (!c || probe != end || !is_whitespace(*c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t pos = 0, piece_start = std::string_view::npos;
  while (pos < text.size()) {
    size_t next = pos;
    auto c = next_code_point(text, next);
    // A malformed byte counts as part of a piece, never as a separator.
    bool space = c && is_whitespace(*c);
    if (space && piece_start != std::string_view::npos) {
      pieces.push_back(text.substr(piece_start, pos - piece_start));
      piece_start = std::string_view::npos;
    } else if (!space && piece_start == std::string_view::npos) {
      piece_start = pos;
    }
    pos = next;
  }
  if (piece_start != std::string_view::npos) pieces.push_back(text.substr(piece_start));
  return pieces;
}

std::string to_lowercase(std::string_view text) {
  if (text.empty()) return {};
  UErrorCode status = U_ZERO_ERROR;
  // Lower-casing can lengthen text: U+0130 takes two bytes and becomes three. On overflow ICU
  // returns the full length needed, which sizes the second pass.
  std::string out(text.size() + 16, '\0');
  int32_t n = icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<int32_t>(text.size()),
                                        out.data(), static_cast<int32_t>(out.size()), nullptr, status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.assign(static_cast<size_t>(n), '\0');
    n = icu::CaseMap::utf8ToLower("", 0, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                  static_cast<int32_t>(out.size()), nullptr, status);
  }
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<size_t>(n));
  return out;
}

size_t char_count(std::string_view text) {
  size_t pos = 0, count = 0;
  while (pos < text.size()) {
    next_code_point(text, pos);
    ++count;
  }
  return count;
}

}  // namespace common
