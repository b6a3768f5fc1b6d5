#pragma once
// A thin RAII layer over one prepared SQLite statement: values are always bound as
// parameters, and reads check the stored type so a wrong value fails with a clear message.
#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace db::detail {

// The engine's message for the last failure on this connection.
std::string error_message(sqlite3* handle);

// Runs SQL without parameters (one or several statements).
common::Status exec(sqlite3* handle, const char* sql);

class Statement {
 public:
  static common::Result<Statement> prepare(sqlite3* handle, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, int64_t value);
  Statement& bind_optional(int index, std::optional<std::string_view> text);
  Statement& bind_optional(int index, std::optional<int64_t> value);

  // One step: true with a row, false when done.
  common::Result<bool> step();
  // Steps to the end, ignoring rows.
  common::Status run();
  // Ready to run again with new bindings.
  void reset();

  // Column reads of the current row; a value of another stored type fails.
  common::Result<int64_t> integer(int column) const;
  common::Result<std::optional<int64_t>> optional_integer(int column) const;
  common::Result<std::string> text(int column) const;
  common::Result<std::optional<std::string>> optional_text(int column) const;

 private:
  Statement(sqlite3* handle, sqlite3_stmt* stmt) : handle_(handle), stmt_(stmt) {}
  std::string type_error(int column) const;

  sqlite3* handle_;
  sqlite3_stmt* stmt_;
};

}  // namespace db::detail
