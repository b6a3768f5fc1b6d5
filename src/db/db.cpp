/*
 * Keeps transcripts, their action items and their runs in one SQLite file behind a single guarded
 * connection. Opening configures the connection and creates the schema in a transaction; on
 * request it also moves a damaged file or unusable entry out of the way and starts a fresh one.
 * After that, each operation takes the connection's lock, prepares a statement, binds its values,
 * and then runs it or reads rows into records. The lock is held until the operation returns, so
 * its statements live entirely under it and no other caller comes between two of them.
 */
#include "db/db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <expected>

#include <fmt/format.h>

#include "common/log.hpp"
#include "db/statement.hpp"

namespace db {

using detail::Statement;

namespace {

// How long a lock of another connection is waited out.
constexpr int kBusyWaitMs = 5000;

// This runs at every opening, hence IF NOT EXISTS throughout. An existing table is left as it is,
// so a column added here does not reach a database that already has the table. UNIQUE on filename
// is what the ON CONFLICT clause of upsert_transcript_raw relies on, and the cascades work only
// while foreign_keys is on.
constexpr const char* kSchema = R"sql(-- Scrivlet SQLite Schema
-- Simple, lovable, complete.

CREATE TABLE IF NOT EXISTS transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  filename TEXT UNIQUE NOT NULL,
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP,
  raw_md TEXT NOT NULL,
  cleaned_md TEXT,
  metadata_json TEXT
);

CREATE TABLE IF NOT EXISTS actions (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transcript_id INTEGER NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,              -- 'email' | 'task' | 'note'
  title TEXT NOT NULL,
  body TEXT,                       -- freeform details or extracted text
  anchor_start INTEGER,            -- byte offset into cleaned_md
  anchor_end INTEGER,
  anchor_hash TEXT,                -- SHA-1 of the anchored text, for re-anchoring
  status TEXT NOT NULL DEFAULT 'open', -- 'open' | 'done'
  data_json TEXT,                  -- {to, cc, subject, fields}
  created_at TEXT DEFAULT CURRENT_TIMESTAMP,
  updated_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE IF NOT EXISTS runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  transcript_id INTEGER NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,              -- 'clean' | 'extract_actions' | 'email_draft'
  prompt_id TEXT,
  prompt_version TEXT,
  stats_json TEXT,                 -- tokens, milliseconds, model
  created_at TEXT DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX IF NOT EXISTS idx_actions_transcript_id ON actions(transcript_id);
CREATE INDEX IF NOT EXISTS idx_actions_status ON actions(status);
CREATE INDEX IF NOT EXISTS idx_runs_transcript_id ON runs(transcript_id);
)sql";

// read_transcript reads these columns by position, so the order here and the indexes there must
// change together.
constexpr std::string_view kTranscriptColumns =
    "SELECT id, filename, created_at, updated_at, raw_md, cleaned_md, metadata_json FROM transcripts";
// The same holds for read_action: anchor_start, for example, is column 5 in both.
constexpr std::string_view kActionColumns =
    "SELECT id, transcript_id, kind, title, body, anchor_start, anchor_end, anchor_hash, status, data_json, "
    "created_at, updated_at FROM actions";

// A NULL or a value of another type in a column read with text() or integer() fails the whole row;
// only cleaned_md and metadata_json may be NULL here.
common::Result<Transcript> read_transcript(const Statement& row) {
  Transcript t;
  SCRIV_TRY(t.id, row.integer(0));
  SCRIV_TRY(t.filename, row.text(1));
  SCRIV_TRY(t.created_at, row.text(2));
  SCRIV_TRY(t.updated_at, row.text(3));
  SCRIV_TRY(t.raw_md, row.text(4));
  SCRIV_TRY(t.cleaned_md, row.optional_text(5));
  SCRIV_TRY(t.metadata_json, row.optional_text(6));
  return t;
}

common::Result<Action> read_action(const Statement& row) {
  Action a;
  SCRIV_TRY(a.id, row.integer(0));
  SCRIV_TRY(a.transcript_id, row.integer(1));
  SCRIV_TRY(a.kind, row.text(2));
  SCRIV_TRY(a.title, row.text(3));
  SCRIV_TRY(a.body, row.optional_text(4));
  SCRIV_TRY(a.anchor_start, row.optional_integer(5));
  SCRIV_TRY(a.anchor_end, row.optional_integer(6));
  SCRIV_TRY(a.anchor_hash, row.optional_text(7));
  SCRIV_TRY(a.status, row.text(8));
  SCRIV_TRY(a.data_json, row.optional_text(9));
  SCRIV_TRY(a.created_at, row.text(10));
  SCRIV_TRY(a.updated_at, row.text(11));
  return a;
}

// Every row of a prepared query, or the first failure (no partial list).
template <class T, class Read>
common::Result<std::vector<T>> read_all(Statement& query, Read read) {
  std::vector<T> rows;
  while (true) {
    SCRIV_TRY(bool has_row, query.step());
    if (!has_row) return rows;
    SCRIV_TRY(T row, read(query));
    rows.push_back(std::move(row));
  }
}

// The one row of a prepared query, or none.
template <class T, class Read>
common::Result<std::optional<T>> read_one(Statement& query, Read read) {
  // A second row would go unnoticed. The callers select by id or by the unique filename, so there
  // is at most one.
  SCRIV_TRY(bool has_row, query.step());
  // No row is a success that holds nothing, which lets callers tell a missing record from a failed
  // query.
  if (!has_row) return std::optional<T>{};
  SCRIV_TRY(T row, read(query));
  return std::optional<T>(std::move(row));
}

// For a single statement such as BEGIN or COMMIT. Preparing compiles only the first statement of
// the text, so scripts like the schema go through detail::exec.
common::Status run_sql(sqlite3* handle, std::string_view sql) {
  SCRIV_TRY(auto statement, Statement::prepare(handle, sql));
  return statement.run();
}

}  // namespace

// Takes ownership of the open handle; the destructor closes it.
Db::Db(sqlite3* handle) : connection_(Connection{handle}) {}

Db::~Db() {
  if (auto lock = connection_.lock()) sqlite3_close_v2((*lock)->handle);
}

namespace {

// Opens the file and brings the schema into being; on failure, the engine's message and its
// primary result code (SQLITE_NOTADB, SQLITE_CORRUPT: the file is damaged).
std::expected<sqlite3*, std::pair<int, std::string>> open_with_schema(const std::string& path) {
  sqlite3* handle = nullptr;
  // NOMUTEX drops SQLite's own lock on the connection, so every use of the handle must go through
  // connection_. With URI, a path that begins with "file:" is read as a URI.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A failed open usually still yields a handle, which holds the message and has to be closed.
  // Without one there was no memory for it, and closing null does nothing.
  if (sqlite3_open_v2(path.c_str(), &handle, flags, nullptr) != SQLITE_OK) {
    std::string message = handle ? detail::error_message(handle) : "out of memory";
    int code = handle ? sqlite3_errcode(handle) & 0xff : SQLITE_NOMEM;
    sqlite3_close_v2(handle);
    return std::unexpected(std::pair{code, fmt::format("{}: {}", message, path)});
  }
  // The code is read before closing, because the handle is gone afterwards. The mask reduces an
  // extended code to its primary one: 267 (SQLITE_CORRUPT_VTAB) becomes 11 (SQLITE_CORRUPT), which
  // is_damage recognises.
  auto close_with = [&](std::string message) {
    int code = sqlite3_errcode(handle) & 0xff;
    sqlite3_close_v2(handle);
    return std::unexpected(std::pair{code, std::move(message)});
  };
  // Set before the first lock is requested, so that BEGIN IMMEDIATE below waits instead of failing
  // immediately.
  if (sqlite3_busy_timeout(handle, kBusyWaitMs) != SQLITE_OK) return close_with(detail::error_message(handle));
  if (auto on = detail::exec(handle, "PRAGMA foreign_keys = ON"); !on) return close_with(on.error());
  // Taking the write lock first finds a file another program keeps locked here, at once, rather
  // than at the first transcript.
  if (auto begin = detail::exec(handle, "BEGIN IMMEDIATE"); !begin) return close_with(begin.error());
  auto schema = detail::exec(handle, kSchema);
  if (schema) schema = detail::exec(handle, "COMMIT");
  if (!schema) return close_with(schema.error());  // closing rolls the transaction back
  return handle;
}

// Local time as a sortable name part: 14:07:09 on 5 March 2024 gives "20240305-140709".
std::string local_stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[32];
  return std::string(buffer, std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &local));
}

// A free "<path>.damaged-<time>[-n]" name to keep something that cannot serve under.
common::Result<std::string> aside_name(const std::string& path) {
  const std::string stamp = local_stamp();
  // The stamp has a resolution of one second, so a second file set aside within it gets "-1", the
  // next "-2", up to "-1000".
  for (int n = 0; n <= 1000; ++n) {
    std::string aside =
        n == 0 ? fmt::format("{}.damaged-{}", path, stamp) : fmt::format("{}.damaged-{}-{}", path, stamp, n);
    struct stat st {};
    // lstat does not follow links, so even a link to nothing counts as a taken name. The check
    // matters because rename silently replaces an existing file.
    if (::lstat(aside.c_str(), &st) != 0) return aside;
  }
  return common::fail("no free name to keep the damaged database");
}

// Renames the damaged file, with the journal and write-ahead log that belong to it (a fresh file
// must not replay them), to a free "<name>.damaged-<time>" name. Returns that name.
common::Result<std::string> set_aside(const std::string& path) {
  SCRIV_TRY(std::string aside, aside_name(path));
  if (::rename(path.c_str(), aside.c_str()) != 0)
    return common::fail(fmt::format("{} could not be moved aside: {}", path, std::strerror(errno)));
  // The suffix goes after the new name, so the kept database still has its own log beside it:
  // "x.db-wal" becomes "x.db.damaged-<time>-wal". A missing side file is normal. One that cannot
  // be renamed is removed, since the fresh database would otherwise find it under its own name.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string from = path + suffix;
    if (::rename(from.c_str(), (aside + suffix).c_str()) != 0 && errno != ENOENT) ::unlink(from.c_str());
  }
  return aside;
}

// What is at `path` when the engine cannot use it as a file: anything but a regular file, directly
// or through a link. Nothing at all is usable (the engine creates the file). A FIFO would block
// the engine's first read for good.
std::optional<std::string> unusable_entry(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is not mistaken for its target; only for a link
  // does the stat below follow it.
  if (::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  auto kind = [](mode_t mode) {
    return S_ISDIR(mode) ? "a folder" : S_ISFIFO(mode) ? "a FIFO" : S_ISSOCK(mode) ? "a socket" : "a special file";
  };
  if (!S_ISLNK(st.st_mode)) return kind(st.st_mode);
  if (::stat(path.c_str(), &st) != 0) return "a link to nothing";
  if (S_ISREG(st.st_mode)) return std::nullopt;  // a database the user keeps elsewhere
  return fmt::format("a link to {}", kind(st.st_mode));
}

// Expects a primary result code; the callers mask off the extended bits first.
bool is_damage(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

std::string locked_refusal(const std::string& path) {
  return fmt::format("the database is locked by another program (waited {} s): {}", kBusyWaitMs / 1000, path);
}

}  // namespace

// Never moves anything aside: a damaged file is reported as an error and stays where it is.
common::Result<std::shared_ptr<Db>> Db::create(const std::string& path) {
  // The engine takes a C string, which would end at the NUL and name a different file.
  if (auto nul = path.find('\0'); nul != std::string::npos)
    return common::fail(fmt::format("nul byte found in provided data at position: {}", nul));
  auto handle = open_with_schema(path);
  if (!handle) return common::fail(std::move(handle.error().second));
  common::logger("app_lib::db")->info("Database initialized at: {}", path);
  return std::shared_ptr<Db>(new Db(*handle));
}

// Clears unusable entries first, then makes at most two attempts at opening and running `then`.
// Only damage found on the first attempt leads to the second, after the file has been renamed.
// Other errors are returned and leave the file in place.
common::Result<Db::Opened> Db::open_or_set_aside(const std::string& path, const std::function<common::Status()>& then) {
  // Has to come before the renames below, which would also cut the path at the NUL and act on
  // another entry.
  if (path.find('\0') != std::string::npos) {
    SCRIV_TRY(auto db, create(path));  // refused with its message
    return Opened{std::move(db), {}};
  }
  auto log = common::logger("app_lib::db");
  // A stray entry beside the file goes alone: the database itself may be sound.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    const std::string side = path + suffix;
    auto what = unusable_entry(side);
    if (!what) continue;
    SCRIV_TRY(std::string aside, aside_name(side));
    if (::rename(side.c_str(), aside.c_str()) != 0)
      return common::fail(fmt::format("{} at {} could not be moved aside: {}", *what, side, std::strerror(errno)));
    log->error("⚠️ {} at {} was kept as {}", *what, side, aside);
  }
  std::optional<std::string> aside;
  if (auto what = unusable_entry(path)) {
    log->error("The database's place holds {}: {}", *what, path);
    SCRIV_TRY(aside, set_aside(path));
    log->error("⚠️ The damaged database was kept as {} and a fresh one is started", *aside);
  }
  for (bool retried = false;; retried = true) {
    auto handle = open_with_schema(path);
    std::string damage;
    if (!handle) {
      const auto& [code, message] = handle.error();
      // A lock says nothing about damage, so the file is not moved while another program is using
      // it.
      if (code == SQLITE_BUSY) return common::fail(locked_refusal(path));
      // Damage on the second attempt concerns the file just created, so another fresh one is not
      // tried.
      if (!is_damage(code) || retried) return common::fail(message);
      damage = message;
    } else {
      // The schema is committed by now, so `then` does not meet a write lock held by this
      // connection. `db` belongs to this branch: when the step fails, the connection is closed
      // before set_aside renames the file.
      std::shared_ptr<Db> db(new Db(*handle));
      auto done = then ? then() : common::Status{};
      if (done) {
        log->info("Database initialized at: {}", path);
        return Opened{std::move(db), std::move(aside)};
      }
      // The step's own error says what failed; only a check of the file tells whether it is damaged.
      auto damaged = db->is_damaged();
      // A check that could not reach a verdict counts as no damage, so the file stays and the
      // step's own error is returned.
      if (!damaged || !*damaged || retried) return common::fail(std::move(done.error()));
      damage = fmt::format("{}: {}", done.error(), path);
    }
    log->error("Database file is damaged: {}", damage);
    SCRIV_TRY(aside, set_aside(path));
    log->error("⚠️ The damaged database was kept as {} and a fresh one is started", *aside);
  }
}

// Damage shows in two ways: the check itself fails with a damage code, or it runs and its first
// row is something other than "ok". The argument 1 stops the check at the first problem. Any other
// failure, such as a lock, is returned as an error.
common::Result<bool> Db::is_damaged() const {
  SCRIV_TRY(auto lock, connection_.lock());
  auto check = Statement::prepare(lock->handle, "PRAGMA quick_check(1)");
  auto first = check ? check->step() : common::Result<bool>(common::fail(check.error()));
  if (!first) {
    if (is_damage(sqlite3_errcode(lock->handle) & 0xff)) return true;
    return common::fail(std::move(first.error()));
  }
  SCRIV_TRY(std::string verdict, check->text(0));
  return verdict != "ok";
}

// A second call with the same filename keeps the row's id, created_at, cleaned_md and
// metadata_json; only raw_md and updated_at change.
common::Result<int64_t> Db::upsert_transcript_raw(std::string_view filename, std::string_view raw_md) const {
  SCRIV_TRY(auto lock, connection_.lock());
  sqlite3* handle = lock->handle;
  {
    // The inner block finalises the insert before the id is looked up. In the conflict clause,
    // `excluded` is the row that could not be inserted, so its raw_md is the new text.
    SCRIV_TRY(auto upsert, Statement::prepare(handle,
                                              "INSERT INTO transcripts (filename, raw_md, updated_at) "
                                              "VALUES (?1, ?2, CURRENT_TIMESTAMP) "
                                              "ON CONFLICT(filename) DO UPDATE SET "
                                              "raw_md = excluded.raw_md, updated_at = CURRENT_TIMESTAMP"));
    upsert.bind(1, filename).bind(2, raw_md);
    SCRIV_TRY_VOID(upsert.run());
  }
  // Looked up by name rather than last-insert id: an update inserts nothing.
  SCRIV_TRY(auto query, Statement::prepare(handle, "SELECT id FROM transcripts WHERE filename = ?1"));
  query.bind(1, filename);
  SCRIV_TRY(bool has_row, query.step());
  if (!has_row) return common::fail("Query returned no rows");
  return query.integer(0);
}

common::Result<std::optional<Transcript>> Db::get_transcript_by_filename(std::string_view filename) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto query, Statement::prepare(lock->handle, fmt::format("{} WHERE filename = ?1", kTranscriptColumns)));
  query.bind(1, filename);
  return read_one<Transcript>(query, read_transcript);
}

common::Result<std::optional<Transcript>> Db::get_transcript_by_id(int64_t id) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto query, Statement::prepare(lock->handle, fmt::format("{} WHERE id = ?1", kTranscriptColumns)));
  query.bind(1, id);
  return read_one<Transcript>(query, read_transcript);
}

// The timestamps are text in the form "YYYY-MM-DD HH:MM:SS", so sorting them as text is sorting by
// time. Rows updated within the same second come in no set order.
common::Result<std::vector<Transcript>> Db::list_transcripts() const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto query,
            Statement::prepare(lock->handle, fmt::format("{} ORDER BY updated_at DESC", kTranscriptColumns)));
  return read_all<Transcript>(query, read_transcript);
}

// Replaces the cleaned text and the metadata together and refreshes updated_at, which moves the
// transcript to the front of list_transcripts.
common::Status Db::set_cleaned(std::string_view filename, std::string_view cleaned_md,
                               std::string_view metadata_json) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto update, Statement::prepare(lock->handle,
                                            "UPDATE transcripts SET cleaned_md = ?1, metadata_json = ?2, "
                                            "updated_at = CURRENT_TIMESTAMP WHERE filename = ?3"));
  update.bind(1, cleaned_md).bind(2, metadata_json).bind(3, filename);
  return update.run();
}

// An unknown transcript_id breaks the foreign key, so the first insert fails and nothing is kept.
// An empty list commits an empty transaction and succeeds.
common::Status Db::insert_actions(int64_t transcript_id, const std::vector<NewAction>& items) const {
  SCRIV_TRY(auto lock, connection_.lock());
  sqlite3* handle = lock->handle;
  auto roll_back = [&](std::string error) -> common::Status {
    // After some errors, such as a full disk, the engine may already have rolled back by itself.
    // Autocommit is then on again and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(handle)) (void)detail::exec(handle, "ROLLBACK");
    return common::fail(std::move(error));
  };

  SCRIV_TRY_VOID(run_sql(handle, "BEGIN DEFERRED"));
  {
    // One prepared statement serves all items. The block finalises it before COMMIT.
    auto insert = Statement::prepare(handle,
                                     "INSERT INTO actions (transcript_id, kind, title, body, anchor_start, "
                                     "anchor_end, anchor_hash, data_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    if (!insert) return roll_back(insert.error());
    for (const auto& item : items) {
      insert->bind(1, transcript_id)
          .bind(2, item.kind)
          .bind(3, item.title)
          .bind_optional(4, item.body)
          .bind_optional(5, item.anchor_start)
          .bind_optional(6, item.anchor_end)
          .bind_optional(7, item.anchor_hash)
          .bind_optional(8, item.data_json);
      if (auto done = insert->run(); !done) return roll_back(done.error());
      // A statement that has run must be reset before it takes new values.
      insert->reset();
    }
  }
  // A COMMIT refused because of a lock leaves the transaction open; without the rollback, the next
  // BEGIN on this connection would fail.
  if (auto commit = run_sql(handle, "COMMIT"); !commit) return roll_back(commit.error());
  return {};
}

// An unknown transcript gives an empty list, not an error. Actions created within the same second
// come in no set order.
common::Result<std::vector<Action>> Db::list_actions(int64_t transcript_id) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto query, Statement::prepare(lock->handle, fmt::format("{} WHERE transcript_id = ?1 "
                                                                     "ORDER BY created_at DESC",
                                                                     kActionColumns)));
  query.bind(1, transcript_id);
  return read_all<Action>(query, read_action);
}

common::Result<std::optional<Action>> Db::get_action(int64_t id) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto query, Statement::prepare(lock->handle, fmt::format("{} WHERE id = ?1", kActionColumns)));
  query.bind(1, id);
  return read_one<Action>(query, read_action);
}

// The status is stored as given, since the schema does not restrict it. An unknown id succeeds
// without effect.
common::Status Db::update_action_status(int64_t id, std::string_view status) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto update, Statement::prepare(lock->handle,
                                            "UPDATE actions SET status = ?1, updated_at = CURRENT_TIMESTAMP "
                                            "WHERE id = ?2"));
  update.bind(1, status).bind(2, id);
  return update.run();
}

// Succeeds as well when there is no such action.
common::Status Db::delete_action(int64_t id) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto remove, Statement::prepare(lock->handle, "DELETE FROM actions WHERE id = ?1"));
  remove.bind(1, id);
  return remove.run();
}

// An unknown transcript_id is refused by the foreign key. Absent optional values are stored as
// NULL.
common::Result<int64_t> Db::insert_run(int64_t transcript_id, std::string_view kind,
                                       std::optional<std::string_view> prompt_id,
                                       std::optional<std::string_view> prompt_version,
                                       std::optional<std::string_view> stats_json) const {
  SCRIV_TRY(auto lock, connection_.lock());
  SCRIV_TRY(auto insert, Statement::prepare(lock->handle,
                                            "INSERT INTO runs (transcript_id, kind, prompt_id, prompt_version, "
                                            "stats_json) VALUES (?1, ?2, ?3, ?4, ?5)"));
  insert.bind(1, transcript_id).bind(2, kind).bind_optional(3, prompt_id).bind_optional(4, prompt_version);
  insert.bind_optional(5, stats_json);
  SCRIV_TRY_VOID(insert.run());
  // This is the connection's latest insert, so it must be read under the same lock as the insert
  // itself.
  return sqlite3_last_insert_rowid(lock->handle);
}

}  // namespace db
