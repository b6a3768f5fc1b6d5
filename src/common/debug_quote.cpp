#include "common/debug_quote.hpp"

#include <fmt/format.h>

#include "common/text.hpp"

namespace common {

namespace {
bool needs_unicode_escape(char32_t c) {
  // Control characters of C0, DEL and C1, and the line/paragraph separators.
  return c < 0x20 || (c >= 0x7f && c < 0xa0) || c == 0x2028 || c == 0x2029 || c == 0xfeff;
}
}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    auto cp = next_code_point(text, i);
    if (!cp) {  // invalid UTF-8 byte: shown as the replacement character, as a lossy path would
      out += "\xEF\xBF\xBD";
      continue;
    }
    switch (*cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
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
  out += '"';
  return out;
}

std::string debug_quote(const std::filesystem::path& path) { return debug_quote(std::string_view(path.native())); }

}  // namespace common
