#include "ai/json_text.hpp"

namespace ai {

common::Result<ipc::Json> parse_json_text(std::string_view text) {
  try {
    return ipc::Json::parse(text);
  } catch (const ipc::Json::exception& e) {
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the readable part.
    std::string_view message = e.what();
    if (!message.empty() && message.front() == '[') {
      auto close = message.find("] ");
      if (close != std::string_view::npos) message.remove_prefix(close + 2);
    }
    return common::fail(std::string(message));
  }
}

}  // namespace ai
