/*
 * Stores the user's choices as rows of one SQLite table and checks new values before they are
 * written. An AppSettings object holds nothing but the database path, and create() is the way to
 * get one, so the table and its default rows exist before a getter or setter runs. Each setting is
 * described by a Key with its SQL and messages; read_setting and write_setting open a Connection,
 * run the Key's statement and let the connection close on return. The model and engine setters
 * validate first, so a refused value leaves the stored row as it was.
 */
#include "settings/app_settings.hpp"

#include <sqlite3.h>

#include <algorithm>

#include "common/debug_quote.hpp"
#include "common/log.hpp"
#include "models/catalogue.hpp"

namespace settings {
namespace {

constexpr std::string_view kTarget = "app_lib::settings";

// One short-lived connection, closed when it goes out of scope.
class Connection {
 public:
  static std::optional<Connection> open(const std::filesystem::path& path) {
    sqlite3* db = nullptr;
    // CREATE makes a missing database file but not a missing folder, which ends in an open
    // failure. NOMUTEX drops SQLite's per-connection locking, so a Connection must not be used by
    // two threads at once; here each one stays local to a single function call.
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    // Wrapped before `rc` is looked at: SQLite usually hands out a handle even when opening fails,
    // and that handle has to be closed too. The early return below leaves this to the destructor.
    Connection conn(db);
    if (rc != SQLITE_OK) return std::nullopt;
    sqlite3_extended_result_codes(db, 1);
    // Waits up to 5000 ms for a lock held by another connection to the same file before a
    // statement fails as busy.
    sqlite3_busy_timeout(db, 5000);
    return conn;
  }
  // The source is left with a null handle, and sqlite3_close_v2 does nothing for null, so the
  // database is closed once however often the object is moved.
  Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() { sqlite3_close_v2(db_); }

  bool exec(const char* sql) { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

  // First column of the first row, when it is text.
  std::optional<std::string> select_text(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    // A failed prepare, a missing row and a value that is not text all give nullopt; the caller
    // cannot tell them apart.
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return std::nullopt;
    std::optional<std::string> out;
    if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_type(stmt, 0) == SQLITE_TEXT) {
      auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
      // The text belongs to the statement and is gone after sqlite3_finalize, so it is copied out
      // first. Taking the byte count rather than relying on the terminator keeps any embedded NUL.
      out.emplace(text, static_cast<size_t>(sqlite3_column_bytes(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Runs a statement with one text parameter (?1).
  bool exec_with_text(const char* sql, std::string_view value) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) return false;
    // The explicit length lets `value` be a view without a terminating NUL, and SQLITE_TRANSIENT
    // makes SQLite take its own copy. The step runs only if the bind succeeded, and the statement
    // is finalized either way.
    bool ok = sqlite3_bind_text(stmt, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
              sqlite3_step(stmt) == SQLITE_DONE;
    sqlite3_finalize(stmt);
    return ok;
  }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// One stored setting: its statements, default and the texts of its failures.
struct Key {
  const char* name;
  // The pointers from here on may be null when a setting lacks that part. read_setting needs
  // `select`, `default_value` and `missing_warning`, write_setting needs `write`, and the loop in
  // create() needs `insert_default`.
  const char* default_value;
  const char* insert_default;
  const char* select;
  const char* write;
  const char* missing_warning;
};

// The default appears twice, as the constant and spelled out inside the INSERT; the two must
// change together, or a fresh database and an unreadable row would give different models. The same
// holds for the Keys below that have a default.
constexpr Key kWhisperModel{
    "active_whisper_model", kDefaultWhisperModel,
    "INSERT OR IGNORE INTO app_settings (key, value)\n"
    "             VALUES ('active_whisper_model', 'ggml-base.bin')",
    "SELECT value FROM app_settings WHERE key = 'active_whisper_model'",
    "INSERT OR REPLACE INTO app_settings (key, value, updated_at)\n"
    "             VALUES ('active_whisper_model', ?1, CURRENT_TIMESTAMP)",
    "Active whisper model not found in settings, using default"};

constexpr Key kLlmModel{
    "active_llm_model", kNoLlmModel,
    "INSERT OR IGNORE INTO app_settings (key, value)\n"
    "             VALUES ('active_llm_model', 'none')",
    "SELECT value FROM app_settings WHERE key = 'active_llm_model'",
    "INSERT OR REPLACE INTO app_settings (key, value, updated_at)\n"
    "             VALUES ('active_llm_model', ?1, CURRENT_TIMESTAMP)",
    "Active LLM model not found in settings, using default (none)"};

constexpr Key kEngine{
    "transcription_engine", kDefaultTranscriptionEngine,
    "INSERT OR IGNORE INTO app_settings (key, value)\n"
    "             VALUES ('transcription_engine', 'whisper')",
    "SELECT value FROM app_settings WHERE key = 'transcription_engine'",
    "INSERT OR REPLACE INTO app_settings (key, value, updated_at)\n"
    "             VALUES ('transcription_engine', ?1, CURRENT_TIMESTAMP)",
    "Transcription engine not found in settings, using default (whisper)"};

// This row is only seeded by create(). With null `select` and `write` the Key must not be passed
// to read_setting or write_setting.
constexpr Key kParakeetModel{
    "active_parakeet_model", "parakeet-tdt-0.6b-v3.onnx",
    "INSERT OR IGNORE INTO app_settings (key, value)\n"
    "             VALUES ('active_parakeet_model', 'parakeet-tdt-0.6b-v3.onnx')",
    nullptr, nullptr, nullptr};

// No default row: without one the hotkey's own default applies.
constexpr Key kDictationHotkey{
    "dictation_hotkey", nullptr, nullptr,
    "SELECT value FROM app_settings WHERE key = 'dictation_hotkey'",
    "INSERT OR REPLACE INTO app_settings (key, value, updated_at)\n"
    "             VALUES ('dictation_hotkey', ?1, CURRENT_TIMESTAMP)",
    nullptr};

// The primary key on `key` is what lets INSERT OR IGNORE spare an existing choice and INSERT OR
// REPLACE overwrite it instead of adding a second row.
constexpr const char* kCreateTable =
    "CREATE TABLE IF NOT EXISTS app_settings (\n"
    "                key TEXT PRIMARY KEY,\n"
    "                value TEXT NOT NULL,\n"
    "                created_at TEXT DEFAULT CURRENT_TIMESTAMP,\n"
    "                updated_at TEXT DEFAULT CURRENT_TIMESTAMP\n"
    "            )";

// The stored value, or the key's default (with its warning) when the row cannot be read.
common::Result<std::string> read_setting(const std::filesystem::path& db_path, const Key& key) {
  auto conn = Connection::open(db_path);
  if (!conn) return common::fail("Failed to open database");
  // Only a failed open is an error. A database that opens but yields no text for this key falls
  // through to the default, so a damaged row does not stop the caller.
  if (auto value = conn->select_text(key.select)) return std::move(*value);
  common::logger(kTarget)->warn("{}", key.missing_warning);
  return std::string(key.default_value);
}

common::Status write_setting(const std::filesystem::path& db_path, const Key& key, std::string_view value) {
  auto conn = Connection::open(db_path);
  if (!conn) return common::fail("Failed to open database");
  if (!conn->exec_with_text(key.write, value)) return common::fail(fmt::format("Failed to update {}", key.name));
  return {};
}

}  // namespace

common::Result<AppSettings> AppSettings::create(std::filesystem::path db_path) {
  auto conn = Connection::open(db_path);
  if (!conn) return common::fail("Failed to open database for settings");
  if (!conn->exec(kCreateTable)) return common::fail("Failed to create app_settings table");
  // The table must exist before these inserts. They share no transaction, so a failure at the
  // third key leaves the first two stored; running create() again ignores those and goes on. The
  // hotkey is left out because it has no default statement.
  for (const Key* key : {&kWhisperModel, &kLlmModel, &kEngine, &kParakeetModel}) {
    if (!conn->exec(key->insert_default)) return common::fail(fmt::format("Failed to set default {}", key->name));
  }
  common::logger(kTarget)->info("✓ App settings schema initialized");
  return AppSettings(std::move(db_path));
}

common::Result<std::string> AppSettings::get_active_whisper_model() const {
  SCRIV_TRY(auto value, read_setting(db_path_, kWhisperModel));
  common::logger(kTarget)->info("Active whisper model: {}", value);
  return value;
}

common::Status AppSettings::set_active_whisper_model(std::string_view model_name) {
  auto catalogue = models::ModelConfigManager::load_transcription_models();
  // The name is compared with each entry's file name, not with the catalogue's key. When the
  // catalogue cannot be loaded, every name is refused, the default included.
  bool known = catalogue && std::ranges::any_of(*catalogue, [&](const auto& entry) {
                 return entry.second.filename == model_name;
               });
  if (!known)
    return common::fail(
        fmt::format("Invalid model name: {}. Check models.toml for valid transcription models", model_name));
  SCRIV_TRY_VOID(write_setting(db_path_, kWhisperModel, model_name));
  common::logger(kTarget)->info("✓ Active Whisper model set to: {}", model_name);
  return {};
}

common::Result<std::optional<std::string>> AppSettings::get_active_llm_model() const {
  SCRIV_TRY(auto value, read_setting(db_path_, kLlmModel));
  auto log = common::logger(kTarget);
  // A stored "none" and a row that could not be read both arrive here, since "none" is also this
  // key's default.
  if (value == kNoLlmModel) {
    log->info("LLM disabled (active_llm_model = none)");
    return std::optional<std::string>{};
  }
  log->info("Active LLM model: {}", value);
  return std::optional<std::string>(std::move(value));
}

common::Status AppSettings::set_active_llm_model(std::string_view model_name) {
  std::vector<std::string> valid;
  if (auto catalogue = models::ModelConfigManager::load_all()) {
    for (const auto& [id, entry] : *catalogue) valid.push_back(entry.filename);
  } else {
    // Without a catalogue no model can be checked, but switching the language model off still
    // works.
    valid.emplace_back(kNoLlmModel);
  }
  if (std::ranges::find(valid, model_name) == valid.end()) {
    std::string listed;
    for (const auto& name : valid) listed += (listed.empty() ? "" : ", ") + common::debug_quote(name);
    return common::fail(fmt::format("Invalid LLM model name: {}. Valid models are: [{}]", model_name, listed));
  }
  SCRIV_TRY_VOID(write_setting(db_path_, kLlmModel, model_name));
  auto log = common::logger(kTarget);
  if (model_name == kNoLlmModel)
    log->info("✓ LLM processing disabled");
  else
    log->info("✓ Active LLM model set to: {}", model_name);
  return {};
}

common::Result<std::string> AppSettings::get_transcription_engine() const {
  SCRIV_TRY(auto value, read_setting(db_path_, kEngine));
  common::logger(kTarget)->info("Active transcription engine: {}", value);
  return value;
}

common::Status AppSettings::set_transcription_engine(std::string_view engine) {
  // Checked on writing only: the getter returns whatever text the row holds.
  if (engine != kDefaultTranscriptionEngine)
    return common::fail(fmt::format("Invalid transcription engine: {}. Only 'whisper' is supported", engine));
  SCRIV_TRY_VOID(write_setting(db_path_, kEngine, engine));
  common::logger(kTarget)->info("✓ Transcription engine set to: {}", engine);
  return {};
}

common::Result<std::optional<std::string>> AppSettings::get_dictation_hotkey() const {
  auto conn = Connection::open(db_path_);
  if (!conn) return common::fail("Failed to open database");
  // Bypasses read_setting because there is no default to fall back on; an absent row is the normal
  // state before the user saves a hotkey, so nothing is logged.
  return conn->select_text(kDictationHotkey.select);
}

common::Status AppSettings::set_dictation_hotkey(std::string_view stored) {
  // The text is stored unchecked, as its format is not known here.
  SCRIV_TRY_VOID(write_setting(db_path_, kDictationHotkey, stored));
  common::logger(kTarget)->info("✓ Dictation hotkey stored");
  return {};
}

}  // namespace settings
