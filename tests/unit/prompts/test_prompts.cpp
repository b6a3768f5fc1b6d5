/*
 * Checks the built-in prompt records, the choice of a record for a language model, the rendering
 * into chat text and the refusal of malformed YAML. An id and an optional model file name lead to
 * a record, either a variant for that model's family or the plain one. The record's format step
 * then fills in the variables, extends the system text and wraps both parts in the chat templates.
 * Expected texts are written out in full, since a changed space or newline alters what the model
 * receives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logged.hpp"
#include "prompts/builtin.hpp"
#include "prompts/prompt_manager.hpp"

using prompts::Prompt;
using prompts::PromptManager;

using scrivlet_test::logged;
using scrivlet_test::mentioned;

namespace {

const std::optional<std::string> kNoModel;
// File names as the model catalogue lists them. The first two lead to a variant record of their
// own; the Phi name has a variant label but no record, which exercises the fallback.
const std::string kQwenModel = "Qwen2.5-0.5B-Instruct-Q4_K_M.gguf";
const std::string kLlamaModel = "Llama-3.2-1B-Instruct-Q4_K_M.gguf";
const std::string kPhiModel = "Phi-3.5-mini-instruct-Q4_K_M.gguf";

// A failed lookup is recorded as a test failure and an empty prompt comes back, so the caller goes
// on and its comparisons fail too instead of reading a missing value.
Prompt load(std::string_view id, const std::optional<std::string>& model = std::nullopt) {
  auto prompt = PromptManager::get_prompt_for_model(id, model);
  EXPECT_TRUE(prompt) << prompt.error();
  return prompt ? *prompt : Prompt{};
}

// What a record gets when its YAML has no chat_format. Its markers are the im_start and im_end
// ones spelled out in the formatting tests.
const prompts::ChatFormat kDefaultFormat;

}  // namespace

// Compares the short fields of all records through a table, then the long texts one by one. An
// edit to a built-in prompt has to be repeated here.
TEST(BuiltinPrompts, ReadBackToTheirValues) {
  struct Expected {
    std::string id, version, name, output_format;
    float temperature;
    uint32_t max_tokens;
  };
  const Expected table[] = {
      {"remove_disfluencies_qwen", "1.0", "Remove Disfluencies (Qwen)", "plain_text", 0.5f, 500},
      {"remove_disfluencies_llama", "1.0", "Remove Disfluencies (Llama)", "plain_text", 0.1f, 3000},
      {"remove_disfluencies", "1.0", "Remove Disfluencies", "plain_text", 0.1f, 500},
      {"extract_action_items", "2.0", "Extract Action Items", "json", 0.2f, 32000},
      {"clean_transcript", "3.0", "Clean Transcript", "markdown", 0.3f, 32000},
  };
  // A built-in record added without a row here fails at this line, before the loop could pass it
  // over.
  ASSERT_EQ(prompts::builtin_prompt_ids().size(), std::size(table));
  for (const auto& e : table) {
    SCOPED_TRACE(e.id);
    auto p = load(e.id);
    EXPECT_EQ(p.id, e.id);
    EXPECT_EQ(p.version, e.version);
    EXPECT_EQ(p.name, e.name);
    EXPECT_EQ(p.output_format, e.output_format);
    // Exact comparison works because the parsed value and the literal are both rounded to the
    // nearest float.
    EXPECT_EQ(p.temperature, e.temperature);
    EXPECT_EQ(p.max_tokens, e.max_tokens);
    EXPECT_TRUE(p.constraints.empty());
    EXPECT_EQ(p.domain_glossary.has_value(), e.id == "clean_transcript");
    // The closing newline is part of the text and is not trimmed on loading. It shows up again in
    // the formatted output, just before the end marker.
    EXPECT_EQ(p.user_prompt.back(), '\n');
  }

  auto qwen = load("remove_disfluencies_qwen");
  EXPECT_EQ(qwen.description,
            "Removes disfluencies, self-corrections, and filler words from voice transcripts using Qwen model");
  EXPECT_EQ(qwen.chat_format, kDefaultFormat);
  EXPECT_EQ(qwen.system_prompt,
            "Remove filler words and fix corrections. When someone corrects themselves, remove the wrong part and "
            "the correction phrase.\n");
  EXPECT_EQ(qwen.user_prompt,
            "Text: Give me two examples no actually three examples\nClean: Give me three examples\n\n"
            "Text: I want um five points no sorry three points\nClean: I want three points\n\n"
            "Text: Let me say four things wait I meant two things\nClean: Let me say two things\n\n"
            "Text: {transcript}\nClean:\n");

  // This record brings its own three templates. The system and user ones hold a {content} slot,
  // while the assistant one has none, as it just opens the answer.
  auto llama = load("remove_disfluencies_llama");
  EXPECT_EQ(llama.chat_format.system_template, "<|start_header_id|>system<|end_header_id|>\n{content}<|eot_id|>");
  EXPECT_EQ(llama.chat_format.user_template, "<|start_header_id|>user<|end_header_id|>\n{content}<|eot_id|>");
  EXPECT_EQ(llama.chat_format.assistant_template, "<|start_header_id|>assistant<|end_header_id|>\n");
  EXPECT_EQ(llama.system_prompt,
            "You clean raw speech transcripts by removing disfluencies and self-corrections.\n\nRemove:\n"
            "- Filler words: uh, um, you know, like, so, well, I mean\n"
            "- False starts and self-corrections: keep only the final corrected version\n- Repeated words\n\n"
            "Keep the final intended meaning. When the speaker corrects themselves, use the correction.\n\n"
            "Examples:\n\"I need five\u2014no wait, seven items\" \u2192 \"I need seven items\"\n"
            "\"The meeting is at, um, 3 PM I think\" \u2192 \"The meeting is at 3 PM\"\n\n"
            "Output ONLY the cleaned text, nothing else.\n");
  EXPECT_EQ(llama.user_prompt, "{transcript}\n");

  auto generic = load("remove_disfluencies");
  // Empty, not absent: formatting then leaves out the whole system block.
  EXPECT_EQ(generic.system_prompt, "");
  EXPECT_EQ(generic.user_prompt, "{transcript}\n");

  auto actions = load("extract_action_items");
  EXPECT_EQ(actions.chat_format, kDefaultFormat);
  EXPECT_EQ(actions.system_prompt,
            "You are an expert at identifying action items from meeting summary transcripts.\n"
            "Extract only explicit tasks mentioned, never invent.\n");
  EXPECT_EQ(actions.user_prompt,
            "Extract action items from this transcript summary. For each item, identify:\n\n1. The specific task\n"
            "2. Who is assigned (if mentioned)\n3. Any deadline (if stated)\n4. Brief context\n"
            "5. Type of task: Email, Ticket, Follow Up, Misc.\n\nReturn JSON array with format:\n"
            "[{\"task\": \"string\", \"assignee\": \"string or null\", \"deadline\": \"string or null\", "
            "\"context\": \"string\", \"type\": \"string\"}]\n\nIf no assignee or deadline is mentioned, use null.\n"
            "Keep task descriptions clear and concise.\nPreserve exact names from transcript.\n\n"
            "--- TRANSCRIPT SUMMARY START ---\n{transcript}\n--- TRANSCRIPT SUMMARY END ---\n");

  auto clean = load("clean_transcript");
  EXPECT_EQ(clean.system_prompt,
            "You are an expert transcript editor.\nYour goal is to rewrite meeting transcripts so they are readable "
            "and well structured,\nbut you must never invent or summarize beyond what is present.\n");
  EXPECT_EQ(clean.user_prompt,
            "Follow these editing rules briefly:\n\n1. Remove filler words and obvious repetitions.\n"
            "2. Do not explain or restate the instructions.\n3. Group related ideas into paragraphs or short "
            "sections.\n4. Add short section titles when topics change.\n5. Preserve all technical terms exactly.\n\n"
            "Return only the cleaned transcript in Markdown format.\n\n--- RAW TRANSCRIPT START ---\n{transcript}\n"
            "--- RAW TRANSCRIPT END ---\n");
  ASSERT_TRUE(clean.domain_glossary);
  // Order counts here, because formatting joins the terms in the order in which they are stored.
  EXPECT_THAT(*clean.domain_glossary, testing::ElementsAre("Scrivlet", "Whisper", "Phi-3.5-Mini", "GTK", "C++"));
}

// The family's suffix is added to the id and the plain id is used if there is no such record:
// remove_disfluencies with the Qwen file becomes remove_disfluencies_qwen, while clean_transcript
// with the same file stays as it is. A variant can also be asked for directly by its full id.
TEST(PromptManager, ChoosesTheModelVariant) {
  struct Case {
    std::string id;
    std::optional<std::string> model;
    std::string record;
  } cases[] = {
      {"remove_disfluencies", kQwenModel, "remove_disfluencies_qwen"},
      {"remove_disfluencies", kLlamaModel, "remove_disfluencies_llama"},
      {"remove_disfluencies", kPhiModel, "remove_disfluencies"},       // no phi variant written
      {"remove_disfluencies", "none", "remove_disfluencies"},          // entry without variant
      {"remove_disfluencies", "unknown.gguf", "remove_disfluencies"},  // not in the catalogue
      {"remove_disfluencies", std::nullopt, "remove_disfluencies"},
      {"clean_transcript", kQwenModel, "clean_transcript"},
      {"extract_action_items", kLlamaModel, "extract_action_items"},
      {"remove_disfluencies_qwen", std::nullopt, "remove_disfluencies_qwen"},
  };
  for (const auto& c : cases) {
    // Names the failing row by id and model, with a dash where no model was given.
    SCOPED_TRACE(c.id + " / " + c.model.value_or("-"));
    EXPECT_EQ(load(c.id, c.model).id, c.record);
  }
}

TEST(PromptManager, LogsTheVariantAndNothingForAnUnknownModel) {
  testing_support::LogCapture logs;
  load("remove_disfluencies", kPhiModel);
  // The log names the variant that was looked for, even though the plain record is what gets
  // loaded. The second line therefore shows the plain record's name.
  EXPECT_TRUE(logged(logs, "app_lib::prompts", spdlog::level::info, "Loading embedded prompt: remove_disfluencies (variant: phi)"));
  EXPECT_TRUE(logged(logs, "app_lib::prompts", spdlog::level::info, "Successfully loaded prompt: Remove Disfluencies v1.0"));

  // Created after the first load, so it holds the lines of the second load alone.
  testing_support::LogCapture quiet;
  load("remove_disfluencies", std::string("unknown.gguf"));
  std::vector<std::string> prompt_lines;
  // Lines from other targets are left out, so the exact list below depends on the prompt module's
  // own output.
  for (const auto& line : quiet.lines())
    if (line.target == "app_lib::prompts") prompt_lines.push_back(line.text);
  EXPECT_THAT(prompt_lines, testing::ElementsAre("Loading embedded prompt: remove_disfluencies",
                                                 "Successfully loaded prompt: Remove Disfluencies v1.0"));
}

// Ids are matched exactly: other letter case, a trailing space and the empty id all fail. With the
// Qwen model a suffixed id is tried too, but the message must still quote the id the caller
// passed.
TEST(PromptManager, UnknownIdsFailWithTheIdAsAsked) {
  for (auto model : {std::optional<std::string>(), std::optional<std::string>(kQwenModel)}) {
    for (std::string id : {"summarize", "Remove_Disfluencies", "remove_disfluencies ", ""}) {
      auto prompt = PromptManager::get_prompt_for_model(id, model);
      // Has to end the test on failure, since the next line reads an error that would not exist.
      ASSERT_FALSE(prompt);
      EXPECT_EQ(prompt.error(), "Prompt '" + id + "' not found");
    }
  }
  EXPECT_EQ(PromptManager::get_prompt_content("nope").error(), "Prompt 'nope' not found");
}

TEST(PromptFormat, WorkedExamples) {
  const prompts::Variables hello{{"transcript", "hello"}};
  // The user text "{transcript}\n" becomes "hello\n", so the end marker starts on a new line.
  // There is no system block because this record's system text is empty.
  EXPECT_EQ(load("remove_disfluencies").format(hello), "<|im_start|>user\nhello\n<|im_end|>\n<|im_start|>assistant\n");

  auto llama = load("remove_disfluencies_llama");
  // The assistant part comes last and stays open, so that the model continues from there.
  EXPECT_EQ(llama.format(hello), "<|start_header_id|>system<|end_header_id|>\n" + llama.system_prompt +
                                     "<|eot_id|><|start_header_id|>user<|end_header_id|>\nhello\n<|eot_id|>"
                                     "<|start_header_id|>assistant<|end_header_id|>\n");

  auto clean = load("clean_transcript");
  std::string user = clean.user_prompt;
  // 12 is the length of "{transcript}" with its braces. The replacement is done by hand here to
  // keep the expected text independent of the code under test.
  user.replace(user.find("{transcript}"), 12, "hello");
  // The system text already ends in a newline and is not trimmed, so three newlines come before
  // the line with the terms.
  EXPECT_EQ(clean.format(hello),
            "<|im_start|>system\n" + clean.system_prompt +
                "\n\nPreserve these terms exactly: Scrivlet, Whisper, Phi-3.5-Mini, GTK, C++<|im_end|>\n"
                "<|im_start|>user\n" + user + "<|im_end|>\n<|im_start|>assistant\n");
}

// Uses very short templates so that each block's borders can be seen in one line of output.
TEST(PromptFormat, PlaceholdersConstraintsAndGlossary) {
  Prompt p;
  p.user_prompt = "[{transcript}] {other}";
  p.system_prompt = "sys";
  p.chat_format = {"S:{content}|", "U:{content}|", "A:"};

  // A placeholder without a value stays in the text as written; it is neither removed nor an
  // error.
  EXPECT_EQ(p.format({}), "S:sys|U:[{transcript}] {other}|A:");
  // A variable that the text does not mention is ignored, and {other} remains because nothing was
  // given for it.
  EXPECT_EQ(p.format({{"transcript", "x"}, {"unused", "y"}}), "S:sys|U:[x] {other}|A:");
  // Inserted text is not searched again for its own placeholder nor for "{content}".
  EXPECT_EQ(p.format({{"transcript", "{content} {transcript}"}}), "S:sys|U:[{content} {transcript}] {other}|A:");

  p.constraints = {"first", "second"};
  // A glossary that is present but empty adds no line, just like a missing one.
  p.domain_glossary = std::vector<std::string>{};
  // Constraints are numbered from 1 after a blank line, and each ends in a newline, including the
  // last. The glossary line further down has no newline at its end.
  EXPECT_EQ(p.format({}), "S:sys\n\n1. first\n2. second\n|U:[{transcript}] {other}|A:");
  p.constraints.clear();
  p.domain_glossary = std::vector<std::string>{"A", "B"};
  EXPECT_EQ(p.format({}), "S:sys\n\nPreserve these terms exactly: A, B|U:[{transcript}] {other}|A:");
  // With the system text, constraints and glossary all empty, the system template is dropped
  // altogether instead of being rendered around nothing.
  p.system_prompt.clear();
  p.domain_glossary.reset();
  EXPECT_EQ(p.format({}), "U:[{transcript}] {other}|A:");
}

TEST(PromptYaml, RefusesMalformedRecords) {
  // A complete record with just the required keys. It ends in a newline, so a case can append
  // another key as a line of its own.
  const std::string base =
      "id: x\nversion: \"1\"\nname: n\ndescription: d\nsystem_prompt: s\nuser_prompt: u\n"
      "output_format: plain_text\ntemperature: 0.5\nmax_tokens: 10\n";
  ASSERT_TRUE(Prompt::from_yaml(base)) << Prompt::from_yaml(base).error();
  // Unknown keys are ignored, so a record may carry extra data without being refused.
  EXPECT_EQ(Prompt::from_yaml(base + "author: me\nextra: [1, 2]\n")->id, "x");

  // Each case breaks the valid record in one way, by an added line, a replaced value or a missing
  // key. The replacements work on a copy, with positions found in the untouched base. 4294967296
  // is one more than a uint32_t can hold, and a silent wrap would have made it 0.
  struct Case {
    std::string yaml, why;
  } bad[] = {
      {base + "id: again\n", "duplicate key"},
      {base + "chat_format:\n  system_template: a\n  user_template: b\n", "chat_format lacks a template"},
      {base + "chat_format:\n  system_template: a\n  user_template: b\n  assistant_template: c\n  user_template: d\n",
       "duplicate key inside chat_format"},
      {"version: \"1\"\nname: n\ndescription: d\nsystem_prompt: s\nuser_prompt: u\noutput_format: o\n"
       "temperature: 1\nmax_tokens: 1\n",
       "missing id"},
      {base + "constraints: not a list\n", "constraints not a list"},
      {base + "domain_glossary: {a: b}\n", "glossary not a list"},
      {std::string(base).replace(base.find("0.5"), 3, "warm"), "temperature not a number"},
      {std::string(base).replace(base.find("max_tokens: 10"), 14, "max_tokens: -1"), "negative max_tokens"},
      {std::string(base).replace(base.find("max_tokens: 10"), 14, "max_tokens: 4294967296"), "max_tokens past u32"},
      {std::string(base).replace(base.find("user_prompt: u"), 14, "user_prompt: [u]"), "user_prompt a list"},
      {"- just\n- a list\n", "not a mapping"},
      {"id: [unclosed\n", "malformed YAML"},
  };
  // Checks that the record is refused, not the wording of the error; the second text is just a
  // label for the failing case.
  for (const auto& c : bad) EXPECT_FALSE(Prompt::from_yaml(c.yaml)) << c.why;
}
