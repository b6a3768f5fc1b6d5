#include "common/json_parse.hpp"

#include <fmt/format.h>

namespace common {

std::optional<std::string> json_depth_refusal(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > max_depth) return fmt::format("JSON nested deeper than {} levels", max_depth);
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;  // unbalanced text is the parser's to refuse
        break;
      default: break;
    }
  }
  return std::nullopt;
}

std::string json_error_text(std::string_view what) {
  if (what.starts_with('[')) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  // Everything the library quotes from the text comes after one of these; what precedes is
  // its own wording (position, context, kind of error).
  for (std::string_view excerpt : {std::string_view("; last read: '"), std::string_view(" parsing '")}) {
    if (auto at = what.find(excerpt); at != std::string_view::npos) what = what.substr(0, at);
  }
  return std::string(what);
}

}  // namespace common
