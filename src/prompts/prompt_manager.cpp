/*
 * Turns a prompt id and an optional model file name into a parsed prompt record. The model's
 * catalogue entry supplies a variant, the built-in texts are searched under the suffixed id and
 * then under the plain one, and the text found goes through Prompt::from_yaml. No state is kept
 * between calls.
 */
#include "prompts/prompt_manager.hpp"

#include <fmt/format.h>

#include "common/log.hpp"
#include "models/catalogue.hpp"
#include "prompts/builtin.hpp"

namespace prompts {
namespace {

auto log() { return common::logger("app_lib::prompts"); }

// The catalogue's prompt variant of `model_file`; any lookup failure means no variant.
std::optional<std::string> variant_of(const std::optional<std::string>& model_file) {
  if (!model_file) return std::nullopt;
  auto config = models::ModelConfigManager::get_by_filename(*model_file);
  if (!config || config->prompt_variant.empty()) return std::nullopt;
  return config->prompt_variant;
}

}  // namespace

common::Result<std::string_view> PromptManager::get_prompt_content(std::string_view id) {
  if (auto text = builtin_prompt_text(id)) return *text;
  return common::fail(fmt::format("Prompt '{}' not found", id));
}

common::Result<Prompt> PromptManager::get_prompt_for_model(std::string_view id,
                                                           const std::optional<std::string>& model_file) {
  const auto variant = variant_of(model_file);
  std::optional<std::string_view> text;
  // A variant without a text of its own is no error: `text` stays empty and the plain id is looked
  // up next. Only when that is missing too does the caller get "not found".
  if (variant) text = builtin_prompt_text(fmt::format("{}_{}", id, *variant));
  if (!text) {
    SCRIV_TRY(text, get_prompt_content(id));
  }

  if (variant)
    log()->info("Loading embedded prompt: {} (variant: {})", id, *variant);
  else
    log()->info("Loading embedded prompt: {}", id);

  auto prompt = Prompt::from_yaml(*text);
  // The parser's own message goes to the log; the caller gets just the id.
  if (!prompt) {
    log()->error("YAML of prompt {} is unreadable: {}", id, prompt.error());
    return common::fail(fmt::format("Failed to parse YAML for prompt: {}", id));
  }
  log()->info("Successfully loaded prompt: {} v{}", prompt->name, prompt->version);
  return prompt;
}

}  // namespace prompts
