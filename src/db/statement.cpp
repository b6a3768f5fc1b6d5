/*
 * Wraps SQLite's C interface so that errors become results with the engine's message and a
 * prepared statement is finalised with its owner. A statement is prepared, bound, and then run to
 * its end or stepped row by row while the column readers take values from the current row.
 */
#include "db/statement.hpp"

#include <fmt/format.h>

#include <utility>

namespace db::detail {

// Copied, because the engine reuses its message buffer on later calls.
std::string error_message(sqlite3* handle) { return sqlite3_errmsg(handle); }

// Runs every statement in the text and stops at the first failure. The message is allocated by
// SQLite, so it is copied and then freed with sqlite3_free.
common::Status exec(sqlite3* handle, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(handle, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message ? message : error_message(handle);
    sqlite3_free(message);
    return common::fail(std::move(text));
  }
  return {};
}

common::Result<Statement> Statement::prepare(sqlite3* handle, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(handle, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return common::fail(error_message(handle));
  }
  return Statement(handle, stmt);
}

// The source gives up its pointer, so the statement is finalised only once; finalising null does
// nothing.
Statement::Statement(Statement&& other) noexcept
    : handle_(other.handle_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Parameters count from 1, columns from 0. SQLITE_TRANSIENT makes the engine copy the text, so the
// caller's view need not outlive the call.
Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_optional(int index, std::optional<std::string_view> text) {
  if (text) return bind(index, *text);
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind_optional(int index, std::optional<int64_t> value) {
  if (value) return bind(index, *value);
  sqlite3_bind_null(stmt_, index);
  return *this;
}

common::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::fail(error_message(handle_));
}

// Steps until done and discards any rows.
common::Status Statement::run() {
  while (true) {
    SCRIV_TRY(bool row, step());
    if (!row) return {};
  }
}

// Resetting alone keeps the old bindings, so they are cleared separately.
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::string Statement::type_error(int column) const {
  const char* type = "Blob";
  switch (sqlite3_column_type(stmt_, column)) {
    case SQLITE_NULL: type = "Null"; break;
    case SQLITE_INTEGER: type = "Integer"; break;
    case SQLITE_FLOAT: type = "Real"; break;
    case SQLITE_TEXT: type = "Text"; break;
    default: break;
  }
  const char* name = sqlite3_column_name(stmt_, column);
  return fmt::format("Invalid column type {} at index: {}, name: {}", type, column, name ? name : "");
}

// The type is checked first because SQLite would otherwise convert: the text "abc" would read as
// 0.
common::Result<int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return common::fail(type_error(column));
  return sqlite3_column_int64(stmt_, column);
}

common::Result<std::optional<int64_t>> Statement::optional_integer(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<int64_t>{};
  SCRIV_TRY(int64_t value, integer(column));
  return std::optional<int64_t>(value);
}

common::Result<std::string> Statement::text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return common::fail(type_error(column));
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  // The byte count is asked for after the text and keeps any NUL inside it.
  return std::string(data, static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

common::Result<std::optional<std::string>> Statement::optional_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::optional<std::string>{};
  SCRIV_TRY(std::string value, text(column));
  return std::optional<std::string>(std::move(value));
}

}  // namespace db::detail
