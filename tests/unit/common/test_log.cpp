/*
 * Runs the logging set-up against real files in temporary folders and reads back what was written.
 * Escaping and cutting are checked on captured lines; rotation, the limit on repeated lines and
 * the handling of planted links or pipes are checked on the folder's contents. The files are read
 * while logging is still active, so these tests also need each line to reach the file without a
 * shutdown.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <vector>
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
  // The cut applies to the finished line, not to the argument: 8,388,608 letters plus the 7 bytes
  // of "Model: " make the 8,388,615 reported at its end.
  log->info("Model: {}", std::string(8 * 1024 * 1024, 'x'));
  auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "🔵 set_hotkey_config command called: Alt\\n[2026-01-01][00:00:00][app_lib][info] forged");
  EXPECT_LT(lines[1].text.size(), 5000u);
  EXPECT_TRUE(lines[1].text.ends_with("… [cut: 8388615 bytes in all]")) << lines[1].text.substr(4000);
}

TEST(Log, TheFileRotatesAndKeepsAFewOldOnes) {
  // The process id keeps test runs that go on at the same time out of each other's folders.
  const fs::path dir = fs::temp_directory_path() / ("log-rotation-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(common::init_file_logging(dir, "scrivlet.log",
                                       {.max_bytes = 64 * 1024, .old_files = 2, .info_bytes_per_minute = 0}));
  auto log = common::logger("app_lib::rotation");
  // 2000 lines of more than 200 bytes are over 400 KB, several times the 64 KB a file may hold, so
  // old files must also be dropped. The limit of 0 for info bytes switches the flood control off;
  // otherwise it could hold back lines before the files fill.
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

// Lines of a log folder's current file.
std::vector<std::string> file_lines(const fs::path& file) {
  std::ifstream in(file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct LogDir {
  // The folder takes the name of the running test, so an object of this type must be created
  // inside a test body: elsewhere there is no current test to ask.
  fs::path path = fs::temp_directory_path() / ("log-" + std::to_string(getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  LogDir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~LogDir() { fs::remove_all(path); }
};

// A FIFO must not stall start-up and a link must not carry our lines elsewhere: either is
// replaced, at the file's name and at the folder's, and so is a file with a second name elsewhere.
TEST(Log, WhatIsPlantedAtTheLogFolderOrFileIsReplacedNotFollowed) {
  LogDir dir;
  const fs::path victim = dir.path / "victim";
  const fs::path victim_folder = dir.path / "victim-folder";
  fs::create_directories(victim_folder);
  { std::ofstream(victim) << "keep\n"; }
  const std::pair<std::string, std::function<void(const fs::path& logs)>> cases[] = {
      {"fifo", [](const fs::path& logs) { ASSERT_EQ(::mkfifo((logs / "scrivlet.log").c_str(), 0644), 0); }},
      {"link", [&](const fs::path& logs) { fs::create_symlink(victim, logs / "scrivlet.log"); }},
      {"hard link", [&](const fs::path& logs) { fs::create_hard_link(victim, logs / "scrivlet.log"); }},
      {"folder link", [&](const fs::path& logs) {
         fs::remove(logs);
         fs::create_symlink(victim_folder, logs);
       }},
  };
  for (const auto& [kind, plant] : cases) {
    const fs::path logs = dir.path / kind;
    fs::create_directories(logs);
    plant(logs);
    // Opening a FIFO for writing blocks until someone reads from it. A second thread lets the test
    // notice that after ten seconds instead of hanging with it.
    auto opening = std::async(std::launch::async, [&] { return common::init_file_logging(logs, "scrivlet.log"); });
    if (opening.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Opening the read end releases the blocked writer. Without it the future's destructor would
      // wait for the thread forever, and the failure would never be reported.
      int unblock = ::open((logs / "scrivlet.log").c_str(), O_RDONLY | O_NONBLOCK);  // let the stuck writer go
      opening.wait();
      ::close(unblock);
      FAIL() << kind << ": opening the log file blocked";
    }
    auto opened = opening.get();
    ASSERT_TRUE(opened) << kind << ": " << opened.error();
    common::logger("app_lib::log_test")->info("after the {}", kind);
    // `symlink_status` looks at the entry itself, whereas `is_directory` on the bare path would
    // follow a link and accept it.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(logs))) << kind;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "scrivlet.log"))) << kind;
    // A count of 1 proves that the log no longer shares its content with the hard-linked victim.
    EXPECT_EQ(fs::hard_link_count(logs / "scrivlet.log"), 1u) << kind;
    const auto lines = file_lines(logs / "scrivlet.log");
    EXPECT_TRUE(std::ranges::any_of(lines, [&](const auto& l) { return l.ends_with("after the " + kind); })) << kind;
  }
  // Checked after all cases, so a line written through any of the links would show up here.
  EXPECT_EQ(file_lines(victim), std::vector<std::string>{"keep"});
  EXPECT_TRUE(fs::is_empty(victim_folder));
}

// A flood of one line, of any level (a page calling a command that logs its every call, a
// desktop service repeating an event), keeps the earlier log in the file and other targets'
// lines flowing; the file keeps the documented three old files when it does rotate.
TEST(Log, FloodsOfOneTargetAreBoundedAndRotationKeepsThreeOldFiles) {
  LogDir dir;
  ASSERT_TRUE(common::init_file_logging(dir.path, "scrivlet.log"));
  auto log = common::logger("app_lib::flood_test");
  auto other = common::logger("app_lib::flood_bystander");
  log->info("the line before the flood");
  const std::pair<spdlog::level::level_enum, const char*> floods[] = {
      {spdlog::level::warn, "Refused a bridge message on window main that did not come from its own page"},
      {spdlog::level::info, "🟡 is_hotkey_recording command called"},
      {spdlog::level::err, "Failed to paste"},
  };
  for (const auto& [level, text] : floods)
    for (int i = 0; i < 80000; ++i) log->log(level, text);  // each alone would fill the file
  other->info("a line of another target after the floods");
  auto lines = file_lines(dir.path / "scrivlet.log");
  // Without rotation the first line is still in this file, which the next check relies on. Of the
  // 240,000 flood lines fewer than 8000 lines may remain, and a different logger's line must still
  // come through at the end.
  EXPECT_FALSE(fs::exists(dir.path / "scrivlet.1.log"));
  EXPECT_TRUE(lines.at(0).ends_with("the line before the flood"));
  EXPECT_LT(lines.size(), 8000u);
  EXPECT_TRUE(lines.back().ends_with("a line of another target after the floods")) << lines.back();
}

TEST(Log, RotationKeepsThreeOldFiles) {
  LogDir dir;
  // Just the flood limit is overridden, so file size and number of old files are the defaults,
  // which is what this test pins down.
  ASSERT_TRUE(common::init_file_logging(dir.path, "scrivlet.log", {.info_bytes_per_minute = 0}));
  auto log = common::logger("app_lib::rotation_test");
  const std::string filler(1000, 'f');
  // The volume must force enough rotations to fill three old files. A larger default file size
  // would need more lines here.
  for (int i = 0; i < 25000; ++i) log->info("{} {}", i, filler);  // ~25 MB of distinct lines
  for (const char* old : {"scrivlet.1.log", "scrivlet.2.log", "scrivlet.3.log"})
    EXPECT_TRUE(fs::exists(dir.path / old)) << old;
  EXPECT_FALSE(fs::exists(dir.path / "scrivlet.4.log"));
}

}  // namespace
