/*
 * Reads a YAML prompt record into a Prompt and turns a Prompt with its variables into one chat
 * text for a model. Reading first collects the mapping's entries by key, then fetches the fields
 * one by one and stops at the first error. Keys that are not asked for, such as `author`, are
 * ignored. Formatting fills the user prompt, adds constraints and glossary to the system prompt,
 * and puts both into the chat templates. Prompt::fixed_prefix runs the same formatting, so changes
 * to the layout reach it too.
 */
#include "prompts/prompt.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <limits>
#include <set>

namespace prompts {
namespace {

std::string where(const YAML::Node& node) {
  const auto mark = node.Mark();
  if (mark.is_null()) return {};
  return fmt::format(" at line {} column {}", mark.line + 1, mark.column + 1);
}

// The mapping's entries by key; a key given twice is an error (yaml-cpp keeps both).
common::Result<std::map<std::string, YAML::Node>> mapping_entries(const YAML::Node& node,
                                                                  std::string_view what) {
  if (!node.IsMap()) return common::fail(fmt::format("{}: expected a mapping{}", what, where(node)));
  std::map<std::string, YAML::Node> entries;
  for (const auto& entry : node) {
    if (!entry.first.IsScalar())
      return common::fail(fmt::format("{}: keys must be strings{}", what, where(entry.first)));
    auto key = entry.first.Scalar();
    // emplace leaves the first value in place and returns false for a repeated key, which is how
    // the duplicate is noticed.
    if (!entries.emplace(key, entry.second).second)
      return common::fail(fmt::format("{}: duplicate entry with key \"{}\"{}", what, key, where(entry.first)));
  }
  return entries;
}

using Entries = std::map<std::string, YAML::Node>;

// A key with a null value counts as absent: an optional field is skipped and a required one is
// reported missing. The pointer refers into `entries` and is valid only while that map lives.
const YAML::Node* find(const Entries& entries, const std::string& key) {
  auto it = entries.find(key);
  if (it == entries.end() || it->second.IsNull()) return nullptr;
  return &it->second;
}

// Takes the scalar as written, so an unquoted 1.0 is accepted as the text "1.0".
common::Result<std::string> text_of(const YAML::Node& node, std::string_view key) {
  if (!node.IsScalar()) return common::fail(fmt::format("{}: expected a string{}", key, where(node)));
  return node.Scalar();
}

common::Result<std::string> required_text(const Entries& entries, const std::string& key) {
  const auto* node = find(entries, key);
  if (!node) return common::fail(fmt::format("missing field `{}`", key));
  return text_of(*node, key);
}

common::Result<std::vector<std::string>> text_list(const YAML::Node& node, std::string_view key) {
  if (!node.IsSequence()) return common::fail(fmt::format("{}: expected a sequence{}", key, where(node)));
  std::vector<std::string> items;
  for (const auto& item : node) {
    // One bad item rejects the whole list. The error names the list's key but gives the item's own
    // position.
    SCRIV_TRY(auto text, text_of(item, key));
    items.push_back(std::move(text));
  }
  return items;
}

common::Result<float> float_of(const YAML::Node& node, std::string_view key) {
  float value = 0;
  // decode returns false for text that is not a number, where as<float>() would throw.
  if (!node.IsScalar() || !YAML::convert<float>::decode(node, value))
    return common::fail(fmt::format("{}: expected a number{}", key, where(node)));
  return value;
}

common::Result<uint32_t> u32_of(const YAML::Node& node, std::string_view key) {
  const std::string text = node.IsScalar() ? node.Scalar() : std::string();
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing into 64 bits lets 4294967296 be read and then refused by the range check. "12k" fails
  // because parsing stops before the end, and "-1" because from_chars takes no minus sign for an
  // unsigned type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() ||
      value > std::numeric_limits<uint32_t>::max())
    return common::fail(fmt::format("{}: expected an integer from 0 to {}{}", key,
                                    std::numeric_limits<uint32_t>::max(), where(node)));
  return static_cast<uint32_t>(value);
}

// Once a record has a chat_format, all three templates are required; a partial one is an error,
// not a mix with the defaults.
common::Result<ChatFormat> chat_format_of(const YAML::Node& node) {
  SCRIV_TRY(auto entries, mapping_entries(node, "chat_format"));
  ChatFormat format;
  SCRIV_TRY(format.system_template, required_text(entries, "system_template"));
  SCRIV_TRY(format.user_template, required_text(entries, "user_template"));
  SCRIV_TRY(format.assistant_template, required_text(entries, "assistant_template"));
  return format;
}

common::Result<Prompt> read_prompt(const YAML::Node& root) {
  SCRIV_TRY(auto entries, mapping_entries(root, "prompt"));
  Prompt prompt;
  SCRIV_TRY(prompt.id, required_text(entries, "id"));
  SCRIV_TRY(prompt.version, required_text(entries, "version"));
  SCRIV_TRY(prompt.name, required_text(entries, "name"));
  SCRIV_TRY(prompt.description, required_text(entries, "description"));
  // When the key is left out, the prompt keeps the chat format it was constructed with.
  if (const auto* node = find(entries, "chat_format")) {
    SCRIV_TRY(prompt.chat_format, chat_format_of(*node));
  }
  // A literal block of blank lines only is an empty scalar, which yaml-cpp reports as such
  // (not as null), so an empty system prompt reads as the empty text.
  SCRIV_TRY(prompt.system_prompt, required_text(entries, "system_prompt"));
  SCRIV_TRY(prompt.user_prompt, required_text(entries, "user_prompt"));
  if (const auto* node = find(entries, "constraints")) {
    SCRIV_TRY(prompt.constraints, text_list(*node, "constraints"));
  }
  if (const auto* node = find(entries, "domain_glossary")) {
    SCRIV_TRY(prompt.domain_glossary, text_list(*node, "domain_glossary"));
  }
  SCRIV_TRY(prompt.output_format, required_text(entries, "output_format"));
  const auto* temperature = find(entries, "temperature");
  if (!temperature) return common::fail("missing field `temperature`");
  SCRIV_TRY(prompt.temperature, float_of(*temperature, "temperature"));
  const auto* max_tokens = find(entries, "max_tokens");
  if (!max_tokens) return common::fail("missing field `max_tokens`");
  SCRIV_TRY(prompt.max_tokens, u32_of(*max_tokens, "max_tokens"));
  return prompt;
}

}  // namespace

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern is found at every position without moving forward, so the loop below would
  // never end.
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // Searches only the original text, never what was inserted: replacing "a" with "aa" in "aba"
  // gives "aabaa" and stops.
  for (size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text, pos, hit - pos);
    out.append(to);
  }
  out.append(text, pos);
  return out;
}

common::Result<Prompt> Prompt::from_yaml(std::string_view text) {
  YAML::Node root;
  // YAML::Load throws on bad syntax; the exception becomes a failed Result here, so callers handle
  // one kind of error.
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return common::fail(e.what());
  }
  return read_prompt(root);
}

std::string Prompt::format(const Variables& variables) const {
  std::string user_part = user_prompt;
  // Only the user prompt is filled in. A placeholder without a matching variable stays in the text
  // as written.
  for (const auto& [name, value] : variables) user_part = replace_all(user_part, "{" + name + "}", value);

  std::string system_part = system_prompt;
  if (!constraints.empty()) {
    system_part += "\n\n";
    // Constraints are numbered from 1, each on its own line: "A" and "B" add "1. A" and "2. B"
    // after a blank line.
    for (size_t i = 0; i < constraints.size(); ++i) system_part += fmt::format("{}. {}\n", i + 1, constraints[i]);
  }
  if (domain_glossary && !domain_glossary->empty())
    system_part += fmt::format("\n\nPreserve these terms exactly: {}", fmt::join(*domain_glossary, ", "));

  std::string out;
  // With no system text the whole turn is left out, but constraints or a glossary alone are enough
  // to bring it back.
  if (!system_part.empty()) out += replace_all(chat_format.system_template, "{content}", system_part);
  out += replace_all(chat_format.user_template, "{content}", user_part);
  out += chat_format.assistant_template;
  return out;
}

// Returns the part of the formatted text that stays the same whatever value `variable` takes. For
// a user prompt "Text: {transcript}" it is the system turn, the start of the user turn and "Text:
// ".
std::string Prompt::fixed_prefix(std::string_view variable) const {
  // A mark no prompt text holds: control characters never appear in a prompt record.
  static constexpr std::string_view kMark = "\x01\x02\x03";
  // Only this variable is given, so other placeholders remain in the prefix as written.
  std::string text = format({{std::string(variable), std::string(kMark)}});
  const size_t at = text.find(kMark);
  // Cuts at the first mark. If the prompt does not use the variable there is no mark, and the
  // whole formatted text is returned.
  if (at != std::string::npos) text.resize(at);
  return text;
}

}  // namespace prompts
