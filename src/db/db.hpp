#pragma once
// The transcript database: one SQLite connection to scrivlet.db, serialised by its own lock.
// Every operation is one short synchronous call; failures carry the engine's message text.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/guarded.hpp"
#include "common/result.hpp"

struct sqlite3;

namespace db {

// A row of `transcripts`.
struct Transcript {
  int64_t id = 0;
  std::string filename;
  std::string created_at;
  std::string updated_at;
  std::string raw_md;
  std::optional<std::string> cleaned_md;
  std::optional<std::string> metadata_json;
};

// A row of `actions`.
struct Action {
  int64_t id = 0;
  int64_t transcript_id = 0;
  std::string kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<int64_t> anchor_start;
  std::optional<int64_t> anchor_end;
  std::optional<std::string> anchor_hash;
  std::string status;
  std::optional<std::string> data_json;
  std::string created_at;
  std::string updated_at;
};

// An action item to insert; it always starts 'open', stamped with the insertion time.
struct NewAction {
  std::string kind;
  std::string title;
  std::optional<std::string> body;
  std::optional<int64_t> anchor_start;
  std::optional<int64_t> anchor_end;
  std::optional<std::string> anchor_hash;
  std::optional<std::string> data_json;  // JSON text

  // From a JSON object (unknown keys ignored, null = absent) or an array of seven values.
  static std::expected<NewAction, std::string> from_json(const nlohmann::ordered_json& value);
};

// JSON form of a Transcript: the same keys in field order, absent texts as null.
struct TranscriptDto {
  int64_t id = 0;
  std::string filename;
  std::string created_at;
  std::string updated_at;
  std::string raw_md;
  std::optional<std::string> cleaned_md;
  std::optional<std::string> metadata_json;

  static TranscriptDto from(const Transcript& transcript);
  nlohmann::ordered_json to_json() const;
};

// The action-item form of an Action: values from its `data_json` object when it parses,
// otherwise from its columns.
struct ActionItemDto {
  std::string task;
  std::optional<std::string> assignee;
  std::optional<std::string> deadline;
  std::optional<std::string> context;
  std::string type;

  static ActionItemDto from(const Action& action);
  nlohmann::ordered_json to_json() const;
};

// A ready e-mail text built from one action.
struct EmailDraft {
  std::string subject;
  std::string body;
  std::optional<std::string> to;
  std::optional<std::string> cc;

  nlohmann::ordered_json to_json() const;
};

class Db {
 public:
  // Opens (creating when missing) the database file at `path` and brings the schema into
  // being. The folder must exist. Error: the engine's message.
  static common::Result<std::shared_ptr<Db>> create(const std::string& path);

  struct Opened {
    std::shared_ptr<Db> db;
    std::optional<std::string> damaged_kept_as;  // where a damaged file was moved; never deleted
  };
  // As create, but what cannot serve as the database is renamed aside and a fresh database takes
  // its place, so the program starts regardless: an entry that is no regular file (a folder, a
  // FIFO, a link to nothing), or a file the engine finds damaged, whether at opening or when
  // `then` (the next step that needs the file, such as another store's schema) fails and a check
  // of the file finds damage there. A journal or write-ahead log entry that is no regular file
  // goes aside alone. A file another program keeps locked past the busy wait is refused, saying so.
  static common::Result<Opened> open_or_set_aside(const std::string& path,
                                                  const std::function<common::Status()>& then = {});

  // True when the engine's check finds the file damaged; an error when it cannot tell.
  common::Result<bool> is_damaged() const;

  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Inserts the transcript or replaces the raw text of the existing one; returns its row id.
  common::Result<int64_t> upsert_transcript_raw(std::string_view filename, std::string_view raw_md) const;
  common::Result<std::optional<Transcript>> get_transcript_by_filename(std::string_view filename) const;
  common::Result<std::optional<Transcript>> get_transcript_by_id(int64_t id) const;
  // Most recently updated first.
  common::Result<std::vector<Transcript>> list_transcripts() const;
  // No row of that filename: succeeds without effect.
  common::Status set_cleaned(std::string_view filename, std::string_view cleaned_md,
                             std::string_view metadata_json) const;
  // All or nothing, in one transaction.
  common::Status insert_actions(int64_t transcript_id, const std::vector<NewAction>& items) const;
  // Newest first.
  common::Result<std::vector<Action>> list_actions(int64_t transcript_id) const;
  common::Result<std::optional<Action>> get_action(int64_t id) const;
  common::Status update_action_status(int64_t id, std::string_view status) const;
  common::Status delete_action(int64_t id) const;
  // Returns the id of the new `runs` row.
  common::Result<int64_t> insert_run(int64_t transcript_id, std::string_view kind,
                                     std::optional<std::string_view> prompt_id,
                                     std::optional<std::string_view> prompt_version,
                                     std::optional<std::string_view> stats_json) const;

 private:
  struct Connection {
    sqlite3* handle = nullptr;
  };
  explicit Db(sqlite3* handle);

  mutable common::Guarded<Connection> connection_;
};

}  // namespace db
