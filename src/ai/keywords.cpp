// Action items found by fixed keyword lists, and the fixed templates that expand one item
// into an e-mail, a ticket or a task breakdown. No language model is involved.
#include <fmt/format.h>

#include <array>

#include "ai/llama.hpp"
#include "common/log.hpp"
#include "common/text.hpp"

namespace ai {
namespace {

auto log() { return common::logger("app_lib::ai::llama"); }

// These lists are searched in lower-cased text, so their entries must be lower case. The match is
// a plain substring search: "task" also finds "tasks".
constexpr std::array<std::string_view, 12> kActionKeywords{
    "need to", "should", "will", "must", "have to", "action item",
    "todo", "task", "follow up", "next steps", "assign", "responsible"};
// The order counts: words_after_marker takes the first entry of the list that has words after it,
// not the one furthest left in the line.
constexpr std::array<std::string_view, 6> kAssigneeMarkers{
    "assigned to", "will be done by", "responsible:", "owner:", "will handle", "will take care of"};
// For "due by Friday", "by" is tried before "due", so the deadline is "Friday" and not "by
// Friday".
constexpr std::array<std::string_view, 10> kDeadlineMarkers{
    "by", "due", "deadline", "until", "before", "next week", "this week", "tomorrow", "friday", "monday"};
constexpr std::array<std::string_view, 3> kHighPriorityWords{"urgent", "asap", "critical"};
constexpr std::array<std::string_view, 2> kMediumPriorityWords{"important", "priority"};
constexpr const char* kExtractedContext = "Extracted from meeting transcript";

// A line lower-cased for searching, with the way back from each lower-cased byte to the
// start of the character it came from in the line as written (lower-casing may change
// byte lengths, e.g. "İ" grows and the Kelvin sign shrinks).
struct LoweredLine {
  std::string text;
  std::vector<size_t> origin;  // origin[i]: offset in the written line; origin[text.size()] = its length

  // Walks the line one character at a time and keeps origin as long as text after each step; the
  // closing entry then makes it one longer.
  explicit LoweredLine(std::string_view line) {
    text.reserve(line.size());
    origin.reserve(line.size() + 1);
    size_t pos = 0;
    while (pos < line.size()) {
      const size_t start = pos;
      const unsigned char byte = static_cast<unsigned char>(line[pos]);
      if (byte < 0x80) {
        text.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte - 'A' + 'a' : byte));
        ++pos;
      } else {
        // Moves pos past the whole character, so the bytes from start to pos are lower-cased
        // together and never split.
        common::next_code_point(line, pos);
        text += common::to_lowercase(line.substr(start, pos - start));
      }
      // resize fills only the new entries, so each byte added in this step points to start. If the
      // three-byte Kelvin sign becomes a one-byte "k", that sign followed by "9" gives the text
      // "k9" and, with the closing entry, the origins 0, 3 and 4.
      origin.resize(text.size(), start);
    }
    // Lets a marker at the very end of the line be looked up too: its end maps to the line's
    // length, where substr gives an empty view and not an exception.
    origin.push_back(line.size());
  }

  bool contains(std::string_view word) const { return text.find(word) != std::string::npos; }
  template <size_t N>
  bool contains_any(const std::array<std::string_view, N>& words) const {
    for (auto w : words)
      if (contains(w)) return true;
    return false;
  }
};

// The first marker (in list order) followed by at least one word: up to `max_words` words
// of the written line right after it, joined by one blank.
template <size_t N>
std::optional<std::string> words_after_marker(std::string_view line, const LoweredLine& lowered,
                                              const std::array<std::string_view, N>& markers, size_t max_words) {
  for (auto marker : markers) {
    // Only the first occurrence of a marker is tried. If no word follows it, the search goes on
    // with the next marker, not with a later occurrence of this one.
    const size_t at = lowered.text.find(marker);
    if (at == std::string::npos) continue;
    // The offset was found in the lowered text and must go through origin, or the cut could fall
    // inside a character of the written line. For "Owner: design team will test it by Friday",
    // "owner:" ends at offset 6, and with max_words 2 the result is "design team", in the case as
    // written.
    const auto words = common::split_whitespace(line.substr(lowered.origin[at + marker.size()]));
    if (words.empty()) continue;
    std::string joined;
    for (size_t i = 0; i < std::min(words.size(), max_words); ++i) {
      if (i) joined += ' ';
      joined.append(words[i]);
    }
    return joined;
  }
  return std::nullopt;
}

// Stands in when no line matched. The values are given by position, so a change in the order of
// ActionItem's fields must be repeated here.
std::vector<storage::ActionItem> fallback_items() {
  return {
      {"Review meeting notes and follow up on discussed items", std::nullopt, "Next week",
       "General follow-up from meeting", "Medium"},
      {"Schedule follow-up meeting if needed", std::nullopt, "This week", "Meeting coordination", "Low"},
  };
}

}  // namespace

// Turns each line that holds an action keyword into one item with the whole trimmed line as its
// text. Several keywords in a line still make one item, and repeated lines make repeated items.
storage::ExtractedItems LlamaProcessor::extract_action_items(std::string_view transcript) const {
  log()->info("Extracting action items from transcript ({} chars)", transcript.size());
  storage::ExtractedItems extracted;
  size_t line_start = 0;
  // Ends because line_start becomes size + 1 after the last line. An empty transcript gets one
  // pass, which finds an empty line and adds nothing.
  while (line_start <= transcript.size()) {
    size_t line_end = transcript.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = transcript.size();
    const std::string_view line = common::trim(transcript.substr(line_start, line_end - line_start));
    // Moved on before the two continue statements below; a skipped line would otherwise be read
    // again without end.
    line_start = line_end + 1;
    if (line.empty()) continue;

    // Built from the trimmed line, the same view that words_after_marker cuts, so the origins fit
    // it.
    const LoweredLine lowered(line);
    if (!lowered.contains_any(kActionKeywords)) continue;
    storage::ActionItem item;
    item.text = std::string(line);
    item.assignee = words_after_marker(line, lowered, kAssigneeMarkers, 2);
    item.deadline = words_after_marker(line, lowered, kDeadlineMarkers, 3);
    item.context = kExtractedContext;
    // High is tested first, so a line with both "urgent" and "important" is High. A line with none
    // of these words is Low, never unset.
    item.priority = lowered.contains_any(kHighPriorityWords)     ? "High"
                    : lowered.contains_any(kMediumPriorityWords) ? "Medium"
                                                                 : "Low";
    extracted.action_items.push_back(std::move(item));
  }
  if (extracted.action_items.empty()) extracted.action_items = fallback_items();

  const size_t word_count = common::split_whitespace(transcript).size();
  // The topic number comes from the length alone, by integer division: 51 words give 51 / 20 = 2
  // topics, while 50 words still get the brief text.
  extracted.summary =
      word_count > 50
          ? fmt::format("Meeting discussed {} topics with {} words of content. Key points and action items have "
                        "been extracted above.",
                        word_count / 20, word_count)
          : "Brief meeting with key discussion points and action items extracted.";
  log()->info("Extracted {} action items", extracted.action_items.size());
  return extracted;
}

common::Result<std::string> LlamaProcessor::expand_action_item(const storage::ActionItem& item,
                                                               std::string_view expansion_type) const {
  // Used by the ticket and the breakdown. The e-mail reads item.assignee itself, because it greets
  // "Team" when nobody is named. A field that is set but empty is printed empty, since the
  // defaults replace only missing values.
  const std::string assignee_or_tbd = item.assignee.value_or("TBD");
  const std::string deadline = item.deadline.value_or("TBD");
  const std::string priority = item.priority.value_or("Medium");
  const std::string context = item.context.value_or("Meeting discussion");
  if (expansion_type == "email") {
    // The arguments fill the braces by position; item.text appears twice, as the subject and as
    // the task.
    return fmt::format(
        "**Email Draft**\n\n**Subject:** Action Item: {}\n\n**Body:**\n\nHi {},\n\nFollowing up on our meeting "
        "today, I wanted to confirm the action item assigned to you:\n\n**Task:** {}\n**Due Date:** {}\n"
        "**Priority:** {}\n\n**Context:** {}\n\nPlease let me know if you have any questions or need additional "
        "resources to complete this task. I'm available to discuss any clarifications needed.\n\nBest regards,\n"
        "[Your Name]",
        item.text, item.assignee.value_or("Team"), item.text, deadline, priority, context);
  }
  if (expansion_type == "ticket") {
    // Here the priority comes before the deadline, the other way round from the e-mail. All are
    // strings, so a swap would compile unnoticed.
    return fmt::format(
        "**Jira Ticket**\n\n**Title:** {}\n\n**Description:**\nBased on our meeting discussion, this task needs to "
        "be completed to move the project forward.\n\n**Acceptance Criteria:**\n\u2022 Task completed as described\n"
        "\u2022 All deliverables meet quality standards\n\u2022 Stakeholders are informed of completion\n\n"
        "**Assignee:** {}\n**Priority:** {}\n**Due Date:** {}\n**Context:** {}\n\n**Additional Notes:**\nThis "
        "action item was identified during our meeting and requires attention to ensure project success.",
        item.text, assignee_or_tbd, priority, deadline, context);
  }
  if (expansion_type == "details") {
    // This template has no place for the deadline.
    return fmt::format(
        "**Detailed Breakdown**\n\n**Task:** {}\n**Priority:** {}\n**Estimated Effort:** 2-4 hours\n"
        "**Dependencies:** Access to relevant systems and information\n\n**Deliverables:**\n\u2022 Completed task "
        "as specified\n\u2022 Documentation of work performed\n\u2022 Communication to stakeholders\n\n"
        "**Stakeholders:**\n\u2022 Assignee: {}\n\u2022 Project team\n\u2022 Management (if applicable)\n\n"
        "**Context:** {}\n\n**Next Steps:**\n1. Review task requirements\n2. Gather necessary resources\n"
        "3. Execute task according to specifications\n4. Report completion and results\n\n**Notes:**\nThis action "
        "item was identified during our meeting and is important for project progress.",
        item.text, priority, assignee_or_tbd, context);
  }
  // The names are compared exactly, so "Email" with a capital letter ends here too.
  return common::fail(fmt::format("Unknown expansion type: {}", expansion_type));
}

}  // namespace ai
