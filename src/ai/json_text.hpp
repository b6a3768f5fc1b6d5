#pragma once
// Parsing JSON text with the reader's own message (line and column) on failure.
#include <string_view>

#include "common/result.hpp"
#include "ipc/json_read.hpp"

namespace ai {

// The whole text as one JSON value (white space around it allowed).
common::Result<ipc::Json> parse_json_text(std::string_view text);

}  // namespace ai
