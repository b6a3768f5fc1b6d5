/*
 * Keeps five prompt records as YAML text compiled into the program and finds them by id through
 * one table. Nothing is parsed here: a mistake inside a record shows only when its text goes
 * through Prompt::from_yaml. A new record needs a constant and a table row, and the row's key
 * should repeat the `id` written in the YAML, since the lookup never opens the text. The returned
 * views point at static data, so callers may keep them without copying.
 */
#include "prompts/builtin.hpp"

#include <array>
#include <utility>

namespace prompts {
namespace {

// Prompts are literal blocks ("|"): each value keeps its line breaks and ends with one.
// Templates are double-quoted so "\n" is a line break.

constexpr std::string_view kRemoveDisfluenciesQwen = R"yaml(# Few-shot clean-up tuned for Qwen models.
id: remove_disfluencies_qwen
version: "1.0"
name: "Remove Disfluencies (Qwen)"
description: "Removes disfluencies, self-corrections, and filler words from voice transcripts using Qwen model"
author: Scrivlet
chat_format:
  system_template: "<|im_start|>system\n{content}<|im_end|>\n"
  user_template: "<|im_start|>user\n{content}<|im_end|>\n"
  assistant_template: "<|im_start|>assistant\n"
system_prompt: |
  Remove filler words and fix corrections. When someone corrects themselves, remove the wrong part and the correction phrase.
user_prompt: |
  Text: Give me two examples no actually three examples
  Clean: Give me three examples

  Text: I want um five points no sorry three points
  Clean: I want three points

  Text: Let me say four things wait I meant two things
  Clean: Let me say two things

  Text: {transcript}
  Clean:
output_format: plain_text
temperature: 0.5
max_tokens: 500
)yaml";

// The rules and examples sit in the system prompt and the user turn is the transcript alone, so
// Prompt::fixed_prefix covers all the instructions up to the opening of the user turn. The
// assistant template opens a turn without closing it, which leaves the model to continue with the
// answer. {content} is filled by Prompt::format, {transcript} by the caller's variable of that
// name.
constexpr std::string_view kRemoveDisfluenciesLlama = R"yaml(# Clean-up in the Llama 3 chat format.
id: remove_disfluencies_llama
version: "1.0"
name: "Remove Disfluencies (Llama)"
description: "Removes filler words, repetitions, and self-corrections while preserving meaning."
author: Scrivlet
chat_format:
  system_template: "<|start_header_id|>system<|end_header_id|>\n{content}<|eot_id|>"
  user_template: "<|start_header_id|>user<|end_header_id|>\n{content}<|eot_id|>"
  assistant_template: "<|start_header_id|>assistant<|end_header_id|>\n"
system_prompt: |
  You clean raw speech transcripts by removing disfluencies and self-corrections.

  Remove:
  - Filler words: uh, um, you know, like, so, well, I mean
  - False starts and self-corrections: keep only the final corrected version
  - Repeated words

  Keep the final intended meaning. When the speaker corrects themselves, use the correction.

  Examples:
  "I need five—no wait, seven items" → "I need seven items"
  "The meeting is at, um, 3 PM I think" → "The meeting is at 3 PM"

  Output ONLY the cleaned text, nothing else.
user_prompt: |
  {transcript}
output_format: plain_text
temperature: 0.1
max_tokens: 3000
)yaml";

// The blank `system_prompt` block reads as empty text, and Prompt::format then leaves out the
// system turn. The key still has to be there, because the reader refuses a record without it, and
// so does `system_template`, because a chat_format must give all three templates. For the
// transcript "hello" the result is a user turn holding "hello" and a line break, followed by the
// opened assistant turn.
constexpr std::string_view kRemoveDisfluencies = R"yaml(# Generic clean-up: the transcript alone, no system turn.
id: remove_disfluencies
version: "1.0"
name: "Remove Disfluencies"
description: "Removes disfluencies, self-corrections, and filler words from voice transcripts"
author: Scrivlet
chat_format:
  system_template: "<|im_start|>system\n{content}<|im_end|>\n"
  user_template: "<|im_start|>user\n{content}<|im_end|>\n"
  assistant_template: "<|im_start|>assistant\n"
system_prompt: |

user_prompt: |
  {transcript}
output_format: plain_text
temperature: 0.1
max_tokens: 500
)yaml";

// The braces of the JSON sample need no escaping: formatting replaces only the exact text of a
// variable's name in braces, such as {transcript}, and leaves other braces alone. The end marker
// comes after the transcript, so it is not part of the fixed prefix. The task types are listed
// only in the prompt; nothing here checks the model's answer against them.
constexpr std::string_view kExtractActionItems = R"yaml(# Action items as a JSON array; the default chat templates apply.
id: extract_action_items
version: "2.0"
name: "Extract Action Items"
description: "Extracts actionable tasks from meeting transcripts using Phi-3.5-Mini format."
system_prompt: |
  You are an expert at identifying action items from meeting summary transcripts.
  Extract only explicit tasks mentioned, never invent.
user_prompt: |
  Extract action items from this transcript summary. For each item, identify:

  1. The specific task
  2. Who is assigned (if mentioned)
  3. Any deadline (if stated)
  4. Brief context
  5. Type of task: Email, Ticket, Follow Up, Misc.

  Return JSON array with format:
  [{"task": "string", "assignee": "string or null", "deadline": "string or null", "context": "string", "type": "string"}]

  If no assignee or deadline is mentioned, use null.
  Keep task descriptions clear and concise.
  Preserve exact names from transcript.

  --- TRANSCRIPT SUMMARY START ---
  {transcript}
  --- TRANSCRIPT SUMMARY END ---
output_format: json
temperature: 0.2
max_tokens: 32000
)yaml";

// The only record here with a `domain_glossary`. Its terms are joined with commas and added to the
// end of the system turn as words to preserve exactly, so editing the list changes the system text
// and with it the fixed prefix.
constexpr std::string_view kCleanTranscript = R"yaml(# Readable Markdown from a raw meeting transcript; the default chat templates apply.
id: clean_transcript
version: "3.0"
name: "Clean Transcript"
description: "Cleans and structures a raw transcript for readability using Phi-3.5-Mini format."
system_prompt: |
  You are an expert transcript editor.
  Your goal is to rewrite meeting transcripts so they are readable and well structured,
  but you must never invent or summarize beyond what is present.
user_prompt: |
  Follow these editing rules briefly:

  1. Remove filler words and obvious repetitions.
  2. Do not explain or restate the instructions.
  3. Group related ideas into paragraphs or short sections.
  4. Add short section titles when topics change.
  5. Preserve all technical terms exactly.

  Return only the cleaned transcript in Markdown format.

  --- RAW TRANSCRIPT START ---
  {transcript}
  --- RAW TRANSCRIPT END ---
domain_glossary:
  - "Scrivlet"
  - "Whisper"
  - "Phi-3.5-Mini"
  - "GTK"
  - "C++"
output_format: markdown
temperature: 0.3
max_tokens: 32000
)yaml";

// The row order is the order builtin_prompt_ids returns. The size is written out: a sixth row
// without raising it does not compile, and raising it without a row adds an entry with an empty id
// and empty text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kBuiltins{{
    {"remove_disfluencies_qwen", kRemoveDisfluenciesQwen},
    {"remove_disfluencies_llama", kRemoveDisfluenciesLlama},
    {"remove_disfluencies", kRemoveDisfluencies},
    {"extract_action_items", kExtractActionItems},
    {"clean_transcript", kCleanTranscript},
}};

}  // namespace

// Compares whole ids, so "remove_disfluencies" does not match the two longer ids that begin with
// it, and the order of the rows does not affect the result. If two rows shared a key, the first
// would win.
std::optional<std::string_view> builtin_prompt_text(std::string_view id) {
  for (const auto& [key, text] : kBuiltins)
    if (key == id) return text;
  return std::nullopt;
}

// Builds a new vector on each call; the ids in it are views of the table's keys and outlive the
// vector.
std::vector<std::string_view> builtin_prompt_ids() {
  std::vector<std::string_view> ids;
  for (const auto& entry : kBuiltins) ids.push_back(entry.first);
  return ids;
}

}  // namespace prompts
