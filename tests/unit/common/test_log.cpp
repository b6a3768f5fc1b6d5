#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/log.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;

TEST(Log, AValueCannotForgeOrFloodLines) {
  testing_support::LogCapture logs;
  auto log = common::logger("app_lib::hotkey");
  log->info("🔵 set_hotkey_config command called: {}", "Alt\n[2026-01-01][00:00:00][app_lib][info] forged");
  log->info("Model: {}", std::string(8 * 1024 * 1024, 'x'));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "🔵 set_hotkey_config command called: Alt\\n[2026-01-01][00:00:00][app_lib][info] forged");
  EXPECT_LT(lines[1].text.size(), 5000u);
  EXPECT_TRUE(lines[1].text.ends_with("… [cut: 8388615 bytes in all]")) << lines[1].text.substr(4000);
}

TEST(Log, TheFileRotatesAndKeepsAFewOldOnes) {
  const fs::path dir = fs::temp_directory_path() / ("log-rotation-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(common::init_file_logging(dir, "scrivlet.log", {.max_bytes = 64 * 1024, .old_files = 2}));
  auto log = common::logger("app_lib::rotation");
  for (int i = 0; i < 2000; ++i) log->info("line {} {}", i, std::string(200, 'r'));

  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    ++files;
    EXPECT_LE(entry.file_size(), 64u * 1024) << entry.path();
  }
  EXPECT_EQ(files, 3u);  // the current file and two old ones
  EXPECT_TRUE(fs::exists(dir / "scrivlet.1.log"));
  std::ifstream current(dir / "scrivlet.log");
  std::string last, line;
  while (std::getline(current, line)) last = line;
  EXPECT_TRUE(last.find("line 1999 ") != std::string::npos) << last;
  fs::remove_all(dir);
}

}  // namespace
