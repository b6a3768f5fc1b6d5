#include "common/debug_quote.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"

namespace common {

namespace {

bool needs_unicode_escape(char32_t c) {
  // Control characters of C0, DEL and C1, and the line/paragraph separators.
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}

// Appends `text` escaped; with `quotes`, also the quote and the backslash (the quoted form).
// Stops once `out` has reached `limit` bytes; returns the bytes of `text` taken.
size_t append_escaped(std::string& out, std::string_view text, bool quotes, size_t limit) {
  size_t i = 0;
  while (i < text.size() && out.size() < limit) {
    size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {  // invalid UTF-8 byte: shown as the replacement character, as a lossy path would
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (*cp) {
      case '"': out += quotes ? "\\\"" : "\""; break;
      case '\\': out += quotes ? "\\\\" : "\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (needs_unicode_escape(*cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(*cp));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  return i;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  append_escaped(out, text, true, std::string::npos);
  out += '"';
  return out;
}

std::string debug_quote(const std::filesystem::path& path) { return debug_quote(std::string_view(path.native())); }

std::string log_safe(std::string_view text, size_t max_bytes) {
  const bool plain = text.size() <= max_bytes &&
                     std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
  if (plain) return std::string(text);
  std::string out;
  out.reserve(std::min(text.size(), max_bytes) + 32);
  size_t taken = append_escaped(out, text, false, max_bytes);
  if (taken < text.size()) out += fmt::format("… [cut: {} bytes in all]", text.size());
  return out;
}

}  // namespace common
