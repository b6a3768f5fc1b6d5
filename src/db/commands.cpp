/*
 * Answers commands about transcripts, their actions and the database folder. A handler reads its
 * arguments by name, fetches the services it needs, calls the database, draft or opener code and
 * turns the outcome into a JSON reply; SCRIV_TRY returns the first error as the reply, so later
 * steps do not run. The action commands given a filename look up the transcript's row first and
 * work with its id. register_db_commands ties the handlers to their command names.
 */
#include "db/commands.hpp"

#include <filesystem>
#include <system_error>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "db/db.hpp"
#include "db/email_draft.hpp"
#include "host/opener.hpp"
#include "utils/path_text.hpp"

namespace db {

using ipc::Call;
using ipc::Json;
using ipc::Reply;

namespace {

// The transcript's row, or "Transcript not found: {filename}".
common::Result<Transcript> require_transcript(const Db& db, const std::string& filename) {
  // Two failures stay apart here: a failed query passes on the database's own error, while a query
  // that finds no row becomes the not-found message.
  SCRIV_TRY(auto transcript, db.get_transcript_by_filename(filename));
  if (!transcript) return common::fail("Transcript not found: " + filename);
  return std::move(*transcript);
}

// Lets handlers whose database call yields no value share one ending: an error passes through, and
// success becomes a null reply.
Reply null_reply(const common::Status& status) {
  if (!status) return std::unexpected(status.error());
  return nullptr;
}

Reply upsert_transcript_raw(Call& call) {
  // SCRIV_TRY names its temporary after the line it stands on, so each use in a scope needs a line
  // of its own.
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto raw_md, call.arg<std::string>("rawMd"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  SCRIV_TRY(int64_t id, db->upsert_transcript_raw(filename, raw_md));
  return Json(id);
}

Reply get_transcript(Call& call) {
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  SCRIV_TRY(auto transcript, require_transcript(*db, filename));
  return TranscriptDto::from(transcript).to_json();
}

Reply list_all_transcripts(Call& call) {
  SCRIV_TRY(auto db, call.service<Db>("db"));
  SCRIV_TRY(auto transcripts, db->list_transcripts());
  // Starts as an array so that an empty list answers [] and not null.
  Json out = Json::array();
  for (const auto& t : transcripts) out.push_back(TranscriptDto::from(t).to_json());
  return out;
}

Reply insert_actions_manual(Call& call) {
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto items, call.arg<std::vector<NewAction>>("items"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  // An unknown filename ends the command here, before anything is inserted.
  SCRIV_TRY(auto transcript, require_transcript(*db, filename));
  return null_reply(db->insert_actions(transcript.id, items));
}

Reply list_actions(Call& call) {
  SCRIV_TRY(auto filename, call.arg<std::string>("filename"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  SCRIV_TRY(auto transcript, require_transcript(*db, filename));
  SCRIV_TRY(auto actions, db->list_actions(transcript.id));
  Json out = Json::array();
  for (const auto& action : actions) out.push_back(ActionItemDto::from(action).to_json());
  return out;
}

Reply update_action_status(Call& call) {
  SCRIV_TRY(auto id, call.arg<int64_t>("actionId"));
  SCRIV_TRY(auto status, call.arg<std::string>("status"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  return null_reply(db->update_action_status(id, status));
}

Reply delete_action(Call& call) {
  SCRIV_TRY(auto id, call.arg<int64_t>("actionId"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  return null_reply(db->delete_action(id));
}

Reply email_draft(Call& call) {
  SCRIV_TRY(auto id, call.arg<int64_t>("actionId"));
  SCRIV_TRY(auto db, call.service<Db>("db"));
  SCRIV_TRY(auto draft, generate_email_draft(*db, id));
  return draft.to_json();
}

Reply get_database_directory(Call& call) {
  SCRIV_TRY(auto dir, call.app().paths().app_data_dir());
  return Json(utils::path_text(dir));
}

// Creates the folder first, so opening it cannot fail for want of it; the opener's
// own outcome after a successful start is not looked at.
Reply open_database_directory(Call& call) {
  // Fetched before the folder is created, so failing to get the opener leaves the disk untouched.
  SCRIV_TRY(auto opener, call.service<host::Opener>("opener"));
  SCRIV_TRY(auto dir, call.app().paths().app_data_dir());
  auto log = common::logger("app_lib::db::commands");
  log->info("Opening database directory: {}", common::debug_quote(dir));
  std::error_code ec;
  // A folder that already exists sets no error, so repeated calls pass.
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  log->info("Using the desktop's default application");
  // A failure to start is both logged and returned, the reply with a prefix telling which step
  // failed.
  if (auto opened = opener->open_path(dir); !opened) {
    log->error("Failed to open with the default application: {}", opened.error());
    return std::unexpected("Failed to open directory: " + opened.error());
  }
  log->info("Successfully opened with the default application");
  return nullptr;
}

}  // namespace

void register_db_commands(ipc::CommandTable& table) {
  table.task("upsert_transcript_raw", upsert_transcript_raw);
  table.task("get_transcript", get_transcript);
  table.task("list_all_transcripts", list_all_transcripts);
  table.task("insert_actions_manual", insert_actions_manual);
  table.task("list_actions", list_actions);
  table.task("update_action_status", update_action_status);
  table.task("delete_action", delete_action);
  // This command carries the name of the function that email_draft calls, not the handler's own
  // name.
  table.task("generate_email_draft", email_draft);
  table.task("get_database_directory", get_database_directory);
  table.task("open_database_directory", open_database_directory);
}

}  // namespace db
