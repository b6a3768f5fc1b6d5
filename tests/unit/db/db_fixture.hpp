#pragma once
// A database in a temporary folder, plus a second connection of the test's own for setting
// up what the operations cannot (timestamps, triggers, stray values).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "tests/support/temp_dir.hpp"
#include "db/db.hpp"

namespace testing_support {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path = (dir / "scrivlet.db").native();
    auto created = db::Db::create(path);
    ASSERT_TRUE(created) << created.error();
    db = *created;
    ASSERT_EQ(sqlite3_open(path.c_str(), &side), SQLITE_OK);
    sqlite3_busy_timeout(side, 5000);
  }
  void TearDown() override { sqlite3_close(side); }

  // Runs SQL on the test's own connection; returns the engine's message or "".
  std::string exec(const std::string& sql) {
    char* message = nullptr;
    sqlite3_exec(side, sql.c_str(), nullptr, nullptr, &message);
    std::string text = message ? message : "";
    sqlite3_free(message);
    return text;
  }

  // The first column of the first row as text ("NULL" when null, "" when no row).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(side, sql.c_str(), -1, &stmt, nullptr);
    std::string value;
    if (sqlite3_step(stmt) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(stmt, 0);
      value = text ? reinterpret_cast<const char*>(text) : "NULL";
    }
    sqlite3_finalize(stmt);
    return value;
  }

  int64_t add_transcript(const std::string& filename, const std::string& raw = "raw") {
    auto id = db->upsert_transcript_raw(filename, raw);
    EXPECT_TRUE(id) << id.error();
    return id.value_or(-1);
  }

  TempDir dir;
  std::string path;
  std::shared_ptr<db::Db> db;
  sqlite3* side = nullptr;
};

}  // namespace testing_support
