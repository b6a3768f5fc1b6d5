#pragma once
// Parsing JSON that comes from outside: pages, servers, downloads, stored rows. The parser
// copes with any depth, but a value nested very deep is later copied and compared
// recursively and would overflow the stack, so deep nesting is refused before anything is
// built. Error texts never quote the text: a reply may hold dictated words, and errors are
// logged.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::size_t kMaxJsonDepth = 512;

// The refusal when arrays and objects in `text` nest deeper than `max_depth` (brackets inside
// strings do not count); nullopt otherwise. Text that is no JSON at all is left to the parser.
std::optional<std::string> json_depth_refusal(std::string_view text, std::size_t max_depth = kMaxJsonDepth);

// The parser's message without its "[json.exception…] " tag and without the excerpt of the
// text that it quotes ("last read: '…'").
std::string json_error_text(std::string_view what);

// The whole text as one JSON value (white space around it allowed), or a message naming
// where and why it is not one.
template <class J = nlohmann::json>
std::expected<J, std::string> parse_json(std::string_view text) {
  if (auto refusal = json_depth_refusal(text)) return std::unexpected(std::move(*refusal));
  try {
    return J::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(json_error_text(e.what()));
  }
}

}  // namespace common
