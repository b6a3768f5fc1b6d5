/*
 * Builds the text of an e-mail from a stored action and the part of its transcript that the action
 * points to. The action is loaded first, then its transcript, and the passage is cut from the
 * cleaned text by byte offsets or taken from the action's body.
 */
#include "db/email_draft.hpp"

#include <algorithm>

namespace db {

namespace {
constexpr int64_t kContextWindow = 200;

// Bytes 0x80 to 0xBF continue a UTF-8 character: in "é" (C3 A9), position 1 is no boundary.
bool is_char_boundary(std::string_view text, uint64_t pos) {
  if (pos == 0 || pos >= text.size()) return true;
  auto byte = static_cast<unsigned char>(text[pos]);
  return byte < 0x80 || byte > 0xBF;
}
}  // namespace

std::string extract_context(std::string_view text, int64_t start, int64_t end, int64_t window) {
  if (start < 0 || end < 0 || window < 0) return {};
  const uint64_t length = text.size();
  const uint64_t ustart = static_cast<uint64_t>(start), uend = static_cast<uint64_t>(end),
                 uwindow = static_cast<uint64_t>(window);
  // With start 250, end 300, window 200 and 400 bytes of text, first is 50 and last is min(500,
  // 400) = 400.
  const uint64_t first = ustart > uwindow ? ustart - uwindow : 0;
  // end + window, saturating, then clipped to the text.
  const uint64_t last = std::min(uend > UINT64_MAX - uwindow ? UINT64_MAX : uend + uwindow, length);
  // A start far past the text ends here; substr would throw for it.
  if (last < first) return {};
  if (!is_char_boundary(text, first) || !is_char_boundary(text, last)) return {};
  return std::string(text.substr(first, last - first));
}

common::Result<EmailDraft> generate_email_draft(const Db& db, int64_t action_id) {
  SCRIV_TRY(auto action, db.get_action(action_id));
  if (!action) return common::fail("Action not found");
  SCRIV_TRY(auto transcript, db.get_transcript_by_id(action->transcript_id));
  if (!transcript) return common::fail("Transcript not found");

  // The body is used only when an anchor or the cleaned text is missing, not when the cut comes
  // back empty.
  std::string passage;
  if (action->anchor_start && action->anchor_end && transcript->cleaned_md)
    passage = extract_context(*transcript->cleaned_md, *action->anchor_start, *action->anchor_end, kContextWindow);
  else
    passage = action->body.value_or("");

  EmailDraft draft;
  draft.subject = "Action Item: " + action->title;
  draft.body =
      "Hi,\n\nFollowing up on our recent discussion, I wanted to bring your attention to this action item:\n\n" +
      action->title + "\n\nContext from the meeting:\n---\n" + passage +
      "\n---\n\nPlease let me know if you have any questions or need additional information.\n\nBest regards";
  return draft;
}

}  // namespace db
