#pragma once
// An e-mail text built from one stored action item and the meeting passage around it.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "db/db.hpp"

namespace db {

// The bytes of `text` from `window` before `start` to `window` after `end`, clipped to the
// text; empty when an anchor is negative, the range is inverted, or an edge would split a
// UTF-8 character.
std::string extract_context(std::string_view text, int64_t start, int64_t end, int64_t window);

// Errors: "Action not found", "Transcript not found", or the database's message.
common::Result<EmailDraft> generate_email_draft(const Db& db, int64_t action_id);

}  // namespace db
