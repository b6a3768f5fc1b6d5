#pragma once
// Finds the built-in prompt record for an id, preferring the variant written for the active
// language model ("remove_disfluencies" + "qwen" -> "remove_disfluencies_qwen").
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "prompts/prompt.hpp"

namespace prompts {

class PromptManager {
 public:
  PromptManager() = delete;

  // The built-in YAML text of `id`; "Prompt '{id}' not found" otherwise.
  static common::Result<std::string_view> get_prompt_content(std::string_view id);

  // A freshly read record for `id`, or its model variant when `model_file` names a catalogue
  // model with a prompt variant and that variant exists. Nothing is cached.
  static common::Result<Prompt> get_prompt_for_model(std::string_view id,
                                                     const std::optional<std::string>& model_file);
};

}  // namespace prompts
