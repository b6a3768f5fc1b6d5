#pragma once
// A prompt record and the chat templates that wrap its parts into the one text sent to the
// language-model server.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace prompts {

// Templates for the system, user and assistant turns; "{content}" marks where a part goes.
struct ChatFormat {
  std::string system_template = "<|im_start|>system\n{content}<|im_end|>\n";
  std::string user_template = "<|im_start|>user\n{content}<|im_end|>\n";
  std::string assistant_template = "<|im_start|>assistant\n";

  bool operator==(const ChatFormat&) const = default;
};

using Variables = std::map<std::string, std::string, std::less<>>;

struct Prompt {
  std::string id;
  std::string version;
  std::string name;
  std::string description;
  ChatFormat chat_format;
  std::string system_prompt;
  std::string user_prompt;  // holds "{name}" placeholders
  std::vector<std::string> constraints;
  std::optional<std::vector<std::string>> domain_glossary;
  std::string output_format;  // "plain_text", "json" or "markdown"
  float temperature = 0.0f;
  uint32_t max_tokens = 0;

  // Reads one YAML mapping. Unknown keys are ignored; a duplicate key, a missing required
  // key or a value of the wrong kind is an error (the reader's own wording).
  static common::Result<Prompt> from_yaml(std::string_view text);

  // The full chat text: system part (with numbered constraints and the glossary line) and
  // user part (placeholders filled) wrapped in the templates, then the assistant opener.
  std::string format(const Variables& variables) const;

  // The start of every format() text: everything before the first place `variable` fills
  // (the whole text when the prompt does not use it).
  std::string fixed_prefix(std::string_view variable) const;
};

// Every occurrence of `from` in `text` replaced by `to`; inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace prompts
