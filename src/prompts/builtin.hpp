#pragma once
// The prompt records shipped with the program, as YAML texts keyed by their exact ids.
#include <optional>
#include <string_view>
#include <vector>

namespace prompts {

// The text of the built-in record `id` (compared byte for byte), or nullopt.
std::optional<std::string_view> builtin_prompt_text(std::string_view id);

// Every built-in id, in a fixed order.
std::vector<std::string_view> builtin_prompt_ids();

}  // namespace prompts
